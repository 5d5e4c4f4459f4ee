/*
 * Reads the machine's model and the system's name and version for display. Text from outside the
 * program is trimmed and brought to valid UTF-8, and a missing or empty source gives a fixed word
 * instead of an error.
 */
#include "KorvaniTuner/Platform/Systeminfo.h"

#include <sys/utsname.h>
#include <utf8proc.h>

#include <fstream>
#include <sstream>

namespace korvani::Systeminfo {

namespace fs = std::filesystem;

namespace {

std::string lies(const fs::path& datei) {
  std::ifstream in(datei, std::ios::binary);
  if (!in) return {};
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string ohneRand(const std::string& s) {
  const auto a = s.find_first_not_of(" \t\r\n");
  if (a == std::string::npos) return {};
  const auto b = s.find_last_not_of(" \t\r\n");
  return s.substr(a, b - a + 1);
}

}  // namespace

// Valid sequences are copied unchanged, and each byte that starts none becomes U+FFFD. Going on by
// a single byte finds the next valid character: "a", 0xFF, "b" keeps both letters, and a sequence
// cut off after E2 82 gives two replacements.
std::string repariertesUtf8(const std::string& bytes) {
  std::string out;
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(bytes.data());
  auto rest = static_cast<utf8proc_ssize_t>(bytes.size());
  while (rest > 0) {
    utf8proc_int32_t cp = 0;
    const utf8proc_ssize_t n = utf8proc_iterate(p, rest, &cp);
    if (n <= 0 || cp < 0) {
      out += "\xEF\xBF\xBD";
      ++p;
      --rest;
      continue;
    }
    out.append(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n));
    p += n;
    rest -= n;
  }
  return out;
}

// Cutting at the zero byte comes before trimming, so blanks in front of it are removed as well.
std::string modell(const fs::path& productNameFile) {
  std::string text = lies(productNameFile);
  // The text up to the first zero byte, as a C string would read it.
  if (const auto null = text.find('\0'); null != std::string::npos) text.erase(null);
  text = ohneRand(text);
  if (text.empty()) return "unbekannt";
  return repariertesUtf8(text);
}

std::string modell() { return modell("/sys/class/dmi/id/product_name"); }

// The first PRETTY_NAME with a non-empty value wins; an empty one lets the search go on.
std::string prettyName(const std::string& osRelease) {
  std::istringstream in(osRelease);
  std::string zeile;
  while (std::getline(in, zeile)) {
    zeile = ohneRand(zeile);
    constexpr std::string_view key = "PRETTY_NAME=";
    if (zeile.compare(0, key.size(), key) != 0) continue;
    std::string wert = zeile.substr(key.size());
    // The length check keeps a lone quote from counting as both the opening and the closing one.
    if (wert.size() >= 2 && (wert.front() == '"' || wert.front() == '\'') && wert.back() == wert.front()) {
      const char q = wert.front();
      wert = wert.substr(1, wert.size() - 2);
      if (q == '"') {
        // Shell-style escapes inside double quotes: \" \\ \$ \`
        std::string ohne;
        for (std::size_t i = 0; i < wert.size(); ++i) {
          // Skips the backslash and copies the character after it, so a\"b becomes a"b. A
          // backslash at the very end has no successor and stays.
          if (wert[i] == '\\' && i + 1 < wert.size()) ++i;
          ohne += wert[i];
        }
        wert = ohne;
      }
    }
    wert = repariertesUtf8(ohneRand(wert));
    if (!wert.empty()) return wert;
  }
  return "Linux";
}

std::string systemversion() {
  std::string text = lies("/etc/os-release");
  // The second path is the standard's fallback, and is used here for an empty first file too.
  if (text.empty()) text = lies("/usr/lib/os-release");
  std::string v = prettyName(text);
  utsname u{};
  // If uname fails, the kernel part is simply left out.
  if (uname(&u) == 0) v += ", Linux " + repariertesUtf8(u.release);
  return v;
}

}  // namespace korvani::Systeminfo
