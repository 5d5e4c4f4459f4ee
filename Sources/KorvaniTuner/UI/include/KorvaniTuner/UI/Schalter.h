// The panel's own switch and small button, painted with QPainter.
//
// Both are QAbstractButtons: Tab reaches them, Space (and Return) press
// them, and screen readers see a check box or a push button under the
// accessible name they are given. Main thread only.
#pragma once

#include <QAbstractButton>
#include <QRectF>

#include "KorvaniTuner/UI/Stil.h"

class QPainter;

namespace korvani::ui {

// The drawing of every on/off switch: a capsule 38 × 22, gold when on and the
// primary colour at 20 % when off, with a white knob of 18 inset by 2 that sits
// at the trailing end when on. Mini switches are drawn at 0.8 of that size.
struct Schalterstil {
  static constexpr double breite = 38;
  static constexpr double hoehe = 22;
  static constexpr double knopf = 18;
  static constexpr double rand = 2;
  static constexpr double abstand = 8;      // label to switch
  static constexpr double mindestLuecke = 6;
  static constexpr double miniFaktor = 0.8;

  static void zeichne(QPainter& p, const QRectF& spur, bool an, const Farben& f, bool fokus);
};

// A switch with an optional label on its leading side. Only the capsule
// takes a click; the label does not. Its state is set from outside
// (setChecked under a QSignalBlocker) and user changes arrive as toggled().
class Schalter : public QAbstractButton {
  Q_OBJECT
 public:
  // An empty label is hidden; give the accessible name then.
  explicit Schalter(const QString& label = {}, bool mini = false, QWidget* parent = nullptr);

  void setLabelFont(const QFont& font);
  [[nodiscard]] QRectF spur() const;  // the capsule's rectangle
  [[nodiscard]] QSize sizeHint() const override;
  [[nodiscard]] QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent*) override;
  bool hitButton(const QPoint& pos) const override;
  void keyPressEvent(QKeyEvent* e) override;

 private:
  bool mini_;
  QFont labelFont_;
};

// A small plain button: its title in the given font on a faint rounded
// background; gold when `betont`.
class Knopf : public QAbstractButton {
  Q_OBJECT
 public:
  explicit Knopf(const QString& titel, QWidget* parent = nullptr);
  void setSchrift(const QFont& font);
  void setBetont(bool betont);
  [[nodiscard]] QSize sizeHint() const override;
  [[nodiscard]] QSize minimumSizeHint() const override { return sizeHint(); }

 protected:
  void paintEvent(QPaintEvent*) override;
  void keyPressEvent(QKeyEvent* e) override;

 private:
  QFont schrift_;
  bool betont_ = false;
};

// Draws the keyboard focus ring around a rounded rectangle.
void zeichneFokus(QPainter& p, const QRectF& r, double radius, const Farben& f);

}  // namespace korvani::ui
