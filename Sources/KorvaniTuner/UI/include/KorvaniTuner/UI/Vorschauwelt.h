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

// A chain that runs without sound; what it reports is set from outside.
class StilleKette final : public TapEnginePort {
 public:
  explicit StilleKette(audio::RunInfo i) : info(std::move(i)) {}
  void start(double, pelmar::EngineKind, int) override;
  void teardownChain() override;
  void setEngine(pelmar::EngineKind) override {}
  bool ruhen() override;
  bool aufwachen() override;
  void setFactor(double) override {}
  bool laeuft() override { return laeuft_; }
  bool ruht() override { return ruht_; }
  bool tapLebt() override { return laeuft_; }
  std::optional<bool> geraetLaeuft() override;
  std::uint64_t frames() override { return frames_ += laeuft_ && !ruht_ ? 48000 : 0; }
  std::uint64_t underruns() override { return underrunZahl; }
  Rohwerte rohwerte() override { return laeuft_ ? roh : Rohwerte{}; }
  std::optional<audio::RunInfo> runInfo() override;
  std::optional<std::int32_t> wirksamAusgenommen() override { return laeuft_ ? ausgenommen_ : std::nullopt; }
  std::optional<std::int32_t> ausgenommenePID() override { return ausgenommen_; }
  void setAusgenommenePID(std::optional<std::int32_t> pid) override { ausgenommen_ = pid; }
  void setOnRebuildNeeded(std::function<void(std::string)> cb) override { neuaufbau = std::move(cb); }
  void installDefaultDeviceListener() override {}
  int removeOrphanedTaps() override { return 0; }
  int removeOrphanedAggregateDevices() override { return 0; }

  audio::RunInfo info;
  std::optional<std::string> startFehler;  // the next start throws this
  Rohwerte roh;
  std::uint64_t underrunZahl = 0;
  std::function<void(std::string)> neuaufbau;  // the controller's rebuild callback

 private:
  bool laeuft_ = false;
  bool ruht_ = false;
  std::uint64_t frames_ = 0;
  std::optional<std::int32_t> ausgenommen_;
};

// An analysis worker whose estimates the owner delivers.
class StillerAnalysator final : public AnalysisWorkerPort {
 public:
  void setOnEstimate(OnEstimate cb) override { melde = std::move(cb); }
  void start(double) override {}
  void stop() override {}
  void reset() override {}
  OnEstimate melde;
};

struct Vorschauwelt {
  struct Optionen {
    std::string geraetename = "Internes Audio Analog Stereo";
    double samplerate = 48000;
    std::shared_ptr<OriginConsent> consent;           // none: no store
    std::shared_ptr<SettingsStore> einstellungen;     // none: an empty one in memory
    // The session refuses the autostart entry (the user disabled it there).
    bool autostartAbgelehnt = false;
  };

  explicit Vorschauwelt(Optionen optionen);
  ~Vorschauwelt();
  Vorschauwelt(const Vorschauwelt&) = delete;
  Vorschauwelt& operator=(const Vorschauwelt&) = delete;

  VirtualTime zeit;
  std::shared_ptr<audio::SimHal> hal;
  std::shared_ptr<MemorySettingsStore> speicher;  // the store when none was given
  LaunchAtLogin::Status autostart = LaunchAtLogin::Status::notRegistered;  // in memory only
  std::shared_ptr<StilleKette> kette;
  std::shared_ptr<StillerAnalysator> analysator;
  std::shared_ptr<PelmarController> controller;
};

}  // namespace korvani::ui
