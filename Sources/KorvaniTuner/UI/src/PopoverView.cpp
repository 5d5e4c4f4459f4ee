/*
 * Builds the control panel and keeps it in step with a PelmarController. The widgets are made
 * once, in their order on screen; after that a user's input calls a setter of the controller and
 * requests a refresh, and the refresh reads the controller and writes the widgets. Requests are
 * merged while one is queued and put off while the panel is hidden. Because a refresh also sets
 * switches, it blocks their signals, or its own writing would come back as input.
 */
#include "KorvaniTuner/UI/PopoverView.h"

#include <QAction>
#include <QClipboard>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QDesktopServices>
#include <QDir>
#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QProcess>
#include <QRegularExpression>
#include <QShortcut>
#include <QSignalBlocker>
#include <QStandardPaths>
#include <QToolTip>
#include <QUrl>
#include <QVBoxLayout>
#include <cinttypes>
#include <cmath>
#include <cstdio>

#include "KorvaniTuner/Ressourcen.h"
#include "KorvaniTuner/UI/Anzeige.h"
#include "KorvaniTuner/UI/Schalter.h"
#include "KorvaniTuner/UI/Segmentwahl.h"
#include "PelmarCore/EngineKind.h"
#include "PelmarCore/Plausibel.h"
#include "PelmarCore/Textbuendel.h"
#include "PelmarCore/SettingsStore.h"
#include "PelmarCore/TuningMath.h"
#include "PelmarCore/TuningPreset.h"

#ifndef KORVANI_VERSION
#define KORVANI_VERSION ""
#endif

namespace korvani::ui {
namespace {

using Mode = PelmarController::Mode;
using pelmar::EngineKind;

// Builds the text key from the engine's name and the part wanted; the callers here ask for the
// parts title and subtitle.
QString engineText(EngineKind e, const char* teil) {
  return QString::fromStdString(appText("engine." + std::string(pelmar::engineName(e)) + "." + teil));
}

// NaN fails the first comparison and infinity the second test, so neither they nor zero or a
// negative number reach the logarithm in centsVon.
bool faktorGueltig(double faktor) { return faktor > 0 && std::isfinite(faktor); }

// The shift in cents of a factor; none for a factor that is not one.
double centsVon(double faktor) { return faktorGueltig(faktor) ? 1200.0 * std::log2(faktor) : 0.0; }

// The small symbols of the notes and the error line.
enum class Symbol { kreis, dreieck, welle };

class SymbolFeld : public QWidget {
 public:
  // The drawing keeps one pixel free on each side of the 13-pixel square, so its area runs from 1
  // to 12 with the centre at 6.5.
  SymbolFeld(Symbol s, QWidget* parent) : QWidget(parent), s_(s) { setFixedSize(13, 13); }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // Read from the palette at each paint, so a new colour on the symbol or an inherited one from
    // its parent shows without telling the symbol.
    const QColor c = palette().color(QPalette::WindowText);
    const QRectF r = QRectF(rect()).adjusted(1, 1, -1, -1);
    switch (s_) {
      case Symbol::kreis:
        p.setPen(QPen(c, 1.3));
        p.drawEllipse(r);
        break;
      case Symbol::dreieck: {
        QPainterPath d;
        d.moveTo(r.center().x(), r.top());
        d.lineTo(r.right(), r.bottom());
        d.lineTo(r.left(), r.bottom());
        d.closeSubpath();
        p.setPen(Qt::NoPen);
        p.setBrush(c);
        p.drawPath(d);
        break;
      }
      case Symbol::welle: {
        p.setPen(QPen(c, 1.3, Qt::SolidLine, Qt::RoundCap));
        const double m = r.center().y();
        // Four bars at x = 2, 4.4, 6.8 and 9.2, alternately 6 and 10 high, which leaves the right
        // edge free for the exclamation mark at 10.5.
        for (int i = 0; i < 4; ++i) {
          const double x = r.left() + 1 + i * 2.4;
          const double h = (i % 2 == 0 ? 3.0 : 5.0);
          p.drawLine(QPointF(x, m - h), QPointF(x, m + h));
        }
        break;
      }
    }
    // The exclamation mark: white inside the filled triangle, else the colour.
    p.setPen(QPen(s_ == Symbol::dreieck ? palette().color(QPalette::Window) : c, 1.4, Qt::SolidLine, Qt::RoundCap));
    const double x = s_ == Symbol::welle ? r.right() - 1.5 : r.center().x();
    // The stroke starts lower in the triangle, at 5 instead of 3.5, where the shape is wide enough
    // for it. It ends at 8 and the dot sits at 10.2 in all three symbols.
    const double oben = s_ == Symbol::dreieck ? r.top() + 4 : r.top() + 2.5;
    p.drawLine(QPointF(x, oben), QPointF(x, r.bottom() - 4));
    p.drawPoint(QPointF(x, r.bottom() - 1.8));
  }

 private:
  Symbol s_;
};

// The layout of a group inside the panel: no margins of its own and `abstand`
// between its items; `name` (when given) is the object name tests and styles find it by.
template <class Layout>
Layout* randlos(QWidget* w, int abstand, const char* name = nullptr) {
  if (name != nullptr) w->setObjectName(name);
  // The constructor installs the layout on the widget, so the widget must not have a layout yet.
  auto* l = new Layout(w);
  l->setContentsMargins(0, 0, 0, 0);
  l->setSpacing(abstand);
  return l;
}

// Plain text keeps characters such as < as they are; with Qt's automatic format a message that
// looks like markup would be rendered as rich text.
QLabel* neuesLabel(QWidget* parent, const QFont& f, bool umbrechen = false) {
  auto* l = new QLabel(parent);
  l->setFont(f);
  l->setWordWrap(umbrechen);
  l->setTextFormat(Qt::PlainText);
  // The minimum policy makes the height hint a lower bound, so the layout does not squeeze wrapped
  // lines but may give them more room.
  if (umbrechen) l->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Minimum);
  return l;
}

// A note with a symbol: the symbol, then the text, wrapping as needed.
QWidget* symbolHinweis(QWidget* parent, const char* name, Symbol s, const QString& text, const QFont& f,
                       QLabel** textLabel = nullptr) {
  auto* w = new QWidget(parent);
  auto* row = randlos<QHBoxLayout>(w, 5, name);
  auto* sym = new SymbolFeld(s, w);
  auto* l = neuesLabel(w, f, true);
  l->setText(text);
  // The label's name is derived from the container's: hqWarnung gives hqWarnungText.
  l->setObjectName(QString::fromLatin1(name) + "Text");
  row->addWidget(sym, 0, Qt::AlignTop);
  row->addWidget(l, 1);
  if (textLabel) *textLabel = l;
  return w;
}

