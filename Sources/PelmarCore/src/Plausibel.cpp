/*
 * Checks measured values against plausible ranges and words the reason when one is out of range.
 * Each check returns a Befund, which anzeige turns into display text. Non-finite values are sorted
 * out first, since comparisons with NaN are false and would let it pass.
 */
#include "PelmarCore/Plausibel.h"

#include <cmath>

namespace korvani {

namespace {
constexpr const char* kKeinWert = "kein Wert";
}

Plausibel::Befund Plausibel::verspaetung(double ms) {
  if (!std::isfinite(ms)) return Befund::mit(kKeinWert);
  if (ms < 0) return Befund::mit("unter null");
  // Tested before the lower limit so that a saturated counter gets its own reason.
  if (ms > gesaettigtMillis) return Befund::mit("Zähler übergelaufen");
  if (ms > hoechsteVerspaetungMillis) return Befund::mit("länger als eine Sekunde");
  return Befund::ok();
}

Plausibel::Befund Plausibel::pegel(double level) {
  if (!std::isfinite(level)) return Befund::mit(kKeinWert);
  // The small margin admits rounding: 1.00005 passes.
  if (level < 0 || level > 1.0001) return Befund::mit("außerhalb 0 bis 1");
  return Befund::ok();
}

Plausibel::Befund Plausibel::lastProzent(double prozent) {
  if (!std::isfinite(prozent)) return Befund::mit(kKeinWert);
  if (prozent < 0) return Befund::mit("unter null");
  if (prozent > 100.5) return Befund::mit("über 100 % eines Kerns");
  return Befund::ok();
}

Plausibel::Befund Plausibel::stimmung(double a4Hz) {
  if (!std::isfinite(a4Hz)) return Befund::mit(kKeinWert);
  if (a4Hz < 300 || a4Hz > 600) return Befund::mit("kein A4-Bereich");
  return Befund::ok();
}

// sonst runs only for plausible values.
std::string Plausibel::anzeige(const Befund& befund, const std::function<std::string()>& sonst) {
  if (befund.unmoeglich) return "unplausibel (" + *befund.unmoeglich + ")";
  return sonst ? sonst() : std::string();
}

}  // namespace korvani
