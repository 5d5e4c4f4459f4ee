/*
 * Builds the one-line status text from the controller's published readings, without changing
 * anything. Fixed parts such as label, device, rate, latency, levels and pitch always appear;
 * dropouts and an error are appended only when there are any.
 */
#include "KorvaniTuner/Controller/Statuszeile.h"

#include <cstdio>

#include "KorvaniTuner/Controller/PelmarController.h"
#include "KorvaniTuner/Ressourcen.h"
#include "PelmarCore/Textbuendel.h"

namespace korvani {

namespace {
// The line's words in the run's language, from the application's catalogue.
std::string zustand(const PelmarController& c) {
  const auto& von = c.vertretungsstand().vertretenVon;
  const PelmarController::Betrieb b = c.betrieb();
  if (!c.isEnabled()) {
    // While off, being taken over outranks having given up, and plain off is what remains.
    if (von) return fuelleFormat(appText("statusline.takenOver"), {*von});
    if (b.automatischAbgeschaltet) return appText("statusline.gaveUp");
    return appText("statusline.off");
  }
  // A pending restart is named before rest, as the chain is about to be replaced.
  if (b.restartPending) return appText("statusline.rebuilding");
  if (b.ruht) return appText("statusline.resting");
  return appText("statusline.running");
}
}  // namespace

std::string statuszeile(const PelmarController& c) {
  const auto& m = c.messwerte();
  const auto& e = c.erkennung();
  char rate[32];
  std::snprintf(rate, sizeof rate, "%.0f Hz", m.sampleRate);
  char ein[16], aus[16];
  // Levels are fractions shown as whole percentages: 0.42 becomes 42.
  std::snprintf(ein, sizeof ein, "%.0f", m.inputLevel * 100.0);
  std::snprintf(aus, sizeof aus, "%.0f", m.outputLevel * 100.0);
  const std::string pegel = fuelleFormat(appText("statusline.levels"), {ein, aus});
  char a4[64];
  std::snprintf(a4, sizeof a4, "A4 %.1f Hz (%.2f)", e.detectedA4, e.detectionConfidence);
  std::string z = c.menuBarLabel() + (c.automatic() ? " auto" : "") + " | " + m.outputDeviceName + " | " + rate +
                  " | " + c.latencyText() + " | " + pegel + " | " + a4 + " | " + zustand(c);
  if (m.underruns > 0) z += " | Aussetzer " + std::to_string(m.underruns);
  const auto& fehler = c.betrieb().errorMessage;
  // An empty message is skipped too, so no bare separator ends the line.
  if (fehler && !fehler->empty()) z += " | " + *fehler;
  return z;
}

}  // namespace korvani