// Tries the candidates in order; the first word is the program, the rest are its arguments. One
// that is not installed or does not start leads to the next, and if none starts nothing happens.
void oeffneErstesProgramm(const std::vector<QStringList>& kandidaten) {
  for (const QStringList& k : kandidaten) {
    const QString pfad = QStandardPaths::findExecutable(k.front());
    if (pfad.isEmpty()) continue;
    if (QProcess::startDetached(pfad, k.mid(1))) return;
  }
}

}  // namespace

QString PopoverView::version() {
  // The macro has to expand to a string literal, since QStringLiteral accepts nothing else. An
  // empty version is shown as a question mark, any other with a v in front.
  const QString v = QStringLiteral(KORVANI_VERSION);
  return v.isEmpty() ? QStringLiteral("?") : QStringLiteral("v") + v;
}

PopoverView::PopoverView(PelmarController& controller, QWidget* parent) : QWidget(parent), c_(controller) {
  setObjectName("popover");
  setAccessibleName(QStringLiteral("KORVANI Dedid"));
  // The widgets must exist before the next line, because setErscheinung ends in a full refresh
  // that writes to them. The subscription follows last for the same reason.
  baue();
  setErscheinung(erscheinungVon(parent));
  abo_ = c_.beobachte([this] { planeAktualisierung(); });
  aktualisiere();
}

PopoverView::~PopoverView() = default;

void PopoverView::planeAktualisierung() {
  // A hidden panel costs nothing: it reads the controller when it shows.
  if (!isVisible()) {
    // showEvent sees this flag and catches up.
    veraltet_ = true;
    return;
  }
  // The controller announces a change before it lands: read it afterwards.
  if (geplant_) return;
  // Several changes in one turn of the event loop share one refresh; aktualisiere clears the flag
  // when it starts. The queued call is bound to this object, so Qt drops it if the view is
  // destroyed first.
  geplant_ = true;
  QMetaObject::invokeMethod(this, [this] { aktualisiere(); }, Qt::QueuedConnection);
}

// The name is more than a label: faerbe finds the lines by it. A line whose name does not begin
// with trenner, einwilligungTrenner excepted, would not get its colour.
QWidget* PopoverView::trenner(const char* name) {
  auto* t = new QWidget(this);
  t->setObjectName(name);
  t->setFixedHeight(1);
  // A plain QWidget paints its palette's window colour only with this set; without it the line
  // would be invisible.
  t->setAutoFillBackground(true);
  return t;
}

QLabel* PopoverView::notiz(QWidget* parent, const char* name, const char* key, Rolle r) {
  QLabel* l = neuesLabel(parent, schrift(Textstil::caption2), true);
  l->setObjectName(name);
  l->setText(tx(key));
  rolle(l, r);
  return l;
}

// Makes a row of caption and value. The value label is handed back through wert for the refresh to
// write to, and the parts are named after the row: faktor gives faktorLabel and faktorWert.
QWidget* PopoverView::zeile(const char* name, const char* labelKey, KurzLabel*& wert, bool mono) {
  auto* w = new QWidget(this);
  auto* row = randlos<QHBoxLayout>(w, 12, name);
  auto* l = neuesLabel(w, schrift(Textstil::caption));
  l->setText(tx(labelKey));
  l->setObjectName(QString::fromLatin1(name) + "Label");
  // The caption keeps its full width and the value takes the rest, so when space is short it is
  // the value that is cut, in its middle.
  l->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  rolle(l, Rolle::sekundaer);
  wert = new KurzLabel(Qt::ElideMiddle, 1, w);
  wert->setObjectName(QString::fromLatin1(name) + "Wert");
  wert->setFont(schrift(Textstil::caption, mono));
  wert->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  wert->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  rolle(wert, Rolle::primaer);
  row->addWidget(l, 0, Qt::AlignBaseline);
  row->addWidget(wert, 1, Qt::AlignBaseline);
  return w;
}

void PopoverView::baue() {
  auto* aussen = new QVBoxLayout(this);
  // No side margins here, so the header can reach the panel's edges; the inner layout below brings
  // the 16 pixels for the other groups.
  aussen->setContentsMargins(0, 0, 0, 16);
  aussen->setSpacing(14);
  baueKopf(aussen);

  auto* koerper = new QVBoxLayout;
  koerper->setContentsMargins(16, 0, 16, 0);
  koerper->setSpacing(14);
  aussen->addLayout(koerper);

  baueEinwilligung(koerper);
  einwilligungTrenner_ = trenner("einwilligungTrenner");
  koerper->addWidget(einwilligungTrenner_);
  // The line above the tuning; while a question shows, the question's own
  // line takes its place, so there is never a double line.
  trennerStimmung_ = trenner("trennerStimmung");
  koerper->addWidget(trennerStimmung_);

  baueStimmung(koerper);
  koerper->addWidget(trenner("trennerAutomatik"));
  baueAutomatik(koerper);
  koerper->addWidget(trenner("trennerEngine"));
  baueEngine(koerper);
  koerper->addWidget(trenner("trennerAnzeigen"));
  baueAnzeigen(koerper);
  koerper->addWidget(trenner("trennerFuss"));
  baueFuss(koerper);
}

// The header sits on the band, reaching the panel's edges.
void PopoverView::baueKopf(QVBoxLayout* aussen) {
  kopf_ = new QWidget(this);
  kopf_->setObjectName("kopf");
  kopf_->setAutoFillBackground(true);
  auto* row = new QHBoxLayout(kopf_);
  row->setContentsMargins(14, 12, 14, 12);
  row->setSpacing(10);
  row->addWidget(new Marke(26, kopf_), 0, Qt::AlignVCenter);
  auto* spalte = new QVBoxLayout;
  spalte->setSpacing(2);
  // The title gets no role, because its colour depends on the header band: faerbe sets it
  // directly. The status line below it is coloured in aktualisiereKopf, as its colour changes with
  // the switch.
  titel_ = neuesLabel(kopf_, schrift(Textstil::headline));
  titel_->setText(QStringLiteral("KORVANI Dedid"));
  statuszeile_ = new KurzLabel(Qt::ElideRight, 1, kopf_);
  statuszeile_->setObjectName("statuszeile");
  statuszeile_->setFont(schrift(Textstil::caption));
  spalte->addWidget(titel_);
  spalte->addWidget(statuszeile_);
  row->addLayout(spalte, 1);
  row->addStretch(0);
  hauptschalter_ = new Schalter({}, false, kopf_);
  hauptschalter_->setObjectName("hauptschalter");
  hauptschalter_->setAccessibleName(tx("ui.toggle.enable"));
  // toggled also fires when code changes the switch, which is why aktualisiereKopf blocks signals.
  // The refresh requested here brings the switch back to what the controller holds, should it not
  // have taken the new value.
  connect(hauptschalter_, &QAbstractButton::toggled, this, [this](bool an) { c_.setSchalterAn(an); planeAktualisierung(); });
  row->addWidget(hauptschalter_, 0, Qt::AlignVCenter);
  aussen->addWidget(kopf_);
}

