#include "KorvaniTuner/Controller/Dienst.h"

namespace korvani {

std::optional<DienstPlattform> echtePlattform(std::shared_ptr<MainLoop>, std::string& fehler) {
  // The PipeWire backend and the tap engine plug in here once they are part
  // of the build; until then the service says so instead of pretending.
  fehler = "kein Audio-Backend in diesem Build: PipeWire-Anbindung (PipeWireHal) und TapEngine fehlen noch";
  return std::nullopt;
}

std::optional<DienstOptionen> dienstOptionen(int argc, char** argv, std::string& fehler) {
  DienstOptionen o;
  for (int i = 0; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--an") {
      o.an = true;
    } else {
      fehler = "unbekanntes Argument '" + a + "' (erlaubt: --an)";
      return std::nullopt;
    }
  }
  return o;
}

}  // namespace korvani
