#include "KorvaniTuner/UI/Leistensymbol.h"

#include <QPainter>
#include <QPainterPathStroker>
#include <QPixmap>
#include <QRectF>

#include <algorithm>
#include <cmath>

namespace korvani::ui {

namespace {

// The fork is laid out on the 17-unit grid of the icon's point size.
constexpr qreal kRaster = 17.0;
constexpr qreal kLinks = 5.25, kRechts = 11.75;  // the tines' centre lines
constexpr qreal kOben = 2.4;                     // tine tips
constexpr qreal kBogenMitte = 8.3;               // where the tines turn into the bend
constexpr qreal kStielEnde = 14.6;
// Strokes: heavy enough to read as "on" at 16 px, regular thin but not
// hairline at the same size.
constexpr qreal kStrichKraeftig = 2.3;
constexpr qreal kStrichLeicht = 1.25;

int kanal(double v) { return std::clamp(static_cast<int>(std::lround(v * 255.0)), 0, 255); }

}  // namespace

QColor qfarbe(const Farbe& f) { return QColor(kanal(f.r), kanal(f.g), kanal(f.b), kanal(f.a)); }

Farbe farbeAus(const QColor& c) {
  const QColor s = c.toRgb();
  return {static_cast<double>(s.redF()), static_cast<double>(s.greenF()), static_cast<double>(s.blueF()),
          static_cast<double>(s.alphaF())};
}

Leistensymbol::Gewicht Leistensymbol::gewicht(const Leistenfarbe::Anweisung& a) noexcept {
  return Leistenfarbe::kraeftig(a) ? Gewicht::kraeftig : Gewicht::leicht;
}

QPainterPath Leistensymbol::umriss(Gewicht gewicht, qreal seite) {
  const qreal m = seite / kRaster;
  const qreal links = kLinks * m, rechts = kRechts * m, oben = kOben * m, bogen = kBogenMitte * m;
  const qreal radius = (rechts - links) / 2;
  const qreal mitte = (links + rechts) / 2;
  QPainterPath linie;
  linie.moveTo(links, oben);
  linie.lineTo(links, bogen);
  // The bend: a half circle under the tines, from the left tine to the right.
  linie.arcTo(QRectF(links, bogen - radius, 2 * radius, 2 * radius), 180, 180);
  linie.lineTo(rechts, oben);
  linie.moveTo(mitte, bogen + radius);
  linie.lineTo(mitte, kStielEnde * m);

  // Stroked at the final size, so the bend stays round at every size.
  QPainterPathStroker strich;
  strich.setWidth((gewicht == Gewicht::kraeftig ? kStrichKraeftig : kStrichLeicht) * m);
  strich.setCapStyle(Qt::RoundCap);
  strich.setJoinStyle(Qt::RoundJoin);
  strich.setCurveThreshold(0.05);
  return strich.createStroke(linie).simplified();
}

void Leistensymbol::zeichne(QPainter& maler, const QRectF& feld, Gewicht gewicht, const QColor& farbe) {
  const qreal seite = std::min(feld.width(), feld.height());
  const QPointF ecke(feld.x() + (feld.width() - seite) / 2, feld.y() + (feld.height() - seite) / 2);
  maler.save();
  maler.setRenderHint(QPainter::Antialiasing, true);
  maler.setPen(Qt::NoPen);
  maler.setBrush(farbe);
  maler.translate(ecke);
  maler.drawPath(umriss(gewicht, seite));
  maler.restore();
}

QImage Leistensymbol::bild(const Leistenfarbe::Anweisung& a, const QColor& farbe, int pixel) {
  QImage b(pixel, pixel, QImage::Format_ARGB32_Premultiplied);
  b.fill(Qt::transparent);
  QPainter maler(&b);
  zeichne(maler, QRectF(0, 0, pixel, pixel), gewicht(a), farbe);
  maler.end();
  return b;
}

const std::vector<int>& Leistensymbol::traygroessen() {
  static const std::vector<int> groessen{16, 22, 24, 32, 48, 64};
  return groessen;
}

QColor Symbolspeicher::farbe(const Leistenfarbe::Anweisung& a, bool leisteHell) {
  const Farbschluessel s{a, leisteHell};
  auto it = farben_.find(s);
  if (it == farben_.end()) it = farben_.emplace(s, qfarbe(Leistenfarbe::symbolfarbe(a, leisteHell))).first;
  return it->second;
}

const QIcon& Symbolspeicher::symbol(const Leistenfarbe::Anweisung& a, bool leisteHell) {
  const Farbschluessel s{a, leisteHell};
  auto it = symbole_.find(s);
  if (it != symbole_.end()) return it->second;
  QIcon icon;
  const QColor f = farbe(a, leisteHell);
  for (int px : Leistensymbol::traygroessen()) icon.addPixmap(QPixmap::fromImage(Leistensymbol::bild(a, f, px)));
  return symbole_.emplace(s, std::move(icon)).first->second;
}

}  // namespace korvani::ui
