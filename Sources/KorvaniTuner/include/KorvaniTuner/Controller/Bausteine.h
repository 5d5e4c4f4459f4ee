// What the controller needs of the tap engine, the sound watcher and the
// analysis worker, as three narrow interfaces. The program plugs in adapters
// over the real classes; tests plug in small doubles over SimHal, so the
// supervision is exercised on virtual time without building DSP chains.
//
// Each call is one consistent read or change of the chain; the implementation
// takes the tap engine's lock where it needs one, the controller never does.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "KorvaniTuner/Audio/RunInfo.h"
#include "PelmarCore/EngineKind.h"
#include "PelmarCore/Executors.h"
#include "PelmarCore/Kennzahlen.h"
#include "PelmarCore/TuningAnalyzer.h"

namespace korvani {

using audio::RunInfo;

// The tap engine. Main thread unless said otherwise.
class TapEnginePort {
 public:
  virtual ~TapEnginePort() = default;

  // Builds and starts a chain unless one runs. Throws audio::AudioError (or
  // another std::exception) and leaves nothing behind when it fails.
  virtual void start(double factor, pelmar::EngineKind engine, int delayFrames) = 0;
  virtual void teardownChain() = 0;
  virtual void setEngine(pelmar::EngineKind engine) = 0;
  // Stops / restarts the device and keeps the chain; true only when the state changed.
  virtual bool ruhen() = 0;
  virtual bool aufwachen() = 0;  // also from the sound watcher's queue

  // To each engine object of the current chain; nothing without one.
  virtual void setFactor(double factor) = 0;

  [[nodiscard]] virtual bool laeuft() = 0;
  [[nodiscard]] virtual bool ruht() = 0;
  // The tap id is not 0 and reading its UID succeeds.
  [[nodiscard]] virtual bool tapLebt() = 0;
  // The aggregate device's running state; none when it cannot be read or there is none.
  [[nodiscard]] virtual std::optional<bool> geraetLaeuft() = 0;
  // rt_switch_frames; 0 without a switcher.
  [[nodiscard]] virtual std::uint64_t frames() = 0;
  // rt_engine_underruns of the low-latency engine; 0 without one.
  [[nodiscard]] virtual std::uint64_t underruns() = 0;
  // The switcher's raw counters; all 0 without a switcher.
  [[nodiscard]] virtual Rohwerte rohwerte() = 0;
  [[nodiscard]] virtual std::optional<RunInfo> runInfo() = 0;
  [[nodiscard]] virtual std::optional<std::int32_t> wirksamAusgenommen() = 0;

  // The process the next chain leaves out of the tap.
  [[nodiscard]] virtual std::optional<std::int32_t> ausgenommenePID() = 0;
  virtual void setAusgenommenePID(std::optional<std::int32_t> pid) = 0;

  // Called from the device listener's queue with "Ausgabegerät gewechselt" or
  // "Samplerate geändert".
  virtual void setOnRebuildNeeded(std::function<void(std::string)> callback) = 0;
  virtual void installDefaultDeviceListener() = 0;
  virtual int removeOrphanedTaps() = 0;
  virtual int removeOrphanedAggregateDevices() = 0;
};

// The sound watcher. start, stop and andereSpielen run on queue().
class TonWaechterPort {
 public:
  virtual ~TonWaechterPort() = default;
  [[nodiscard]] virtual std::shared_ptr<SerialQueue> queue() = 0;
  virtual void setOnVielleichtTon(std::function<void()> callback) = 0;
  virtual void start() = 0;
  virtual void stop() = 0;
  [[nodiscard]] virtual bool andereSpielen() = 0;
};

// The analysis worker over the tap engine's chain. start and stop wait for the
// worker's queue; estimates arrive on the main thread.
class AnalysisWorkerPort {
 public:
  using OnEstimate = std::function<void(const TuningAnalyzer::Estimate&, double elapsedSeconds)>;
  virtual ~AnalysisWorkerPort() = default;
  virtual void setOnEstimate(OnEstimate callback) = 0;
  virtual void start(double sampleRate) = 0;
  virtual void stop() = 0;
  virtual void reset() = 0;
};

}  // namespace korvani
