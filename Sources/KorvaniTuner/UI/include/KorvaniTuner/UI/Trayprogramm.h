// `korvani-tuner` without a mode: the tray application. The same controller,
// status server and wiring as the headless service (Programmkern), on the Qt
// event loop, with the tray item and the panel.
#pragma once

#include <optional>

#include "KorvaniTuner/Controller/Dienst.h"
#include "KorvaniTuner/UI/AppDelegate.h"

namespace korvani::ui {

// Runs the tray application until the user quits or a signal ends it (every
// chain is torn down first; the exit status is then 0). A sound server that
// cannot be reached is not fatal: the item shows the error and the platform
// is tried again every few seconds.
int fuehreTrayprogrammAus(int argc, char** argv, const Plattformfabrik& fabrik, AppDelegate::Fenster fenster);

// With the real platform and the program's own panel and windows.
int trayprogramm(int argc, char** argv);

// The preview modes, anywhere on the command line: "--kartenvorschau <path>"
// first, then "--leistenvorschau <path>". The exit status of the one that
// applies, none when neither does (a mode word without a path is ignored).
[[nodiscard]] std::optional<int> vorschauModus(int argc, char** argv);

}  // namespace korvani::ui
