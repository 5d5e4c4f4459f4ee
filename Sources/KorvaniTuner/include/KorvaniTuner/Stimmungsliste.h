// "--stimmungen": the preset table on standard output.
#pragma once

#include <string>

namespace korvani::cli {

// The listing: one line per preset, numbered from 1, formatted like
// "%2d  %-14s %-8s %s" (number, id, target "%.0f Hz" or "—", title) with the
// padding counted in characters, not bytes.
[[nodiscard]] std::string stimmungsliste();

// The mode: warns about missing text bundles on standard error, prints the
// listing and returns 0.
int stimmungen(int argc, char** argv);

}  // namespace korvani::cli
