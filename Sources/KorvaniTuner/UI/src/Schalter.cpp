/*
 * Paints a sliding switch and a push button, both built on QAbstractButton, which supplies the
 * checked, pressed and focus state. Colours are looked up from the widget's appearance on each
 * paint, so neither widget stores them. The switch computes its capsule rectangle in one place and
 * uses it for drawing and for hit testing, which keeps the clickable area on the visible capsule.
 * Both widgets draw keyboard focus with the same ring helper.
 */
#include "KorvaniTuner/UI/Schalter.h"

#include <QKeyEvent>
#include <QPainter>
#include <QPainterPath>

namespace korvani::ui {

// The ring lies 2 units outside r, and the radius grows by the same 2 so that its corners stay
// parallel to the shape. save() and restore() leave the caller's pen and brush as they were.
void zeichneFokus(QPainter& p, const QRectF& r, double radius, const Farben& f) {
  p.save();
  QColor c = f.gold;
  c.setAlphaF(0.8f);
  p.setPen(QPen(c, 2));
  p.setBrush(Qt::NoBrush);
  p.drawRoundedRect(r.adjusted(-2, -2, 2, 2), radius + 2, radius + 2);
  p.restore();
}

void Schalterstil::zeichne(QPainter& p, const QRectF& spur, bool an, const Farben& f, bool fokus) {
  p.save();
  p.setRenderHint(QPainter::Antialiasing);
  const double r = spur.height() / 2;
  p.setPen(Qt::NoPen);
  p.setBrush(an ? f.gold : f.primaerMit(0.20));
  p.drawRoundedRect(spur, r, r);
  // Knob, inset and shadow offset scale with the height of the given track: at half of hoehe, s is
  // 0.5 and the shadow drops 0.25.
  const double s = spur.height() / hoehe;
  const double k = knopf * s;
  const double inset = rand * s;
  // x is the knob's left edge, so the on position also subtracts the knob's width k to keep the
  // same inset on the right.
  const double x = an ? spur.right() - inset - k : spur.left() + inset;
  const QRectF kreis(x, spur.top() + inset, k, k);
  // Shadow: black at 25 %, radius 1, half a unit downwards.
  p.setBrush(QColor(0, 0, 0, 64));
  p.drawEllipse(kreis.translated(0, 0.5 * s).adjusted(-0.5, -0.5, 0.5, 0.5));
  p.setBrush(Qt::white);
  p.drawEllipse(kreis);
  if (fokus) zeichneFokus(p, spur, r, f);
  p.restore();
}

Schalter::Schalter(const QString& label, bool mini, QWidget* parent)
    : QAbstractButton(parent), mini_(mini), labelFont_(schrift(Textstil::caption)) {
  setText(label);
  setCheckable(true);
  setFocusPolicy(Qt::StrongFocus);
  if (!label.isEmpty()) setAccessibleName(label);
  // Without a label the width stays fixed; with one the switch may grow, and the extra width goes
  // between text and capsule.
  setSizePolicy(label.isEmpty() ? QSizePolicy::Fixed : QSizePolicy::Preferred, QSizePolicy::Fixed);
}

void Schalter::setLabelFont(const QFont& font) {
  labelFont_ = font;
  // sizeHint() measures the label with this font, so the layout has to ask again.
  updateGeometry();
  update();
}

// The capsule sits 3 units from the right edge and is centred vertically. Those 3 units hold the
// focus ring: 2 of offset plus half of its 2-unit pen.
QRectF Schalter::spur() const {
  const double s = mini_ ? Schalterstil::miniFaktor : 1.0;
  const double w = Schalterstil::breite * s;
  const double h = Schalterstil::hoehe * s;
  // Two units of room around the capsule for the focus ring.
  return QRectF(width() - w - 3, (height() - h) / 2, w, h);
}

QSize Schalter::sizeHint() const {
  const double s = mini_ ? Schalterstil::miniFaktor : 1.0;
  // The 6 extra units are 3 on either side of the capsule, matching the margin in spur().
  int w = static_cast<int>(Schalterstil::breite * s) + 6;
  const int h = static_cast<int>(Schalterstil::hoehe * s) + 6;
  if (!text().isEmpty())
    w += QFontMetrics(labelFont_).horizontalAdvance(text()) +
         static_cast<int>(Schalterstil::abstand + Schalterstil::mindestLuecke);
  return {w, h};
}

QSize Schalter::minimumSizeHint() const {
  const double s = mini_ ? Schalterstil::miniFaktor : 1.0;
  int w = static_cast<int>(Schalterstil::breite * s) + 6;
  // Leaves the label some room when space is tight; paintEvent() elides text that does not fit.
  if (!text().isEmpty()) w += 40;
  return {w, static_cast<int>(Schalterstil::hoehe * s) + 6};
}

void Schalter::paintEvent(QPaintEvent*) {
  QPainter p(this);
  const Farben& f = farben(erscheinungVon(this));
  const QRectF s = spur();
  if (!text().isEmpty()) {
    p.setFont(labelFont_);
    p.setPen(f.primaer);
    const QRectF feld(0, 0, s.left() - Schalterstil::abstand, height());
    p.drawText(feld, Qt::AlignLeft | Qt::AlignVCenter,
               QFontMetrics(labelFont_).elidedText(text(), Qt::ElideRight, static_cast<int>(feld.width())));
  }
  Schalterstil::zeichne(p, s, isChecked(), f, hasFocus());
}

// Clicks on the label do not toggle the switch; the capsule counts, with 2 units of slack around
// it.
bool Schalter::hitButton(const QPoint& pos) const { return spur().adjusted(-2, -2, 2, 2).contains(pos); }

void Schalter::keyPressEvent(QKeyEvent* e) {
  // Return without modifiers acts like a click; other keys, such as Space, go to the base class.
  if ((e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter) && e->modifiers() == Qt::NoModifier) {
    click();
    return;
  }
  QAbstractButton::keyPressEvent(e);
}

Knopf::Knopf(const QString& titel, QWidget* parent) : QAbstractButton(parent), schrift_(schrift(Textstil::caption)) {
  setText(titel);
  setFocusPolicy(Qt::StrongFocus);
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void Knopf::setSchrift(const QFont& font) {
  schrift_ = font;
  updateGeometry();
  update();
}

void Knopf::setBetont(bool betont) {
  betont_ = betont;
  // A repaint is enough, since sizeHint() does not depend on the emphasis.
  update();
}

QSize Knopf::sizeHint() const {
  const QFontMetrics m(schrift_);
  // The height follows the font but never drops below 22: a font height of 12 gives 22, one of 16
  // gives 24.
  return {m.horizontalAdvance(text()) + 20, std::max(22, m.height() + 8)};
}

void Knopf::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const Farben& f = farben(erscheinungVon(this));
  const QRectF r = QRectF(rect()).adjusted(2, 2, -2, -2);
  p.setPen(Qt::NoPen);
  QColor grund = betont_ ? f.gold : f.primaerMit(isDown() ? 0.18 : 0.09);
  // Halves the alpha the fill already has, so a plain disabled button goes from 0.09 to 0.045.
  if (!isEnabled()) grund.setAlphaF(grund.alphaF() * 0.5f);
  p.setBrush(grund);
  p.drawRoundedRect(r, 5, 5);
  p.setFont(schrift_);
  p.setPen(betont_ ? f.aufGold : (isEnabled() ? f.primaer : f.tertiaer));
  p.drawText(r, Qt::AlignCenter, text());
  if (hasFocus()) zeichneFokus(p, r, 5, f);
}

void Knopf::keyPressEvent(QKeyEvent* e) {
  if ((e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter) && e->modifiers() == Qt::NoModifier) {
    click();
    return;
  }
  QAbstractButton::keyPressEvent(e);
}

}  // namespace korvani::ui
