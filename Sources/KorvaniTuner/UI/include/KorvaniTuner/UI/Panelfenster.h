// The window that holds the panel under the tray icon: frameless, 320 wide,
// a tool window (a pop-up would be missing from the accessibility tree), that
// closes when it loses the focus or on Escape.
//
// On X11 it places itself at the click position (or the cursor), below the
// point when it lies in the upper half of the screen and above it otherwise,
// kept inside the screen's free area. On Wayland a window cannot place itself:
// the compositor does.
//
// Thread safety: GUI thread only.
#pragma once

#include <QElapsedTimer>
#include <QPoint>
#include <QRect>
#include <QSize>
#include <QWidget>

namespace korvani::ui {

// Where the panel goes for an anchor point on a screen's free area.
[[nodiscard]] QPoint panelPosition(QPoint anker, QSize groesse, QRect freieFlaeche);

class Panelfenster : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kBreite = 320;

  explicit Panelfenster(QWidget* parent = nullptr);

  // Replaces the content (the panel, or a stand-in); the window owns it.
  void setzeInhalt(QWidget* inhalt);
  [[nodiscard]] QWidget* inhalt() const noexcept { return inhalt_; }

  // Shows the window at `anker` (null: the cursor) and gives it the focus.
  // `seit` runs since the click; gezeichnet() tells how long it took until
  // the panel was painted.
  void zeigeBei(QPoint anker, QElapsedTimer seit = {});

 signals:
  void geschlossen();
  void gezeichnet(double millisekunden);

 protected:
  void changeEvent(QEvent* e) override;
  void keyPressEvent(QKeyEvent* e) override;
  void hideEvent(QHideEvent* e) override;
  bool eventFilter(QObject* objekt, QEvent* e) override;

 private:
  QWidget* inhalt_ = nullptr;
  bool warAktiv_ = false;  // focus loss closes only a window that had the focus
  QElapsedTimer seitKlick_;
};

}  // namespace korvani::ui
