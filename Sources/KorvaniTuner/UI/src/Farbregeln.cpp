/*
 * Hands a background to the colour rules in PelmarCore and turns the tones they choose into Qt
 * colours; the three header band tones do not depend on it.
 */
#include "KorvaniTuner/UI/Farbregeln.h"

#include "KorvaniTuner/UI/Leistensymbol.h"
#include "PelmarCore/Leistenfarbe.h"

namespace korvani::ui {

Markentoene markenfarben(const QColor& hintergrund) {
  const Farbe grund = farbeAus(hintergrund);
  return {qfarbe(Markenfarbe::gold(grund)), qfarbe(Markenfarbe::aufGold(grund)), qfarbe(Markenfarbe::kopfband),
          qfarbe(Markenfarbe::aufKopfband), qfarbe(Markenfarbe::aufKopfbandLeise)};
}

// The second argument is ignored; only the background decides.
Signaltoene signalfarben(const QColor& hintergrund, bool) {
  const Farbe grund = farbeAus(hintergrund);
  return {qfarbe(Signalfarben::gruen(grund)), qfarbe(Signalfarben::orange(grund)), qfarbe(Signalfarben::rot(grund))};
}

}  // namespace korvani::ui
