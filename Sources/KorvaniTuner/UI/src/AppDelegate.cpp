/*
 * Connects the tray item with the panel, the menus and the controller. Clicks on the item open or
 * close the panel; news from the controller arrives through drossel_ and ends in setzeKnopf, which
 * derives symbol, title and tooltip from the current state. Until verbinde has been called there
 * is no controller, and opening the panel does nothing. The panel is built when first opened,
 * stays hidden for a while after closing so that it can be reused, and is then deleted.
 */
#include "KorvaniTuner/UI/AppDelegate.h"

#include <QAction>
#include <QElapsedTimer>
#include <QApplication>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QVBoxLayout>

#include "KorvaniTuner/Ressourcen.h"
#include "KorvaniTuner/UI/Leistenhelligkeit.h"
#include "KorvaniTuner/UI/Panelfenster.h"
#include "KorvaniTuner/UI/Trayeintrag.h"
#include "DbusMenue.h"
#include "PelmarCore/Log.h"

namespace korvani::ui {

namespace {

QString text(std::string_view key) { return QString::fromStdString(appText(key)); }

// Until the panel is there: the main switch and quit, enough to use the program.
QWidget* ersatzPanel(PelmarController& controller, QWidget* parent, AppDelegate& delegate) {
  auto* w = new QWidget(parent);
  auto* layout = new QVBoxLayout(w);
  layout->addWidget(new QLabel(QStringLiteral("KORVANI Dedid"), w));
  auto* schalter = new QPushButton(text("ui.status.active"), w);
  schalter->setCheckable(true);
  // Set before the connection below is made, so the initial state is not sent to the controller as
  // a change.
  schalter->setChecked(controller.schalterAn());
  schalter->setAccessibleName(text("ui.toggle.enable"));
  // The button does not keep the controller alive; a click after its end does nothing.
  std::weak_ptr<PelmarController> weak = controller.shared_from_this();
  QObject::connect(schalter, &QPushButton::toggled, w, [weak](bool an) {
    if (auto c = weak.lock()) c->setSchalterAn(an);
  });
  layout->addWidget(schalter);
  auto* ende = new QPushButton(text("ui.footer.quit"), w);
  QObject::connect(ende, &QPushButton::clicked, &delegate, &AppDelegate::beendenGewuenscht);
  layout->addWidget(ende);
  return w;
}

}  // namespace

// Gathers what Leistenknopf::knopf needs, so that the look of the item follows from this value
// alone. Of the error and the pending question only their presence is passed on, not their text.
Leistenknopf::Eingabe knopfEingabe(const PelmarController& c) {
  Leistenknopf::Eingabe e;
  e.fehler = c.betrieb().errorMessage.has_value();
  e.isEnabled = c.isEnabled();
  e.schalterAn = c.schalterAn();
  e.automatic = c.automatic();
  e.detectionIsConfident = c.erkennung().detectionIsConfident;
  e.mode = c.mode();
  e.freeA4 = c.freeA4();
  e.selectedPresetID = c.selectedPresetID();
  e.frageOffen = c.vertretungsstand().pendingConsentOrigin.has_value();
  return e;
}

AppDelegate::AppDelegate(std::shared_ptr<MainLoop> mainLoop, Fenster fenster, QObject* parent)
    : QObject(parent), mainLoop_(std::move(mainLoop)), fenster_(std::move(fenster)) {
  // openPopover calls this function without a check, so it must not stay empty.
  if (!fenster_.panel) fenster_.panel = ersatzPanel;
  eintrag_ = new Trayeintrag(this);
  helligkeit_ = new Leistenhelligkeit(this);
  connect(eintrag_, &Trayeintrag::aktiviert, this, &AppDelegate::statusItemClicked);
  connect(eintrag_, &Trayeintrag::menuGewuenscht, this, &AppDelegate::zeigeMenue);
  connect(helligkeit_, &Leistenhelligkeit::geaendert, this, [this] {
    // A closed panel is built again in the new appearance when it opens.
    if (panel_ && !panel_->isVisible()) {
      // The pending teardown would aim at the same panel. An open panel is left alone here.
      abbauAufgabe_.cancel();
      panel_->deleteLater();
      panel_ = nullptr;
    }
    refreshStatusItem();
  });

  // Without a controller this gives a menu whose open and retune entries are disabled, while quit
  // already works.
  aktualisiereMenue();
  // The item for "off" without a target until the controller speaks.
  const auto aus = Leistenfarbe::anweisung(std::nullopt, Leistenfarbe::Zustand::aus);
  eintrag_->setze(speicher_.symbol(aus, helligkeit_->hell()), QString(),
                  QString::fromUtf8(Leistenknopf::kTooltip), false);
  connect(eintrag_, &Trayeintrag::artGeaendert, this, [](Trayeintrag::Art art) {
    logs::ui().info("Status-Item angelegt. Art: %{public}s",
                    art == Trayeintrag::Art::statusNotifier ? "StatusNotifierItem" : "System-Tray");
  });
}

AppDelegate::~AppDelegate() {
  // The controller is shared and may outlive this object, so its callback is taken away. The panel
  // was made without a parent and has to be deleted here.
  abbauAufgabe_.cancel();
  drossel_.reset();
  if (controller_) controller_->onConsentAsked = nullptr;
  delete panel_.data();
}

void AppDelegate::verbinde(std::shared_ptr<PelmarController> controller) {
  controller_ = std::move(controller);
  // The callbacks below are held by others and may run after this object is gone; the guarded
  // pointer is null then.
  QPointer<AppDelegate> selbst(this);
  // The product's own page brings the panel forward; any other page only
  // marks the item.
  controller_->onConsentAsked = [selbst](bool nachVorn) {
    if (!selbst) return;
    if (nachVorn)
      selbst->openPopover();
    else
      selbst->setzeKnopf();
  };
  drossel_ = std::make_unique<Drossel>(*controller_, mainLoop_, [selbst] {
    if (selbst) selbst->refreshStatusItem();
  });
  refreshStatusItem();
}

// Needs no controller: shows the error symbol and puts the reason on a second line of the tooltip.
void AppDelegate::zeigeStartfehler(const QString& grund) {
  const auto fehler = Leistenfarbe::anweisung(std::nullopt, Leistenfarbe::Zustand::fehler);
  eintrag_->setze(speicher_.symbol(fehler, helligkeit_->hell()), QString(),
                  QString::fromUtf8(Leistenknopf::kTooltip) + QStringLiteral("\n") + grund, false);
}

bool AppDelegate::leisteHell() const { return helligkeit_->hell(); }

bool AppDelegate::panelOffen() const { return panel_ && panel_->isVisible(); }

void AppDelegate::statusItemClicked(QPoint position) {
  if (!controller_) return;
  abbauAufgabe_.cancel();
  if (panelOffen()) {
    schliessePanel();
  } else if (!(geschlossenAm_ && mainLoop_->now() - *geschlossenAm_ < kNachSchliessenSekunden)) {
    openPopover(position);
  }
}

// Also called without a click, from the menu and from the controller's question. The timer starts
// on entry, so the drawing time in the log includes building the panel.
void AppDelegate::openPopover(QPoint position) {
  if (!controller_) return;
  QElapsedTimer seit;
  seit.start();
  abbauAufgabe_.cancel();
  const bool neu = !panel_;
  // Content and connections are made once per panel; a reused one would otherwise report each
  // closing twice.
  if (neu) {
    panel_ = new Panelfenster();
    panel_->setzeInhalt(fenster_.panel(*controller_, panel_, *this));
    connect(panel_, &Panelfenster::geschlossen, this, &AppDelegate::popoverDidClose);
    connect(panel_, &Panelfenster::gezeichnet, this, [this](double ms) {
      logs::ui().debug("Panel gezeichnet %.1f ms nach dem Klick (%{public}s)", ms,
                       panelNeuGebaut_ ? "neu gebaut" : "wiederverwendet");
    });
  }
  // Kept in a member because the log lambda is connected only at building, yet has to tell for
  // each later opening whether the panel was reused.
  panelNeuGebaut_ = neu;
  panel_->zeigeBei(position, seit);
}

void AppDelegate::schliessePanel() {
  if (panel_) panel_->hide();
}

void AppDelegate::popoverDidClose() {
  // statusItemClicked compares with this time: the click that takes the focus from the panel may
  // close it before the click itself arrives, and would then open it again at once.
  geschlossenAm_ = mainLoop_->now();
  // The item stood still while the panel was open.
  refreshStatusItem();
  abbauAufgabe_.cancel();
  QPointer<AppDelegate> selbst(this);
  // Looks again when the time is up, since the panel may have been reopened or already removed.
  // Opening it cancels the task as well.
  abbauAufgabe_ = mainLoop_->after(kAbbauSekunden, [selbst] {
    if (!selbst || !selbst->panel_ || selbst->panel_->isVisible()) return;
    selbst->panel_->deleteLater();
    selbst->panel_ = nullptr;
  });
}

void AppDelegate::refreshStatusItem() { setzeKnopf(); }

void AppDelegate::aktualisiereMenue() {
  const bool mitController = controller_ != nullptr;
  std::vector<Menuepunkt> p;
  // The values after the text are: can be toggled, is on, is enabled, is visible.
  p.push_back({text("ui.tray.menu.open"), false, false, mitController, true, [this] { openPopover(); }});
  // The action flips the switch as it stands at the click, not as it stood when this list was
  // made.
  p.push_back({text("ui.tray.menu.retune"), true, mitController && controller_->schalterAn(), mitController, true,
               [this] {
                 if (controller_) controller_->setSchalterAn(!controller_->schalterAn());
               }});
  p.push_back({text("ui.footer.about"), false, false, true, mitController && static_cast<bool>(fenster_.zeigeInfo),
               [this] { zeigeInfo(); }});
  // An empty text makes a separator.
  p.push_back({QString(), false, false, true, true, nullptr});
  p.push_back({text("ui.footer.quit"), false, false, true, true, [this] { emit beendenGewuenscht(); }});
  eintrag_->setzeMenue(p);
}

// The symbol stands still while the panel is open; popoverDidClose catches up by calling
// refreshStatusItem.
void AppDelegate::setzeKnopf() {
  aktualisiereMenue();  // the menu's switch follows also under the open panel
  if (panelOffen() || !controller_) return;
  const Leistenknopf::Knopf k = Leistenknopf::knopf(knopfEingabe(*controller_));
  const bool hell = helligkeit_->hell();
  // The brightness counts too: an unchanged state still needs another symbol when the bar turns
  // from light to dark.
  if (zuletzt_ == k && zuletztHell_ == hell) return;
  zuletzt_ = k;
  zuletztHell_ = hell;
  eintrag_->setze(speicher_.symbol(k.anweisung, hell), QString::fromStdString(k.titel),
                  QString::fromStdString(k.tooltip), k.aufmerksamkeit);
}

void AppDelegate::zeigeBerechtigungen() {
  if (controller_ && fenster_.zeigeBerechtigungen) fenster_.zeigeBerechtigungen(*controller_, *this);
}

void AppDelegate::zeigeInfo() {
  if (controller_ && fenster_.zeigeInfo) fenster_.zeigeInfo(*controller_, *this);
}

// Built once, on first use. zeigeMenue finds the entries it has to update by their object names,
// so the names must match in both places.
void AppDelegate::baueMenue() {
  menue_ = std::make_unique<QMenu>();
  menue_->setAccessibleName(QStringLiteral("KORVANI Dedid"));
  QAction* oeffnen = menue_->addAction(text("ui.tray.menu.open"));
  connect(oeffnen, &QAction::triggered, this, [this] { openPopover(); });
  QAction* umstimmen = menue_->addAction(text("ui.tray.menu.retune"));
  umstimmen->setCheckable(true);
  umstimmen->setObjectName(QStringLiteral("umstimmen"));
  // triggered fires only for the user's choice. With toggled, the setChecked in zeigeMenue would
  // reach the controller as a command.
  connect(umstimmen, &QAction::triggered, this, [this](bool an) {
    if (controller_) controller_->setSchalterAn(an);
  });
  QAction* info = menue_->addAction(text("ui.footer.about"));
  info->setObjectName(QStringLiteral("info"));
  connect(info, &QAction::triggered, this, &AppDelegate::zeigeInfo);
  menue_->addSeparator();
  QAction* ende = menue_->addAction(text("ui.footer.quit"));
  connect(ende, &QAction::triggered, this, &AppDelegate::beendenGewuenscht);
}

void AppDelegate::zeigeMenue(QPoint position) {
  if (!menue_) baueMenue();
  const bool mitController = controller_ != nullptr;
  for (QAction* a : menue_->actions()) {
    if (a->objectName() == QLatin1String("umstimmen")) {
      a->setChecked(mitController && controller_->schalterAn());
      a->setEnabled(mitController);
    } else if (a->objectName() == QLatin1String("info")) {
      a->setVisible(mitController && static_cast<bool>(fenster_.zeigeInfo));
    }
  }
  // A null point means that no position is known, so the menu opens at the pointer. QPoint(0, 0)
  // counts as null as well.
  menue_->popup(position.isNull() ? QCursor::pos() : position);
}

}  // namespace korvani::ui
