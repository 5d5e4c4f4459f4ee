/*
 * Builds and shows two windows: the stored permissions by origin, and the info window with thanks,
 * licences and privacy. Each zeigen brings an existing window to the front or builds a new one and
 * hands it to oeffne. Such a window deletes itself on closing, and the guarded fenster_ is then
 * empty, so the next call builds afresh. The permissions view follows the controller while it is
 * open; the info view is filled once, with the names that Mitwirkend reads from a text file.
 */
#include "KorvaniTuner/UI/Fenster.h"

#include <QDateTime>
#include <QFile>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QPainter>
#include <QScreen>
#include <QScrollArea>
#include <QUuid>
#include <QVBoxLayout>
#include <algorithm>
#include <chrono>

#include "KorvaniTuner/UI/Anzeige.h"
#include "KorvaniTuner/UI/Marke.h"
#include "KorvaniTuner/UI/Schalter.h"
#include "PelmarCore/Textbuendel.h"

#ifndef KORVANI_VERSION
#define KORVANI_VERSION ""
#endif
#ifndef KORVANI_BAUZAHL
#define KORVANI_BAUZAHL ""
#endif

namespace korvani::ui {
namespace {

QLabel* text(QWidget* parent, const QString& t, const QFont& f, const QColor& c, bool umbrechen = true) {
  auto* l = new QLabel(t, parent);
  // Names from the contributors file are shown as written, never read as markup.
  l->setTextFormat(Qt::PlainText);
  l->setFont(f);
  l->setWordWrap(umbrechen);
  QPalette p = l->palette();
  p.setColor(QPalette::WindowText, c);
  l->setPalette(p);
  return l;
}

QWidget* linie(QWidget* parent, const Farben& f) {
  auto* t = new QWidget(parent);
  t->setFixedHeight(1);
  // A plain widget paints no background by itself; the line is nothing but this fill.
  t->setAutoFillBackground(true);
  QPalette p = t->palette();
  p.setColor(QPalette::Window, f.primaerMit(0.12));
  t->setPalette(p);
  return t;
}

void holeNachVorn(QWidget* w) {
  w->show();
  w->raise();
  w->activateWindow();
}

// A window of its own that is deleted when closed: named, titled, sized,
// centred on its screen and brought to the front.
void oeffne(QWidget* w, const char* name, const QString& titel, QSize mindestens, QSize groesse) {
  w->setObjectName(name);
  w->setAttribute(Qt::WA_DeleteOnClose);
  w->setWindowTitle(titel);
  w->setMinimumSize(mindestens);
  w->resize(groesse);
  if (const QScreen* s = w->screen() ? w->screen() : QGuiApplication::primaryScreen()) {
    const QRect frei = s->availableGeometry();
    // On a free area of 1920 by 1080 at the origin, a window of 440 by 196 goes to (739, 441).
    // Without any screen the position is left to the system.
    w->move(frei.center() - QPoint(w->width() / 2, w->height() / 2));
  }
  holeNachVorn(w);
}

// The permissions view: the hint, then the list or the empty text; rebuilt
// whenever the controller announces a change.
class BerechtigungenAnsicht : public QWidget {
 public:
  BerechtigungenAnsicht(PelmarController& c, Erscheinung e) : c_(c), e_(e) {
    setzeErscheinung(this, e);
    auto* spalte = new QVBoxLayout(this);
    spalte->setContentsMargins(0, 0, 0, 0);
    spalte->setSpacing(0);
    const Farben& f = farben(e);
    auto* hinweis = text(this, tx("ui.consent.window.hint"), schrift(Textstil::callout), f.sekundaer);
    hinweis->setContentsMargins(16, 14, 16, 10);
    spalte->addWidget(hinweis);
    inhalt_ = new QVBoxLayout;
    inhalt_->setContentsMargins(0, 0, 0, 0);
    spalte->addLayout(inhalt_, 1);
    // Several announcements in a row lead to one rebuild: the first sets geplant_ and queues baue,
    // the others return until baue has cleared it. With this as the context, a queued call is
    // dropped when the view is deleted first.
    abo_ = c_.beobachte([this] {
      if (geplant_) return;
      geplant_ = true;
      QMetaObject::invokeMethod(this, [this] { baue(); }, Qt::QueuedConnection);
    });
    baue();
  }

