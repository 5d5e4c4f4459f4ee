// libFuzzer target: reading a tuning command from arbitrary body bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "PelmarCore/Stimmungsbefehl.h"

using korvani::Gelesen;
using korvani::Stimmungsbefehl;

namespace {
void pruefe(bool bedingung) {
  if (!bedingung) std::abort();
}
const korvani::Presetsuche kPresets = [](const std::string& id) { return id == "432" || id == "440" || id == "off"; };
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view rumpf(reinterpret_cast<const char*>(data), size);
  const Gelesen g = Stimmungsbefehl::aus(rumpf, kPresets);
  if (g.art == Gelesen::Art::befehl) {
    // Whatever was accepted is valid when checked again, as the controller does.
    pruefe(!g.befehl.mangel(kPresets).has_value());
    pruefe(!g.befehl.ausnehmen || *g.befehl.ausnehmen >= 0);
  } else {
    pruefe(!g.text.empty());
  }
  return 0;
}
