/*
 * Checks, trims, lowercases and counts UTF-8 text by walking it with jederCodepunkt(), which hands
 * over each code point with its bytes, or -1 for an invalid byte. The callbacks deal with -1
 * themselves and keep it away from the utf8proc calls. Trimmed results are views into the input,
 * which must outlive them.
 */
#include "Unicodetext.h"

#include <cstdint>

namespace korvani::unicodetext {
namespace {

bool istLeerraum(std::int32_t cp) noexcept {
  // Tab is a control character (Cc), so the test for Zs would miss it.
  if (cp == '\t') return true;
  return cp >= 0 && utf8proc_category(cp) == UTF8PROC_CATEGORY_ZS;
}

bool istUmbruch(std::int32_t cp) noexcept {
  return (cp >= 0x0A && cp <= 0x0D) || cp == 0x85 || cp == 0x2028 || cp == 0x2029;
}

// While anfang equals text.size(), nothing has been kept yet. For " ab " the walk leaves anfang 1
// and ende 3; if every code point goes, ende stays 0 and the result is empty.
template <typename Pred>
std::string_view trimme(std::string_view text, Pred weg) noexcept {
  // Find the first and one-past-last code point that stays.
  std::size_t anfang = text.size();
  std::size_t ende = 0;
  std::size_t pos = 0;
  jederCodepunkt(text, [&](std::int32_t cp, std::string_view roh) {
    if (!weg(cp)) {
      if (anfang == text.size()) anfang = pos;
      ende = pos + roh.size();
    }
    pos += roh.size();
  });
  if (anfang >= ende) return text.substr(0, 0);
  return text.substr(anfang, ende - anfang);
}

}  // namespace

bool gueltigesUtf8(std::string_view text) noexcept {
  bool gut = true;
  jederCodepunkt(text, [&](std::int32_t cp, std::string_view) {
    if (cp < 0) gut = false;
  });
  return gut;
}

std::string klein(std::string_view text) {
  std::string aus;
  aus.reserve(text.size());
  jederCodepunkt(text, [&](std::int32_t cp, std::string_view roh) {
    if (cp < 0) {
      aus.append(roh);
      return;
    }
    utf8proc_uint8_t buf[4];
    const utf8proc_ssize_t n = utf8proc_encode_char(utf8proc_tolower(cp), buf);
    aus.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
  });
  return aus;
}

std::string_view trimmeLeerraum(std::string_view text) noexcept {
  return trimme(text, [](std::int32_t cp) { return istLeerraum(cp); });
}

std::string_view trimmeLeerraumUndUmbrueche(std::string_view text) noexcept {
  return trimme(text, [](std::int32_t cp) { return istLeerraum(cp) || istUmbruch(cp); });
}

// Counts a code point only where a new cluster begins: e followed by the combining accent U+0301
// is one character.
std::size_t zeichenzahl(std::string_view text) noexcept {
  std::size_t zahl = 0;
  std::int32_t vorher = -1;
  utf8proc_int32_t zustand = 0;
  jederCodepunkt(text, [&](std::int32_t cp, std::string_view) {
    // An invalid byte stands alone, like a replacement character would.
    if (vorher < 0 || cp < 0 || utf8proc_grapheme_break_stateful(vorher, cp, &zustand)) ++zahl;
    // The break state belongs to a run of valid code points, so it starts afresh after an invalid
    // byte.
    if (cp < 0) zustand = 0;
    vorher = cp;
  });
  return zahl;
}

bool hatSteuerzeichen(std::string_view text) noexcept {
  bool gefunden = false;
  jederCodepunkt(text, [&](std::int32_t cp, std::string_view) {
    if (cp < 0) return;
    const auto k = utf8proc_category(cp);
    // Tab and line breaks are Cc and count; so does the zero-width joiner U+200D (Cf) inside
    // joined emoji.
    if (k == UTF8PROC_CATEGORY_CC || k == UTF8PROC_CATEGORY_CF) gefunden = true;
  });
  return gefunden;
}

}  // namespace korvani::unicodetext
