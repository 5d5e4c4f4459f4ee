/*
 * Gives a frameless window the behaviour of a pop-over: it opens near a click, hides on Escape or
 * when it loses activation, and reports its closing and the time from click to first paint.
 * zeigeBei resets the state that changeEvent and eventFilter then use, so each opening starts
 * afresh.
 */
#include "KorvaniTuner/UI/Panelfenster.h"

#include <QCursor>
#include <QEvent>
#include <QApplication>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QScreen>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>

namespace korvani::ui {

namespace {
constexpr int kAbstand = 4;  // between the click point and the panel's edge
}

// Opens below an anchor in the upper half of the free area, else above it. For an area of 1920 by
// 1080 at the origin, a 340 by 600 panel and an anchor at (1900, 10), x is 1730, clamped to 1580,
// and y is 14.
QPoint panelPosition(QPoint anker, QSize groesse, QRect frei) {
  const bool darunter = anker.y() < frei.center().y();
  int x = anker.x() - groesse.width() / 2;
  int y = darunter ? anker.y() + kAbstand : anker.y() - kAbstand - groesse.height();
  // QRect::right is left + width - 1, hence the + 1. The inner max keeps the upper bound from
  // falling below the lower one when the panel is larger than the area, which std::clamp does not
  // allow.
  x = std::clamp(x, frei.left(), std::max(frei.left(), frei.right() + 1 - groesse.width()));
  y = std::clamp(y, frei.top(), std::max(frei.top(), frei.bottom() + 1 - groesse.height()));
  return {x, y};
}

Panelfenster::Panelfenster(QWidget* parent)
    : QWidget(parent, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint) {
  setObjectName(QStringLiteral("KorvaniPanel"));
  setWindowTitle(QStringLiteral("KORVANI Dedid"));
  setAccessibleName(QStringLiteral("KORVANI Dedid"));
  setFixedWidth(kBreite);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  layout->setSizeConstraint(QLayout::SetFixedSize);
}

void Panelfenster::setzeInhalt(QWidget* inhalt) {
  if (inhalt_) {
    layout()->removeWidget(inhalt_);
    // Deleted later, so a call from one of the old content's own handlers does not destroy it
    // while that handler runs.
    inhalt_->deleteLater();
  }
  inhalt_ = inhalt;
  if (inhalt_) {
    inhalt_->setParent(this);
    inhalt_->setFixedWidth(kBreite);
    inhalt_->installEventFilter(this);
    layout()->addWidget(inhalt_);
  }
}

void Panelfenster::zeigeBei(QPoint anker, QElapsedTimer seit) {
  warAktiv_ = false;
  seitKlick_ = seit;
  adjustSize();
  // Wayland does not let a client place its own windows; only under X11 is the position set here.
  if (QGuiApplication::platformName() == QLatin1String("xcb")) {
    // A null point, which is (0, 0), counts as no anchor, and the cursor's position is used.
    const QPoint punkt = anker.isNull() ? QCursor::pos() : anker;
    QScreen* schirm = QGuiApplication::screenAt(punkt);
    if (!schirm) schirm = QGuiApplication::primaryScreen();
    if (schirm) move(panelPosition(punkt, size(), schirm->availableGeometry()));
  }
  show();
  raise();
  activateWindow();
}

void Panelfenster::changeEvent(QEvent* e) {
  QWidget::changeEvent(e);
  if (e->type() != QEvent::ActivationChange || !isVisible()) return;
  // Losing activation hides the panel only after it has been active once, so events during opening
  // do not close it, and not while a modal dialog is open.
  if (isActiveWindow()) {
    warAktiv_ = true;
  } else if (warAktiv_ && !QApplication::activeModalWidget()) {
    // A click elsewhere: the panel goes, as a transient pop-over does.
    hide();
  }
}

void Panelfenster::keyPressEvent(QKeyEvent* e) {
  if (e->key() == Qt::Key_Escape) {
    hide();
    return;
  }
  QWidget::keyPressEvent(e);
}

bool Panelfenster::eventFilter(QObject* objekt, QEvent* e) {
  if (objekt == inhalt_ && e->type() == QEvent::Paint && seitKlick_.isValid()) {
    // The content's children paint in the same pass, after it: the next turn
    // of the event loop comes after the whole panel is painted and flushed.
    const QElapsedTimer t = seitKlick_;
    // Only the first paint after zeigeBei is reported; later ones find the timer invalid.
    seitKlick_.invalidate();
    QTimer::singleShot(0, this, [this, t] { emit gezeichnet(static_cast<double>(t.nsecsElapsed()) / 1e6); });
  }
  return QWidget::eventFilter(objekt, e);
}

void Panelfenster::hideEvent(QHideEvent* e) {
  QWidget::hideEvent(e);
  emit geschlossen();
}

}  // namespace korvani::ui
