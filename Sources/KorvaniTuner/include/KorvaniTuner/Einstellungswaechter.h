// Takes up changes another program makes to settings.json while this one
// runs (`korvani-tuner --schalte umstimmen aus`, a hand edit): twice a second
// the store merges a changed file in (SettingsStore::aenderungenVonAussen)
// and the controller is switched as the user's own click would switch it.
// The headless service and the tray application each hold one beside their
// controller.
//
// Main thread only (the loop's thread), like the controller.
#pragma once

#include <memory>

#include "PelmarCore/Executors.h"
#include "PelmarCore/SettingsStore.h"

namespace korvani {

class PelmarController;

class Einstellungswaechter {
 public:
  static constexpr double kAbstandSekunden = 0.5;

  Einstellungswaechter(std::shared_ptr<SettingsStore> store, std::weak_ptr<PelmarController> controller,
                       MainLoop& loop);
  ~Einstellungswaechter();
  Einstellungswaechter(const Einstellungswaechter&) = delete;
  Einstellungswaechter& operator=(const Einstellungswaechter&) = delete;

  // One look now (also what the timer does).
  void schaue();

 private:
  std::shared_ptr<SettingsStore> store_;
  std::weak_ptr<PelmarController> controller_;
  TimerHandle timer_;
};

}  // namespace korvani
