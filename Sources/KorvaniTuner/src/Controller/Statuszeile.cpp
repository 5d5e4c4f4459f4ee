#include "KorvaniTuner/Controller/Statuszeile.h"

#include <cstdio>

#include "KorvaniTuner/Controller/PelmarController.h"

namespace korvani {

namespace {
std::string zustand(const PelmarController& c) {
  if (!c.isEnabled()) {
    if (c.vertretenVon()) return "vertreten von " + *c.vertretenVon();
    if (c.automatischAbgeschaltet()) return "aufgegeben, neuer Versuch folgt";
    return "aus";
  }
  if (c.restartPending()) return "Neuaufbau";
  if (c.ruht()) return "ruht";
  return "läuft";
}
}  // namespace

std::string statuszeile(const PelmarController& c) {
  char rate[32];
  std::snprintf(rate, sizeof rate, "%.0f Hz", c.sampleRate());
  char pegel[64];
  std::snprintf(pegel, sizeof pegel, "Pegel %.0f %% → %.0f %%", c.inputLevel() * 100.0, c.outputLevel() * 100.0);
  char a4[64];
  std::snprintf(a4, sizeof a4, "A4 %.1f Hz (%.2f)", c.detectedA4(), c.detectionConfidence());
  std::string z = c.menuBarLabel() + (c.automatic() ? " auto" : "") + " | " + c.outputDeviceName() + " | " + rate +
                  " | " + c.latencyText() + " | " + pegel + " | " + a4 + " | " + zustand(c);
  if (c.errorMessage() && !c.errorMessage()->empty()) z += " | " + *c.errorMessage();
  return z;
}

}  // namespace korvani
