// Reading the program's own small JSON files (settings, consent decisions)
// within limits: a file far larger or deeper than any the program writes is
// refused like one that does not parse, before a document is built from it.
// Without this, a valid but deeply nested file takes the stack and the
// pretty-printer's indentation grows quadratically on the next save.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace korvani::BegrenztesJson {

struct Grenzen {
  std::size_t hoechstensBytes;
  int hoechstensTiefe;  // nested arrays and objects; a flat object is 1
};

// settings.json: a flat object of a dozen keys (unknown keys from other
// versions are kept, so a little nesting is allowed).
inline constexpr Grenzen einstellungen{256 * 1024, 16};
// einwilligungen.json: an array of small objects, one per web origin.
inline constexpr Grenzen einwilligungen{1024 * 1024, 16};

// Depth of the deepest array or object, counted without building anything;
// stops counting once `grenze` is passed (the result is then grenze + 1).
// Brackets inside strings do not count.
[[nodiscard]] int tiefe(std::string_view text, int grenze) noexcept;

struct Gelesen {
  std::optional<nlohmann::json> wert;  // none: `grund` says why
  std::string grund;
};

// Parses `text` when it keeps to the limits; otherwise none, with the reason
// ("größer als 262144 Bytes", "tiefer als 16 Ebenen" or the parser's message).
[[nodiscard]] Gelesen parse(std::string_view text, Grenzen grenzen);

// Reads at most `hoechstensBytes` + 1 bytes of a file, enough to tell that it
// is too large. None when it cannot be opened or read.
[[nodiscard]] std::optional<std::string> liesAnfang(const std::filesystem::path& datei, std::size_t hoechstensBytes);

}  // namespace korvani::BegrenztesJson
