/*
 * Draws the mark in code and shows it as a fixed-size widget and as a faint watermark. Each of the
 * two image sizes is rendered once, on first use, and then shared by later callers; painting only
 * scales the finished image.
 */
#include "KorvaniTuner/UI/Marke.h"

#include <QPainter>
#include <QPainterPath>
#include <algorithm>
#include <cmath>

namespace korvani::ui {
namespace {

// The mark on a square of `kante` pixels.
QImage zeichneMarke(int kante) {
  QImage img(kante, kante, QImage::Format_ARGB32_Premultiplied);
  img.fill(Qt::transparent);
  QPainter p(&img);
  p.setRenderHint(QPainter::Antialiasing);
  // The drawing below uses a 100-unit grid; at 128 pixels one unit is 1.28 pixels.
  p.scale(kante / 100.0, kante / 100.0);

  // Gold disc with a light rim, so it reads on the dark band and on light ground.
  QRadialGradient glanz(QPointF(38, 32), 70);
  glanz.setColorAt(0, QColor::fromHsvF(0.11f, 0.62f, 0.98f));
  glanz.setColorAt(1, QColor::fromHsvF(0.11f, 0.82f, 0.74f));
  p.setPen(QPen(QColor::fromHsvF(0.11f, 0.35f, 1.0f, 0.9f), 2.5));
  p.setBrush(glanz);
  p.drawEllipse(QRectF(3, 3, 94, 94));

  // A tuning fork in the header band's navy: two tines joined by a bow, a stem.
  const QColor tinte(26, 30, 54);
  QPainterPath gabel;
  gabel.moveTo(36, 20);
  gabel.lineTo(36, 52);
  gabel.cubicTo(36, 66, 64, 66, 64, 52);
  gabel.lineTo(64, 20);
  p.setBrush(Qt::NoBrush);
  p.setPen(QPen(tinte, 8, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  p.drawPath(gabel);
  p.drawLine(QPointF(50, 62), QPointF(50, 84));
  // The sound: two short arcs beside the tines.
  p.setPen(QPen(tinte, 3.2, Qt::SolidLine, Qt::RoundCap));
  // Qt counts arc angles in sixteenths of a degree, counter-clockwise from three o'clock. This one
  // runs from 120 to 240 degrees and bulges left; the next runs from -60 to 60 and bulges right.
  p.drawArc(QRectF(14, 22, 16, 24), 120 * 16, 120 * 16);
  p.drawArc(QRectF(70, 22, 16, 24), -60 * 16, 120 * 16);
  p.end();
  return img;
}

}  // namespace

QImage Marke::bild() {
  static const QImage img = zeichneMarke(128);
  return img;
}

QImage Marke::bildGross() {
  static const QImage img = zeichneMarke(768);
  return img;
}

Marke::Marke(double hoehe, QWidget* parent) : QWidget(parent), hoehe_(hoehe) {
  setAccessibleName(QStringLiteral("KORVANI"));
  setFixedSize(sizeHint());
}

QSize Marke::sizeHint() const {
  const QImage b = bild();
  // The width follows the image's proportions: a square image at height 26 gives 26 by 26. Without
  // an image there is room for the name, three times as wide as high.
  const double w = b.isNull() ? hoehe_ * 3 : hoehe_ * b.width() / std::max(1, b.height());
  return {static_cast<int>(std::ceil(w)), static_cast<int>(std::ceil(hoehe_))};
}

void Marke::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::SmoothPixmapTransform);
  p.setRenderHint(QPainter::Antialiasing);
  // Compared in device pixels: height 26 at ratio 2 needs 52, so the 128-pixel image is enough.
  // Above 128 the large one avoids enlarging.
  const QImage b = hoehe_ * devicePixelRatioF() > bild().height() ? bildGross() : bild();
  if (b.isNull()) {
    p.setFont(schrift(0.45 * hoehe_ / 1.2, QFont::Bold));
    p.setPen(farben(erscheinungVon(this)).gold);
    p.drawText(rect(), Qt::AlignCenter, QStringLiteral("KORVANI"));
    return;
  }
  p.drawImage(QRectF(rect()), b);
}

void Wasserzeichen::zeichne(QPainter& p, const QRectF& raum, Erscheinung e) const {
  const QImage b = Marke::bildGross();
  if (b.isNull()) return;
  const double breite = groesse * std::min(raum.width(), raum.height());
  const double hoehe = breite * b.height() / std::max(1, b.width());
  // The offset is a fraction of the area, measured from its centre: 0 centres the mark, 0.5 puts
  // its centre on the right or bottom edge.
  const QPointF mitte(raum.left() + raum.width() * (0.5 + versatz.width()),
                      raum.top() + raum.height() * (0.5 + versatz.height()));
  p.save();
  p.setRenderHint(QPainter::SmoothPixmapTransform);
  p.setOpacity(e == Erscheinung::dunkel ? deckkraftDunkel : deckkraftHell);
  p.drawImage(QRectF(mitte.x() - breite / 2, mitte.y() - hoehe / 2, breite, hoehe), b);
  p.restore();
}

}  // namespace korvani::ui
