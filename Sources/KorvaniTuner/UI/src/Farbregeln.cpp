#include "KorvaniTuner/UI/Farbregeln.h"

namespace korvani::ui {

Markentoene markenfarben(const QColor& hintergrund) {
  const bool hell = hintergrund.lightnessF() > 0.5f;
  Markentoene m;
  m.gold = hell ? QColor(138, 101, 30) : QColor(184, 135, 40);
  m.aufGold = hell ? QColor(255, 255, 255) : QColor(0, 0, 0);
  m.kopfband = QColor(26, 30, 54);
  m.aufKopfband = QColor::fromRgbF(0.97f, 0.97f, 0.97f);
  m.aufKopfbandLeise = QColor::fromRgbF(0.72f, 0.72f, 0.72f);
  return m;
}

Signaltoene signalfarben(const QColor&, bool hell) {
  return hell ? Signaltoene{QColor(30, 130, 60), QColor(180, 90, 0), QColor(200, 40, 30)}
              : Signaltoene{QColor(48, 209, 88), QColor(255, 159, 10), QColor(255, 69, 58)};
}

}  // namespace korvani::ui
