// The panel under the tray icon: the main switch, the tuning, automatic
// compensation with the live detection, the engine, the readouts, errors, a
// web page's pending question and the footer settings. Every control writes
// straight into the controller; the panel only chooses what to show, and
// redraws after each change the controller announces.
//
// Main thread only. The controller must outlive the panel.
#pragma once

#include <QLabel>
#include <QWidget>
#include <functional>
#include <map>
#include <string>

#include "KorvaniTuner/Controller/PelmarController.h"
#include "KorvaniTuner/UI/Marke.h"
#include "KorvaniTuner/UI/Stil.h"

class QHBoxLayout;
class QShortcut;
class QVBoxLayout;

namespace korvani::ui {

class A4Regler;
class Knopf;
class KurzLabel;
class Schalter;
class Segmentwahl;
class Stimmungswahl;

class PopoverView : public QWidget {
  Q_OBJECT
 public:
  explicit PopoverView(PelmarController& controller, QWidget* parent = nullptr);
  ~PopoverView() override;

  // Opens the consent window (footer button "manage permissions").
  std::function<void()> onShowPermissions;
  // Opens the info window (footer button "about").
  std::function<void()> onShowInfo;
  // Quits the application after the quit button stopped the engine;
  // without it the Qt application quits.
  std::function<void()> onQuit;
  // Opens the sound settings and the autostart entries; defaults open what
  // the desktop offers.
  std::function<void()> onOpenSoundSettings;
  std::function<void()> onOpenLoginItems;

  // "v" and the program's version ("?" when it has none).
  [[nodiscard]] static QString version();

  void setErscheinung(Erscheinung e);
  [[nodiscard]] Erscheinung erscheinung() const noexcept { return erscheinung_; }

  // Reads the controller and updates every text, colour and visibility now
  // (otherwise it happens in the next turn of the event loop after a change,
  // or, while the panel is hidden, when it shows again).
  void aktualisiere();

 protected:
  void paintEvent(QPaintEvent*) override;
  void showEvent(QShowEvent* e) override;

 private:
  void baue();
  // One per section of the panel, top to bottom.
  void baueKopf(QVBoxLayout* aussen);
  void baueEinwilligung(QVBoxLayout* koerper);
  void baueStimmung(QVBoxLayout* koerper);
  void bauePresetTeil(QWidget* reserviert);
  void baueFreiTeil(QWidget* reserviert);
  void baueAutomatik(QVBoxLayout* koerper);
  QWidget* baueErkennung();
  QWidget* baueAutomatikStatus();
  void baueEngine(QVBoxLayout* koerper);
  void baueAnzeigen(QVBoxLayout* koerper);
  QWidget* baueFehler();
  void baueFuss(QVBoxLayout* koerper);
  QWidget* baueAbgelehntZeile();
  QHBoxLayout* baueLetzteZeile();
  QHBoxLayout* zweierZeile(QWidget* eltern, const char* key, KurzLabel*& wert, const char* name);

  void faerbe(const Farben& f);
  void aktualisiereKopf(const Farben& f);
  void aktualisiereEinwilligung(const PelmarController::Vertretungsstand& v);
  void aktualisiereStimmung();
  void aktualisiereAutomatik(const Farben& f, const PelmarController::Erkennung& e, bool laeuft);
  double aktualisiereEngine();  // the effective factor
  void aktualisiereAnzeigen(const PelmarController::Messwerte& m, const PelmarController::Betrieb& b, bool laeuft,
                            double faktor);
  void aktualisiereFehler(const PelmarController::Betrieb& b);
  void aktualisiereFuss(const PelmarController::Vertretungsstand& v);

  void planeAktualisierung();
  QWidget* trenner(const char* name);
  QWidget* zeile(const char* name, const char* labelKey, KurzLabel*& wert, bool mono);
  void setzeFarbe(QWidget* w, const QColor& c);
  void quit();

  PelmarController& c_;
  PelmarController::Abo abo_;
  bool geplant_ = false;
  bool veraltet_ = false;  // changes arrived while hidden
  Erscheinung erscheinung_ = Erscheinung::hell;
  QString gezeigteHerkunft_;

