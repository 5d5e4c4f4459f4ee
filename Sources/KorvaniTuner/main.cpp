#include <algorithm>
#include <cstring>

#include "KorvaniTuner/Modes.h"
#include "KorvaniTuner/UI/Trayprogramm.h"

int main(int argc, char** argv) {
  // Without a mode: the tray application.
  if (argc < 2) {
    if (!korvani::cli::grafischeSitzung()) return korvani::cli::ohneGrafischeSitzung();
    return korvani::ui::trayprogramm(argc, argv);
  }
  // The preview modes come after the preset listing and before the others.
  const bool stimmungen =
      std::any_of(argv + 1, argv + argc, [](const char* a) { return std::strcmp(a, "--stimmungen") == 0; });
  if (!stimmungen) {
    if (const auto status = korvani::ui::vorschauModus(argc, argv)) return *status;
  }
  return korvani::cli::starteModus(argc, argv);
}
