/*
 * Draws and drives two rows of choice buttons: one compares QVariant values, the other string ids
 * and can open an overflow list in a window of its own. The stored value is the single source of
 * truth: a choice goes out through schreiben_, then aktualisiere reads it back through lesen_ and
 * sets every check mark from that. Check marks are set with signals blocked, because toggled is
 * itself wired to choosing. The overflow list exists only while open, and an application-wide
 * event filter closes it.
 */
#include "KorvaniTuner/UI/Segmentwahl.h"

#include <QApplication>
#include <algorithm>
#include <QEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QPainter>
#include <QScreen>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include "KorvaniTuner/UI/Schalter.h"
#include "KorvaniTuner/UI/Stil.h"

namespace korvani::ui {
namespace {

constexpr int kSegmentHoehe = 20;
constexpr double kSegmentSchrift = 11;

// Any modifier makes this false, so Shift+Return goes on to the base class handler.
bool istBestaetigung(const QKeyEvent* e) {
  return (e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter) && e->modifiers() == Qt::NoModifier;
}

void zeichneSegment(QPainter& p, const QRectF& r, const QString& text, bool gewaehlt, const Farben& f) {
  p.setRenderHint(QPainter::Antialiasing);
  if (gewaehlt) {
    p.setPen(Qt::NoPen);
    p.setBrush(f.gold);
    p.drawRoundedRect(r, 5, 5);
  }
  // The font has to be set before fontMetrics() is read, since the elision measures with the
  // painter's current font. A segment 60 wide leaves 56 for the text, two on each side once
  // centred.
  p.setFont(schrift(kSegmentSchrift, gewaehlt ? QFont::DemiBold : QFont::Normal));
  p.setPen(gewaehlt ? f.aufGold : f.primaer);
  p.drawText(r, Qt::AlignCenter, p.fontMetrics().elidedText(text, Qt::ElideRight, static_cast<int>(r.width()) - 4));
}

}  // namespace

// ---- Segment ----

Segment::Segment(const QString& name, QWidget* parent) : QAbstractButton(parent) {
  setText(name);
  setAccessibleName(name);
  setCheckable(true);
  setFocusPolicy(Qt::StrongFocus);
  setBreite(std::nullopt);
}

// With a value the segment is locked to that width. Without one the limits are opened again, which
// also undoes an earlier setFixedSize. The minimum of 0 is no real limit: the layout then falls
// back to minimumSizeHint, which is 24.
void Segment::setBreite(std::optional<int> breite) {
  breite_ = breite;
  if (breite) {
    setFixedSize(*breite, kSegmentHoehe);
  } else {
    setMinimumSize(0, kSegmentHoehe);
    setMaximumSize(QWIDGETSIZE_MAX, kSegmentHoehe);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  }
  updateGeometry();
}

QSize Segment::sizeHint() const {
  if (breite_) return {*breite_, kSegmentHoehe};
  // Measured in the heavier weight whether checked or not, so the hint stays the same when the
  // choice moves and the row does not shift.
  const QFontMetrics m(schrift(kSegmentSchrift, QFont::DemiBold));
  return {m.horizontalAdvance(text()) + 12, kSegmentHoehe};
}

QSize Segment::minimumSizeHint() const {
  if (breite_) return {*breite_, kSegmentHoehe};
  return {24, kSegmentHoehe};
}

void Segment::paintEvent(QPaintEvent*) {
  QPainter p(this);
  const Farben& f = farben(erscheinungVon(this));
  zeichneSegment(p, QRectF(rect()), text(), isChecked(), f);
  if (hasFocus()) zeichneFokus(p, QRectF(rect()).adjusted(1, 1, -1, -1), 4, f);
}

void Segment::keyPressEvent(QKeyEvent* e) {
  if (istBestaetigung(e)) {
    click();
    return;
  }
  QAbstractButton::keyPressEvent(e);
}

// ---- Segmentleiste ----

Segmentleiste::Segmentleiste(QWidget* parent) : QWidget(parent) {
  // Segmentwahl and Stimmungswahl cast layout() back to QHBoxLayout without a check, so this must
  // stay the installed layout type.
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(2, 2, 2, 2);
  row->setSpacing(2);
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
}

void Segmentleiste::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(farben(erscheinungVon(this)).primaerMit(0.07));
  p.drawRoundedRect(QRectF(rect()), 7, 7);
}

