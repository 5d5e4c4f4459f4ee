/*
 * Builds the mailto address that opens a prefilled error report in the user's mail program.
 * Subject and body are composed as UTF-8, percent-encoded separately and only then joined, so the
 * "&" and "=" between the fields stay distinct from those in the text. Malformed UTF-8 in the
 * inputs leads to no address at all.
 */
#include "PelmarCore/Fehlermeldung.h"

#include <utf8proc.h>

namespace korvani::Fehlermeldung {

namespace {

// The characters allowed in a URL query, without "&+?=/" so that the body can
// hold them literally.
bool erlaubt(unsigned char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '!': case '$': case '\'': case '(': case ')': case '*': case ',':
    case '-': case '.': case ':': case ';': case '@': case '_': case '~':
      return true;
    default:
      return false;
  }
}

bool gueltigesUtf8(std::string_view s) {
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
  auto rest = static_cast<utf8proc_ssize_t>(s.size());
  while (rest > 0) {
    utf8proc_int32_t cp = 0;
    const utf8proc_ssize_t n = utf8proc_iterate(p, rest, &cp);
    // utf8proc_iterate returns the bytes consumed or a negative error. Refusing 0 as well keeps
    // the loop from standing still.
    if (n <= 0 || cp < 0) return false;
    p += n;
    rest -= n;
  }
  return true;
}

}  // namespace

std::string betreff(std::string_view programm, std::string_view version) {
  return std::string(programm) + " " + std::string(version) + " — Fehlermeldung";
}

// The questions come first, where the user will write, and the diagnosis last. The closing lines
// promise that it names no files and nothing heard; the caller has to pass a text that keeps this.
std::string text(std::string_view diagnose) {
  std::string t =
      "Was ist passiert?\n\n\n"
      "Was hattest du davor getan?\n\n\n"
      "Passiert es wieder, wenn du es noch einmal versuchst?\n\n\n"
      "────────────────────────────────\n"
      "Technische Angaben — bitte stehen lassen, sie helfen beim Suchen.\n"
      "Sie enthalten keine Dateinamen und nichts darüber, was du hörst.\n\n";
  t += diagnose;
  return t;
}

std::optional<std::string> prozentKodiert(std::string_view utf8) {
  if (!gueltigesUtf8(utf8)) return std::nullopt;
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  // Each byte becomes at most three characters, so the string does not have to grow again.
  out.reserve(utf8.size() * 3);
  for (const char ch : utf8) {
    // Where char is signed, bytes from 0x80 up are negative and would index before the start of
    // hex. As unsigned values, the two bytes of "ä" become "%C3%A4".
    const auto c = static_cast<unsigned char>(ch);
    if (erlaubt(c)) {
      out += ch;
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 0x0F];
    }
  }
  return out;
}

std::optional<std::string> adresse(std::string_view programm, std::string_view version,
                                   std::string_view diagnose) {
  const auto subject = prozentKodiert(betreff(programm, version));
  const auto body = prozentKodiert(text(diagnose));
  if (!subject || !body) return std::nullopt;
  // postfach goes in unencoded, so it must already be valid in a mailto address.
  return "mailto:" + std::string(postfach) + "?subject=" + *subject + "&body=" + *body;
}

}  // namespace korvani::Fehlermeldung
