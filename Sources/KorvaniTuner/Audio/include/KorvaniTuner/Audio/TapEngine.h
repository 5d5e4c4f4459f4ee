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
// worker reads the switcher's frame count and the FIFO on its queue. Everything
// that touches the chain fields below holds `chainLock`, except the IO thread,
// which takes no lock. Lock order: `chainLock` before `registryLock`.
// The last reference may go inside a listener callback, so the destructor may run
// on the listener queue: removing a listener must not wait for a callback that
// runs on the calling thread.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "KorvaniTuner/Audio/AudioHal.h"
#include "KorvaniTuner/Audio/RenderBlock.h"
#include "PelmarCore/EngineKind.h"
#include "PelmarCore/Executors.h"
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
  void (*resetStretch)(rt_stretch*) = rt_stretch_reset;
  void (*destroyStretch)(rt_stretch*) = rt_stretch_destroy;
  rt_switch* (*createSwitch)(double sampleRate) = rt_switch_create;
  void (*destroySwitch)(rt_switch*) = rt_switch_destroy;
  rt_fifo* (*createFifo)(uint32_t requestedCapacity) = rt_fifo_create;
  void (*destroyFifo)(rt_fifo*) = rt_fifo_destroy;
};

class TapEngine : public std::enable_shared_from_this<TapEngine> {
 public:
  struct RunInfo {
    std::string outputDeviceName;  // "Unbekannt" when it cannot be read
    double sampleRate = 0.0;       // Hz
    int channels = 0;              // 1 to 8
    double lowLatencySeconds = 0.0;
    double balancedSeconds = 0.0;
    double highQualitySeconds = 0.0;
    friend bool operator==(const RunInfo&, const RunInfo&) = default;
  };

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
  // Sets the factor on all three engines of the running chain (each if present).
  void setFactor(double factor);

  // Every running chain of the process (termination handlers).
  static void shutdownAll();
  // Leftovers of earlier runs; errors are swallowed. Return how many went.
  static int removeOrphanedTaps(AudioHal& hal);
  static int removeOrphanedAggregateDevices(AudioHal& hal);

  // ---- the chain; read and written under chainLock (see the header comment) ----
  ObjectID tapID = kNoObject;
  ObjectID aggregateID = kNoObject;
  std::optional<IOProcID> ioProcID;
  rt_engine* dsp = nullptr;
  rt_stretch* stretchBalanced = nullptr;
  rt_stretch* stretchHQ = nullptr;
  rt_switch* switcher = nullptr;
  rt_fifo* analysisFifo = nullptr;
  // Read on the main thread and by the analysis worker without the lock.
  std::atomic<bool> laeuft{false};
  std::optional<RunInfo> runInfo;
  // Set by the controller before a start.
  std::optional<int32_t> ausgenommenePID;
  std::optional<int32_t> wirksamAusgenommen;
  std::atomic<bool> ruht{false};
  ObjectID ausgabegeraet = kNoObject;
  std::map<int32_t, double> zuletztGewaehlt;
  mutable std::mutex chainLock;

  [[nodiscard]] ObjectID listenedDevice() const;
  [[nodiscard]] bool hasDefaultDeviceListener() const;

 private:
  TapEngine(std::shared_ptr<AudioHal> hal, std::shared_ptr<SerialQueue> listenerQueue, Clock now, RealtimeOps ops);

  void build(double factor, EngineKind engine, uint32_t delayFrames);
  void teardownLocked();
  void installSampleRateListener(ObjectID device);
  void removeSampleRateListener();
  void rebuildNeeded(const std::string& reason);

  Logger log_;
  std::shared_ptr<AudioHal> hal_;
  std::shared_ptr<SerialQueue> listenerQueue_;
  Clock now_;
  RealtimeOps rt_;
  std::unique_ptr<RenderContext> render_;  // bound to the IO procedure

  // The sample-rate listener lives with the chain (under chainLock); the default
  // device listener outlives chains and has its own lock.
  std::optional<ListenerID> sampleRateListener_;
  ObjectID listenedDevice_ = kNoObject;
  mutable std::mutex defaultListenerMutex_;
  std::optional<ListenerID> defaultDeviceListener_;
  // Copied out under its own lock so a listener callback never waits for a chain operation.
  mutable std::mutex callbackMutex_;
  std::shared_ptr<const RebuildCallback> onRebuildNeeded_;
};

}  // namespace korvani::audio