// A web page's question: its origin, a hint and the two answers.
void PopoverView::baueEinwilligung(QVBoxLayout* koerper) {
  // Built once, like the other groups; aktualisiereEinwilligung shows it while a question is
  // pending and fills in the origin.
  einwilligung_ = new QWidget(this);
  auto* spalte = randlos<QVBoxLayout>(einwilligung_, 6, "einwilligung");
  QFont t = schrift(Textstil::callout);
  t.setWeight(QFont::DemiBold);
  einwilligungTitel_ = neuesLabel(einwilligung_, t);
  einwilligungTitel_->setText(tx("ui.consent.title"));
  rolle(einwilligungTitel_, Rolle::primaer);
  // Cut in the middle over two lines, so that both the beginning and the end of a long origin stay
  // readable.
  herkunft_ = new KurzLabel(Qt::ElideMiddle, 2, einwilligung_);
  herkunft_->setObjectName("herkunft");
  herkunft_->setFont(schrift(Textstil::caption, true));
  herkunft_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  // The address can be copied whole (its lines are only where it was cut
  // to fit): from the label's menu, or with Ctrl+C while it has the focus.
  herkunft_->setFocusPolicy(Qt::StrongFocus);
  herkunft_->setContextMenuPolicy(Qt::ActionsContextMenu);
  auto* kopieren = new QAction(tx("ui.consent.copy"), herkunft_);
  kopieren->setShortcut(QKeySequence::Copy);
  kopieren->setShortcutContext(Qt::WidgetShortcut);
  // Copies the stored origin, not the label's text, which may be shortened.
  connect(kopieren, &QAction::triggered, this, [this] { QGuiApplication::clipboard()->setText(gezeigteHerkunft_); });
  herkunft_->addAction(kopieren);
  rolle(herkunft_, Rolle::primaer);
  einwilligungHinweis_ = neuesLabel(einwilligung_, schrift(Textstil::caption2), true);
  einwilligungHinweis_->setText(tx("ui.consent.hint"));
  rolle(einwilligungHinweis_, Rolle::sekundaer);
  auto* knoepfe = new QHBoxLayout;
  knoepfe->setSpacing(8);
  ablehnen_ = new Knopf(tx("ui.consent.deny"), einwilligung_);
  ablehnen_->setObjectName("ablehnen");
  ablehnen_->setBetont(true);  // the default action
  erlauben_ = new Knopf(tx("ui.consent.allow"), einwilligung_);
  erlauben_->setObjectName("erlauben");
  // Each connection below keeps its own copy of this lambda, since the local one is gone when the
  // function returns.
  auto antworte = [this](bool erlaubt) {
    // The origin as shown: the answer belongs to the question the user saw.
    c_.answerConsent(gezeigteHerkunft_.toStdString(), erlaubt);
    planeAktualisierung();
  };
  connect(ablehnen_, &QAbstractButton::clicked, this, [antworte] { antworte(false); });
  connect(erlauben_, &QAbstractButton::clicked, this, [antworte] { antworte(true); });
  knoepfe->addWidget(ablehnen_);
  knoepfe->addWidget(erlauben_);
  knoepfe->addStretch(1);
  spalte->addWidget(einwilligungTitel_);
  spalte->addWidget(herkunft_);
  spalte->addWidget(einwilligungHinweis_);
  spalte->addLayout(knoepfe);
  // Return denies while the question shows, wherever the focus is.
  returnAblehnen_ = new QShortcut(QKeySequence(Qt::Key_Return), this);
  enterAblehnen_ = new QShortcut(QKeySequence(Qt::Key_Enter), this);
  for (QShortcut* s : {returnAblehnen_, enterAblehnen_}) {
    s->setContext(Qt::WindowShortcut);
    // Off until a question shows; an enabled window shortcut would take Return away from the other
    // controls. aktualisiereEinwilligung also reads this state to tell a new question from one
    // already on screen.
    s->setEnabled(false);
    // Runs through the button's click, so the key and the mouse take the same path to the answer.
    connect(s, &QShortcut::activated, ablehnen_, &QAbstractButton::click);
  }
  koerper->addWidget(einwilligung_);
}

// The tuning: the mode, then the preset or the free A4 in one reserved
// space, so switching the mode moves nothing below it.
void PopoverView::baueStimmung(QVBoxLayout* koerper) {
  auto* gruppe = new QVBoxLayout;
  gruppe->setSpacing(8);
  // The fields carry the mode as an integer in a QVariant. The getter returns the same kind of
  // value and the setter casts it back, so the three must stay in step.
  modusWahl_ = new Segmentwahl(
      {{0, QVariant::fromValue(int(Mode::preset)), tx("mode.preset"), {}},
       {1, QVariant::fromValue(int(Mode::freeA4)), tx("mode.freeA4"), {}}},
      [this] { return QVariant::fromValue(int(c_.mode())); },
      [this](const QVariant& v) { c_.setMode(static_cast<Mode>(v.toInt())); planeAktualisierung(); }, std::nullopt,
      this);
  modusWahl_->setObjectName("modusWahl");
  gruppe->addWidget(modusWahl_);

  auto* reserviert = new QWidget(this);
  reserviert->setObjectName("stimmungsraum");
  reserviert->setMinimumHeight(62);
  auto* r = randlos<QVBoxLayout>(reserviert, 0);
  // These two calls set presetTeil_ and freiTeil_, which are added to the layout just below, so
  // they have to come first. aktualisiereStimmung then shows one of them and hides the other.
  bauePresetTeil(reserviert);
  baueFreiTeil(reserviert);
  r->addWidget(presetTeil_);
  r->addWidget(freiTeil_);
  r->addStretch(1);
  gruppe->addWidget(reserviert);
  koerper->addLayout(gruppe);
}