// ---- Segmentwahl ----

Segmentwahl::Segmentwahl(std::vector<Feld> felder, Lesen lesen, Schreiben schreiben, std::optional<int> feldbreite,
                         QWidget* parent)
    : Segmentleiste(parent), felder_(std::move(felder)), lesen_(std::move(lesen)), schreiben_(std::move(schreiben)) {
  auto* row = static_cast<QHBoxLayout*>(layout());
  // felder_ and segmente_ run in parallel: index i in one belongs to index i in the other, and the
  // lambdas keep only that index. Neither vector may be reordered or shortened after this loop.
  for (std::size_t i = 0; i < felder_.size(); ++i) {
    auto* s = new Segment(felder_[i].name, this);
    s->setBreite(feldbreite);
    s->setToolTip(felder_[i].erklaerung);
    // A click, or a screen reader's toggle action, chooses the segment.
    connect(s, &QAbstractButton::clicked, this, [this, i] { waehle(i); });
    // A click on an unchecked segment emits toggled(true) and then clicked, so schreiben_ gets the
    // same value twice. A click on the checked one first unchecks it; toggled(false) is ignored
    // here, and the clicked handler restores the check mark.
    connect(s, &QAbstractButton::toggled, this, [this, i](bool an) {
      if (an) waehle(i);
    });
    // Without a fixed width the segments share the row by equal stretch. With one they keep their
    // size, and the stretch added after the loop takes the remaining space.
    row->addWidget(s, feldbreite ? 0 : 1);
    segmente_.push_back(s);
  }
  if (feldbreite) row->addStretch(1);
  aktualisiere();
}

// Reads back after writing, so a value that schreiben_ turned down or changed is shown as it is
// really stored, not as it was clicked.
void Segmentwahl::waehle(std::size_t i) {
  if (schreiben_) schreiben_(felder_[i].wert);
  aktualisiere();
}

// Exclusivity comes from this comparison, not from a button group: a stored value that matches no
// field leaves all segments unchecked, and two fields with equal values would both be checked.
void Segmentwahl::aktualisiere() {
  const QVariant wert = lesen_ ? lesen_() : QVariant();
  for (std::size_t i = 0; i < segmente_.size(); ++i) {
    // Without the blocker setChecked(true) would emit toggled, which calls waehle, writes the
    // value again and comes back here.
    const QSignalBlocker still(segmente_[i]);
    segmente_[i]->setChecked(felder_[i].wert == wert);
  }
}

// ---- WeitereKnopf ----