  void baue() {
    geplant_ = false;
    const auto& eintraege = c_.vertretungsstand().consentEntries;
    // Other changes of the controller leave the list and its scroll position alone. The count
    // matters on the first run: gezeigt_ starts out empty and would equal an empty list, so the
    // text for "no entries" would never be made.
    if (eintraege == gezeigt_ && inhalt_->count() > 0) return;
    gezeigt_ = eintraege;
    // takeAt gives up the layout item but does not delete its widget, so both are released here.
    while (QLayoutItem* i = inhalt_->takeAt(0)) {
      if (QWidget* w = i->widget()) w->deleteLater();
      delete i;
    }
    const Farben& f = farben(e_);
    if (eintraege.empty()) {
      auto* leer = text(this, tx("ui.consent.window.empty"), schrift(Textstil::callout), f.sekundaer, false);
      leer->setObjectName("leer");
      leer->setAlignment(Qt::AlignCenter);
      leer->setContentsMargins(16, 16, 16, 16);
      inhalt_->addWidget(leer, 1);
      return;
    }
    auto* bereich = new QScrollArea(this);
    bereich->setObjectName("liste");
    bereich->setFrameShape(QFrame::NoFrame);
    bereich->setWidgetResizable(true);
    bereich->viewport()->setBackgroundRole(QPalette::Window);
    bereich->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    bereich->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* liste = new QWidget(bereich);
    auto* zeilen = new QVBoxLayout(liste);
    zeilen->setContentsMargins(16, 0, 16, 8);
    zeilen->setSpacing(0);
    const QLocale ort;
    for (const auto& e : eintraege) {
      auto* z = new QWidget(liste);
      z->setObjectName("zeile");
      auto* row = new QHBoxLayout(z);
      row->setContentsMargins(0, 8, 0, 8);
      row->setSpacing(8);
      auto* links = new QVBoxLayout;
      links->setSpacing(2);
      auto* herkunft = new KurzLabel(Qt::ElideMiddle, 1, z);
      herkunft->setFont(schrift(Textstil::body, true));
      herkunft->setFarbe(f.primaer);
      herkunft->setzeText(QString::fromStdString(e.origin));
      // Replaces the label's own preferred width, so that the origin takes the free space and the
      // button stays at the right edge. A long origin loses its middle and keeps both ends.
      herkunft->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
      auto* zustand = new QHBoxLayout;
      zustand->setSpacing(6);
      const bool erlaubt = e.decision == OriginConsent::Decision::allowed;
      zustand->addWidget(text(z, tx(erlaubt ? "ui.consent.window.allowed" : "ui.consent.window.denied"),
                              schrift(Textstil::caption), erlaubt ? f.gruen : f.orange, false));
      zustand->addWidget(text(z, QStringLiteral("·"), schrift(Textstil::caption), f.sekundaer, false));
      // Whole seconds since the epoch; Qt turns them into a date in the local time zone, which may
      // differ from the UTC date.
      const auto sek = std::chrono::duration_cast<std::chrono::seconds>(e.decidedAt.time_since_epoch()).count();
      zustand->addWidget(text(z, ort.toString(QDateTime::fromSecsSinceEpoch(sek).date(), QLocale::ShortFormat),
                              schrift(Textstil::caption), f.sekundaer, false));
      zustand->addStretch(1);
      links->addWidget(herkunft);
      links->addLayout(zustand);
      row->addLayout(links, 1);
      auto* widerrufen = new Knopf(tx("ui.consent.revoke"), z);
      widerrufen->setObjectName("widerrufen");
      // The buttons all bear the same text; the description tells a screen reader which origin is
      // meant.
      widerrufen->setAccessibleDescription(QString::fromStdString(e.origin));
      // A copy, because the handler runs long after this loop. It does not remove the row itself:
      // that happens when the controller announces the change and baue runs again.
      const std::string origin = e.origin;
      QObject::connect(widerrufen, &QAbstractButton::clicked, this, [this, origin] { c_.revokeConsent(origin); });
      row->addWidget(widerrufen, 0, Qt::AlignVCenter);
      zeilen->addWidget(z);
      zeilen->addWidget(linie(liste, f));
    }
    // Keeps a few rows at the top instead of spreading them over the height.
    zeilen->addStretch(1);
    bereich->setWidget(liste);
    inhalt_->addWidget(bereich, 1);
  }