void PopoverView::bauePresetTeil(QWidget* reserviert) {
  presetTeil_ = new QWidget(reserviert);
  auto* ps = randlos<QVBoxLayout>(presetTeil_, 6, "presetTeil");
  // The selection lives in the controller: one callback reads the preset's id from there, the
  // other writes a new choice back.
  stimmungswahl_ = new Stimmungswahl(
      TuningPreset::knoepfe(), [this] { return c_.selectedPresetID(); },
      [this](const std::string& id) { c_.setSelectedPresetID(id); planeAktualisierung(); }, 56, presetTeil_);
  stimmungswahl_->setObjectName("stimmungswahl");
  stichwort_ = new KurzLabel(Qt::ElideRight, 1, presetTeil_);
  stichwort_->setObjectName("stichwort");
  stichwort_->setFont(schrift(Textstil::caption));
  rolle(stichwort_, Rolle::sekundaer);
  referenz_ = new KurzLabel(Qt::ElideRight, 1, presetTeil_);
  referenz_->setObjectName("referenz");
  referenz_->setFont(schrift(Textstil::caption2));
  rolle(referenz_, Rolle::tertiaer);
  ps->addWidget(stimmungswahl_, 0, Qt::AlignLeft);
  ps->addWidget(stichwort_);
  ps->addWidget(referenz_);
}

void PopoverView::baueFreiTeil(QWidget* reserviert) {
  freiTeil_ = new QWidget(reserviert);
  auto* fs = randlos<QVBoxLayout>(freiTeil_, 4, "freiTeil");
  auto* kopfzeile = new QHBoxLayout;
  freiLabel_ = neuesLabel(freiTeil_, schrift(Textstil::caption));
  freiLabel_->setText(tx("ui.freeA4.label"));
  rolle(freiLabel_, Rolle::primaer);
  freiWert_ = neuesLabel(freiTeil_, schrift(Textstil::caption, true));
  freiWert_->setObjectName("freiWert");
  rolle(freiWert_, Rolle::sekundaer);
  kopfzeile->addWidget(freiLabel_);
  kopfzeile->addStretch(1);
  kopfzeile->addWidget(freiWert_);
  regler_ = new A4Regler(freiTeil_);
  regler_->setObjectName("regler");
  regler_->setAccessibleName(tx("ui.freeA4.accessibility"));
  connect(regler_, &QAbstractSlider::valueChanged, this, [this](int v) {
    // 4321 on the slider becomes 432.1 Hz.
    c_.setFreeA4(v / 10.0);
    planeAktualisierung();
  });
  fs->addLayout(kopfzeile);
  fs->addWidget(regler_);
}

// A caption and its value on one line, as the detection and the correction show them.
QHBoxLayout* PopoverView::zweierZeile(QWidget* eltern, const char* key, KurzLabel*& wert, const char* name) {
  // The row is returned without a parent, and the caller has to add it to a layout or install it
  // on a widget. The value label comes back through wert without a role, because its colour is the
  // caller's choice: erkannt_, for one, changes colour with the confidence.
  auto* row = new QHBoxLayout;
  row->setSpacing(8);
  auto* l = neuesLabel(eltern, schrift(Textstil::caption2));
  l->setText(tx(key));
  rolle(l, Rolle::sekundaer);
  wert = new KurzLabel(Qt::ElideMiddle, 1, eltern);
  wert->setObjectName(name);
  wert->setFont(schrift(Textstil::caption2, true));
  wert->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  wert->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  row->addWidget(l, 0, Qt::AlignBaseline);
  row->addWidget(wert, 1, Qt::AlignBaseline);
  return row;
}

// Automatic compensation: the live detection above its switch, its state below.
void PopoverView::baueAutomatik(QVBoxLayout* koerper) {
  auto* gruppe = new QVBoxLayout;
  gruppe->setSpacing(8);
  gruppe->addWidget(baueErkennung());

  automatikSchalter_ = new Schalter(tx("ui.automatic.toggle"), true, this);
  automatikSchalter_->setObjectName("automatikSchalter");
  automatikSchalter_->setToolTip(tx("ui.automatic.help"));
  // The same round trip as the main switch: set the controller, then let the refresh show what it
  // holds.
  connect(automatikSchalter_, &QAbstractButton::toggled, this, [this](bool an) { c_.setAutomatic(an); planeAktualisierung(); });
  gruppe->addWidget(automatikSchalter_);

  gruppe->addWidget(baueAutomatikStatus());
  koerper->addLayout(gruppe);
}

// The detected A4 and its confidence while the engine runs, else a waiting note.
QWidget* PopoverView::baueErkennung() {
  auto* erkennung = new QWidget(this);
  // The reserved height keeps the switch below in place when the two detection rows and the
  // waiting note change places, as long as both fit into it.
  erkennung->setMinimumHeight(32);
  auto* es = randlos<QVBoxLayout>(erkennung, 0);
  // The rows sit in a widget of their own, so that one setVisible call swaps them for the waiting
  // note.
  erkennungAn_ = new QWidget(erkennung);
  auto* ea = randlos<QVBoxLayout>(erkennungAn_, 4, "erkennungAn");
  ea->addLayout(zweierZeile(erkennungAn_, "ui.detection.title", erkannt_, "erkannt"));
  ea->addLayout(zweierZeile(erkennungAn_, "ui.detection.confidence", sicherheit_, "sicherheit"));
  rolle(sicherheit_, Rolle::sekundaer);
  erkennungWarten_ = notiz(erkennung, "erkennungWarten", "ui.detection.waiting", Rolle::tertiaer);
  es->addWidget(erkennungAn_);
  es->addWidget(erkennungWarten_);
  es->addStretch(1);
  return erkennung;
}

// The applied correction, or why there is none.
QWidget* PopoverView::baueAutomatikStatus() {
  auto* status = new QWidget(this);
  // Holds the space while the correction row and the two notes come and go, as for the detection
  // above.
  status->setMinimumHeight(32);
  auto* ss = randlos<QVBoxLayout>(status, 4);
  korrekturZeile_ = new QWidget(status);
  korrekturZeile_->setObjectName("korrekturZeile");
  auto* kz = zweierZeile(korrekturZeile_, "ui.automatic.correction", korrektur_, "korrektur");
  kz->setContentsMargins(0, 0, 0, 0);
  // Here the returned row becomes the widget's own layout, so the caption and the value can be
  // hidden together.
  korrekturZeile_->setLayout(kz);
  rolle(korrektur_, Rolle::sekundaer);
  unsicher_ = notiz(status, "unsicher", "ui.automatic.unsure", Rolle::orange);
  fest_ = notiz(status, "fest", "ui.automatic.fixed", Rolle::tertiaer);
  ss->addWidget(korrekturZeile_);
  ss->addWidget(unsicher_);
  ss->addWidget(fest_);
  ss->addStretch(1);
  return status;
}

