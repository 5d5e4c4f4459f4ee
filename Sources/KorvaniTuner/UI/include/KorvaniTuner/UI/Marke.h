// The brand mark (a gold disc with a tuning fork and the letter K, drawn by
// our own code) and its faint watermark behind the panel. Main thread only.
#pragma once

#include <QImage>
#include <QSizeF>
#include <QWidget>

#include "KorvaniTuner/UI/Stil.h"

class QPainter;

namespace korvani::ui {

// The mark at a given height; accessible name "KORVANI".
class Marke : public QWidget {
  Q_OBJECT
 public:
  explicit Marke(double hoehe, QWidget* parent = nullptr);

  // The mark as an image (square, transparent around the disc), and a larger
  // rendition for big sizes. Drawn once and kept.
  [[nodiscard]] static QImage bild();
  [[nodiscard]] static QImage bildGross();

  [[nodiscard]] QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  double hoehe_;
};

// The mark, faint, inside a space of W × H: `groesse` × min(W, H) wide,
// centred at (W × (0.5 + versatz.width), H × (0.5 + versatz.height)).
struct Wasserzeichen {
  static constexpr double deckkraftHell = 0.07;
  static constexpr double deckkraftDunkel = 0.045;

  double groesse = 1.0;
  QSizeF versatz{0, 0};

  void zeichne(QPainter& p, const QRectF& raum, Erscheinung e) const;
};

}  // namespace korvani::ui