WeitereKnopf::WeitereKnopf(QWidget* parent) : QAbstractButton(parent) {
  setFocusPolicy(Qt::StrongFocus);
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

// The weight of the title depends on the flag and with it the width in sizeHint, so the layout has
// to be told as well as the painter.
void WeitereKnopf::setGewaehlt(bool g) {
  gewaehlt_ = g;
  updateGeometry();
  update();
}

QSize WeitereKnopf::sizeHint() const {
  // Must add up to the positions used in paintEvent. With a title 40 wide and an arrow 8 wide the
  // hint is 7 + 40 + 3 + 8 + 7 = 65; the arrow is then drawn from x = 50 in a box 65 - 40 - 10 =
  // 15 wide, its own 8 plus the right margin of 7.
  const QFontMetrics titel(schrift(kSegmentSchrift, gewaehlt_ ? QFont::DemiBold : QFont::Normal));
  const QFontMetrics pfeil(schrift(9));
  return {7 + titel.horizontalAdvance(text()) + 3 + pfeil.horizontalAdvance(QChar(0x2304)) + 7, kSegmentHoehe};
}

void WeitereKnopf::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const Farben& f = farben(erscheinungVon(this));
  const QRectF r(rect());
  if (gewaehlt_) {
    p.setPen(Qt::NoPen);
    p.setBrush(f.gold);
    p.drawRoundedRect(r, 5, 5);
  }
  const QColor farbe = gewaehlt_ ? f.aufGold : f.primaer;
  const QFont titelSchrift = schrift(kSegmentSchrift, gewaehlt_ ? QFont::DemiBold : QFont::Normal);
  const QFont pfeilSchrift = schrift(9);
  const int titelBreite = QFontMetrics(titelSchrift).horizontalAdvance(text());
  p.setFont(titelSchrift);
  p.setPen(farbe);
  p.drawText(QRectF(7, 0, titelBreite, r.height()), Qt::AlignLeft | Qt::AlignVCenter, text());
  QColor leise = farbe;
  // Scales the alpha the colour already has: text at 0.85 gives an arrow at about 0.6.
  leise.setAlphaF(farbe.alphaF() * 0.7f);
  p.setFont(pfeilSchrift);
  p.setPen(leise);
  p.drawText(QRectF(7 + titelBreite + 3, 0, r.width() - titelBreite - 10, r.height()), Qt::AlignLeft | Qt::AlignVCenter,
             QString(QChar(0x2304)));
  if (hasFocus()) zeichneFokus(p, r.adjusted(1, 1, -1, -1), 4, f);
}

void WeitereKnopf::keyPressEvent(QKeyEvent* e) {
  if (istBestaetigung(e)) {
    click();
    return;
  }
  QAbstractButton::keyPressEvent(e);
}

// ---- Listenzeile ----

Listenzeile::Listenzeile(const QString& label, const QString& erklaerung, QWidget* parent)
    : QAbstractButton(parent), erklaerung_(erklaerung) {
  setText(label);
  setAccessibleName(label);
  setAccessibleDescription(erklaerung);
  setCheckable(true);
  setFocusPolicy(Qt::StrongFocus);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

// gewaehlt_ is kept apart from the checked state because a click flips the latter before anything
// is stored; the highlight is painted from gewaehlt_. Signals are blocked because toggled(true) on
// a row chooses it and closes the list.
void Listenzeile::setGewaehlt(bool g) {
  gewaehlt_ = g;
  const QSignalBlocker still(this);
  setChecked(g);
  update();
}

QSize Listenzeile::sizeHint() const {
  const QFontMetrics m(schrift(kSegmentSchrift, QFont::DemiBold));
  // Six pixels above and six below the line of text; paintEvent starts its baseline from the same
  // 6.
  return {320, m.height() + 12};
}

void Listenzeile::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const Farben& f = farben(erscheinungVon(this));
  if (gewaehlt_ || isDown()) {
    QColor g = f.gold;
    g.setAlphaF(isDown() ? 0.30f : 0.18f);
    p.setPen(Qt::NoPen);
    p.setBrush(g);
    p.drawRect(rect());
  }
  const QFont fett = schrift(kSegmentSchrift, QFont::DemiBold);
  const QFont normal = schrift(kSegmentSchrift);
  const QFontMetrics mf(fett);
  // Both texts share the baseline of the bold font, so label and explanation line up although
  // their fonts differ.
  const int basis = 6 + mf.ascent();
  p.setFont(fett);
  p.setPen(f.primaer);
  p.drawText(QPointF(10, basis), mf.elidedText(text(), Qt::ElideRight, 54));
  p.setFont(normal);
  p.setPen(f.sekundaer);
  // The label column is 54 wide, so the explanation starts at 72. In a row 320 wide it gets 320 -
  // 72 - 10 = 238 before it is elided.
  const int x = 10 + 54 + 8;
  p.drawText(QPointF(x, basis), QFontMetrics(normal).elidedText(erklaerung_, Qt::ElideRight, width() - x - 10));
  if (hasFocus()) zeichneFokus(p, QRectF(rect()).adjusted(3, 3, -3, -3), 3, f);
}

