// Text and value widgets of the panel: a label that truncates instead of
// growing, and the free-A4 slider. Main thread only.
#pragma once

#include <QAbstractSlider>
#include <QLabel>

namespace korvani::ui {

// A label whose text is shortened with "…" (at the tail or in the middle)
// when the space is too small, in at most `zeilen` lines; it never asks for
// more width than it gets. Its accessible name is the full text.
class KurzLabel : public QLabel {
  Q_OBJECT
 public:
  explicit KurzLabel(Qt::TextElideMode modus = Qt::ElideRight, int zeilen = 1, QWidget* parent = nullptr);
  void setFarbe(const QColor& farbe);
  void setzeText(const QString& text);
  [[nodiscard]] QSize sizeHint() const override;
  [[nodiscard]] QSize minimumSizeHint() const override;
  [[nodiscard]] bool hasHeightForWidth() const override { return zeilen_ > 1; }
  [[nodiscard]] int heightForWidth(int w) const override;
  // The lines as painted at width `w`.
  [[nodiscard]] QStringList zeilenBei(int w) const;

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  Qt::TextElideMode modus_;
  int zeilen_;
};

// The free-A4 slider: 400 to 470 Hz in steps of 0.1 (values are tenths of a
// hertz). Arrow keys move by 0.1, Page Up/Down by 1 Hz, Home and End to the
// ends; a click or drag moves the knob to the pointer.
class A4Regler : public QAbstractSlider {
  Q_OBJECT
 public:
  explicit A4Regler(QWidget* parent = nullptr);
  [[nodiscard]] double hertz() const noexcept { return value() / 10.0; }
  void setHertz(double hz);  // clamped, rounded to 0.1; emits nothing
  [[nodiscard]] QSize sizeHint() const override { return {200, 22}; }
  [[nodiscard]] QSize minimumSizeHint() const override { return {60, 22}; }
  // The x of a value's knob centre in this widget.
  [[nodiscard]] double xFuer(int wert) const;

 protected:
  void paintEvent(QPaintEvent*) override;
  void mousePressEvent(QMouseEvent* e) override;
  void mouseMoveEvent(QMouseEvent* e) override;
  void mouseReleaseEvent(QMouseEvent* e) override;

 private:
  void setzeAus(double x);
};

}  // namespace korvani::ui
