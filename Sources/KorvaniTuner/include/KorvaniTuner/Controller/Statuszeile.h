// The headless program's one live line on a terminal.
#pragma once

#include <string>

namespace korvani {

class PelmarController;

// "432 | Lautsprecher | 48000 Hz | 42.7 ms | Pegel 12 % → 11 % | A4 441.2 Hz (0.83) | läuft"
[[nodiscard]] std::string statuszeile(const PelmarController& c);

}  // namespace korvani
