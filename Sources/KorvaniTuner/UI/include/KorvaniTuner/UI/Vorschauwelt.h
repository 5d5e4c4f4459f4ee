// A controller over a sound path that does nothing: a simulated output
// device, a tap engine that "runs" without sound, a sound watcher and an
// analysis worker that never report, all on virtual time. The card preview
// renders the panel over it, and the panel's tests drive it.
#pragma once

#include <memory>
#include <string>

#include "KorvaniTuner/Audio/SimHal.h"
#include "KorvaniTuner/Controller/PelmarController.h"
#include "PelmarCore/OriginConsent.h"
#include "PelmarCore/SettingsStore.h"
#include "PelmarCore/VirtualTime.h"

namespace korvani::ui {

struct Vorschauwelt {
  struct Optionen {
    std::string geraetename = "Internes Audio Analog Stereo";
    double samplerate = 48000;
    std::shared_ptr<OriginConsent> consent;           // none: no store
    std::shared_ptr<SettingsStore> einstellungen;     // none: an empty one in memory
  };

  explicit Vorschauwelt(Optionen optionen);
  ~Vorschauwelt();
  Vorschauwelt(const Vorschauwelt&) = delete;
  Vorschauwelt& operator=(const Vorschauwelt&) = delete;

  VirtualTime zeit;
  std::shared_ptr<audio::SimHal> hal;
  std::shared_ptr<MemorySettingsStore> speicher;  // the store when none was given
  std::shared_ptr<PelmarController> controller;
};

}  // namespace korvani::ui