void Listenzeile::keyPressEvent(QKeyEvent* e) {
  if (istBestaetigung(e)) {
    click();
    return;
  }
  if (e->key() == Qt::Key_Down || e->key() == Qt::Key_Up) {
    // Moves along the window's focus chain, as Tab and Shift+Tab do; the arrows change the focus
    // only, not the choice.
    focusNextPrevChild(e->key() == Qt::Key_Down);
    return;
  }
  QAbstractButton::keyPressEvent(e);
}

// ---- Stimmungswahl ----

QString Stimmungswahl::label(const Stimmungsknopf& k) {
  QString s = QString::fromStdString(k.name);
  if (k.mitHz) s += QStringLiteral(" Hz");
  return s;
}

Stimmungswahl::Stimmungswahl(std::vector<Stimmungsknopf> alle, Lesen lesen, Schreiben schreiben, int feldbreite,
                             QWidget* parent)
    : Segmentleiste(parent), alle_(std::move(alle)), lesen_(std::move(lesen)), schreiben_(std::move(schreiben)) {
  auto* row = static_cast<QHBoxLayout*>(layout());
  for (const Stimmungsknopf* k : vorn()) {
    auto* s = new Segment(label(*k), this);
    s->setBreite(feldbreite);
    s->setToolTip(QString::fromStdString(k->erklaerung));
    // The lambdas keep a copy of the id, so they do not depend on the pointer that vorn()
    // returned.
    const std::string id = k->id;
    connect(s, &QAbstractButton::clicked, this, [this, id] { waehle(id); });
    connect(s, &QAbstractButton::toggled, this, [this, id](bool an) {
      if (an) waehle(id);
    });
    row->addWidget(s);
    segmente_.push_back(s);
    segmentIds_.push_back(id);
  }
  // The button exists only if some entry is not highlighted, hence the null checks on
  // weitereKnopf_ elsewhere.
  if (!weitere().empty()) {
    weitereKnopf_ = new WeitereKnopf(this);
    connect(weitereKnopf_, &QAbstractButton::clicked, this, [this] { setListeOffen(!listeOffen()); });
    row->addWidget(weitereKnopf_);
  }
  row->addStretch(1);
  aktualisiere();
}

// Deletes the list while the members are still alive. liste_ is cleared first because destroying
// the frame can send events to eventFilter, which then returns at its null check.
Stimmungswahl::~Stimmungswahl() {
  if (liste_) qApp->removeEventFilter(this);
  QFrame* l = liste_;
  liste_ = nullptr;
  delete l;
}

// The pointers lead into alle_ and stay valid only as long as that vector is not changed. The same
// holds for weitere() and aktuell().
std::vector<const Stimmungsknopf*> Stimmungswahl::vorn() const {
  std::vector<const Stimmungsknopf*> v;
  for (const auto& k : alle_)
    if (k.hervorgehoben) v.push_back(&k);
  return v;
}

std::vector<const Stimmungsknopf*> Stimmungswahl::weitere() const {
  std::vector<const Stimmungsknopf*> v;
  for (const auto& k : alle_)
    if (!k.hervorgehoben) v.push_back(&k);
  return v;
}

// An unknown id falls back to the first entry, and null comes back only for an empty list.
// hintenGewaehlt has no such fallback: with an unknown id no segment is checked, yet the tooltip
// explains the first entry.
const Stimmungsknopf* Stimmungswahl::aktuell() const {
  const std::string g = lesen_ ? lesen_() : std::string();
  for (const auto& k : alle_)
    if (k.id == g) return &k;
  return alle_.empty() ? nullptr : &alle_.front();
}

