#include "KorvaniTuner/Controller/Statuszeile.h"

#include <cstdio>

#include "KorvaniTuner/Controller/PelmarController.h"

namespace korvani {

namespace {
std::string zustand(const PelmarController& c) {
  const auto& von = c.vertretungsstand().vertretenVon;
  const PelmarController::Betrieb b = c.betrieb();
  if (!c.isEnabled()) {
    if (von) return "vertreten von " + *von;
    if (b.automatischAbgeschaltet) return "aufgegeben, neuer Versuch folgt";
    return "aus";
  }
  if (b.restartPending) return "Neuaufbau";
  if (b.ruht) return "ruht";
  return "läuft";
}
}  // namespace

std::string statuszeile(const PelmarController& c) {
  const auto& m = c.messwerte();
  const auto& e = c.erkennung();
  char rate[32];
  std::snprintf(rate, sizeof rate, "%.0f Hz", m.sampleRate);
  char pegel[64];
  std::snprintf(pegel, sizeof pegel, "Pegel %.0f %% → %.0f %%", m.inputLevel * 100.0, m.outputLevel * 100.0);
  char a4[64];
  std::snprintf(a4, sizeof a4, "A4 %.1f Hz (%.2f)", e.detectedA4, e.detectionConfidence);
  std::string z = c.menuBarLabel() + (c.automatic() ? " auto" : "") + " | " + m.outputDeviceName + " | " + rate +
                  " | " + c.latencyText() + " | " + pegel + " | " + a4 + " | " + zustand(c);
  const auto& fehler = c.betrieb().errorMessage;
  if (fehler && !fehler->empty()) z += " | " + *fehler;
  return z;
}

}  // namespace korvani
