// The capture-and-output chain: a process tap of every other program's sound,
// a private aggregate device that plays the tap through the default output
// device, the real-time objects, and the render path as the device's IO
// procedure. Also notices output device and sample-rate changes, lets the
// chain rest and wake without a rebuild, and removes leftovers of earlier runs.
//
// Ownership: held by std::shared_ptr (make()); every callback on another queue
// holds it weakly. The chain's platform objects are destroyed in the reverse
// order of their creation, and the IO procedure is stopped and destroyed before
// the real-time objects it uses are freed.
//
// Thread safety: start, setEngine, teardownChain, ruhen and factor changes on
// the main thread; aufwachen also from the sound watcher's queue; the analysis
// worker reads the frame count and drains the FIFO on its queue. The chain's
// fields are private; every member function that touches them holds the chain
// lock, except the IO thread, which takes no lock. Lock order: the chain lock
// before the registry lock.
// The last reference may go inside a listener callback, so the destructor may run
// on the listener queue: removing a listener must not wait for a callback that
// runs on the calling thread.
#pragma once
#include <atomic>
#include <cmath>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "KorvaniTuner/Audio/AudioHal.h"
#include "KorvaniTuner/Audio/RenderBlock.h"
#include "KorvaniTuner/Audio/RunInfo.h"
#include "PelmarCore/EngineKind.h"
#include "PelmarCore/Executors.h"
#include "PelmarCore/Kennzahlen.h"
#include "PelmarCore/Log.h"
#include "PelmarDSP/PelmarDSP.h"
#include "PelmarStretch/PelmarStretch.h"

namespace korvani::audio {

using pelmar::EngineKind;

// How a chain makes, resets and frees its real-time objects: the real
// functions, or (in tests) wrappers that count objects or fail on purpose.
struct TapEngineRealtimeOps {
  rt_engine* (*createEngine)(uint32_t grainFrames, double sampleRate) = rt_engine_create;
  void (*resetEngine)(rt_engine*) = rt_engine_reset;
  void (*destroyEngine)(rt_engine*) = rt_engine_destroy;
  rt_stretch* (*createStretch)(uint32_t channels, uint32_t maxBlock, double sampleRate, double blockMs,
                               double intervalMs) = rt_stretch_create_custom;
  int32_t (*runStretchOnWorker)(rt_stretch*, uint32_t workerFrames) = rt_stretch_run_on_worker;
  void (*resetStretch)(rt_stretch*) = rt_stretch_reset;
  void (*destroyStretch)(rt_stretch*) = rt_stretch_destroy;
  rt_switch* (*createSwitch)(double sampleRate) = rt_switch_create;
  void (*destroySwitch)(rt_switch*) = rt_switch_destroy;
  rt_fifo* (*createFifo)(uint32_t requestedCapacity) = rt_fifo_create;
  void (*destroyFifo)(rt_fifo*) = rt_fifo_destroy;
};

class TapEngine : public std::enable_shared_from_this<TapEngine> {
 public:
  using RunInfo = audio::RunInfo;
  using RealtimeOps = TapEngineRealtimeOps;

  using RebuildCallback = std::function<void(const std::string& reason)>;
  using Clock = std::function<double()>;  // monotonic seconds

  static constexpr const char* kTapName = "KORVANI Dedid System Tap";
  static constexpr const char* kAggregateName = "KORVANI Dedid";
  // UID prefix of the aggregate devices of the release that still carried the old name.
  static constexpr const char* kLegacyAggregateUIDPrefix = "de.pelmar.mypelmar.aggregate.";
  static constexpr uint32_t kAnalysisFifoSamples = 65536;
  static constexpr double kFallbackSampleRate = 48000.0;

  // `listenerQueue` carries both device listeners (label: application identifier
  // + ".device-listener"); `now` times the engine selections (the main loop's clock).
  [[nodiscard]] static std::shared_ptr<TapEngine> make(std::shared_ptr<AudioHal> hal,
                                                       std::shared_ptr<SerialQueue> listenerQueue, Clock now,
                                                       RealtimeOps ops = {});

