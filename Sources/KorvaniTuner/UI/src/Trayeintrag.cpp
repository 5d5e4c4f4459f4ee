/*
 * Puts the program's entry into the desktop's panel: as a StatusNotifierItem over the session bus
 * where a watcher accepts it, otherwise as a QSystemTrayIcon. The constructor exports the item and
 * its menu, claims a bus name and asks the watcher to take the item; the answer decides what art_
 * becomes. setze keeps the icon and texts as members, so a fallback icon made later starts from
 * the current state, and passes them to whichever of sni_ and ersatz_ exists. Clicks on either
 * route end in the same signals, aktiviert and menuGewuenscht.
 */
#include "KorvaniTuner/UI/Trayeintrag.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusServiceWatcher>
#include <QSystemTrayIcon>

#include "PelmarCore/Log.h"
#include "DbusMenue.h"
#include "SniObjekt.h"

namespace korvani::ui {

namespace {
const QString kWaechter = QStringLiteral("org.kde.StatusNotifierWatcher");
const QString kWaechterPfad = QStringLiteral("/StatusNotifierWatcher");
const QString kObjektPfad = QStringLiteral("/StatusNotifierItem");
const QString kMenuePfad = QStringLiteral("/MenuBar");

// The process id keeps the names of running processes apart: process 4711 gets
// org.kde.StatusNotifierItem-4711-1. The destructor relies on getting the same name again to
// release it.
QString eigenerDienstname() {
  return QStringLiteral("org.kde.StatusNotifierItem-%1-1").arg(QCoreApplication::applicationPid());
}
}  // namespace

Trayeintrag::Trayeintrag(QObject* parent) : QObject(parent) {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (bus.isConnected()) {
    sni_ = std::make_unique<SniObjekt>();
    connect(sni_.get(), &SniObjekt::aktiviert, this, &Trayeintrag::aktiviert);
    connect(sni_.get(), &SniObjekt::menuGewuenscht, this, &Trayeintrag::menuGewuenscht);
    menue_ = std::make_unique<DbusMenue>();
    // The item learns the menu's path only if the export succeeded, and before the item itself
    // goes on the bus, so its first reader already finds it.
    if (bus.registerObject(kMenuePfad, menue_.get(), QDBusConnection::ExportAdaptors))
      sni_->menuePfad = kMenuePfad;
    const bool objekt = bus.registerObject(kObjektPfad, sni_.get(), QDBusConnection::ExportAdaptors);
    const bool name = bus.registerService(eigenerDienstname());
    if (objekt && name) {
      // A panel that starts or restarts later gets the item again.
      waechterBeobachter_ = new QDBusServiceWatcher(kWaechter, bus, QDBusServiceWatcher::WatchForRegistration, this);
      connect(waechterBeobachter_, &QDBusServiceWatcher::serviceRegistered, this,
              &Trayeintrag::beimWaechterAnmelden);
      // The service watcher reports only registrations from now on, so a panel that is already
      // running has to be asked directly.
      beimWaechterAnmelden();
      return;
    }
    logs::ui().error("Status-Item: Anmeldung am Sitzungsbus fehlgeschlagen: %{public}s",
                    bus.lastError().message().toStdString().c_str());
  }
  aufSystemTrayAusweichen();
}

// Withdraws the paths and the name before the objects behind them are destroyed. sni_ exists only
// if the bus was connected at construction.
Trayeintrag::~Trayeintrag() {
  if (sni_) {
    QDBusConnection bus = QDBusConnection::sessionBus();
    bus.unregisterObject(kObjektPfad);
    bus.unregisterObject(kMenuePfad);
    bus.unregisterService(eigenerDienstname());
  }
}

void Trayeintrag::setzeMenue(const std::vector<Menuepunkt>& punkte) {
  if (menue_) menue_->setze(punkte);
}

// Empty while the fallback is shown, even though the process may still hold the name.
QString Trayeintrag::dienstname() const { return art_ == Art::statusNotifier ? eigenerDienstname() : QString(); }

void Trayeintrag::beimWaechterAnmelden() {
  QDBusMessage anmeldung = QDBusMessage::createMethodCall(kWaechter, kWaechterPfad, kWaechter,
                                                          QStringLiteral("RegisterStatusNotifierItem"));
  anmeldung << eigenerDienstname();
  // The call is asynchronous, so construction does not wait for the panel; without an answer it
  // ends as an error after 3 seconds.
  auto* warten = new QDBusPendingCallWatcher(QDBusConnection::sessionBus().asyncCall(anmeldung, 3000), this);
  connect(warten, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* w) {
    w->deleteLater();
    if (w->isError()) {
      logs::ui().info("Status-Item: kein StatusNotifierWatcher (%{public}s), weiche auf das System-Tray aus.",
                     w->error().name().toStdString().c_str());
      aufSystemTrayAusweichen();
      return;
    }
    // Removes the plain icon once a watcher has accepted the item, or the panel would show two
    // entries.
    ersatz_.reset();
    setzeArt(Art::statusNotifier);
  });
}

void Trayeintrag::aufSystemTrayAusweichen() {
  // Another failed registration keeps the icon that is already there.
  if (art_ == Art::systemTray) return;
  ersatz_ = std::make_unique<QSystemTrayIcon>();
  connect(ersatz_.get(), &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason grund) {
    // The plain tray tells no position: the cursor's is used.
    if (grund == QSystemTrayIcon::Context)
      emit menuGewuenscht(QPoint());
    else if (grund == QSystemTrayIcon::Trigger || grund == QSystemTrayIcon::MiddleClick)
      emit aktiviert(QPoint());
  });
  ersatz_->setIcon(symbol_);
  // The title goes on a second line, and a blank one adds none: tooltip "A" with title " 432 "
  // gives "A", a line break and "432".
  ersatz_->setToolTip(titel_.trimmed().isEmpty() ? tooltip_ : tooltip_ + QStringLiteral("\n") + titel_.trimmed());
  ersatz_->show();
  setzeArt(Art::systemTray);
}

void Trayeintrag::setzeArt(Art art) {
  if (art == art_) return;
  art_ = art;
  emit artGeaendert(art_);
}

void Trayeintrag::setze(const QIcon& symbol, const QString& titel, const QString& tooltip, bool aufmerksamkeit) {
  // Has to be compared before symbol_ is overwritten; an unchanged key spares sending the image
  // again.
  const bool neuesSymbol = symbol.cacheKey() != symbol_.cacheKey();
  symbol_ = symbol;
  titel_ = titel;
  tooltip_ = tooltip;
  aufmerksamkeit_ = aufmerksamkeit;
  if (sni_) {
    // Title first: the tooltip signal it sends carries the new label too.
    sni_->setzeTitel(titel);
    sni_->setzeTooltip(tooltip);
    if (neuesSymbol) sni_->setzeSymbol(symbol);
    sni_->setzeAufmerksamkeit(aufmerksamkeit);
  }
  if (ersatz_) {
    if (neuesSymbol) ersatz_->setIcon(symbol);
    ersatz_->setToolTip(titel.trimmed().isEmpty() ? tooltip : tooltip + QStringLiteral("\n") + titel.trimmed());
  }
}

}  // namespace korvani::ui
