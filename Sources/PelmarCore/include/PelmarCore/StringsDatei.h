// Reader for the text catalogues' Localizable.strings files:
//   /* comment */  // comment
//   "key" = "value";
// Keys and values are double-quoted (bare words of letters, digits and
// "_.-:/$" are accepted too); escapes \" \\ \n \t \r \0 \' \a \b \f \v,
// \Uhhhh (UTF-16 unit, surrogate pairs joined) and \ooo (octal byte).
// `"key";` alone maps the key to itself. UTF-8, an optional byte-order mark.
// Pure functions, thread-safe.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace korvani {

struct StringsFehler {
  std::size_t zeile = 0;  // 1-based; 0 when the file could not be read at all
  std::string text;
};

struct StringsTabelle {
  // Every entry read before the first error (a later duplicate key is an
  // error: a catalogue must not depend on which of two entries wins).
  std::map<std::string, std::string, std::less<>> eintraege;
  std::optional<StringsFehler> fehler;

  [[nodiscard]] bool ok() const noexcept { return !fehler.has_value(); }
  // The entry's text, or nothing.
  [[nodiscard]] const std::string* finde(std::string_view key) const;
};

[[nodiscard]] StringsTabelle parseStrings(std::string_view inhalt);
[[nodiscard]] StringsTabelle leseStringsDatei(const std::filesystem::path& datei);

}  // namespace korvani