bool Stimmungswahl::hintenGewaehlt() const {
  const std::string g = lesen_ ? lesen_() : std::string();
  for (const Stimmungsknopf* k : weitere())
    if (k->id == g) return true;
  return false;
}

void Stimmungswahl::waehle(const std::string& id) {
  if (schreiben_) schreiben_(id);
  aktualisiere();
}

void Stimmungswahl::aktualisiere() {
  const std::string g = lesen_ ? lesen_() : std::string();
  for (std::size_t i = 0; i < segmente_.size(); ++i) {
    const QSignalBlocker still(segmente_[i]);
    segmente_[i]->setChecked(segmentIds_[i] == g);
  }
  const Stimmungsknopf* a = aktuell();
  setToolTip(a ? QString::fromStdString(a->erklaerung) : QString());
  if (weitereKnopf_) {
    const bool hinten = hintenGewaehlt();
    // While an overflow entry is chosen the button carries its name, so the choice can be read
    // with the list closed.
    const QString titel = hinten && a ? label(*a) : tx("wahl.weitere");
    weitereKnopf_->setText(titel);
    weitereKnopf_->setAccessibleName(titel);
    weitereKnopf_->setGewaehlt(hinten);
  }
  const auto w = weitere();
  // Rows were created in the order of weitere(), so equal indexes belong together. With the list
  // closed zeilen_ is empty and the loop does nothing.
  for (std::size_t i = 0; i < zeilen_.size() && i < w.size(); ++i) zeilen_[i]->setGewaehlt(w[i]->id == g);
}

void Stimmungswahl::setListeOffen(bool offen) {
  if (offen == listeOffen()) return;
  if (!offen) {
    // liste_ is cleared before hide(), because the Hide event reaches eventFilter, which would
    // otherwise take it for a close from outside and tear the list down a second time. deleteLater
    // is needed since this often runs inside a signal of one of the rows.
    QFrame* l = liste_;
    liste_ = nullptr;
    zeilen_.clear();
    qApp->removeEventFilter(this);
    l->hide();
    l->deleteLater();
    if (weitereKnopf_) weitereKnopf_->setFocus(Qt::OtherFocusReason);
    return;
  }
  // A window of its own, closed by a click outside, by the focus leaving it,
  // or by Escape. A tool window rather than a pop-up: screen readers list a
  // tool window under the application, a pop-up not at all.
  liste_ = new QFrame(this, Qt::Tool | Qt::FramelessWindowHint);
  liste_->setAttribute(Qt::WA_DeleteOnClose, false);
  // A window does not take over its parent's palette by default, so the look is set on it
  // directly.
  setzeErscheinung(liste_, erscheinungVon(this));
  liste_->setFrameShape(QFrame::NoFrame);
  auto* spalte = new QVBoxLayout(liste_);
  spalte->setContentsMargins(0, 6, 0, 6);
  spalte->setSpacing(0);
  const std::string g = lesen_ ? lesen_() : std::string();
  for (const Stimmungsknopf* k : weitere()) {
    auto* z = new Listenzeile(label(*k), QString::fromStdString(k->erklaerung), liste_);
    z->setGewaehlt(k->id == g);
    const std::string id = k->id;
    auto waehleUndSchliesse = [this, id] {
      waehle(id);
      setListeOffen(false);
    };
    connect(z, &QAbstractButton::clicked, this, waehleUndSchliesse);
    // A click on an unchosen row arrives twice, as toggled and as clicked. The first call closes
    // the list; the second writes the same id again and finds nothing left to close.
    connect(z, &QAbstractButton::toggled, this, [waehleUndSchliesse](bool an) {
      if (an) waehleUndSchliesse();
    });
    spalte->addWidget(z);
    zeilen_.push_back(z);
  }
  // Width and height must be final before the position is worked out from them below.
  liste_->setFixedWidth(320);
  liste_->adjustSize();
  // Above the button (its arrow would sit on the list's bottom edge), or
  // below it where the screen has no room above.
  const QWidget* anker = weitereKnopf_ ? static_cast<QWidget*>(weitereKnopf_) : this;
  // Centred over the button with a gap of 4. For a button 100 wide and a list 320 by 200 the
  // offset is 50 - 160 = -110 across and -204 up.
  QPoint oben = anker->mapToGlobal(QPoint(anker->width() / 2 - liste_->width() / 2, -liste_->height() - 4));
  if (const QScreen* s = anker->screen()) {
    const QRect frei = s->availableGeometry();
    if (oben.y() < frei.top()) oben.setY(anker->mapToGlobal(QPoint(0, anker->height() + 4)).y());
    // std::clamp needs its lower bound not to exceed the upper one. On a screen area narrower than
    // the list the inner max makes both equal, and the list starts at the left edge.
    oben.setX(std::clamp(oben.x(), frei.left(), std::max(frei.left(), frei.right() - liste_->width())));
  }
  liste_->move(oben);
  liste_->installEventFilter(this);
  // Presses and focus changes outside the list are visible only through the application. Events of
  // liste_ itself therefore pass the filter twice; once the first pass has closed it, the second
  // ends at the null check.
  qApp->installEventFilter(this);
  liste_->show();
  liste_->raise();
  liste_->activateWindow();
  if (!zeilen_.empty()) {
    // Focus starts on the chosen row, or on the first one if the current choice is not in this
    // list.
    auto it = std::find_if(zeilen_.begin(), zeilen_.end(), [](Listenzeile* z) { return z->isChecked(); });
    (it != zeilen_.end() ? *it : zeilen_.front())->setFocus(Qt::OtherFocusReason);
  }
}