  // The stretch engines' largest block for a device block size (nothing: unreadable):
  // twice the device block from 2049 frames on, else 4096.
  [[nodiscard]] static uint32_t stretchMaxBlock(std::optional<uint32_t> bufferFrames) noexcept {
    return bufferFrames ? rt_stretch_max_block_for_buffer(*bufferFrames) : 4096;
  }
  // The stretch engines' workers' slack, which is the latency they add: 512
  // frames at 48 kHz (10.7 ms, scaled with the rate). Two 256-frame cycles,
  // since one was measured too short for the library's largest single calls
  // on a loaded machine (bench/live, bench_stretch_takt); blocks of the default
  // quantum and above, where those calls fit, run on the IO thread as before.
  [[nodiscard]] static uint32_t stretchWorkerFrames(double sampleRate) noexcept {
    const double rate = sampleRate > 0.0 ? sampleRate : kFallbackSampleRate;
    return static_cast<uint32_t>(std::ceil(512.0 * rate / 48000.0));
  }
  // Tears the chain down, then removes both listeners.
  ~TapEngine();
  TapEngine(const TapEngine&) = delete;
  TapEngine& operator=(const TapEngine&) = delete;

  // Called on the listener queue with "Ausgabegerät gewechselt" or "Samplerate
  // geändert"; the receiver hops to the main thread itself. Any thread.
  void setOnRebuildNeeded(RebuildCallback callback);

  void installDefaultDeviceListener();
  void removeDefaultDeviceListener();

  // Builds and starts a chain unless one runs. Throws AudioError; a failed build
  // leaves no platform or real-time object behind.
  void start(double factor, EngineKind engine, uint32_t delayFrames);
  // Selects an engine in the running chain, resetting it first unless it is
  // current or was selected within Enginewechsel::sperrfrist. No chain: nothing.
  void setEngine(EngineKind engine);
  // Stops the device, keeps everything else. True if it went to rest.
  bool ruhen();
  // Restarts a resting device. True if it woke.
  bool aufwachen();
  void teardownChain();
  // Sets the factor on all engines of the running chain (each if present).
  void setFactor(double factor);
  // The command-line live mode's splice engine in engine 0's place, from the
  // next chain on (set before a start). Its latency in the running chain; none without.
  void setSpliceStattLowLatency(bool an);
  [[nodiscard]] std::optional<double> spliceLatenzSekunden() const;

  // Every running chain of the process (termination handlers).
  static void shutdownAll();
  // Leftovers of earlier runs; errors are swallowed. Return how many went.
  static int removeOrphanedTaps(AudioHal& hal);
  static int removeOrphanedAggregateDevices(AudioHal& hal);

  // ---- queries: each a consistent read under the chain lock ----
  // A chain has been built and started (it may rest). No lock: an atomic.
  [[nodiscard]] bool laeuft() const noexcept { return laeuft_.load(); }
  // The chain rests: device stopped, everything else kept. No lock: an atomic.
  [[nodiscard]] bool ruht() const noexcept { return ruht_.load(); }
  [[nodiscard]] std::optional<RunInfo> runInfo() const;
  // The tap exists and still answers (its UID can be read).
  [[nodiscard]] bool tapLebt() const;
  // The aggregate device's running state; none without one or when unreadable.
  [[nodiscard]] std::optional<bool> geraetLaeuft() const;
  // The real-time counters of the current chain; all 0 without one.
  [[nodiscard]] Rohwerte rohwerte() const;
  // Drains up to `capacity` samples of the analysis FIFO into `dst`; 0 without a chain.
  [[nodiscard]] uint32_t leseAnalyse(float* dst, uint32_t capacity);
  // The process the next chain leaves out of the tap (set before a start), and
  // the one the running chain actually leaves out.
  [[nodiscard]] std::optional<int32_t> ausgenommenePID() const;
  void setAusgenommenePID(std::optional<int32_t> pid);
  [[nodiscard]] std::optional<int32_t> wirksamAusgenommen() const;

  // The platform objects of the chain (kNoObject: none), for checks against the HAL.
  struct Objekte {
    ObjectID tap = kNoObject;
    ObjectID aggregate = kNoObject;
    ObjectID ausgabegeraet = kNoObject;  // the output device the chain plays on
    bool ioProc = false;
    int echtzeitobjekte = 0;  // of engine, two stretchers, switcher, FIFO and splice engine, how many exist
  };
  [[nodiscard]] Objekte objekte() const;
  // The switcher's selected and active engine index; none without a chain.
  [[nodiscard]] std::optional<int32_t> gewaehlteEngine() const;
  [[nodiscard]] std::optional<int32_t> aktiveEngine() const;
  // When `engine` was last selected (the clock given to make()); none if never.
  [[nodiscard]] std::optional<double> zuletztGewaehlt(EngineKind engine) const;

