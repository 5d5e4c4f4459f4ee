// The core's colour rules (brand gold, header band, signal colours) as Qt
// colours for a given window background.
#pragma once

#include <QColor>

namespace korvani::ui {

struct Markentoene {
  QColor gold;  // readable against the background
  QColor aufGold;
  QColor kopfband;
  QColor aufKopfband;
  QColor aufKopfbandLeise;
};
[[nodiscard]] Markentoene markenfarben(const QColor& hintergrund);

struct Signaltoene {
  QColor gruen;
  QColor orange;
  QColor rot;
};
// `hell`: the appearance's own system colours differ slightly.
[[nodiscard]] Signaltoene signalfarben(const QColor& hintergrund, bool hell);

}  // namespace korvani::ui
