/*
 * Paints two controls by hand: a label that shortens or splits its text to the width it is given,
 * and a horizontal slider for the A4 pitch. In the label, zeilenBei alone decides the lines;
 * heightForWidth counts them and paintEvent draws them, so measure and picture agree. The slider
 * holds its value in tenths of a hertz. xFuer turns a value into a pixel and setzeAus turns a
 * pixel back into a value, both with the same 11 pixel margin.
 */
#include "KorvaniTuner/UI/Anzeige.h"

#include <QMouseEvent>
#include <QPainter>
#include <QSignalBlocker>
#include <algorithm>
#include <cmath>

#include "KorvaniTuner/UI/Schalter.h"
#include "KorvaniTuner/UI/Stil.h"

namespace korvani::ui {

// ---- KurzLabel ----

KurzLabel::KurzLabel(Qt::TextElideMode modus, int zeilen, QWidget* parent)
    : QLabel(parent), modus_(modus), zeilen_(std::max(1, zeilen)) {
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
}

void KurzLabel::setFarbe(const QColor& farbe) {
  QPalette p = palette();
  p.setColor(QPalette::WindowText, farbe);
  setPalette(p);
}

void KurzLabel::setzeText(const QString& text) {
  if (text == this->text()) return;
  setText(text);
  setAccessibleName(text);
  updateGeometry();
}

QSize KurzLabel::sizeHint() const {
  const QFontMetricsF m(font());
  // Rounded up with a little room: text drawn at a device scale may need a
  // fraction more than its integer advance, and would then be shortened.
  const int w = static_cast<int>(std::ceil(m.horizontalAdvance(text()))) + 2;
  // With several lines the wish stops at 200 pixels, so a long text does not widen the layout. The
  // height is that of a single line even then.
  return {zeilen_ > 1 ? std::min(w, 200) : w, static_cast<int>(std::ceil(m.height()))};
}

// One font height in both directions lets a layout squeeze the label far below its text, which
// zeilenBei then shortens.
QSize KurzLabel::minimumSizeHint() const { return {QFontMetrics(font()).height(), QFontMetrics(font()).height()}; }

QStringList KurzLabel::zeilenBei(int w) const {
  const QFontMetrics m(font());
  const QString t = text();
  if (w <= 0) return {t};
  if (zeilen_ == 1 || m.horizontalAdvance(t) <= w) return {m.horizontalAdvance(t) <= w ? t : m.elidedText(t, modus_, w)};
  // Several lines of text without spaces (an origin): cut at any character;
  // what does not fit is shortened in the last line.
  QStringList out;
  int start = 0;
  while (start < t.size() && out.size() < zeilen_ - 1) {
    // Each line takes at least one character, so the loop ends even when w is narrower than a
    // letter. With zeilen_ 2 and 30 characters of which 20 fit, the first line gets 20 and the
    // last one the remaining 10.
    int n = 1;
    while (start + n < t.size() && m.horizontalAdvance(t.mid(start, n + 1)) <= w) ++n;
    out << t.mid(start, n);
    start += n;
  }
  if (start < t.size()) {
    const QString rest = t.mid(start);
    if (m.horizontalAdvance(rest) <= w) {
      out << rest;
    } else if (modus_ == Qt::ElideMiddle) {
      // The middle of the whole text goes: keep the first lines, shorten the
      // last line so that the text's end stays visible.
      out << m.elidedText(rest, Qt::ElideMiddle, w);
    } else {
      out << m.elidedText(rest, modus_, w);
    }
  }
  return out;
}

int KurzLabel::heightForWidth(int w) const {
  return static_cast<int>(zeilenBei(w).size()) * QFontMetrics(font()).height();
}

void KurzLabel::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setFont(font());
  p.setPen(palette().color(QPalette::WindowText));
  const QFontMetrics m(font());
  int y = 0;
  const QStringList zeilen = zeilenBei(width());
  for (const QString& z : zeilen) {
    Qt::Alignment a = alignment() & Qt::AlignHorizontal_Mask;
    p.drawText(QRect(0, y, width(), m.height()), static_cast<int>(a | Qt::AlignVCenter), z);
    y += m.height();
  }
}

// ---- A4Regler ----

A4Regler::A4Regler(QWidget* parent) : QAbstractSlider(parent) {
  setOrientation(Qt::Horizontal);
  // Tenths of a hertz: 400.0 to 470.0 Hz, so a single step is 0.1 Hz and a page step 1 Hz.
  setRange(4000, 4700);
  setSingleStep(1);
  setPageStep(10);
  setFocusPolicy(Qt::StrongFocus);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void A4Regler::setHertz(double hz) {
  // A value set from code must not come back through valueChanged as if the user had moved the
  // slider.
  const QSignalBlocker still(this);
  // A NaN would pass through the clamp into lround. Otherwise 442.0 becomes 4420, and 500 is held
  // at 4700.
  if (!std::isfinite(hz)) hz = 440.0;
  setValue(static_cast<int>(std::lround(std::clamp(hz, 400.0, 470.0) * 10.0)));
}

double A4Regler::xFuer(int wert) const {
  const double rand = 11;
  const double anteil = double(wert - minimum()) / std::max(1, maximum() - minimum());
  return rand + anteil * (width() - 2 * rand);
}

void A4Regler::setzeAus(double x) {
  const double rand = 11;
  // At a width of 322 the track is 300 wide: x 161 gives 0.5 and so 4350. Positions beyond the
  // ends stay at the limits.
  const double anteil = std::clamp((x - rand) / std::max(1.0, width() - 2 * rand), 0.0, 1.0);
  setValue(minimum() + static_cast<int>(std::lround(anteil * (maximum() - minimum()))));
}

void A4Regler::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const Farben& f = farben(erscheinungVon(this));
  const double mitte = height() / 2.0;
  const double x = xFuer(value());
  const QRectF spur(11, mitte - 2, width() - 22, 4);
  p.setPen(Qt::NoPen);
  p.setBrush(f.primaerMit(0.15));
  p.drawRoundedRect(spur, 2, 2);
  p.setBrush(f.gold);
  p.drawRoundedRect(QRectF(spur.left(), spur.top(), x - spur.left(), spur.height()), 2, 2);
  const QRectF knopf(x - 8, mitte - 8, 16, 16);
  p.setBrush(QColor(0, 0, 0, 60));
  p.drawEllipse(knopf.translated(0, 0.5).adjusted(-0.5, -0.5, 0.5, 0.5));
  p.setBrush(Qt::white);
  p.drawEllipse(knopf);
  if (hasFocus()) zeichneFokus(p, knopf, 8, f);
}

void A4Regler::mousePressEvent(QMouseEvent* e) {
  if (e->button() != Qt::LeftButton) return QAbstractSlider::mousePressEvent(e);
  // Move and release act only while this is set; a drag begun with another button goes to the base
  // class.
  setSliderDown(true);
  setzeAus(e->position().x());
  e->accept();
}

void A4Regler::mouseMoveEvent(QMouseEvent* e) {
  if (!isSliderDown()) return QAbstractSlider::mouseMoveEvent(e);
  setzeAus(e->position().x());
  e->accept();
}

void A4Regler::mouseReleaseEvent(QMouseEvent* e) {
  if (!isSliderDown()) return QAbstractSlider::mouseReleaseEvent(e);
  setzeAus(e->position().x());
  // Only after the last value is set, so whoever hears sliderReleased reads the final one.
  setSliderDown(false);
  e->accept();
}

}  // namespace korvani::ui