  [[nodiscard]] ObjectID listenedDevice() const;
  [[nodiscard]] bool hasDefaultDeviceListener() const;

 private:
  TapEngine(std::shared_ptr<AudioHal> hal, std::shared_ptr<SerialQueue> listenerQueue, Clock now, RealtimeOps ops);

  // The chain's build, step by step; each stores what it made in the chain's fields.
  struct OutputDevice {
    ObjectID device = kNoObject;
    std::string uid;
    std::string name;
  };
  struct ChainFormat {
    double rate = 0.0;
    uint32_t channels = 0;
  };
  void build(double factor, EngineKind engine, uint32_t delayFrames);
  OutputDevice readOutputDevice();
  std::vector<ObjectID> exclusionList();
  std::string createTap(std::vector<ObjectID> excluded);
  void createAggregate(const std::string& deviceUID, const std::string& tapUID);
  ChainFormat readFormat();
  void createRealtimeObjects(double factor, EngineKind engine, uint32_t delayFrames, ChainFormat format);
  void startRenderPath(ChainFormat format);
  void announceRun(const OutputDevice& output, ChainFormat format);
  // Tells the platform the selected engine's latency (start and each engine change).
  [[nodiscard]] double gewaehlteLatenzLocked() const;
  // Each engine's latency as the engine reports it now (a stretcher's follows the block size).
  [[nodiscard]] RunInfo engineLatenzenLocked() const;
  void meldeLatenz();
  void teardownLocked();
  bool setRuht(bool ruhen);  // ruhen() and aufwachen()
  void beendeLocked();  // teardownLocked, then not running and out of the registry
  // A listener that asks for a rebuild with `reason`; logs `failure` (one
  // %{public}s for the status) and gives none when it cannot be added.
  std::optional<ListenerID> addRebuildListener(ObjectID object, Property property, const char* reason,
                                               const char* failure);
  void installSampleRateListener(ObjectID device);
  void removeSampleRateListener();
  void installQuantumListener();
  void removeQuantumListener();
  void rebuildNeeded(const std::string& reason);

  Logger log_;
  std::shared_ptr<AudioHal> hal_;
  std::shared_ptr<SerialQueue> listenerQueue_;
  Clock now_;
  RealtimeOps rt_;
  std::unique_ptr<RenderContext> render_;  // bound to the IO procedure

  // ---- the chain, under chainLock_ ----
  mutable std::mutex chainLock_;
  ObjectID tapID_ = kNoObject;
  ObjectID aggregateID_ = kNoObject;
  std::optional<IOProcID> ioProcID_;
  rt_engine* dsp_ = nullptr;
  rt_stretch* stretchBalanced_ = nullptr;
  rt_stretch* stretchHQ_ = nullptr;
  rt_switch* switcher_ = nullptr;
  rt_fifo* analysisFifo_ = nullptr;
  rt_splice* splice_ = nullptr;
  rt_gapfill* gapfill_ = nullptr;
  bool spliceGewuenscht_ = false;
  std::optional<RunInfo> runInfo_;
  std::optional<int32_t> ausgenommenePID_;
  std::optional<int32_t> wirksamAusgenommen_;
  ObjectID ausgabegeraet_ = kNoObject;
  std::map<int32_t, double> zuletztGewaehlt_;
  // Written under the lock, read without it.
  std::atomic<bool> laeuft_{false};
  std::atomic<bool> ruht_{false};

  // The sample-rate listener lives with the chain (under chainLock_); the default
  // device listener outlives chains and has its own lock.
  std::optional<ListenerID> sampleRateListener_;
  std::optional<ListenerID> quantumListener_;  // re-reports the engine's latency
  ObjectID listenedDevice_ = kNoObject;
  mutable std::mutex defaultListenerMutex_;
  std::optional<ListenerID> defaultDeviceListener_;
  // Copied out under its own lock so a listener callback never waits for a chain operation.
  mutable std::mutex callbackMutex_;
  std::shared_ptr<const RebuildCallback> onRebuildNeeded_;
};

}  // namespace korvani::audio