// The engine choice with its description, latency and the notes on its limits.
void PopoverView::baueEngine(QVBoxLayout* koerper) {
  auto* gruppe = new QVBoxLayout;
  gruppe->setSpacing(6);
  std::vector<Segmentwahl::Feld> felder;
  // The id only counts the positions 0, 1 and 2. What identifies an engine is its raw value, which
  // the getter compares by and the setter gets back.
  int id = 0;
  for (EngineKind e : {EngineKind::lowLatency, EngineKind::balanced, EngineKind::highQuality})
    felder.push_back({id++, QVariant::fromValue(int(pelmar::rawValue(e))), engineText(e, "title"), {}});
  engineWahl_ = new Segmentwahl(
      std::move(felder), [this] { return QVariant::fromValue(int(pelmar::rawValue(c_.engine()))); },
      [this](const QVariant& v) {
        // A number that matches no engine leaves the choice unchanged; the refresh still runs and
        // shows the current engine.
        if (auto e = pelmar::engineKindFromRaw(v.toInt())) c_.setEngine(*e);
        planeAktualisierung();
      },
      std::nullopt, this);
  engineWahl_->setObjectName("engineWahl");
  gruppe->addWidget(engineWahl_);
  auto* row = new QHBoxLayout;
  row->setSpacing(8);
  // The engine's description wraps: it is the one place that explains the choice.
  untertitel_ = neuesLabel(this, schrift(Textstil::caption2), true);
  untertitel_->setObjectName("untertitel");
  untertitel_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Minimum);
  rolle(untertitel_, Rolle::sekundaer);
  latenz_ = new KurzLabel(Qt::ElideMiddle, 1, this);
  latenz_->setObjectName("latenz");
  latenz_->setFont(schrift(Textstil::caption2, true));
  latenz_->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  rolle(latenz_, Rolle::sekundaer);
  // Aligned to the top, so the latency stays beside the first line when the description wraps.
  row->addWidget(untertitel_, 1, Qt::AlignTop);
  row->addWidget(latenz_, 0, Qt::AlignTop);
  gruppe->addLayout(row);

  auto* notizen = new QWidget(this);
  // One of the three notes shows at most, as each belongs to a different engine; the reserved
  // height softens the change between them.
  notizen->setMinimumHeight(30);
  auto* ns = randlos<QVBoxLayout>(notizen, 4);
  // Receives the text label of each note in turn. The role goes to both container and label: the
  // symbol inherits its colour from the container, while the label is coloured by its own role.
  QLabel* t = nullptr;
  hqWarnung_ = symbolHinweis(notizen, "hqWarnung", Symbol::kreis, tx("ui.engine.hq.warning"), schrift(Textstil::caption2), &t);
  rolle(hqWarnung_, Rolle::orange);
  rolle(t, Rolle::orange);
  llWarnung_ = symbolHinweis(notizen, "llWarnung", Symbol::welle, tx("ui.engine.ll.warning"), schrift(Textstil::caption2), &t);
  rolle(llWarnung_, Rolle::orange);
  rolle(t, Rolle::orange);
  balancedNotiz_ = notiz(notizen, "balancedNotiz", "ui.engine.balanced.note", Rolle::tertiaer);
  ns->addWidget(hqWarnung_);
  ns->addWidget(llWarnung_);
  ns->addWidget(balancedNotiz_);
  ns->addStretch(1);
  gruppe->addWidget(notizen);
  koerper->addLayout(gruppe);
}

// The readouts; the error follows directly in the same group.
void PopoverView::baueAnzeigen(QVBoxLayout* koerper) {
  auto* gruppe = new QVBoxLayout;
  gruppe->setSpacing(6);
  gruppe->addWidget(zeile("verschiebung", "ui.readout.shift", verschiebung_, true));
  gruppe->addWidget(zeile("faktor", "ui.readout.factor", faktor_, true));
  gruppe->addWidget(zeile("ausgabe", "ui.readout.output", ausgabe_, false));
  // The row is kept as a member, so that it can be hidden as a whole while no sample rate is
  // known.
  samplerateZeile_ = zeile("samplerate", "ui.readout.sampleRate", samplerate_, true);
  gruppe->addWidget(samplerateZeile_);

  auto* raum = new QWidget(this);
  raum->setObjectName("kennzahlenraum");
  // The space stays reserved while the figures in it are hidden, so starting or stopping the
  // engine does not make the footer jump.
  raum->setMinimumHeight(110);
  auto* rs = new QVBoxLayout(raum);
  rs->setContentsMargins(0, 0, 0, 0);
  kennzahlen_ = new QWidget(raum);
  auto* ks = randlos<QVBoxLayout>(kennzahlen_, 6, "kennzahlen");
  ks->addWidget(zeile("aussetzer", "ui.readout.underruns", aussetzer_, true));
  ks->addWidget(zeile("spaeteBloecke", "ui.readout.lateBlocks", spaeteBloecke_, true));
  ks->addWidget(zeile("pegel", "ui.readout.levels", pegel_, true));
  ks->addWidget(zeile("quellluecken", "ui.readout.sourceGaps", quellluecken_, true));
  ks->addWidget(zeile("weckverzug", "ui.readout.lateWakeups", weckverzug_, true));
  // Kept apart from the other rows, because it appears only after the first rebuild.
  neuaufbauZeile_ = zeile("neuaufbauten", "ui.readout.rebuilds", neuaufbauten_, false);
  ks->addWidget(neuaufbauZeile_);
  rs->addWidget(kennzahlen_);
  rs->addStretch(1);
  gruppe->addWidget(raum);

  gruppe->addWidget(baueFehler());
  koerper->addLayout(gruppe);
}