// Watches the whole application while the list is open. Only an Escape inside the list is
// swallowed; every other event travels on to its receiver, even if it closed the list.
bool Stimmungswahl::eventFilter(QObject* o, QEvent* e) {
  if (liste_ == nullptr) return Segmentleiste::eventFilter(o, e);
  // Closed from outside (hidden by the window system, or by a test).
  if (o == liste_ && e->type() == QEvent::Hide) {
    // Same teardown as in setListeOffen, but the focus is left where it is. The frame is still
    // handling its Hide event, so it may only be deleted later.
    QFrame* l = liste_;
    liste_ = nullptr;
    zeilen_.clear();
    qApp->removeEventFilter(this);
    l->deleteLater();
    return Segmentleiste::eventFilter(o, e);
  }
  auto innen = [this](QObject* x) {
    auto* w = qobject_cast<QWidget*>(x);
    return w != nullptr && (w == liste_ || liste_->isAncestorOf(w));
  };
  switch (e->type()) {
    case QEvent::WindowDeactivate:
      // Another program's window came forward.
      if (o == liste_ && QApplication::activeWindow() == nullptr) setListeOffen(false);
      break;
    case QEvent::MouseButtonPress: {
      // A press on the list's own button is left to it: its click closes.
      auto* w = qobject_cast<QWidget*>(o);
      // Objects that are not widgets, such as the QWindow that gets the press first, are passed
      // over. If a press on the button closed the list, the click that follows would find it
      // closed and open it again.
      if (w != nullptr && !innen(o) && o != weitereKnopf_) setListeOffen(false);
      break;
    }
    case QEvent::KeyPress:
      if (innen(o) && static_cast<QKeyEvent*>(e)->key() == Qt::Key_Escape) {
        setListeOffen(false);
        return true;
      }
      break;
    case QEvent::FocusIn:
      if (!innen(o) && o != weitereKnopf_ && qobject_cast<QWidget*>(o) != nullptr) setListeOffen(false);
      break;
    default: break;
  }
  return Segmentleiste::eventFilter(o, e);
}

}  // namespace korvani::ui
