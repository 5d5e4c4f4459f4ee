/*
 * Decides whether the bar counts as light or dark, from the desktop portal's colour scheme and,
 * where that gives no preference, from the application palette. The reply to one asynchronous
 * read, the portal's change signal and a palette change of the application all end in the same
 * evaluation. Its result is kept in hell_, and geaendert is emitted when it flips.
 */
#include "KorvaniTuner/UI/Leistenhelligkeit.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>
#include <QEvent>
#include <QGuiApplication>
#include <QPalette>

#include "PelmarCore/Log.h"

namespace korvani::ui {

namespace {
const QString kPortal = QStringLiteral("org.freedesktop.portal.Desktop");
const QString kPfad = QStringLiteral("/org/freedesktop/portal/desktop");
const QString kEinstellungen = QStringLiteral("org.freedesktop.portal.Settings");
const QString kBereich = QStringLiteral("org.freedesktop.appearance");
const QString kSchluessel = QStringLiteral("color-scheme");

// The portal's Read wraps the value in one or two variants depending on its
// version.
std::optional<std::uint32_t> auspacken(QVariant v) {
  // Stops at the first value that is not itself a QDBusVariant; the bound of three rounds covers
  // both wrappings and keeps the loop finite.
  for (int i = 0; i < 3 && v.canConvert<QDBusVariant>() && v.userType() == qMetaTypeId<QDBusVariant>(); ++i)
    v = v.value<QDBusVariant>().variant();
  bool ok = false;
  const uint u = v.toUInt(&ok);
  if (!ok) return std::nullopt;
  return u;
}

bool paletteHell() {
  const QColor fenster = QGuiApplication::palette().color(QPalette::Window);
  return fenster.lightnessF() >= 0.5f;
}
}  // namespace

// In the portal's setting 1 means prefer dark and 2 prefer light. 0, an unknown number or no value
// leaves the choice to the palette, and without a palette the bar counts as light.
bool leisteIstHell(std::optional<std::uint32_t> farbschema, std::optional<bool> palette) noexcept {
  if (farbschema == 1u) return false;
  if (farbschema == 2u) return true;
  return palette.value_or(true);
}

Leistenhelligkeit::Leistenhelligkeit(QObject* parent) : QObject(parent) {
  // Evaluated before the portal is asked, so the palette already gives a value while the reply is
  // pending or when there is no session bus.
  bewerte();
  if (auto* app = QCoreApplication::instance()) app->installEventFilter(this);
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) return;
  // Any sender: the portal's name may not be owned yet (it starts on demand).
  if (!bus.connect(QString(), kPfad, kEinstellungen, QStringLiteral("SettingChanged"), this,
                   SLOT(portalNachricht(QDBusMessage))))
    logs::ui().info("Farbschema: keine Nachricht vom Desktop-Portal (%{public}s)",
                    bus.lastError().message().toStdString());
  // Asked after subscribing, so a change between the two steps still arrives as a signal.
  QDBusMessage frage = QDBusMessage::createMethodCall(kPortal, kPfad, kEinstellungen, QStringLiteral("Read"));
  frage << kBereich << kSchluessel;
  auto* warten = new QDBusPendingCallWatcher(bus.asyncCall(frage, 2000), this);
  connect(warten, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* w) {
    // An error or timeout leaves farbschema_ as it was.
    const QDBusMessage antwort = w->reply();
    if (antwort.type() == QDBusMessage::ReplyMessage && !antwort.arguments().isEmpty()) {
      farbschema_ = auspacken(antwort.arguments().first());
      bewerte();
    }
    w->deleteLater();
  });
}

void Leistenhelligkeit::portalNachricht(const QDBusMessage& nachricht) {
  const QList<QVariant> a = nachricht.arguments();
  // The signal carries namespace, key and value; changes of other settings are dropped here.
  if (a.size() < 3 || a[0].toString() != kBereich || a[1].toString() != kSchluessel) return;
  farbschema_ = auspacken(a[2]);
  bewerte();
}

bool Leistenhelligkeit::eventFilter(QObject* objekt, QEvent* e) {
  // A filter on the application object sees the events of its other objects too, hence the check
  // of the receiver.
  if (objekt == QCoreApplication::instance() && e->type() == QEvent::ApplicationPaletteChange) bewerte();
  return QObject::eventFilter(objekt, e);
}

void Leistenhelligkeit::bewerte() {
  const bool neu = leisteIstHell(farbschema_, QGuiApplication::instance() ? std::optional<bool>(paletteHell())
                                                                           : std::nullopt);
  if (neu == hell_) return;
  hell_ = neu;
  emit geaendert(hell_);
}

}  // namespace korvani::ui
