// The application's texts and the start-up check of the text bundles.
// See PelmarCore/Textbuendel.h for where the bundles are searched and how the
// language is chosen. Thread-safe; not real-time safe.
#pragma once

#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace korvani {

// The application's text for a key ("engine.balanced.title"), or the key.
[[nodiscard]] std::string appText(std::string_view key);

// The warning for bundles that were not found ("" when `fehlend` is empty),
// naming the folders searched; German for "de", else English.
[[nodiscard]] std::string buendelWarnung(const std::vector<std::string>& fehlend,
                                         const std::vector<std::filesystem::path>& gesucht,
                                         std::string_view sprache = "de");

// Writes to `out`, in the user's language (German or English, chosen from
// the environment as the bundles choose), the warning when a text bundle
// cannot be found (every text would show as its key), and one line per
// catalogue file with a syntax error. Returns whether anything was written. Call once at start, before the
// mode is chosen.
bool warneAusserhalbDesBuendels(std::FILE* out = stderr);

}  // namespace korvani