// The error line, with a hint and the way to the sound settings when permissions are the cause.
QWidget* PopoverView::baueFehler() {
  fehler_ = new QWidget(this);
  auto* fs = randlos<QVBoxLayout>(fehler_, 8, "fehler");
  // Starts without text; aktualisiereFehler fills it through fehlerText_.
  QWidget* fehlerZeile = symbolHinweis(fehler_, "fehlerZeile", Symbol::dreieck, {}, schrift(Textstil::caption), &fehlerText_);
  rolle(fehlerZeile, Rolle::orange);
  rolle(fehlerText_, Rolle::orange);
  // A part of its own inside the error block, since an error without a permission cause shows only
  // the line above.
  rechteTeil_ = new QWidget(fehler_);
  auto* rt = randlos<QVBoxLayout>(rechteTeil_, 8, "rechteTeil");
  rechteHinweis_ = neuesLabel(rechteTeil_, schrift(Textstil::caption2), true);
  rechteHinweis_->setText(tx("ui.error.permissionHint"));
  rolle(rechteHinweis_, Rolle::sekundaer);
  auto* kn = new QHBoxLayout;
  kn->setSpacing(8);
  auto* einstellungen = new Knopf(tx("ui.error.openSettings"), rechteTeil_);
  einstellungen->setObjectName("einstellungenOeffnen");
  connect(einstellungen, &QAbstractButton::clicked, this, [this] {
    // A callback, when set, replaces the built-in way completely.
    if (onOpenSoundSettings) {
      onOpenSoundSettings();
      return;
    }
    // The volume control comes first, then the sound pages of the GNOME and the KDE settings; the
    // first one that starts is used.
    oeffneErstesProgramm({{"pavucontrol"}, {"gnome-control-center", "sound"}, {"systemsettings", "kcm_pulseaudio"}});
  });
  auto* nochmal = new Knopf(tx("ui.error.retry"), rechteTeil_);
  nochmal->setObjectName("nochmal");
  connect(nochmal, &QAbstractButton::clicked, this, [this] {
    // Switches the engine on only if it is off, so a click while it runs does no more than refresh
    // the panel.
    if (!c_.isEnabled()) c_.setEnabled(true);
    planeAktualisierung();
  });
  kn->addWidget(einstellungen);
  kn->addWidget(nochmal);
  kn->addStretch(1);
  rt->addWidget(rechteHinweis_);
  rt->addLayout(kn);
  fs->addWidget(fehlerZeile);
  fs->addWidget(rechteTeil_);
  return fehler_;
}

// The footer: the settings switches, the buttons, the autostart note and the last line.
void PopoverView::baueFuss(QVBoxLayout* koerper) {
  auto* fuss = new QVBoxLayout;
  fuss->setSpacing(6);
  anmeldungSchalter_ = new Schalter(tx("ui.footer.launchAtLogin"), true, this);
  anmeldungSchalter_->setObjectName("anmeldungSchalter");
  // The three switches here follow the pattern of the others; aktualisiereFuss writes their state
  // back with signals blocked.
  connect(anmeldungSchalter_, &QAbstractButton::toggled, this, [this](bool an) { c_.setLaunchAtLogin(an); planeAktualisierung(); });
  statusdienstSchalter_ = new Schalter(tx("ui.footer.statusServer"), true, this);
  statusdienstSchalter_->setObjectName("statusdienstSchalter");
  statusdienstSchalter_->setToolTip(tx("ui.footer.statusServerHint"));
  connect(statusdienstSchalter_, &QAbstractButton::toggled, this, [this](bool an) { c_.setStatusServerEnabled(an); planeAktualisierung(); });
  fernsteuerungSchalter_ = new Schalter(tx("ui.footer.fernsteuerung"), true, this);
  fernsteuerungSchalter_->setObjectName("fernsteuerungSchalter");
  fernsteuerungSchalter_->setToolTip(tx("ui.footer.fernsteuerungHint"));
  connect(fernsteuerungSchalter_, &QAbstractButton::toggled, this, [this](bool an) { c_.setFernsteuerungEnabled(an); planeAktualisierung(); });
  fuss->addWidget(anmeldungSchalter_);
  fuss->addWidget(statusdienstSchalter_);
  fuss->addWidget(fernsteuerungSchalter_);

  verwalten_ = new Knopf(tx("ui.consent.manage"), this);
  verwalten_->setObjectName("verwalten");
  connect(verwalten_, &QAbstractButton::clicked, this, [this] {
    // Without a callback the click has no effect. The button itself is hidden as long as there are
    // no stored answers to manage.
    if (onShowPermissions) onShowPermissions();
  });
  fehlerMelden_ = new Knopf(tx("ui.footer.fehlerMelden"), this);
  fehlerMelden_->setObjectName("fehlerMelden");
  connect(fehlerMelden_, &QAbstractButton::clicked, this, [this] { c_.fehlerMelden(); });
  fuss->addWidget(verwalten_, 0, Qt::AlignLeft);
  fuss->addWidget(fehlerMelden_, 0, Qt::AlignLeft);

  fuss->addWidget(baueAbgelehntZeile());
  fuss->addLayout(baueLetzteZeile());
  koerper->addLayout(fuss);
}

// Shown while the autostart entry waits for the user's approval: the way to it.
QWidget* PopoverView::baueAbgelehntZeile() {
  abgelehntZeile_ = new QWidget(this);
  auto* row = randlos<QHBoxLayout>(abgelehntZeile_, 6, "abgelehntZeile");
  auto* l = neuesLabel(abgelehntZeile_, schrift(Textstil::caption2), true);
  l->setText(tx("ui.footer.rejected"));
  rolle(l, Rolle::primaer);
  auto* k = new Knopf(tx("ui.footer.openLoginItems"), abgelehntZeile_);
  k->setObjectName("anmeldeobjekte");
  connect(k, &QAbstractButton::clicked, this, [this] {
    // As with the sound settings, a callback goes first; otherwise the folder with the user's
    // autostart entries is opened in the desktop's file manager.
    if (onOpenLoginItems) {
      onOpenLoginItems();
      return;
    }
    QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString((xdgConfigHome() / "autostart").string())));
  });
  // The stretch on both sides centres the text and its button.
  row->addStretch(1);
  row->addWidget(l, 0);
  row->addWidget(k, 0);
  row->addStretch(1);
  return abgelehntZeile_;
}

// The version, about and quit.
QHBoxLayout* PopoverView::baueLetzteZeile() {
  auto* letzte = new QHBoxLayout;
  letzte->setSpacing(6);
  versionLabel_ = neuesLabel(this, schrift(Textstil::caption2));
  versionLabel_->setObjectName("version");
  versionLabel_->setText(version());
  rolle(versionLabel_, Rolle::tertiaer);
  auto* ueber = new Knopf(tx("ui.footer.about"), this);
  ueber->setObjectName("ueber");
  ueber->setToolTip(tx("ui.footer.info"));
  connect(ueber, &QAbstractButton::clicked, this, [this] {
    if (onShowInfo) onShowInfo();
  });
  auto* beenden = new Knopf(tx("ui.footer.quit"), this);
  beenden->setObjectName("beenden");
  connect(beenden, &QAbstractButton::clicked, this, [this] { quit(); });
  letzte->addWidget(versionLabel_);
  letzte->addStretch(1);
  letzte->addWidget(ueber);
  letzte->addWidget(beenden);
  return letzte;
}

// The engine is stopped first on both ways out. When onQuit is set, ending the application is its
// task, as QCoreApplication::quit is then not called from here.
void PopoverView::quit() {
  c_.stopEngine();
  if (onQuit) {
    onQuit();
    return;
  }
  QCoreApplication::quit();
}

