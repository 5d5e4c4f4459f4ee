// Unicode helpers over utf8proc for the request reader, the command and the
// consent store. Every function accepts arbitrary bytes: an invalid sequence is
// treated as one byte that belongs to no category, so nothing here throws.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <utf8proc.h>

namespace korvani::unicodetext {

// The whole text decodes as UTF-8.
[[nodiscard]] bool gueltigesUtf8(std::string_view text) noexcept;

// Per-code-point lower case (simple mapping).
[[nodiscard]] std::string klein(std::string_view text);

// Trims tab and the space separators (general category Zs) at both ends.
[[nodiscard]] std::string_view trimmeLeerraum(std::string_view text) noexcept;

// Trims white space and line breaks (LF, VT, FF, CR, NEL, LS, PS as well) at both ends.
[[nodiscard]] std::string_view trimmeLeerraumUndUmbrueche(std::string_view text) noexcept;

// User-perceived characters: extended grapheme clusters.
[[nodiscard]] std::size_t zeichenzahl(std::string_view text) noexcept;

// Any code point of general category Cc or Cf.
[[nodiscard]] bool hatSteuerzeichen(std::string_view text) noexcept;

// Calls f(codepoint, its bytes) for each code point; an invalid byte comes as -1.
template <typename F>
void jederCodepunkt(std::string_view text, F&& f) {
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  utf8proc_ssize_t rest = static_cast<utf8proc_ssize_t>(text.size());
  while (rest > 0) {
    utf8proc_int32_t cp = -1;
    utf8proc_ssize_t n = utf8proc_iterate(p, rest, &cp);
    if (n <= 0) {
      n = 1;
      cp = -1;
    }
    f(static_cast<std::int32_t>(cp), std::string_view(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n)));
    p += n;
    rest -= n;
  }
}

}  // namespace korvani::unicodetext