 private:
  PelmarController& c_;
  Erscheinung e_;
  QVBoxLayout* inhalt_ = nullptr;
  // The entries now on screen, for the comparison in baue.
  std::vector<OriginConsent::Entry> gezeigt_;
  bool geplant_ = false;
  // Declared last and so destroyed first, while the members its callback uses still exist.
  PelmarController::Abo abo_;
};

// The band at the top of the info window.
class Kopfband : public QWidget {
 public:
  using QWidget::QWidget;

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    // The colour is looked up at each painting from the widget's appearance, so none is stored
    // here.
    p.fillRect(rect(), farben(erscheinungVon(this)).kopfband);
  }
};

QWidget* infoAnsicht(Erscheinung e) {
  const Farben& f = farben(e);
  // Made without a parent; the caller takes it over and oeffne arranges its deletion.
  auto* w = new QWidget;
  setzeErscheinung(w, e);
  auto* aussen = new QVBoxLayout(w);
  aussen->setContentsMargins(0, 0, 0, 0);
  aussen->setSpacing(0);

  auto* band = new Kopfband(w);
  band->setObjectName("kopfband");
  auto* br = new QHBoxLayout(band);
  br->setContentsMargins(20, 16, 20, 16);
  br->setSpacing(12);
  br->addWidget(new Marke(34, band), 0, Qt::AlignVCenter);
  auto* namen = new QVBoxLayout;
  namen->setSpacing(2);
  namen->addWidget(text(band, QStringLiteral("KORVANI Dedid"), schrift(Textstil::title3), f.aufKopfband, false));
  auto* v = text(band, InfoFenster::version(), schrift(Textstil::caption, true), f.aufKopfbandLeise, false);
  v->setObjectName("version");
  namen->addWidget(v);
  br->addLayout(namen, 1);
  aussen->addWidget(band);

  auto* bereich = new QScrollArea(w);
  bereich->setFrameShape(QFrame::NoFrame);
  bereich->setWidgetResizable(true);
  bereich->viewport()->setBackgroundRole(QPalette::Window);
  bereich->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  auto* innen = new QWidget(bereich);
  auto* s = new QVBoxLayout(innen);
  s->setContentsMargins(20, 4 + 16, 20, 20);
  s->setSpacing(10);
  s->addWidget(text(innen, tx("ui.info.name"), schrift(Textstil::callout), f.sekundaer));
  // Every section starts with a line and a heading, so a section that is left out leaves no stray
  // line behind.
  auto ueberschrift = [&](const char* key) {
    s->addWidget(linie(innen, f));
    s->addWidget(text(innen, tx(key), schrift(Textstil::headline), f.primaer, false));
  };
  const auto mitwirkende = Mitwirkend::alle();
  // Without the file or without names in it, the whole section is dropped, heading included.
  if (!mitwirkende.empty()) {
    ueberschrift("ui.info.thanks");
    auto* dank = new QWidget(innen);
    dank->setObjectName("dank");
    auto* ds = new QVBoxLayout(dank);
    ds->setContentsMargins(0, 0, 0, 0);
    ds->setSpacing(4);
    for (const Mitwirkend& m : mitwirkende) {
      auto* row = new QHBoxLayout;
      row->setSpacing(8);
      // Both at the top: a wrapped purpose starts on the name's line.
      row->addWidget(text(dank, m.name, schrift(Textstil::body), f.primaer, false), 0, Qt::AlignTop);
      if (m.wofuer)
        row->addWidget(text(dank, QStringLiteral("· ") + *m.wofuer, schrift(Textstil::callout), f.sekundaer), 1,
                       Qt::AlignTop);
      else
        row->addStretch(1);
      ds->addLayout(row);
    }
    s->addWidget(dank);
  }
  ueberschrift("ui.info.licenses");
  s->addWidget(text(innen, tx("ui.info.licenses.body"), schrift(Textstil::callout), f.sekundaer));
  ueberschrift("ui.info.privacy");
  s->addWidget(text(innen, tx("ui.info.privacy.body"), schrift(Textstil::callout), f.sekundaer));
  s->addStretch(1);
  bereich->setWidget(innen);
  aussen->addWidget(bereich, 1);
  return w;
}

}  // namespace

// ---- Mitwirkend ----

std::optional<std::filesystem::path> Mitwirkend::datei() {
  // Empty without a text bundle or when the bundle has no folder. Whether the file exists is not
  // checked here; alle finds out when opening it.
  const auto b = appBuendel();
  if (!b || !b->ordner()) return std::nullopt;
  return *b->ordner() / "mitwirkende.txt";
}