void PopoverView::setErscheinung(Erscheinung e) {
  // Stored before the refresh below, which takes the colours of the roles and the background from
  // it.
  erscheinung_ = e;
  setzeErscheinung(this, e);
  // Tooltips are pop-ups of their own: they follow the panel's appearance.
  QToolTip::setPalette(ui::palette(e));
  aktualisiere();
}

void PopoverView::showEvent(QShowEvent* e) {
  // Done before the panel is first painted, so values from before it was hidden do not flash up.
  if (veraltet_) aktualisiere();
  QWidget::showEvent(e);
}

// Setting a palette makes Qt send change events and repaint, so an unchanged colour returns early;
// refreshes are frequent and mostly change no colours. Both text roles are set, as widgets differ
// in which one they draw with.
void PopoverView::setzeFarbe(QWidget* w, const QColor& c) {
  if (w->palette().color(QPalette::WindowText) == c) return;
  QPalette p = w->palette();
  p.setColor(QPalette::WindowText, c);
  p.setColor(QPalette::Text, c);
  w->setPalette(p);
}

// The one place where the controller's state reaches the widgets. It writes the values anew each
// time and does not track what changed, so it may be called at any moment once baue has run.
void PopoverView::aktualisiere() {
  // Cleared before the controller is read: a change announced during the refresh then queues
  // another one and is not lost.
  geplant_ = false;
  veraltet_ = false;
  const Farben& f = farben(erscheinung_);
  const auto& m = c_.messwerte();
  const auto& e = c_.erkennung();
  const auto b = c_.betrieb();
  const auto& v = c_.vertretungsstand();

  // Colours by role come first. Labels whose colour depends on the state, such as the status line
  // and the detected A4, have no role and are coloured in the steps below.
  faerbe(f);
  aktualisiereKopf(f);
  aktualisiereEinwilligung(v);
  aktualisiereStimmung();
  // Whether the engine is enabled, which is not the same query as schalterAn behind the header's
  // switch; the detection and the figures follow this one.
  const bool laeuft = c_.isEnabled();
  aktualisiereAutomatik(f, e, laeuft);
  // Read once per refresh, so the engine's notes and the readouts are based on the same factor.
  const double faktor = aktualisiereEngine();
  aktualisiereAnzeigen(m, b, laeuft, faktor);
  aktualisiereFehler(b);
  aktualisiereFuss(v);
  update();
}

// The colours of the appearance: labels by their role, the lines and the band.
void PopoverView::faerbe(const Farben& f) {
  for (auto& [w, r] : rollen_) {
    switch (r) {
      case Rolle::primaer: setzeFarbe(w, f.primaer); break;
      case Rolle::sekundaer: setzeFarbe(w, f.sekundaer); break;
      case Rolle::tertiaer: setzeFarbe(w, f.tertiaer); break;
      case Rolle::orange: setzeFarbe(w, f.orange); break;
    }
  }
  // Finds the lines by object name among all descendants, so a new line made with trenner is
  // coloured without being registered anywhere.
  for (auto* t : findChildren<QWidget*>(QRegularExpression("^(einwilligungTrenner|trenner.*)$"))) {
    if (t->palette().color(QPalette::Window) == f.primaerMit(0.12)) continue;
    QPalette p = t->palette();
    p.setColor(QPalette::Window, f.primaerMit(0.12));
    t->setPalette(p);
  }
  // Compared first for the same reason as in setzeFarbe.
  if (kopf_->palette().color(QPalette::Window) != f.kopfband) {
    QPalette p = kopf_->palette();
    p.setColor(QPalette::Window, f.kopfband);
    kopf_->setPalette(p);
  }
  setzeFarbe(titel_, f.aufKopfband);
}

void PopoverView::aktualisiereKopf(const Farben& f) {
  const bool an = c_.schalterAn();
  statuszeile_->setzeText(tx(an ? "ui.status.active" : "ui.status.off"));
  setzeFarbe(statuszeile_, an ? f.systemgruen : f.aufKopfbandLeise);
  // Without the blocker setChecked would emit toggled and call setSchalterAn as if the user had
  // clicked.
  const QSignalBlocker still(hauptschalter_);
  hauptschalter_->setChecked(an);
}

void PopoverView::aktualisiereEinwilligung(const PelmarController::Vertretungsstand& v) {
  const auto& herkunft = v.pendingConsentOrigin;
  einwilligung_->setVisible(herkunft.has_value());
  einwilligungTrenner_->setVisible(herkunft.has_value());
  trennerStimmung_->setVisible(!herkunft.has_value());
  // The answer buttons and the copy action use this value, so it has to change together with the
  // label. Without a question it is empty.
  gezeigteHerkunft_ = QString::fromStdString(herkunft.value_or(std::string()));
  herkunft_->setzeText(gezeigteHerkunft_);
  // The shortcuts still have the state of the last refresh here, so disabled means no question was
  // showing. The focus therefore moves to the deny button once, when a question appears in a
  // visible panel; doing it on each refresh would keep pulling the focus back.
  const bool warFrei = !returnAblehnen_->isEnabled();
  returnAblehnen_->setEnabled(herkunft.has_value());
  enterAblehnen_->setEnabled(herkunft.has_value());
  if (herkunft && warFrei && isVisible()) ablehnen_->setFocus(Qt::OtherFocusReason);
}

void PopoverView::aktualisiereStimmung() {
  modusWahl_->aktualisiere();
  const bool presetModus = c_.mode() == Mode::preset;
  presetTeil_->setVisible(presetModus);
  freiTeil_->setVisible(!presetModus);
  {
    const auto gewaehlt = TuningPreset::preset(c_.selectedPresetID());
    // An id that matches no preset falls back to this one for the tooltip and the texts, so there
    // is always something to describe.
    const TuningPreset& p = gewaehlt ? *gewaehlt : TuningPreset::kammerton();
    stimmungswahl_->aktualisiere();
    presetTeil_->setToolTip(QString::fromStdString(p.background()));
    stichwort_->setzeText(QString::fromStdString(p.keyword()));
    // Not every preset names a reference; those without one show a fixed text, so the line keeps
    // its place.
    const auto ref = p.referenceDescription();
    referenz_->setzeText(ref ? QString::fromStdString(fuelleFormat(appText("ui.preset.reference"), {*ref}))
                             : tx("ui.preset.none"));
  }
  freiWert_->setText(QString::asprintf("%.1f Hz", c_.freeA4()));
  // While the user drags, the slider leads: writing the controller's value back could move the
  // handle under the pointer.
  if (!regler_->isSliderDown()) regler_->setHertz(c_.freeA4());
  // The slider counts tenths; a screen reader also gets the value in hertz.
  regler_->setAccessibleDescription(freiWert_->text());
}

