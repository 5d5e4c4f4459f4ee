// The tray application's delegate: the tray item kept current with the
// controller (icon, title, tooltip, attention), the panel opened and closed by
// a click and released 10 s after it closed, the right-click menu, and the
// answer to a consent question (the panel opens for the product's own page,
// otherwise the item shows " ?").
//
// Thread safety: GUI thread only (the thread of the QtMainLoop).
#pragma once

#include <QObject>
#include <QPoint>
#include <QPointer>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

#include "KorvaniTuner/Controller/PelmarController.h"
#include "KorvaniTuner/UI/Leistensymbol.h"
#include "KorvaniTuner/UI/Panelfenster.h"
#include "PelmarCore/Executors.h"
#include "PelmarCore/Leistenknopf.h"

class QMenu;
class QWidget;

namespace korvani::ui {

class Leistenhelligkeit;
class Trayeintrag;

// The controller's values the tray item depends on.
[[nodiscard]] Leistenknopf::Eingabe knopfEingabe(const PelmarController& controller);

class AppDelegate : public QObject {
  Q_OBJECT
 public:
  // What the panel and the two windows are made of; the defaults are plain
  // stand-ins.
  struct Fenster {
    // The panel's content for the controller, a child of `parent`.
    std::function<QWidget*(PelmarController&, QWidget* parent, AppDelegate& delegate)> panel;
    std::function<void(PelmarController&, AppDelegate& delegate)> zeigeBerechtigungen;
    std::function<void(PelmarController&, AppDelegate& delegate)> zeigeInfo;
  };
  static constexpr double kAbbauSekunden = 10;
  // A click on the icon takes the focus from the open panel, which closes at
  // once; the click itself arrives just after and must not open it again.
  static constexpr double kNachSchliessenSekunden = 0.25;

  AppDelegate(std::shared_ptr<MainLoop> mainLoop, Fenster fenster, QObject* parent = nullptr);
  ~AppDelegate() override;

  // The tray's launch steps once the controller exists: the consent callback,
  // the observation (at most every 100 ms) and the first refresh.
  void verbinde(std::shared_ptr<PelmarController> controller);
  // Before there is a controller (the sound server cannot be reached yet):
  // the error icon, the reason in the tooltip.
  void zeigeStartfehler(const QString& grund);

  // A left click: opens the panel, or closes it when it is open.
  void statusItemClicked(QPoint position);
  void openPopover(QPoint position = {});
  void schliessePanel();
  void refreshStatusItem();
  void zeigeBerechtigungen();
  void zeigeInfo();

  [[nodiscard]] Trayeintrag& trayeintrag() noexcept { return *eintrag_; }
  [[nodiscard]] Panelfenster* panel() const noexcept { return panel_; }
  [[nodiscard]] bool panelOffen() const;
  // The desktop's light or dark appearance (the bar's, which the panel and
  // the windows follow).
  [[nodiscard]] bool leisteHell() const;
  [[nodiscard]] const std::optional<Leistenknopf::Knopf>& zuletzt() const noexcept { return zuletzt_; }

 signals:
  void beendenGewuenscht();

 private:
  void setzeKnopf();
  void popoverDidClose();
  void zeigeMenue(QPoint position);
  void baueMenue();
  void aktualisiereMenue();

  std::shared_ptr<MainLoop> mainLoop_;
  Fenster fenster_;
  std::shared_ptr<PelmarController> controller_;
  std::unique_ptr<Drossel> drossel_;
  Trayeintrag* eintrag_ = nullptr;
  Leistenhelligkeit* helligkeit_ = nullptr;
  Symbolspeicher speicher_;
  QPointer<Panelfenster> panel_;
  std::unique_ptr<QMenu> menue_;
  TimerHandle abbauAufgabe_;
  std::optional<Leistenknopf::Knopf> zuletzt_;
  std::optional<bool> zuletztHell_;
  bool panelNeuGebaut_ = false;
  std::optional<double> geschlossenAm_;
};

}  // namespace korvani::ui
