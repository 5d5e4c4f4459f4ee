/*
 * Turns the current app settings into what the menu bar button shows: a status colour instruction,
 * a title and a tooltip. knopf combines zielHz, which finds the target pitch, with zustand, which
 * ranks the conditions so that an error outranks the rest.
 */
#include "PelmarCore/Leistenknopf.h"

#include <cmath>

#include "PelmarCore/TuningPreset.h"

namespace korvani::Leistenknopf {

Leistenfarbe::Zustand zustand(const Eingabe& e) noexcept {
  using Z = Leistenfarbe::Zustand;
  if (e.fehler) return Z::fehler;
  if (!e.isEnabled) return e.schalterAn ? Z::sicher : Z::aus;
  if (!e.automatic) return Z::sicher;
  if (!e.detectionIsConfident) return Z::unsicher;
  return Z::sicher;
}

namespace {
std::optional<double> presetZiel(const std::string& id) {
  if (const auto p = TuningPreset::preset(id)) return p->targetHz;
  return TuningPreset::kammerton().targetHz;
}
}  // namespace

std::optional<double> zielHz(const Eingabe& e) {
  if (e.mode == Einstellungen::Mode::freeA4) {
    // A free pitch within 0.5 Hz of 432, such as 431.7, counts as 432; 440 gives no target.
    if (std::fabs(e.freeA4 - 432) < 0.5) return 432.0;
    return std::nullopt;
  }
  return presetZiel(e.selectedPresetID);
}

Knopf knopf(const Eingabe& e) {
  Knopf k;
  k.anweisung = Leistenfarbe::anweisung(zielHz(e), zustand(e));
  if (e.schalterAn) k.titel = " " + Einstellungen::menuBarLabel(e.mode, e.freeA4, presetZiel(e.selectedPresetID));
  if (e.frageOffen) k.titel += " ?";
  k.tooltip = e.frageOffen ? kTooltipFrage : kTooltip;
  k.aufmerksamkeit = e.frageOffen;
  return k;
}

}  // namespace korvani::Leistenknopf
