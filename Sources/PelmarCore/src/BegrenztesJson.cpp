/*
 * Parses JSON only after its size and nesting have been held against limits, the cheap size test
 * first. A refusal or a parser error comes back as text in grund with wert left unassigned, so
 * callers see no parser exception. The file reader works with the same byte limit and hands over
 * just enough for parse to notice an oversized file.
 */
#include "PelmarCore/BegrenztesJson.h"

#include <fstream>

namespace korvani::BegrenztesJson {

// Counts open brackets outside string literals: {"a":["]"]} gives 2. For a limit of 0 or more,
// counting stops at the first level beyond it, so the result is then grenze + 1 and not the true
// depth.
int tiefe(std::string_view text, int grenze) noexcept {
  int jetzt = 0;
  int tiefste = 0;
  bool imText = false;
  bool maskiert = false;
  for (const char c : text) {
    if (imText) {
      if (maskiert) {
        maskiert = false;
      } else if (c == '\\') {
        // The character after a backslash is skipped unread, so an escaped quote does not end the
        // string.
        maskiert = true;
      } else if (c == '"') {
        imText = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        imText = true;
        break;
      case '[':
      case '{':
        if (++jetzt > tiefste) {
          tiefste = jetzt;
          if (tiefste > grenze) return tiefste;
        }
        break;
      case ']':
      case '}':
        if (jetzt > 0) --jetzt;  // unbalanced input is the parser's to refuse
        break;
      default:
        break;
    }
  }
  return tiefste;
}

Gelesen parse(std::string_view text, Grenzen grenzen) {
  Gelesen g;
  if (text.size() > grenzen.hoechstensBytes) {
    g.grund = "größer als " + std::to_string(grenzen.hoechstensBytes) + " Bytes";
    return g;
  }
  if (tiefe(text, grenzen.hoechstensTiefe) > grenzen.hoechstensTiefe) {
    g.grund = "tiefer als " + std::to_string(grenzen.hoechstensTiefe) + " Ebenen";
    return g;
  }
  try {
    g.wert = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    g.grund = e.what();
  }
  return g;
}

std::optional<std::string> liesAnfang(const std::filesystem::path& datei, std::size_t hoechstensBytes) {
  std::ifstream in(datei, std::ios::binary);
  if (!in) return std::nullopt;
  // The extra byte tells a file of exactly the limit from a longer one, which parse then refuses
  // under the same limit.
  std::string text(hoechstensBytes + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  // Reaching the end early sets eof and fail but not bad, so a file shorter than the buffer is the
  // normal case and gcount gives its length.
  if (in.bad()) return std::nullopt;
  text.resize(static_cast<std::size_t>(in.gcount()));
  return text;
}

}  // namespace korvani::BegrenztesJson
