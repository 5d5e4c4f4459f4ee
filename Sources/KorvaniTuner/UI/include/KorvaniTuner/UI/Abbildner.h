// Renders a widget off screen into PNG bytes at a scale (2 for sharp
// previews). Main thread only; needs a QApplication (any platform,
// "offscreen" included).
#pragma once

#include <QByteArray>
#include <optional>

#include "KorvaniTuner/UI/Stil.h"

class QWidget;

namespace korvani::ui {

struct Abbildner {
  // The widget at its fitting size (its width as set, the height its layout
  // asks for at that width) in the appearance, `skala` pixels per unit; none
  // when the size is empty or the encoding fails.
  [[nodiscard]] static std::optional<QByteArray> png(QWidget& ansicht, Erscheinung erscheinung, double skala);
};

}  // namespace korvani::ui