void PopoverView::aktualisiereAutomatik(const Farben& f, const PelmarController::Erkennung& e, bool laeuft) {
  erkennungAn_->setVisible(laeuft);
  erkennungWarten_->setVisible(!laeuft);
  // Written even while the rows are hidden, so they are current when the engine starts.
  erkannt_->setzeText(QString::asprintf("%.1f Hz", e.detectedA4));
  setzeFarbe(erkannt_, e.detectionIsConfident ? f.gruen : f.sekundaer);
  // The confidence is a fraction: 0.87 is shown as 87 %.
  sicherheit_->setzeText(QString::asprintf("%.0f %%", e.detectionConfidence * 100.0));
  const bool automatik = c_.automatic();
  {
    const QSignalBlocker still(automatikSchalter_);
    automatikSchalter_->setChecked(automatik);
  }
  // With automatic on, the correction row shows, joined by the unsure note while the engine runs
  // without a confident detection. With automatic off, only the note on the fixed reference shows.
  korrekturZeile_->setVisible(automatik);
  korrektur_->setzeText(QString::fromStdString(TuningMath::formatCents(e.appliedCorrectionCents)));
  unsicher_->setVisible(automatik && laeuft && !e.detectionIsConfident);
  fest_->setVisible(!automatik);
}

// Returns the effective factor: the readouts show it too.
double PopoverView::aktualisiereEngine() {
  engineWahl_->aktualisiere();
  const EngineKind engine = c_.engine();
  untertitel_->setText(engineText(engine, "subtitle"));
  latenz_->setzeText(QString::fromStdString(c_.latencyText()));
  const double faktor = c_.effectiveFactor();
  const double cents = centsVon(faktor);
  hqWarnung_->setVisible(engine == EngineKind::highQuality);
  // Both directions count. A factor of 432/440 is about -31.8 cents and gives no warning; 0.97 is
  // about -52.7 cents and does.
  llWarnung_->setVisible(engine == EngineKind::lowLatency && faktorGueltig(faktor) && std::abs(cents) > 35.0);
  balancedNotiz_->setVisible(engine == EngineKind::balanced);
  return faktor;
}

void PopoverView::aktualisiereAnzeigen(const PelmarController::Messwerte& m, const PelmarController::Betrieb& b,
                                       bool laeuft, double faktor) {
  // An invalid factor appears as a shift of zero cents, while the row below still prints the
  // number as it is.
  verschiebung_->setzeText(QString::fromStdString(TuningMath::formatCents(centsVon(faktor))));
  faktor_->setzeText(QString::fromUtf8("\u00D7") + QString::asprintf("%.6f", faktor));
  ausgabe_->setzeText(QString::fromStdString(m.outputDeviceName));
  samplerateZeile_->setVisible(m.sampleRate > 0);
  samplerate_->setzeText(QString::asprintf("%.0f Hz", m.sampleRate));
  kennzahlen_->setVisible(laeuft);
  aussetzer_->setzeText(QString::number(m.underruns));
  // Without a measured peak load the row shows the bare count.
  if (m.peakLoadPercent > 0) {
    // Cast because %llu needs exactly this type, whatever the width of the counter.
    const auto lb = static_cast<unsigned long long>(m.lateBlocks);
    const double spitze = m.peakLoadPercent;
    // The lambda only builds the text; it is handed to Plausibel::anzeige together with the check
    // of the peak value.
    spaeteBloecke_->setzeText(QString::fromStdString(Plausibel::anzeige(Plausibel::lastProzent(spitze), [&] {
      return QString::asprintf("%llu · Spitze %.0f %%", lb, spitze).toStdString();
    })));
  } else {
    spaeteBloecke_->setzeText(QString::number(m.lateBlocks));
  }
  // Levels are fractions, shown as input and then output: 0.5 and 0.25 read 50 % → 25 %. They are
  // not clamped, so a level above 1 shows more than 100 %.
  pegel_->setzeText(QString::asprintf("%.0f %% → %.0f %%", m.inputLevel * 100.0, m.outputLevel * 100.0));
  quellluecken_->setzeText(QString::number(m.sourceGaps));
  // With no late wake-ups there is no worst gap worth naming, and the row shows a plain zero.
  if (m.lateWakeups != 0) {
    const auto lw = static_cast<unsigned long long>(m.lateWakeups);
    const double luecke = m.worstGapMillis;
    weckverzug_->setzeText(QString::fromStdString(Plausibel::anzeige(Plausibel::verspaetung(luecke), [&] {
      return QString::asprintf("%llu · bis %.1f ms", lw, luecke).toStdString();
    })));
  } else {
    weckverzug_->setzeText(QStringLiteral("0"));
  }
  neuaufbauZeile_->setVisible(b.rebuilds >= 1);
  QString t = QString::number(b.rebuilds);
  // The reason is optional: with one, the row shows the count, a dot and the reason, otherwise the
  // count alone.
  if (const auto& grund = b.lastRebuildReason) t += QStringLiteral(" · ") + QString::fromStdString(*grund);
  neuaufbauten_->setzeText(t);
}

void PopoverView::aktualisiereFehler(const PelmarController::Betrieb& b) {
  const auto& fehler = b.errorMessage;
  fehler_->setVisible(fehler.has_value());
  fehlerText_->setText(QString::fromStdString(fehler.value_or(std::string())));
  // Needs both an error and the hint flag, so the permission help never stands there without a
  // message above it.
  rechteTeil_->setVisible(fehler.has_value() && b.needsPermissionHint);
}

void PopoverView::aktualisiereFuss(const PelmarController::Vertretungsstand& v) {
  // The braced list needs pairs of one type, so a further entry must also join a Schalter pointer
  // and a bool.
  for (auto [s, wert] : {std::pair{anmeldungSchalter_, c_.launchAtLogin()},
                         std::pair{statusdienstSchalter_, c_.statusServerEnabled()},
                         std::pair{fernsteuerungSchalter_, c_.fernsteuerungEnabled()}}) {
    // Lives for one pass of the loop and silences just the switch being set, so its setter is not
    // called.
    const QSignalBlocker still(s);
    s->setChecked(wert);
  }
  verwalten_->setVisible(!v.consentEntries.empty());
  abgelehntZeile_->setVisible(c_.launchAtLoginNeedsApproval());
}

void PopoverView::paintEvent(QPaintEvent*) {
  QPainter p(this);
  // The background goes first and the watermark over it; child widgets are painted after their
  // parent, so both stay behind the controls.
  p.fillRect(rect(), farben(erscheinung_).hintergrund);
  wasserzeichen_.zeichne(p, QRectF(rect()), erscheinung_);
}

}  // namespace korvani::ui
