// The program around the controller, the same for the headless service and the
// tray application (one wiring, two main loops): the settings store, the
// support folder with the one-time move of the legacy consents, the consent
// store, the one controller, logind's wake notice, the status server wired to
// the controller, switches changed in settings.json by another program, the
// exit safety net and the resume.
//
// Thread safety: main thread only (the thread of the MainLoop given to
// starte()), except the safety net, which runs wherever the process ends.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "KorvaniTuner/Controller/Dienst.h"
#include "KorvaniTuner/Controller/PelmarController.h"
#include "KorvaniTuner/Dienstverdrahtung.h"
#include "PelmarCore/Executors.h"
#include "PelmarCore/OriginConsent.h"

namespace korvani {

class Einstellungswaechter;
class Schlafwaechter;

class Programmkern {
 public:
  struct Optionen {
    Dienstverdrahtung::Optionen verdrahtung;
    bool an = false;  // switch retuning on at fortsetzen(), stored like the user's switch
  };

  // Everything up to, not including, the resume: the caller adds its own
  // wiring (the tray item) and then calls fortsetzen(). Installs the exit
  // safety net for the platform's chains.
  [[nodiscard]] static std::unique_ptr<Programmkern> starte(std::shared_ptr<MainLoop> mainLoop,
                                                            DienstPlattform plattform, Optionen optionen);
  // Tears down in order: status server, wake watcher, controller, then every
  // chain of the process.
  ~Programmkern();
  Programmkern(const Programmkern&) = delete;
  Programmkern& operator=(const Programmkern&) = delete;

  [[nodiscard]] const std::shared_ptr<PelmarController>& controller() const noexcept { return controller_; }
  [[nodiscard]] const std::shared_ptr<OriginConsent>& consent() const noexcept { return consent_; }
  [[nodiscard]] Dienstverdrahtung& dienste() noexcept { return *dienste_; }

  // Resumes retuning without a click when it was on at the last run (also
  // after a give-up by the watchdog, the wish was kept), or switches it on
  // when asked to.
  void fortsetzen();

  // Tears every chain of the process down now (the signal handlers' way out).
  void baueKettenAb();

 private:
  Programmkern() = default;

  bool an_ = false;
  std::function<void()> shutdownAll_;
  std::shared_ptr<OriginConsent> consent_;
  std::shared_ptr<PelmarController> controller_;
  std::unique_ptr<Schlafwaechter> schlaf_;
  std::unique_ptr<Dienstverdrahtung> dienste_;
  std::shared_ptr<MainLoop> loop_;  // the settings watcher's timer runs on it
  std::unique_ptr<Einstellungswaechter> einstellungen_;
};

// The system log (journald, else standard error) for the program's lines and
// for launch at login's.
void richteSystemlogEin();

// "Sprache: <in use> von <all, sorted>" of the application's text bundle.
[[nodiscard]] std::string sprachzeile();

}  // namespace korvani
