// Chain build in named steps, teardown in reverse, rest and wake, the two
// device listeners, the queries, and the removal of leftovers of earlier runs.
#include "KorvaniTuner/Audio/TapEngine.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <random>
#include <vector>

#include "PelmarCore/AppIdentity.h"
#include "PelmarCore/Enginewechsel.h"

namespace korvani::audio {

using pelmar::EngineSettings;

namespace {

// Every running chain of the process, for shutdownAll(). Weak: a controller that
// drops its engine tears the chain down in the destructor, which unregisters it.
std::mutex& registryLock() {
  static std::mutex m;
  return m;
}
std::map<const TapEngine*, std::weak_ptr<TapEngine>>& liveEngines() {
  static std::map<const TapEngine*, std::weak_ptr<TapEngine>> m;
  return m;
}

void unregister(const TapEngine* engine) {
  std::lock_guard lock(registryLock());
  liveEngines().erase(engine);
}

// A random (version 4) UUID in its standard upper-case string form.
std::string newUUID() {
  static std::mutex m;
  static std::mt19937_64 rng{std::random_device{}()};
  uint64_t hi, lo;
  {
    std::lock_guard lock(m);
    hi = rng();
    lo = rng();
  }
  hi = (hi & ~0xF000ull) | 0x4000ull;                   // version 4
  lo = (lo & ~(0xC0ull << 56)) | (0x80ull << 56);       // RFC 4122 variant
  char s[37];
  std::snprintf(s, sizeof s, "%08X-%04X-%04X-%04X-%012llX", static_cast<unsigned>(hi >> 32),
                static_cast<unsigned>((hi >> 16) & 0xFFFF), static_cast<unsigned>(hi & 0xFFFF),
                static_cast<unsigned>(lo >> 48), static_cast<unsigned long long>(lo & 0xFFFFFFFFFFFFull));
  return s;
}

void renderProc(void* context, const AudioBufferList* in, AudioBufferList* out) {
  renderBlock(static_cast<RenderContext*>(context), in, out);
}

}  // namespace

// ---- life ------------------------------------------------------------------------

TapEngine::TapEngine(std::shared_ptr<AudioHal> hal, std::shared_ptr<SerialQueue> listenerQueue, Clock now,
                     RealtimeOps ops)
    : log_(logs::tapEngine()),
      hal_(std::move(hal)),
      listenerQueue_(std::move(listenerQueue)),
      now_(std::move(now)),
      rt_(ops) {}

std::shared_ptr<TapEngine> TapEngine::make(std::shared_ptr<AudioHal> hal, std::shared_ptr<SerialQueue> listenerQueue,
                                           Clock now, RealtimeOps ops) {
  return std::shared_ptr<TapEngine>(new TapEngine(std::move(hal), std::move(listenerQueue), std::move(now), ops));
}

TapEngine::~TapEngine() {
  teardownChain();
  removeDefaultDeviceListener();
}

void TapEngine::setOnRebuildNeeded(RebuildCallback callback) {
  auto shared = callback ? std::make_shared<const RebuildCallback>(std::move(callback)) : nullptr;
  std::lock_guard lock(callbackMutex_);
  onRebuildNeeded_ = std::move(shared);
}

void TapEngine::rebuildNeeded(const std::string& reason) {
  std::shared_ptr<const RebuildCallback> cb;
  {
    std::lock_guard lock(callbackMutex_);
    cb = onRebuildNeeded_;
  }
  if (cb) (*cb)(reason);
}

// ---- listeners ---------------------------------------------------------------------

std::optional<ListenerID> TapEngine::addRebuildListener(ObjectID object, Property property, const char* reason,
                                                        const char* failure) {
  ListenerID id = 0;
  const Status st = hal_->addPropertyListener(object, property, listenerQueue_,
                                              [weak = weak_from_this(), reason] {
                                                if (auto self = weak.lock()) self->rebuildNeeded(reason);
                                              },
                                              id);
  if (st == status::ok) return id;
  log_.error(failure, AudioError::fourCC(st));
  return std::nullopt;
}

void TapEngine::installDefaultDeviceListener() {
  std::lock_guard lock(defaultListenerMutex_);
  if (defaultDeviceListener_) return;
  defaultDeviceListener_ = addRebuildListener(kSystemObject, Property::defaultOutputDevice, "Ausgabegerät gewechselt",
                                              "Geraete-Listener nicht registriert: %{public}s");
}

void TapEngine::removeDefaultDeviceListener() {
  std::lock_guard lock(defaultListenerMutex_);
  if (!defaultDeviceListener_) return;
  const Status st = hal_->removePropertyListener(*defaultDeviceListener_);
  if (st != status::ok) log_.error("Geraete-Listener nicht entfernt: %{public}s", AudioError::fourCC(st));
  defaultDeviceListener_.reset();
}

bool TapEngine::hasDefaultDeviceListener() const {
  std::lock_guard lock(defaultListenerMutex_);
  return defaultDeviceListener_.has_value();
}

ObjectID TapEngine::listenedDevice() const {
  std::lock_guard lock(chainLock_);
  return listenedDevice_;
}

void TapEngine::installSampleRateListener(ObjectID device) {
  removeSampleRateListener();
  sampleRateListener_ = addRebuildListener(device, Property::nominalSampleRate, "Samplerate geändert",
                                           "Sampleraten-Listener nicht registriert: %{public}s");
  if (sampleRateListener_) listenedDevice_ = device;
}

void TapEngine::removeSampleRateListener() {
  if (sampleRateListener_) {
    const Status st = hal_->removePropertyListener(*sampleRateListener_);
    if (st != status::ok) log_.error("Sampleraten-Listener nicht entfernt: %{public}s", AudioError::fourCC(st));
  }
  sampleRateListener_.reset();
  listenedDevice_ = kNoObject;
}

// ---- start ---------------------------------------------------------------------------

void TapEngine::start(double factor, EngineKind engine, uint32_t delayFrames) {
  std::lock_guard lock(chainLock_);
  if (laeuft_.load()) return;
  try {
    build(factor, engine, delayFrames);
  } catch (...) {
    teardownLocked();
    throw;
  }
  {
    std::lock_guard reg(registryLock());
    liveEngines()[this] = weak_from_this();
  }
  laeuft_.store(true);
}

// A failing step throws AudioError with the status and what it attempted; the
// objects of the steps before it stay for start()'s teardown.
void TapEngine::build(double factor, EngineKind engine, uint32_t delayFrames) {
  const OutputDevice output = readOutputDevice();
  createAggregate(output.uid, createTap(exclusionList()));
  const ChainFormat format = readFormat();
  createRealtimeObjects(factor, engine, delayFrames, format);
  startRenderPath(format);
  announceRun(output, format);
}

TapEngine::OutputDevice TapEngine::readOutputDevice() {
  OutputDevice o;
  throwIfFailed(hal_->defaultOutputDevice(o.device), "Standard-Ausgabegeraet lesen");
  if (o.device == kNoObject) throw AudioError(status::badDevice, "Kein Standard-Ausgabegeraet vorhanden");
  throwIfFailed(hal_->deviceUID(o.device, o.uid), "Geraete-UID lesen");
  if (hal_->objectName(o.device, o.name) != status::ok) o.name = "Unbekannt";
  return o;
}

// Ourselves (so the retuned sound is not captured again) and the process the
// controller names; sets what the chain actually leaves out.
std::vector<ObjectID> TapEngine::exclusionList() {
  const auto processObject = [this](int32_t pid) {
    try {
      return AudioSystem::processObject(*hal_, pid);
    } catch (const AudioError&) {
      return kNoObject;
    }
  };
  std::vector<ObjectID> excluded;
  const ObjectID self = processObject(static_cast<int32_t>(getpid()));
  if (self == kNoObject) log_.error("Eigenes Prozessobjekt nicht ermittelbar — Tap ohne Selbstausschluss.");
  else excluded.push_back(self);

  wirksamAusgenommen_.reset();
  if (ausgenommenePID_) {
    const ObjectID other = processObject(*ausgenommenePID_);
    if (other != kNoObject) {
      excluded.push_back(other);
      wirksamAusgenommen_ = ausgenommenePID_;
    } else {
      log_.error("Prozessobjekt für %d nicht ermittelbar — nicht ausgenommen.", *ausgenommenePID_);
    }
  }
  return excluded;
}

// The tap mutes what it captures only while it is read, so a resting chain
// leaves the other programs audible. Returns the tap's UID.
std::string TapEngine::createTap(std::vector<ObjectID> excluded) {
  TapDescription tap;
  tap.name = kTapName;
  tap.uuid = newUUID();
  tap.excludedProcesses = std::move(excluded);
  tap.muteBehavior = TapMuteBehavior::mutedWhenTapped;
  tap.mixdown = true;
  tap.mono = false;
  ObjectID newTap = kNoObject;
  throwIfFailed(hal_->createProcessTap(tap, newTap), "Process-Tap erstellen");
  tapID_ = newTap;
  std::string tapUID;
  throwIfFailed(hal_->tapUID(tapID_, tapUID), "Tap-UID lesen");
  return tapUID;
}

// The tap in, the output device out and as the clock.
void TapEngine::createAggregate(const std::string& deviceUID, const std::string& tapUID) {
  AggregateDescription agg;
  agg.name = kAggregateName;
  agg.uid = appScopedName(kAggregateUIDSuffix) + newUUID();
  agg.mainSubdeviceUID = deviceUID;
  agg.subdeviceUIDs = {deviceUID};
  agg.taps = {AggregateTapEntry{tapUID}};
  ObjectID newAggregate = kNoObject;
  throwIfFailed(hal_->createAggregateDevice(agg, newAggregate), "Aggregate-Device erstellen");
  aggregateID_ = newAggregate;
}

// The device's rate (else the tap's, else 48 kHz) and as many channels as
// both the device and the tap carry, 1 to 8.
TapEngine::ChainFormat TapEngine::readFormat() {
  const StreamFormat format = AudioTapProperty::streamDescription(*hal_, tapID_);
  double rate = 0.0;
  if (hal_->nominalSampleRate(aggregateID_, rate) != status::ok || !(rate > 0.0)) rate = format.sampleRate;
  if (!(rate > 0.0)) rate = kFallbackSampleRate;
  const uint32_t outChannels = AudioSystem::outputChannelCount(*hal_, aggregateID_);
  const uint32_t channels = std::clamp<uint32_t>(std::min(outChannels, format.channelsPerFrame), 1u, kMaxRenderChannels);
  if (!format.isFloat32PCM()) throw AudioError(status::unsupportedFormat, "Tap liefert kein 32-Bit-Float-PCM");
  return {rate, channels};
}

// All three engines at the factor and freshly reset, so any of them can be
// selected later without a rebuild; the switcher starts on `engine`.
void TapEngine::createRealtimeObjects(double factor, EngineKind engine, uint32_t delayFrames, ChainFormat f) {
  dsp_ = rt_.createEngine(delayFrames, f.rate);
  if (dsp_ == nullptr) throw AudioError(status::outOfMemory, "DSP-Engine anlegen");
  rt_engine_set_factor(dsp_, factor);
  rt_.resetEngine(dsp_);
  // Players that miss a cycle come back where they stopped: the hole is filled
  // before any engine delays it. Blocks above the graph's largest quantum pass.
  gapfill_ = rt_gapfill_create(f.channels, f.rate, 16384);
  if (gapfill_ == nullptr) throw AudioError(status::outOfMemory, "Lueckenfueller anlegen");
  if (spliceGewuenscht_) {
    splice_ = rt_splice_create(f.channels, f.rate);
    if (splice_ == nullptr) throw AudioError(status::outOfMemory, "Splice-Engine anlegen");
    rt_splice_set_factor(splice_, factor);
    rt_splice_reset(splice_);
  }

  uint32_t bufferFrames = 0;
  const Status sized = hal_->bufferFrameSize(aggregateID_, bufferFrames);
  const uint32_t maxBlock = stretchMaxBlock(sized == status::ok ? std::optional<uint32_t>(bufferFrames) : std::nullopt);
  const bool onWorker = rt_.runStretchOnWorker != nullptr && hal_->blocksInRealTime() &&
                        std::getenv("KORVANI_STRETCH_OHNE_WORKER") == nullptr;
  const auto stretcher = [&](EngineKind kind) {
    rt_stretch* s = rt_.createStretch(f.channels, maxBlock, f.rate, EngineSettings::blockMs(kind),
                                      EngineSettings::intervalMs);
    if (s == nullptr) throw AudioError(status::outOfMemory, "Signalsmith-Engine anlegen");
    // The library does a whole analysis frame in some single calls: on the IO
    // thread that overran small quanta, on its worker it has the slack's time.
    // KORVANI_STRETCH_OHNE_WORKER=1 keeps it on the IO thread, to compare (bench/live).
    if (onWorker && rt_.runStretchOnWorker(s, stretchWorkerFrames(f.rate)) != 0)
      log_.error("Stretch-Engine ohne eigenen Thread: sie rechnet im Audio-Thread");
    rt_stretch_set_factor(s, factor);
    rt_.resetStretch(s);
    return s;
  };
  stretchBalanced_ = stretcher(EngineKind::balanced);
  stretchHQ_ = stretcher(EngineKind::highQuality);

  switcher_ = rt_.createSwitch(f.rate);
  if (switcher_ == nullptr) throw AudioError(status::outOfMemory, "Umschalter anlegen");
  const int32_t index = pelmar::rawValue(engine);
  rt_switch_select(switcher_, index);
  zuletztGewaehlt_[index] = now_();

  analysisFifo_ = rt_.createFifo(kAnalysisFifoSamples);
  if (analysisFifo_ == nullptr) throw AudioError(status::outOfMemory, "Analyse-Puffer anlegen");
}

// The render path becomes the device's IO procedure and runs on its IO thread.
void TapEngine::startRenderPath(ChainFormat f) {
  const Timebase tb = hostTimebase();
  render_ = std::make_unique<RenderContext>();
  render_->analysisFifo = analysisFifo_;
  render_->switcher = switcher_;
  render_->channelCount = f.channels;
  render_->lowLatency = dsp_;
  render_->balanced = stretchBalanced_;
  render_->highQuality = stretchHQ_;
  render_->splice = splice_;
  render_->gapfill = gapfill_;
  render_->timebaseNumerator = tb.numerator;
  render_->timebaseDenominator = tb.denominator;
  render_->sampleRate = f.rate;
  render_->lastCallbackStart = 0;
  IOProcID proc = 0;
  throwIfFailed(hal_->createIOProc(aggregateID_, renderProc, render_.get(), proc), "IOProc erstellen");
  ioProcID_ = proc;
  // Before the start, which routes the players: they are told from their first cycle on.
  meldeLatenz();
  throwIfFailed(hal_->startDevice(aggregateID_, proc), "Audiogeraet starten");
}

// The selected engine's latency, read from the engine itself (a stretcher that
// buffers more reports it there), for the tapped programs' lip sync. The
// low-latency engine's delay wanders with its crossfade between the two read
// taps; its nominal latency (half a grain) is what it reports and is told.
double TapEngine::gewaehlteLatenzLocked() const {
  if (switcher_ == nullptr) return 0.0;
  const EngineKind kind = pelmar::engineKindFromRaw(rt_switch_selected(switcher_)).value_or(EngineKind::lowLatency);
  // The splice engine, when asked for, runs in the low-latency engine's place.
  if (kind == EngineKind::lowLatency && splice_ != nullptr) return rt_splice_latency_seconds(splice_);
  return engineLatenzenLocked().latencyFor(kind);
}

TapEngine::RunInfo TapEngine::engineLatenzenLocked() const {
  RunInfo r;
  r.lowLatencySeconds = rt_engine_latency_seconds(dsp_);
  r.balancedSeconds = rt_stretch_latency_seconds(stretchBalanced_);
  r.highQualitySeconds = rt_stretch_latency_seconds(stretchHQ_);
  return r;
}

// A new block size may change what an engine reports (a stretcher that runs
// a block behind); platforms without such changes have no such listener.
void TapEngine::installQuantumListener() {
  ListenerID id = 0;
  const Status st = hal_->addPropertyListener(aggregateID_, Property::bufferFrameSize, listenerQueue_,
                                              [weak = weak_from_this()] {
                                                if (auto self = weak.lock()) {
                                                  std::lock_guard lock(self->chainLock_);
                                                  self->meldeLatenz();
                                                }
                                              },
                                              id);
  if (st == status::ok) quantumListener_ = id;
}

void TapEngine::removeQuantumListener() {
  if (quantumListener_) (void)hal_->removePropertyListener(*quantumListener_);
  quantumListener_.reset();
}

void TapEngine::meldeLatenz() {
  if (aggregateID_ == kNoObject) return;
  const Status st = hal_->setDeviceProcessingLatency(aggregateID_, gewaehlteLatenzLocked());
  if (st != status::ok && st != status::unknownProperty)
    log_.error("Latenz nicht gemeldet: %{public}s", AudioError::fourCC(st));
}

// What runs, for the controller; and a listener, since a new rate needs a new chain.
void TapEngine::announceRun(const OutputDevice& output, ChainFormat f) {
  runInfo_ = engineLatenzenLocked();
  runInfo_->outputDeviceName = output.name;
  runInfo_->sampleRate = f.rate;
  runInfo_->channels = static_cast<int>(f.channels);
  ausgabegeraet_ = output.device;
  installSampleRateListener(output.device);
  installQuantumListener();
  log_.info("Kette laeuft: %{private}s, %f Hz, %ld Kanaele", output.name, f.rate, static_cast<long>(f.channels));
}

// ---- engine, factor, rest and wake ------------------------------------------------------

void TapEngine::setEngine(EngineKind engine) {
  std::lock_guard lock(chainLock_);
  if (switcher_ == nullptr) return;
  const int32_t i = pelmar::rawValue(engine);
  const double now = now_();
  const auto last = zuletztGewaehlt_.find(i);
  const double seit = last == zuletztGewaehlt_.end() ? std::numeric_limits<double>::infinity() : now - last->second;
  if (pelmar::Enginewechsel::darfZuruecksetzen(i, rt_switch_selected(switcher_), rt_switch_active(switcher_), seit)) {
    switch (engine) {
      case EngineKind::lowLatency:
        rt_.resetEngine(dsp_);
        rt_splice_reset(splice_);
        break;
      case EngineKind::balanced: rt_.resetStretch(stretchBalanced_); break;
      case EngineKind::highQuality: rt_.resetStretch(stretchHQ_); break;
    }
  }
  zuletztGewaehlt_[i] = now;
  // The switcher publishes the selection with release semantics, so the reset
  // above is complete before the IO thread first runs the engine.
  rt_switch_select(switcher_, i);
  meldeLatenz();
}

void TapEngine::setFactor(double factor) {
  std::lock_guard lock(chainLock_);
  rt_engine_set_factor(dsp_, factor);
  rt_stretch_set_factor(stretchBalanced_, factor);
  rt_stretch_set_factor(stretchHQ_, factor);
  rt_splice_set_factor(splice_, factor);
}

void TapEngine::setSpliceStattLowLatency(bool an) {
  std::lock_guard lock(chainLock_);
  spliceGewuenscht_ = an;
}

std::optional<double> TapEngine::spliceLatenzSekunden() const {
  std::lock_guard lock(chainLock_);
  if (splice_ == nullptr) return std::nullopt;
  return rt_splice_latency_seconds(splice_);
}

bool TapEngine::ruhen() { return setRuht(true); }
bool TapEngine::aufwachen() { return setRuht(false); }

// Under the chain lock, so a wake from the sound watcher and one from the
// controller cannot both succeed.
bool TapEngine::setRuht(bool ruhen) {
  std::lock_guard lock(chainLock_);
  if (ruht_.load() == ruhen || aggregateID_ == kNoObject || !ioProcID_) return false;
  const Status st = ruhen ? hal_->stopDevice(aggregateID_, *ioProcID_) : hal_->startDevice(aggregateID_, *ioProcID_);
  if (st != status::ok) {
    log_.error(ruhen ? "Anhalten gescheitert: %{public}s" : "Aufwachen gescheitert: %{public}s", AudioError::fourCC(st));
    return false;
  }
  ruht_.store(ruhen);
  return true;
}

// ---- teardown ------------------------------------------------------------------------------

void TapEngine::teardownChain() {
  std::lock_guard lock(chainLock_);
  beendeLocked();
}

void TapEngine::beendeLocked() {
  teardownLocked();
  laeuft_.store(false);
  runInfo_.reset();
  unregister(this);
}

void TapEngine::teardownLocked() {
  removeSampleRateListener();
  removeQuantumListener();
  ruht_.store(false);
  ausgabegeraet_ = kNoObject;

  // Whether the platform may still call the render path with render_. Only when
  // neither stopping nor destroying the procedure nor its device worked; then the
  // real-time objects are left alive rather than freed under a running callback.
  bool procMayRun = false;
  if (aggregateID_ != kNoObject && ioProcID_) {
    const Status stopped = hal_->stopDevice(aggregateID_, *ioProcID_);
    const Status destroyed = hal_->destroyIOProc(aggregateID_, *ioProcID_);
    if (destroyed != status::ok) {
      log_.error("IOProc nicht entfernt: %{public}s", AudioError::fourCC(destroyed));
      procMayRun = stopped != status::ok;
    }
  }
  ioProcID_.reset();

  if (aggregateID_ != kNoObject) {
    const Status st = hal_->destroyAggregateDevice(aggregateID_);
    if (st != status::ok) log_.error("Aggregate-Device nicht entfernt: %{public}s", AudioError::fourCC(st));
    else procMayRun = false;  // a destroyed device runs no procedure
    aggregateID_ = kNoObject;
  }
  if (tapID_ != kNoObject) {
    const Status st = hal_->destroyProcessTap(tapID_);
    if (st != status::ok) log_.error("Tap nicht entfernt: %{public}s", AudioError::fourCC(st));
    tapID_ = kNoObject;
  }

  if (procMayRun) {
    // Kept reachable for good: freeing them under a callback that may still run would be worse.
    log_.error("Echtzeitobjekte nicht freigegeben: der IOProc laeuft_ womoeglich weiter.");
    static auto* verwahrt = new std::vector<std::unique_ptr<RenderContext>>();
    verwahrt->push_back(std::move(render_));
  } else {
    rt_.destroyEngine(dsp_);
    rt_.destroyStretch(stretchBalanced_);
    rt_.destroyStretch(stretchHQ_);
    rt_.destroySwitch(switcher_);
    rt_.destroyFifo(analysisFifo_);
    rt_splice_destroy(splice_);
    rt_gapfill_destroy(gapfill_);
    render_.reset();
  }
  dsp_ = nullptr;
  stretchBalanced_ = nullptr;
  stretchHQ_ = nullptr;
  switcher_ = nullptr;
  analysisFifo_ = nullptr;
  splice_ = nullptr;
  gapfill_ = nullptr;
}

void TapEngine::shutdownAll() {
  std::map<const TapEngine*, std::weak_ptr<TapEngine>> engines;
  {
    std::lock_guard lock(registryLock());
    engines.swap(liveEngines());
  }
  for (auto& [key, weak] : engines) {
    auto engine = weak.lock();
    if (!engine) continue;
    std::lock_guard lock(engine->chainLock_);
    engine->beendeLocked();
  }
}

// ---- queries ------------------------------------------------------------------------------

std::optional<RunInfo> TapEngine::runInfo() const {
  std::lock_guard lock(chainLock_);
  return runInfo_;
}

bool TapEngine::tapLebt() const {
  std::lock_guard lock(chainLock_);
  std::string uid;
  return tapID_ != kNoObject && hal_->tapUID(tapID_, uid) == status::ok;
}

std::optional<bool> TapEngine::geraetLaeuft() const {
  std::lock_guard lock(chainLock_);
  bool running = false;
  if (aggregateID_ == kNoObject || hal_->deviceIsRunning(aggregateID_, running) != status::ok) return std::nullopt;
  return running;
}

Rohwerte TapEngine::rohwerte() const {
  std::lock_guard lock(chainLock_);
  Rohwerte r;
  if (dsp_ != nullptr) r.underruns = rt_engine_underruns(dsp_);
  uint64_t skipped = 0;
  if (aggregateID_ != kNoObject && hal_->deviceSkippedCycles(aggregateID_, skipped) == status::ok)
    r.skippedCycles = skipped;
  const rt_switch* s = switcher_;
  if (s == nullptr) return r;
  r.frames = rt_switch_frames(s);
  r.lateBlocks = rt_switch_late_blocks(s);
  r.sourceGaps = rt_switch_source_gaps(s);
  r.lateWakeups = rt_switch_late_wakeups(s);
  r.peakLoadPermille = static_cast<double>(rt_switch_peak_load_permille(s));
  r.worstGapMicros = static_cast<double>(rt_switch_worst_gap_micros(s));
  r.inLevelPermille = static_cast<double>(rt_switch_in_level_permille(s));
  r.outLevelPermille = static_cast<double>(rt_switch_out_level_permille(s));
  return r;
}

uint32_t TapEngine::leseAnalyse(float* dst, uint32_t capacity) {
  std::lock_guard lock(chainLock_);
  return analysisFifo_ == nullptr ? 0 : rt_fifo_read(analysisFifo_, dst, capacity);
}

std::optional<int32_t> TapEngine::ausgenommenePID() const {
  std::lock_guard lock(chainLock_);
  return ausgenommenePID_;
}

void TapEngine::setAusgenommenePID(std::optional<int32_t> pid) {
  std::lock_guard lock(chainLock_);
  ausgenommenePID_ = pid;
}

std::optional<int32_t> TapEngine::wirksamAusgenommen() const {
  std::lock_guard lock(chainLock_);
  return wirksamAusgenommen_;
}

TapEngine::Objekte TapEngine::objekte() const {
  std::lock_guard lock(chainLock_);
  Objekte o;
  o.tap = tapID_;
  o.aggregate = aggregateID_;
  o.ausgabegeraet = ausgabegeraet_;
  o.ioProc = ioProcID_.has_value();
  for (const void* p : {static_cast<const void*>(dsp_), static_cast<const void*>(stretchBalanced_),
                        static_cast<const void*>(stretchHQ_), static_cast<const void*>(switcher_),
                        static_cast<const void*>(analysisFifo_), static_cast<const void*>(splice_)})
    o.echtzeitobjekte += p != nullptr ? 1 : 0;
  return o;
}

std::optional<int32_t> TapEngine::gewaehlteEngine() const {
  std::lock_guard lock(chainLock_);
  if (switcher_ == nullptr) return std::nullopt;
  return rt_switch_selected(switcher_);
}

std::optional<int32_t> TapEngine::aktiveEngine() const {
  std::lock_guard lock(chainLock_);
  if (switcher_ == nullptr) return std::nullopt;
  return rt_switch_active(switcher_);
}

std::optional<double> TapEngine::zuletztGewaehlt(EngineKind engine) const {
  std::lock_guard lock(chainLock_);
  const auto it = zuletztGewaehlt_.find(pelmar::rawValue(engine));
  if (it == zuletztGewaehlt_.end()) return std::nullopt;
  return it->second;
}

// ---- leftovers of earlier runs ----------------------------------------------------------------

int TapEngine::removeOrphanedTaps(AudioHal& hal) {
  std::vector<ObjectID> taps;
  if (hal.tapList(taps) != status::ok) taps.clear();  // "Tap-Liste lesen": unreadable counts as empty
  int removed = 0;
  for (ObjectID tap : taps) {
    TapDescription d;
    if (hal.tapDescription(tap, d) != status::ok || d.name != kTapName) continue;
    if (hal.destroyProcessTap(tap) == status::ok) ++removed;
  }
  if (removed > 0) logLine("Verwaiste Taps entfernt: " + std::to_string(removed));
  return removed;
}

int TapEngine::removeOrphanedAggregateDevices(AudioHal& hal) {
  std::vector<ObjectID> devices;
  if (hal.deviceList(devices) != status::ok) devices.clear();  // "Geraeteliste lesen"
  const std::string prefix = appScopedName(kAggregateUIDSuffix);
  const std::string legacy = kLegacyAggregateUIDPrefix;
  int removed = 0;
  for (ObjectID device : devices) {
    std::string uid;
    if (hal.deviceUID(device, uid) != status::ok) continue;
    if (uid.rfind(prefix, 0) != 0 && uid.rfind(legacy, 0) != 0) continue;
    if (hal.destroyAggregateDevice(device) == status::ok) ++removed;
  }
  if (removed > 0) logLine("Verwaiste Aggregate-Devices entfernt: " + std::to_string(removed));
  return removed;
}

}  // namespace korvani::audio
