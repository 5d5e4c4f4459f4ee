// The tray item: our own StatusNotifierItem on the session bus where a
// StatusNotifierWatcher runs, the plain system tray icon elsewhere.
//
// Our own item (rather than QSystemTrayIcon over the same protocol) because
// only it carries the click position, a text label beside the icon
// ("XAyatanaLabel", shown by GNOME's tray extension) and the NeedsAttention
// status. The item registers with the watcher and registers again whenever a
// watcher appears on the bus (a restarted panel); while none runs, the plain
// tray icon stands in and carries the label in its tooltip.
//
// Thread safety: GUI thread only.
#pragma once

#include <QIcon>
#include <QObject>
#include <QPoint>
#include <QString>

#include <memory>
#include <vector>

class QSystemTrayIcon;
class QDBusServiceWatcher;

namespace korvani::ui {

class SniObjekt;
class DbusMenue;
struct Menuepunkt;

class Trayeintrag : public QObject {
  Q_OBJECT
 public:
  enum class Art { keine, statusNotifier, systemTray };

  explicit Trayeintrag(QObject* parent = nullptr);
  ~Trayeintrag() override;

  // Everything the item shows; unchanged values send no change signals.
  void setze(const QIcon& symbol, const QString& titel, const QString& tooltip, bool aufmerksamkeit);

  // The right-click menu for hosts that draw it themselves (dbusmenu); hosts
  // that ask for ContextMenu get menuGewuenscht instead.
  void setzeMenue(const std::vector<Menuepunkt>& punkte);

  [[nodiscard]] Art art() const noexcept { return art_; }
  // The bus name the item is registered under ("" without one).
  [[nodiscard]] QString dienstname() const;

 signals:
  // Left click. The position is the host's (screen coordinates), or null when
  // the host does not tell it.
  void aktiviert(QPoint position);
  // Right click: the host wants our context menu at that position.
  void menuGewuenscht(QPoint position);
  void artGeaendert(korvani::ui::Trayeintrag::Art art);

 private:
  void beimWaechterAnmelden();
  void aufSystemTrayAusweichen();
  void setzeArt(Art art);

  std::unique_ptr<SniObjekt> sni_;
  std::unique_ptr<DbusMenue> menue_;
  std::unique_ptr<QSystemTrayIcon> ersatz_;
  QDBusServiceWatcher* waechterBeobachter_ = nullptr;
  Art art_ = Art::keine;
  QIcon symbol_;
  QString titel_, tooltip_;
  bool aufmerksamkeit_ = false;
};

}  // namespace korvani::ui