// One contributor per line, as name and optional purpose. "Chor ; Satz; Druck" gives the name
// "Chor" and the purpose "Satz; Druck"; "Chor;" gives a name alone. Blank lines and those starting
// with "#" are skipped.
std::vector<Mitwirkend> Mitwirkend::lies(const QByteArray& utf8) {
  std::vector<Mitwirkend> out;
  const QString alles = QString::fromUtf8(utf8);
  // Cuts only spaces and tabs, so a carriage return from a Windows line end is still there
  // afterwards.
  auto trimme = [](QString s) {
    qsizetype a = 0, e = s.size();
    while (a < e && (s[a] == u' ' || s[a] == u'\t')) ++a;
    while (e > a && (s[e - 1] == u' ' || s[e - 1] == u'\t')) --e;
    return s.mid(a, e - a);
  };
  for (const QString& roh : alles.split(u'\n', Qt::SkipEmptyParts)) {
    const QString zeile = trimme(roh);
    if (zeile.isEmpty() || zeile.startsWith(u'#')) continue;
    // Split at the first ";" only: a purpose may hold more of them.
    const qsizetype trenn = zeile.indexOf(u';');
    QStringList teile = trenn < 0 ? QStringList{zeile} : QStringList{zeile.left(trenn), zeile.mid(trenn + 1)};
    // The carriage return goes first, then the trimming; the other way round, a space in front of
    // it would remain. A line that held nothing else becomes empty here and is dropped below.
    for (QString& t : teile) t = trimme(t.remove(u'\r'));
    teile.removeIf([](const QString& t) { return t.isEmpty(); });
    if (teile.isEmpty()) continue;
    Mitwirkend m;
    // Made anew at each reading, so an id identifies an entry only within one result.
    m.id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    m.name = teile[0];
    if (teile.size() > 1) m.wofuer = teile[1];
    out.push_back(std::move(m));
  }
  return out;
}

std::vector<Mitwirkend> Mitwirkend::alle() {
  const auto pfad = datei();
  if (!pfad) return {};
  QFile f(QString::fromStdString(pfad->string()));
  // A missing or unreadable file counts as no contributors, not as an error.
  if (!f.open(QIODevice::ReadOnly)) return {};
  return lies(f.readAll());
}

// ---- BerechtigungenFenster ----

BerechtigungenFenster::~BerechtigungenFenster() { delete fenster_.data(); }

// 52 per row plus 92, held between 150 and 460. No entry counts as one row: 144 becomes 150. Three
// rows give 248, seven 456, and from eight on it stays at 460 and the list scrolls. The limit of
// 100 rows keeps the multiplication from overflowing.
int BerechtigungenFenster::hoeheFuer(std::size_t n) {
  const std::size_t zeilen = std::max<std::size_t>(n, 1);
  const std::size_t h = std::min<std::size_t>(zeilen, 100) * 52 + 92;
  return static_cast<int>(std::clamp<std::size_t>(h, 150, 460));
}

void BerechtigungenFenster::zeigen() {
  // A second call neither builds a second window nor moves or resizes the one the user has
  // arranged.
  if (fenster_) return holeNachVorn(fenster_);
  fenster_ = new BerechtigungenAnsicht(c_, erscheinung);
  // The height follows the number of entries at opening only; later changes leave the size to the
  // user.
  oeffne(fenster_, "berechtigungen", tx("ui.consent.window.title"), {360, 150},
         {440, hoeheFuer(c_.vertretungsstand().consentEntries.size())});
}

// ---- InfoFenster ----

InfoFenster::~InfoFenster() { delete fenster_.data(); }

// Each part falls back to a question mark on its own: version 2.1 without a build number reads
// "2.1 (?)".
QString InfoFenster::version() {
  const QString v = QStringLiteral(KORVANI_VERSION);
  const QString b = QStringLiteral(KORVANI_BAUZAHL);
  return (v.isEmpty() ? QStringLiteral("?") : v) + QStringLiteral(" (") + (b.isEmpty() ? QStringLiteral("?") : b) +
         QStringLiteral(")");
}

void InfoFenster::zeigen() {
  if (fenster_) return holeNachVorn(fenster_);
  // The appearance is read when building, so an already open window keeps the one it was made
  // with.
  fenster_ = infoAnsicht(erscheinung);
  oeffne(fenster_, "info", tx("ui.info.window.title"), {360, 300}, {420, 480});
}

}  // namespace korvani::ui