  // Header
  QWidget* kopf_ = nullptr;
  QLabel* titel_ = nullptr;
  KurzLabel* statuszeile_ = nullptr;
  Schalter* hauptschalter_ = nullptr;
  // Consent
  QWidget* einwilligung_ = nullptr;
  QWidget* einwilligungTrenner_ = nullptr;
  QWidget* trennerStimmung_ = nullptr;
  QLabel* einwilligungTitel_ = nullptr;
  KurzLabel* herkunft_ = nullptr;
  QLabel* einwilligungHinweis_ = nullptr;
  Knopf* ablehnen_ = nullptr;
  Knopf* erlauben_ = nullptr;
  QShortcut* returnAblehnen_ = nullptr;
  QShortcut* enterAblehnen_ = nullptr;
  // Tuning
  Segmentwahl* modusWahl_ = nullptr;
  QWidget* presetTeil_ = nullptr;
  Stimmungswahl* stimmungswahl_ = nullptr;
  KurzLabel* stichwort_ = nullptr;
  KurzLabel* referenz_ = nullptr;
  QWidget* freiTeil_ = nullptr;
  QLabel* freiLabel_ = nullptr;
  QLabel* freiWert_ = nullptr;
  A4Regler* regler_ = nullptr;
  // Automatic
  QWidget* erkennungAn_ = nullptr;
  QLabel* erkennungWarten_ = nullptr;
  KurzLabel* erkannt_ = nullptr;
  KurzLabel* sicherheit_ = nullptr;
  Schalter* automatikSchalter_ = nullptr;
  QWidget* korrekturZeile_ = nullptr;
  KurzLabel* korrektur_ = nullptr;
  QLabel* unsicher_ = nullptr;
  QLabel* fest_ = nullptr;
  // Engine
  Segmentwahl* engineWahl_ = nullptr;
  QLabel* untertitel_ = nullptr;
  KurzLabel* latenz_ = nullptr;
  QWidget* hqWarnung_ = nullptr;
  QWidget* llWarnung_ = nullptr;
  QLabel* balancedNotiz_ = nullptr;
  // Readouts
  KurzLabel* verschiebung_ = nullptr;
  KurzLabel* faktor_ = nullptr;
  KurzLabel* ausgabe_ = nullptr;
  QWidget* samplerateZeile_ = nullptr;
  KurzLabel* samplerate_ = nullptr;
  QWidget* kennzahlen_ = nullptr;
  KurzLabel* aussetzer_ = nullptr;
  KurzLabel* spaeteBloecke_ = nullptr;
  KurzLabel* pegel_ = nullptr;
  KurzLabel* quellluecken_ = nullptr;
  KurzLabel* weckverzug_ = nullptr;
  QWidget* neuaufbauZeile_ = nullptr;
  KurzLabel* neuaufbauten_ = nullptr;
  // Error
  QWidget* fehler_ = nullptr;
  QLabel* fehlerText_ = nullptr;
  QWidget* rechteTeil_ = nullptr;
  QLabel* rechteHinweis_ = nullptr;
  // Footer
  Schalter* anmeldungSchalter_ = nullptr;
  Schalter* statusdienstSchalter_ = nullptr;
  Schalter* fernsteuerungSchalter_ = nullptr;
  Knopf* verwalten_ = nullptr;
  Knopf* fehlerMelden_ = nullptr;
  QWidget* abgelehntZeile_ = nullptr;
  QLabel* versionLabel_ = nullptr;

  // Labels coloured by role, re-coloured when the appearance changes.
  enum class Rolle { primaer, sekundaer, tertiaer, orange };
  std::map<QWidget*, Rolle> rollen_;
  void rolle(QWidget* w, Rolle r) { rollen_[w] = r; }
  // A wrapping note in the small caption font: named, its text from the catalog, coloured by its role.
  QLabel* notiz(QWidget* parent, const char* name, const char* key, Rolle r);

  Wasserzeichen wasserzeichen_{1.35, QSizeF(0.26, 0.26)};
};

}  // namespace korvani::ui
