/*
 * Simulates the platform's audio system in memory, so the audio chain can run without hardware.
 * Devices, processes, taps, aggregates, IO procedures and listeners live in maps in one State
 * behind one mutex. Sound moves only when a cycle runs, from runCycles, runAlongside or the clock
 * thread: it mixes unmuted processes into the default device, feeds taps to the started
 * procedures, adds their output and records the sum. Calls that change the world collect listener
 * notices under the lock and queue them after releasing it. IO procedures run with the lock held,
 * so they must not call back into the simulator.
 */
#include "KorvaniTuner/Audio/SimHal.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "PelmarCore/VirtualTime.h"

namespace korvani::audio {

namespace {

// The ring holds the last recordFrames frames of output: writeFrame is the slot written next and
// filled counts the valid frames, up to the ring's size. cycles counts only cycles the device
// delivered, so it stands still while delivers is false.
struct Device {
  ObjectID id = 0;
  SimHal::DeviceConfig config;
  bool delivers = true;
  uint64_t cycles = 0;
  std::vector<float> ring;  // recordFrames × channels, interleaved
  std::size_t writeFrame = 0;
  std::size_t filled = 0;
  std::vector<float> mix;
};

// frame is the playback position in the signal; play() sets it to 0 and cycle() moves it once per
// cycle, after every reader has used it.
struct Process {
  ObjectID id = 0;
  int32_t pid = 0;
  bool playing = false;
  SimSignal signal;
  uint64_t frame = 0;
};

struct Tap {
  ObjectID id = 0;
  TapDescription desc;
  std::string uid;
  StreamFormat format;
};

// Refers to its output device and taps by UID, not by pointer, so either may disappear while the
// aggregate lives on; masterOf and tapByUID then find nothing.
struct Aggregate {
  ObjectID id = 0;
  AggregateDescription desc;
  uint64_t skippedCycles = 0;
  std::optional<double> processingLatency;
};

// inBuffers and outBuffers point into inData and outData, which are refilled for each call, so the
// buffer lists are valid only during that call.
struct Proc {
  IOProcID id = 0;
  ObjectID device = 0;
  IOProc fn = nullptr;
  void* context = nullptr;
  bool started = false;
  std::vector<float> inData, outData;
  std::vector<AudioBuffer> inBuffers, outBuffers;
};

// Function and flag are shared with the deliveries already queued, so both outlive the listener's
// removal and a late delivery can still read that it was removed.
struct Listener {
  ObjectID object = 0;
  Property property{};
  std::shared_ptr<SerialQueue> queue;
  std::shared_ptr<PropertyListener> fn;
  std::shared_ptr<std::atomic<bool>> active;
};

// An object of kNoObject matches calls on every object; remaining counts the failures still to
// hand out.
struct Failure {
  SimHal::Op op;
  Status status;
  int remaining;
  ObjectID object;
};

struct Delivery {
  std::shared_ptr<SerialQueue> queue;
  std::shared_ptr<PropertyListener> fn;
  std::shared_ptr<std::atomic<bool>> active;
};

bool systemProperty(Property p) {
  return p == Property::defaultOutputDevice || p == Property::deviceList || p == Property::tapList ||
         p == Property::processObjectList;
}
bool deviceProperty(Property p) { return p == Property::nominalSampleRate || p == Property::deviceIsRunning; }
bool processProperty(Property p) {
  return p == Property::processIsRunning || p == Property::processIsRunningOutput;
}

// Delivered outside the state lock; a listener removed meanwhile is skipped.
void deliver(const std::vector<Delivery>& ds) {
  for (const auto& d : ds) {
    d.queue->async([fn = d.fn, active = d.active] {
      // Read when the job runs, not when it is queued, so a removal in between suppresses the
      // call. A call already past this check is not waited for, which lets a listener remove
      // itself.
      if (active->load(std::memory_order_acquire)) (*fn)();
    });
  }
}

}  // namespace

// mutex guards everything from nextObject down to tapMix, and the member functions expect it held,
// as none locks it. clockMutex guards only clockStop, so a stop can be requested while a cycle is
// running.
struct SimHal::State {
  Options options;
  mutable std::mutex mutex;
  // One counter numbers devices, processes, taps and aggregates alike, so an ID is found in at
  // most one of the maps and lookups can try them in turn.
  ObjectID nextObject = 100;
  IOProcID nextProc = 1;
  ListenerID nextListener = 1;
  std::map<ObjectID, Device> devices;
  ObjectID defaultDevice = kNoObject;
  std::map<int32_t, Process> processes;  // by PID
  std::map<ObjectID, Tap> taps;
  std::map<ObjectID, Aggregate> aggregates;
  std::map<IOProcID, Proc> procs;
  std::map<ListenerID, Listener> listeners;
  std::vector<Failure> failures;
  std::optional<StreamFormat> tapFormatOverride;
  // Separate because mixProcesses uses scratch for each process while the sum builds up in tapMix.
  std::vector<float> scratch, tapMix;

  std::thread clock;
  std::mutex clockMutex;
  std::condition_variable clockCv;
  bool clockStop = false;

  // Gives the status planned for this call, or ok. The first matching entry in order of entry wins
  // and uses up one of its counts: with remaining 2, two calls fail and the third succeeds.
  // Callers ask before changing anything, so an injected failure leaves the simulated world as it
  // was.
  Status injected(Op op, ObjectID object) {
    for (auto it = failures.begin(); it != failures.end(); ++it) {
      if (it->op != op || (it->object != kNoObject && it->object != object)) continue;
      const Status st = it->status;
      if (it->remaining > 0 && --it->remaining == 0) failures.erase(it);
      return st;
    }
    return status::ok;
  }

  // Picks the listeners as they stand now, under the lock, and only by exact object and property;
  // calling them is left to deliver() after the lock is released.
  void collect(std::vector<Delivery>& out, ObjectID object, Property p) const {
    for (const auto& [id, l] : listeners)
      if (l.object == object && l.property == p) out.push_back(Delivery{l.queue, l.fn, l.active});
  }

  Process* processByObject(ObjectID obj) {
    for (auto& [pid, p] : processes)
      if (p.id == obj) return &p;
    return nullptr;
  }

  // Looks at physical devices only, so an aggregate can never serve as another aggregate's output
  // device.
  const Device* deviceByUID(const std::string& uid) const {
    for (const auto& [id, d] : devices)
      if (d.config.uid == uid) return &d;
    return nullptr;
  }

  const Tap* tapByUID(const std::string& uid) const {
    for (const auto& [id, t] : taps)
      if (t.uid == uid) return &t;
    return nullptr;
  }

  // The physical device an aggregate plays on; null when it is gone.
  const Device* masterOf(const Aggregate& a) const { return deviceByUID(a.desc.mainSubdeviceUID); }

  bool anyStarted(ObjectID device) const {
    for (const auto& [id, p] : procs)
      if (p.device == device && p.started) return true;
    return false;
  }

  // Being listed in an aggregate is not enough: one of that aggregate's procedures must be
  // started. This is what lets mutedWhenTapped give the sound back when the device is stopped.
  bool tapBeingRead(const Tap& t) const {
    for (const auto& [id, a] : aggregates) {
      if (!anyStarted(id)) continue;
      for (const auto& e : a.desc.taps)
        if (e.uid == t.uid) return true;
    }
    return false;
  }

  // Excluded processes are listed by object ID, not PID; an empty list captures everyone.
  static bool captures(const Tap& t, const Process& p) {
    return std::find(t.desc.excludedProcesses.begin(), t.desc.excludedProcesses.end(), p.id) ==
           t.desc.excludedProcesses.end();
  }

  // One capturing tap is enough to mute. Muting only keeps a process out of the device's direct
  // mix in cycle(); taps go on hearing it.
  bool muted(const Process& p) const {
    for (const auto& [id, t] : taps) {
      if (!captures(t, p)) continue;
      if (t.desc.muteBehavior == TapMuteBehavior::muted) return true;
      if (t.desc.muteBehavior == TapMuteBehavior::mutedWhenTapped && tapBeingRead(t)) return true;
    }
    return false;
  }

  bool isDevice(ObjectID id) const { return devices.count(id) != 0 || aggregates.count(id) != 0; }

  // Adds every playing process accepted by `take` into out (frames × channels, interleaved).
  template <class Take>
  void mixProcesses(uint32_t frames, double rate, uint32_t channels, float* out, Take take) {
    // Silent or refused processes contribute nothing; out is added to, so the caller must clear it
    // first.
    const std::size_t n = static_cast<std::size_t>(frames) * channels;
    scratch.resize(n);
    for (auto& [pid, p] : processes) {
      if (!p.playing || !take(p)) continue;
      p.signal.render(p.frame, frames, rate, channels, scratch.data());
      for (std::size_t i = 0; i < n; ++i) out[i] += scratch[i];
    }
  }

  // Runs one procedure for one cycle: builds its input from the taps, calls it, then adds its
  // output to deviceMix. Each tap is rendered at the playing device's rate, not at the rate in the
  // tap's format. agg is null for a procedure placed directly on a physical device, which then
  // gets no input buffers.
  void runIOProc(Proc& proc, const Aggregate* agg, uint32_t frames, double rate, uint32_t outChannels,
                 float* deviceMix) {
    const bool planar = options.layout == Layout::planar;
    // Input: every tap of the aggregate that still exists, one after another.
    uint32_t inChannels = 0;
    if (agg != nullptr)
      for (const auto& e : agg->desc.taps)
        if (const Tap* t = tapByUID(e.uid)) inChannels += t->format.channelsPerFrame;
    // Sized before the buffers below take pointers into it; growing it later could leave them
    // dangling.
    proc.inData.assign(static_cast<std::size_t>(frames) * inChannels, 0.0f);
    proc.inBuffers.clear();
    uint32_t channelBase = 0;
    if (agg != nullptr) {
      for (const auto& e : agg->desc.taps) {
        const Tap* t = tapByUID(e.uid);
        if (t == nullptr) continue;
        const uint32_t tc = t->format.channelsPerFrame;
        tapMix.assign(static_cast<std::size_t>(frames) * tc, 0.0f);
        mixProcesses(frames, rate, tc, tapMix.data(), [t](const Process& p) { return captures(*t, p); });
        // channelBase is where this tap's channels start. With two stereo taps the second has base
        // 2, so its channel 1 at frame f lands at 3 * frames + f when planar and at f * 4 + 3 when
        // interleaved.
        for (uint32_t f = 0; f < frames; ++f)
          for (uint32_t c = 0; c < tc; ++c) {
            const float v = tapMix[static_cast<std::size_t>(f) * tc + c];
            if (planar) proc.inData[static_cast<std::size_t>(channelBase + c) * frames + f] = v;
            else proc.inData[static_cast<std::size_t>(f) * inChannels + channelBase + c] = v;
          }
        channelBase += tc;
      }
    }
    // Without a living tap the list stays empty, so the procedure sees a buffer count of 0 rather
    // than a buffer of silence. Byte sizes count 4 per float: 512 stereo frames give 2048 per
    // planar buffer or 4096 interleaved.
    if (inChannels > 0) {
      if (planar) {
        for (uint32_t c = 0; c < inChannels; ++c)
          proc.inBuffers.push_back(AudioBuffer{.channelCount = 1, .dataByteSize = frames * 4u, .data = proc.inData.data() + static_cast<std::size_t>(c) * frames});
      } else {
        proc.inBuffers.push_back(AudioBuffer{.channelCount = inChannels, .dataByteSize = frames * inChannels * 4u, .data = proc.inData.data()});
      }
    }
    // Zeroed on each call, so a procedure that writes nothing plays silence and not its previous
    // block.
    proc.outData.assign(static_cast<std::size_t>(frames) * outChannels, 0.0f);
    proc.outBuffers.clear();
    if (planar) {
      for (uint32_t c = 0; c < outChannels; ++c)
        proc.outBuffers.push_back(AudioBuffer{.channelCount = 1, .dataByteSize = frames * 4u, .data = proc.outData.data() + static_cast<std::size_t>(c) * frames});
    } else {
      proc.outBuffers.push_back(AudioBuffer{.channelCount = outChannels, .dataByteSize = frames * outChannels * 4u, .data = proc.outData.data()});
    }
    const AudioBufferList in{.bufferCount = static_cast<uint32_t>(proc.inBuffers.size()), .buffers = proc.inBuffers.data()};
    AudioBufferList out{.bufferCount = static_cast<uint32_t>(proc.outBuffers.size()), .buffers = proc.outBuffers.data()};
    proc.fn(proc.context, &in, &out);
    // Adding, not assigning, lets several procedures and the processes' direct sound share one
    // device; no clipping is applied here.
    for (uint32_t f = 0; f < frames; ++f)
      for (uint32_t c = 0; c < outChannels; ++c)
        deviceMix[static_cast<std::size_t>(f) * outChannels + c] +=
            planar ? proc.outData[static_cast<std::size_t>(c) * frames + f]
                   : proc.outData[static_cast<std::size_t>(f) * outChannels + c];
  }

  void record(Device& d) {
    const uint32_t ch = d.config.outputChannels;
    const std::size_t cap = options.recordFrames;
    // Recording is off at 0, and the modulo below would divide by zero.
    if (cap == 0) return;
    const std::size_t frames = d.mix.size() / ch;
    for (std::size_t f = 0; f < frames; ++f) {
      std::copy_n(d.mix.data() + f * ch, ch, d.ring.data() + d.writeFrame * ch);
      d.writeFrame = (d.writeFrame + 1) % cap;
      d.filled = std::min(d.filled + 1, cap);
    }
  }

  // One step of the whole simulation; mutex must be held. Each delivering device clears its mix,
  // takes the direct sound if it is the default, adds its procedures in order of creation and
  // records the sum. A device that does not deliver is skipped whole, so its procedures are not
  // called.
  void cycle() {
    for (auto& [id, d] : devices) {
      if (!d.delivers) continue;
      const uint32_t frames = d.config.bufferFrames;
      const uint32_t ch = d.config.outputChannels;
      const double rate = d.config.sampleRate;
      d.mix.assign(static_cast<std::size_t>(frames) * ch, 0.0f);
      if (id == defaultDevice)
        mixProcesses(frames, rate, ch, d.mix.data(), [this](const Process& p) { return !muted(p); });
      for (auto& [pid, proc] : procs) {
        if (!proc.started) continue;
        const auto agg = aggregates.find(proc.device);
        if (agg != aggregates.end()) {
          // An aggregate's procedure runs in the cycle of the physical device behind it; comparing
          // addresses works because map elements do not move. If that device is gone, masterOf
          // gives null and the procedure is not called.
          if (masterOf(agg->second) == &d) runIOProc(proc, &agg->second, frames, rate, ch, d.mix.data());
        } else if (proc.device == id) {
          runIOProc(proc, nullptr, frames, rate, ch, d.mix.data());
        }
      }
      record(d);
      ++d.cycles;
    }
    // Positions move only after every device is done, so taps and devices in the same cycle hear
    // the same stretch of signal. The default device sets the pace: with 512 frames per buffer
    // each playing process advances by 512, and while that device is missing or not delivering all
    // positions stand still.
    const auto def = devices.find(defaultDevice);
    if (def != devices.end() && def->second.delivers)
      for (auto& [pid, p] : processes)
        if (p.playing) p.frame += def->second.config.bufferFrames;
  }
};

SimHal::SimHal() : SimHal(Options{}) {}
SimHal::SimHal(Options options) : s_(std::make_unique<State>()) { s_->options = options; }
// The clock thread uses this object, so it must be joined before the state is freed.
SimHal::~SimHal() { stopClockThread(); }

// ---- the simulated world -------------------------------------------------------

ObjectID SimHal::addDevice(DeviceConfig config) {
  std::vector<Delivery> ds;
  ObjectID id;
  {
    std::lock_guard lock(s_->mutex);
    id = s_->nextObject++;
    Device d;
    d.id = id;
    // record() divides by the channel count, so it must not be 0.
    if (config.outputChannels == 0) config.outputChannels = 1;
    d.config = std::move(config);
    d.ring.assign(static_cast<std::size_t>(s_->options.recordFrames) * d.config.outputChannels, 0.0f);
    s_->devices.emplace(id, std::move(d));
    s_->collect(ds, kSystemObject, Property::deviceList);
    // The first device becomes the default by itself, so a second notice goes out along with the
    // one for the list.
    if (s_->defaultDevice == kNoObject) {
      s_->defaultDevice = id;
      s_->collect(ds, kSystemObject, Property::defaultOutputDevice);
    }
  }
  deliver(ds);
  return id;
}

void SimHal::removeDevice(ObjectID device) {
  std::vector<Delivery> ds;
  {
    std::lock_guard lock(s_->mutex);
    if (s_->devices.erase(device) == 0) return;
    s_->collect(ds, kSystemObject, Property::deviceList);
    if (s_->defaultDevice == device) {
      // The device with the lowest ID, the oldest one left, takes over. Aggregates on the removed
      // device stay and find no device behind them.
      s_->defaultDevice = s_->devices.empty() ? kNoObject : s_->devices.begin()->first;
      s_->collect(ds, kSystemObject, Property::defaultOutputDevice);
    }
  }
  deliver(ds);
}

void SimHal::setDefaultOutputDevice(ObjectID device) {
  std::vector<Delivery> ds;
  {
    std::lock_guard lock(s_->mutex);
    // An unknown ID is ignored, but kNoObject is accepted and leaves the system without a default
    // device.
    if (device != kNoObject && s_->devices.count(device) == 0) return;
    if (s_->defaultDevice == device) return;
    s_->defaultDevice = device;
    s_->collect(ds, kSystemObject, Property::defaultOutputDevice);
  }
  deliver(ds);
}

void SimHal::setNominalSampleRate(ObjectID device, double hz) {
  std::vector<Delivery> ds;
  {
    std::lock_guard lock(s_->mutex);
    auto it = s_->devices.find(device);
    if (it == s_->devices.end() || it->second.config.sampleRate == hz) return;
    it->second.config.sampleRate = hz;
    s_->collect(ds, device, Property::nominalSampleRate);
    // An aggregate takes its rate from the device behind it, so listeners on the aggregate must
    // hear of the change too.
    for (const auto& [id, a] : s_->aggregates)
      if (s_->masterOf(a) == &it->second) s_->collect(ds, id, Property::nominalSampleRate);
  }
  deliver(ds);
}

void SimHal::setDeviceDelivers(ObjectID device, bool delivers) {
  std::lock_guard lock(s_->mutex);
  if (auto it = s_->devices.find(device); it != s_->devices.end()) it->second.delivers = delivers;
}

void SimHal::addSkippedCycles(ObjectID aggregate, uint64_t cycles) {
  std::lock_guard lock(s_->mutex);
  if (auto it = s_->aggregates.find(aggregate); it != s_->aggregates.end()) it->second.skippedCycles += cycles;
}

ObjectID SimHal::addProcess(int32_t pid) {
  std::vector<Delivery> ds;
  ObjectID id;
  {
    std::lock_guard lock(s_->mutex);
    if (auto it = s_->processes.find(pid); it != s_->processes.end()) return it->second.id;
    id = s_->nextObject++;
    Process p;
    p.id = id;
    p.pid = pid;
    s_->processes.emplace(pid, std::move(p));
    s_->collect(ds, kSystemObject, Property::processObjectList);
  }
  deliver(ds);
  return id;
}

void SimHal::removeProcess(int32_t pid) {
  std::vector<Delivery> ds;
  {
    std::lock_guard lock(s_->mutex);
    if (s_->processes.erase(pid) == 0) return;
    s_->collect(ds, kSystemObject, Property::processObjectList);
  }
  deliver(ds);
}

void SimHal::play(int32_t pid, SimSignal signal) {
  // addProcess takes the mutex itself, so it must run before the lock below; the process is then
  // looked up again, as it could be removed in between.
  const ObjectID obj = addProcess(pid);
  std::vector<Delivery> ds;
  {
    std::lock_guard lock(s_->mutex);
    auto it = s_->processes.find(pid);
    if (it == s_->processes.end()) return;
    Process& p = it->second;
    p.signal = std::move(signal);
    // A new signal starts from its beginning even if the process was already playing, but notices
    // go out only when silence turns into playing.
    p.frame = 0;
    if (!p.playing) {
      p.playing = true;
      s_->collect(ds, obj, Property::processIsRunning);
      s_->collect(ds, obj, Property::processIsRunningOutput);
    }
  }
  deliver(ds);
}

void SimHal::stopPlaying(int32_t pid) {
  std::vector<Delivery> ds;
  {
    std::lock_guard lock(s_->mutex);
    auto it = s_->processes.find(pid);
    if (it == s_->processes.end() || !it->second.playing) return;
    it->second.playing = false;
    s_->collect(ds, it->second.id, Property::processIsRunning);
    s_->collect(ds, it->second.id, Property::processIsRunningOutput);
  }
  deliver(ds);
}

ObjectID SimHal::processObjectOf(int32_t pid) const {
  std::lock_guard lock(s_->mutex);
  auto it = s_->processes.find(pid);
  return it == s_->processes.end() ? kNoObject : it->second.id;
}

bool SimHal::isPlaying(int32_t pid) const {
  std::lock_guard lock(s_->mutex);
  auto it = s_->processes.find(pid);
  return it != s_->processes.end() && it->second.playing;
}

bool SimHal::isMuted(int32_t pid) const {
  std::lock_guard lock(s_->mutex);
  auto it = s_->processes.find(pid);
  return it != s_->processes.end() && s_->muted(it->second);
}

// ---- failures ------------------------------------------------------------------

void SimHal::failOperation(Op op, Status status, int times, ObjectID object) {
  if (times == 0) return;
  std::lock_guard lock(s_->mutex);
  s_->failures.push_back(Failure{op, status, times < 0 ? kForever : times, object});
}

void SimHal::clearFailures() {
  std::lock_guard lock(s_->mutex);
  s_->failures.clear();
}

void SimHal::setTapFormatOverride(std::optional<StreamFormat> format) {
  std::lock_guard lock(s_->mutex);
  // Affects taps created from now on; existing ones keep their format.
  s_->tapFormatOverride = format;
}

// Unlike destroyProcessTap it cannot be made to fail. Aggregates that name the tap stay; runIOProc
// then leaves its channels out of the input.
void SimHal::vanishTap(ObjectID tap) {
  std::vector<Delivery> ds;
  {
    std::lock_guard lock(s_->mutex);
    if (s_->taps.erase(tap) == 0) return;
    s_->collect(ds, kSystemObject, Property::tapList);
  }
  deliver(ds);
}

// ---- audio ----------------------------------------------------------------------

void SimHal::runCycles(uint32_t cycles) {
  for (uint32_t i = 0; i < cycles; ++i) {
    // The lock is held through the IO procedures: stopDevice and destroyIOProc
    // therefore return only once no procedure runs, as the interface promises.
    std::lock_guard lock(s_->mutex);
    s_->cycle();
  }
}

void SimHal::runAlongside(VirtualTime& time, double seconds) {
  const double start = time.now();
  const double end = start + seconds;
  // Cycle k starts at start + k·period (multiplied, not summed, so a timer at
  // 0.1 s sees exactly ten 10 ms cycles).
  for (uint64_t k = 0;; ++k) {
    // A period of 0 stands for no usable clock: no cycle runs, and time jumps straight to the end.
    double period = 0.0;
    {
      std::lock_guard lock(s_->mutex);
      auto it = s_->devices.find(s_->defaultDevice);
      if (it != s_->devices.end() && it->second.delivers && it->second.config.sampleRate > 0)
        period = it->second.config.bufferFrames / it->second.config.sampleRate;
    }
    const double next = start + static_cast<double>(k + 1) * period;
    // The margin absorbs rounding, so a cycle ending exactly at the end still counts: 0.1 s at 480
    // frames and 48 kHz runs ten.
    if (period <= 0.0 || next > end + 1e-9) break;
    runCycles(1);
    time.advanceTo(next);
  }
  time.advanceTo(end);
}

void SimHal::startClockThread(double speed) {
  // Joins an earlier thread first: assigning to a joinable std::thread would end the program.
  stopClockThread();
  {
    std::lock_guard lock(s_->clockMutex);
    s_->clockStop = false;
  }
  s_->clock = std::thread([this, speed] {
    pthread_setname_np(pthread_self(), "sim-audio");
    auto next = std::chrono::steady_clock::now();
    for (;;) {
      runCycles(1);
      double period = 512.0 / 48000.0;
      {
        std::lock_guard lock(s_->mutex);
        auto it = s_->devices.find(s_->defaultDevice);
        if (it != s_->devices.end() && it->second.config.sampleRate > 0)
          period = it->second.config.bufferFrames / it->second.config.sampleRate;
      }
      // Adding to the previous deadline rather than to the current time keeps the time spent in a
      // cycle from slowing the clock. With 512 frames at 48 kHz and speed 2 a cycle is due every
      // 5.33 ms; speed 0 or below runs without pause.
      if (speed > 0.0)
        next += std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double>(period / speed));
      else
        next = std::chrono::steady_clock::now();
      std::unique_lock lk(s_->clockMutex);
      if (s_->clockCv.wait_until(lk, next, [this] { return s_->clockStop; })) return;
    }
  });
}

void SimHal::stopClockThread() {
  {
    // Set under the mutex, so the thread cannot miss the wake-up between testing clockStop and
    // going to sleep. Must not be reached from an IO procedure on the clock thread, which would
    // then join itself.
    std::lock_guard lock(s_->clockMutex);
    s_->clockStop = true;
  }
  s_->clockCv.notify_all();
  if (s_->clock.joinable()) s_->clock.join();
}

// ---- inspection -------------------------------------------------------------------

std::vector<float> SimHal::deviceOutput(ObjectID device) const {
  std::lock_guard lock(s_->mutex);
  auto it = s_->devices.find(device);
  if (it == s_->devices.end()) return {};
  const Device& d = it->second;
  const std::size_t ch = d.config.outputChannels;
  const std::size_t cap = s_->options.recordFrames;
  std::vector<float> out;
  out.reserve(d.filled * ch);
  // The oldest recorded frame. With a ring of 1000 and 300 filled, writeFrame 300 gives 0; once
  // full, writeFrame 200 gives 200. The modulus 1 avoids a division by zero when nothing is
  // recorded.
  const std::size_t first = (d.writeFrame + cap - d.filled) % (cap == 0 ? 1 : cap);
  for (std::size_t i = 0; i < d.filled; ++i) {
    const std::size_t f = (first + i) % cap;
    out.insert(out.end(), d.ring.begin() + static_cast<std::ptrdiff_t>(f * ch),
               d.ring.begin() + static_cast<std::ptrdiff_t>((f + 1) * ch));
  }
  return out;
}

void SimHal::clearDeviceOutput(ObjectID device) {
  std::lock_guard lock(s_->mutex);
  if (auto it = s_->devices.find(device); it != s_->devices.end()) {
    it->second.filled = 0;
    it->second.writeFrame = 0;
  }
}

uint64_t SimHal::cyclesDelivered(ObjectID device) const {
  std::lock_guard lock(s_->mutex);
  auto it = s_->devices.find(device);
  return it == s_->devices.end() ? 0 : it->second.cycles;
}

// Objects created and not yet destroyed, so a test can check that a teardown left nothing;
// vanished taps no longer count.
std::size_t SimHal::liveTaps() const {
  std::lock_guard lock(s_->mutex);
  return s_->taps.size();
}
std::size_t SimHal::liveAggregateDevices() const {
  std::lock_guard lock(s_->mutex);
  return s_->aggregates.size();
}
std::size_t SimHal::liveIOProcs() const {
  std::lock_guard lock(s_->mutex);
  return s_->procs.size();
}
std::size_t SimHal::liveListeners() const {
  std::lock_guard lock(s_->mutex);
  return s_->listeners.size();
}

std::optional<AggregateDescription> SimHal::aggregateDescription(ObjectID device) const {
  std::lock_guard lock(s_->mutex);
  auto it = s_->aggregates.find(device);
  if (it == s_->aggregates.end()) return std::nullopt;
  return it->second.desc;
}

// ---- AudioHal: reads ------------------------------------------------------------------

Status SimHal::defaultOutputDevice(ObjectID& out) {
  std::lock_guard lock(s_->mutex);
  // A non-zero status means an injected failure and ends the call before out is written. Without
  // any device the call succeeds with kNoObject.
  if (Status st = s_->injected(Op::defaultOutputDevice, kSystemObject)) return st;
  out = s_->defaultDevice;
  return status::ok;
}

Status SimHal::deviceList(std::vector<ObjectID>& out) {
  std::lock_guard lock(s_->mutex);
  if (Status st = s_->injected(Op::deviceList, kSystemObject)) return st;
  out.clear();
  for (const auto& [id, d] : s_->devices) out.push_back(id);
  for (const auto& [id, a] : s_->aggregates) out.push_back(id);
  std::sort(out.begin(), out.end());
  return status::ok;
}

Status SimHal::tapList(std::vector<ObjectID>& out) {
  std::lock_guard lock(s_->mutex);
  if (Status st = s_->injected(Op::tapList, kSystemObject)) return st;
  out.clear();
  for (const auto& [id, t] : s_->taps) out.push_back(id);
  return status::ok;
}

Status SimHal::processObjectList(std::vector<ObjectID>& out) {
  std::lock_guard lock(s_->mutex);
  if (Status st = s_->injected(Op::processObjectList, kSystemObject)) return st;
  out.clear();
  for (const auto& [pid, p] : s_->processes) out.push_back(p.id);
  std::sort(out.begin(), out.end());
  return status::ok;
}

Status SimHal::translatePIDToProcessObject(int32_t pid, ObjectID& out) {
  std::lock_guard lock(s_->mutex);
  // An injected failure is matched by the PID here, as there may be no object yet. An unknown PID
  // is no error: the call succeeds with kNoObject.
  if (Status st = s_->injected(Op::translatePIDToProcessObject, static_cast<ObjectID>(pid))) return st;
  auto it = s_->processes.find(pid);
  out = it == s_->processes.end() ? kNoObject : it->second.id;
  return status::ok;
}

Status SimHal::deviceUID(ObjectID device, std::string& out) {
  std::lock_guard lock(s_->mutex);
  if (Status st = s_->injected(Op::deviceUID, device)) return st;
  if (auto it = s_->devices.find(device); it != s_->devices.end()) {
    out = it->second.config.uid;
    return status::ok;
  }
  if (auto it = s_->aggregates.find(device); it != s_->aggregates.end()) {
    out = it->second.desc.uid;
    return status::ok;
  }
  return status::badObject;
}

Status SimHal::objectName(ObjectID object, std::string& out) {
  std::lock_guard lock(s_->mutex);
  if (Status st = s_->injected(Op::objectName, object)) return st;
  if (auto it = s_->devices.find(object); it != s_->devices.end()) {
    out = it->second.config.name;
    return status::ok;
  }
  if (auto it = s_->aggregates.find(object); it != s_->aggregates.end()) {
    out = it->second.desc.name;
    return status::ok;
  }
  if (auto it = s_->taps.find(object); it != s_->taps.end()) {
    out = it->second.desc.name;
    return status::ok;
  }
  return status::badObject;
}

namespace {
// Facts of a device or of the physical device behind an aggregate.
template <class S>
const Device* physicalOf(S& s, ObjectID device, Status& st) {
  if (auto it = s.devices.find(device); it != s.devices.end()) return &it->second;
  if (auto it = s.aggregates.find(device); it != s.aggregates.end()) {
    if (const Device* d = s.masterOf(it->second)) return d;
    // The aggregate exists but its device is gone, which callers can tell from an unknown ID,
    // reported as badObject below.
    st = status::badDevice;
    return nullptr;
  }
  st = status::badObject;
  return nullptr;
}
}  // namespace

Status SimHal::nominalSampleRate(ObjectID device, double& out) {
  std::lock_guard lock(s_->mutex);
  if (Status st = s_->injected(Op::nominalSampleRate, device)) return st;
  Status st = status::ok;
  const Device* d = physicalOf(*s_, device, st);
  if (d == nullptr) return st;
  out = d->config.sampleRate;
  return status::ok;
}

Status SimHal::bufferFrameSize(ObjectID device, uint32_t& out) {
  std::lock_guard lock(s_->mutex);
  if (Status st = s_->injected(Op::bufferFrameSize, device)) return st;
  Status st = status::ok;
  const Device* d = physicalOf(*s_, device, st);
  if (d == nullptr) return st;
  out = d->config.bufferFrames;
  return status::ok;
}

Status SimHal::outputStreamConfiguration(ObjectID device, std::vector<uint32_t>& channelsPerBuffer) {
  std::lock_guard lock(s_->mutex);
  if (Status st = s_->injected(Op::outputStreamConfiguration, device)) return st;
  Status st = status::ok;
  const Device* d = physicalOf(*s_, device, st);
  if (d == nullptr) return st;
  const uint32_t ch = d->config.outputChannels;
  // Two channels give {1, 1} when planar and {2} when interleaved, matching the buffers runIOProc
  // hands out.
  if (s_->options.layout == Layout::planar) channelsPerBuffer.assign(ch, 1u);
  else channelsPerBuffer.assign(1, ch);
  return status::ok;
}

Status SimHal::deviceIsRunning(ObjectID device, bool& out) {
  std::lock_guard lock(s_->mutex);
  if (Status st = s_->injected(Op::deviceIsRunning, device)) return st;
  if (!s_->isDevice(device)) return status::badObject;
  out = s_->anyStarted(device);
  // A physical device also counts as running while an aggregate that plays on it does.
  if (auto it = s_->devices.find(device); it != s_->devices.end() && !out)
    for (const auto& [id, a] : s_->aggregates)
      if (s_->masterOf(a) == &it->second && s_->anyStarted(id)) out = true;
  return status::ok;
}

Status SimHal::deviceSkippedCycles(ObjectID device, uint64_t& out) {
  std::lock_guard lock(s_->mutex);
  auto it = s_->aggregates.find(device);
  if (it == s_->aggregates.end()) return status::badObject;
  out = it->second.skippedCycles;
  return status::ok;
}

Status SimHal::setDeviceProcessingLatency(ObjectID device, double seconds) {
  std::lock_guard lock(s_->mutex);
  auto it = s_->aggregates.find(device);
  if (it == s_->aggregates.end()) return status::badObject;
  it->second.processingLatency = seconds;
  return status::ok;
}

std::optional<double> SimHal::processingLatency(ObjectID aggregate) const {
  std::lock_guard lock(s_->mutex);
  auto it = s_->aggregates.find(aggregate);
  // Empty both for an unknown aggregate and for one whose latency was never set.
  return it == s_->aggregates.end() ? std::nullopt : it->second.processingLatency;
}

Status SimHal::processPID(ObjectID process, int32_t& out) {
  std::lock_guard lock(s_->mutex);
  if (Status st = s_->injected(Op::processPID, process)) return st;
  const Process* p = s_->processByObject(process);
  if (p == nullptr) return status::badObject;
  out = p->pid;
  return status::ok;
}

Status SimHal::processIsRunningOutput(ObjectID process, uint32_t& out) {
  std::lock_guard lock(s_->mutex);
  if (Status st = s_->injected(Op::processIsRunningOutput, process)) return st;
  const Process* p = s_->processByObject(process);
  if (p == nullptr) return status::badObject;
  out = p->playing ? 1u : 0u;
  return status::ok;
}

// ---- AudioHal: taps and aggregate devices ---------------------------------------------

Status SimHal::createProcessTap(const TapDescription& description, ObjectID& out) {
  std::vector<Delivery> ds;
  {
    std::lock_guard lock(s_->mutex);
    if (Status st = s_->injected(Op::createProcessTap, kNoObject)) return st;
    Tap t;
    t.id = s_->nextObject++;
    t.desc = description;
    // Falls back to the object ID, which no other tap has, as in sim-tap-103.
    t.uid = "sim-tap-" + (description.uuid.empty() ? std::to_string(t.id) : description.uuid);
    if (s_->tapFormatOverride) {
      t.format = *s_->tapFormatOverride;
    } else {
      // The tap takes the default device's rate of this moment, or 48000 without one, and keeps it
      // if that rate changes later.
      auto def = s_->devices.find(s_->defaultDevice);
      const double rate = def == s_->devices.end() ? 48000.0 : def->second.config.sampleRate;
      t.format = StreamFormat::float32(rate, description.mono ? 1u : 2u, s_->options.layout == Layout::interleaved);
    }
    out = t.id;
    s_->taps.emplace(t.id, std::move(t));
    s_->collect(ds, kSystemObject, Property::tapList);
  }
  deliver(ds);
  return status::ok;
}

Status SimHal::destroyProcessTap(ObjectID tap) {
  std::vector<Delivery> ds;
  {
    std::lock_guard lock(s_->mutex);
    if (Status st = s_->injected(Op::destroyProcessTap, tap)) return st;
    if (s_->taps.erase(tap) == 0) return status::badObject;
    s_->collect(ds, kSystemObject, Property::tapList);
  }
  deliver(ds);
  return status::ok;
}

Status SimHal::tapUID(ObjectID tap, std::string& out) {
  std::lock_guard lock(s_->mutex);
  if (Status st = s_->injected(Op::tapUID, tap)) return st;
  auto it = s_->taps.find(tap);
  if (it == s_->taps.end()) return status::badObject;
  out = it->second.uid;
  return status::ok;
}

Status SimHal::tapDescription(ObjectID tap, TapDescription& out) {
  std::lock_guard lock(s_->mutex);
  if (Status st = s_->injected(Op::tapDescription, tap)) return st;
  auto it = s_->taps.find(tap);
  if (it == s_->taps.end()) return status::badObject;
  out = it->second.desc;
  return status::ok;
}

Status SimHal::tapFormat(ObjectID tap, StreamFormat& out) {
  std::lock_guard lock(s_->mutex);
  if (Status st = s_->injected(Op::tapFormat, tap)) return st;
  auto it = s_->taps.find(tap);
  if (it == s_->taps.end()) return status::badObject;
  out = it->second.format;
  return status::ok;
}

Status SimHal::createAggregateDevice(const AggregateDescription& description, ObjectID& out) {
  std::vector<Delivery> ds;
  {
    std::lock_guard lock(s_->mutex);
    if (Status st = s_->injected(Op::createAggregateDevice, kNoObject)) return st;
    // All references are checked before anything is made, so a refused call leaves no half-built
    // aggregate. They are checked only here; devices and taps may vanish later.
    if (s_->deviceByUID(description.mainSubdeviceUID) == nullptr) return status::badDevice;
    for (const auto& uid : description.subdeviceUIDs)
      if (s_->deviceByUID(uid) == nullptr) return status::badDevice;
    for (const auto& e : description.taps)
      if (s_->tapByUID(e.uid) == nullptr) return status::badObject;
    Aggregate a;
    a.id = s_->nextObject++;
    a.desc = description;
    out = a.id;
    s_->aggregates.emplace(a.id, std::move(a));
    s_->collect(ds, kSystemObject, Property::deviceList);
  }
  deliver(ds);
  return status::ok;
}

Status SimHal::destroyAggregateDevice(ObjectID device) {
  std::vector<Delivery> ds;
  {
    std::lock_guard lock(s_->mutex);
    if (Status st = s_->injected(Op::destroyAggregateDevice, device)) return st;
    if (s_->aggregates.erase(device) == 0) return status::badObject;
    // Procedures left on a destroyed device never run again but still count as live.
    for (auto& [id, p] : s_->procs)
      if (p.device == device) p.started = false;
    s_->collect(ds, kSystemObject, Property::deviceList);
  }
  deliver(ds);
  return status::ok;
}

// ---- AudioHal: IO procedures ------------------------------------------------------------

Status SimHal::createIOProc(ObjectID device, IOProc proc, void* context, IOProcID& out) {
  std::lock_guard lock(s_->mutex);
  if (Status st = s_->injected(Op::createIOProc, device)) return st;
  if (!s_->isDevice(device)) return status::badObject;
  if (proc == nullptr) return status::illegalOperation;
  Proc p;
  p.id = s_->nextProc++;
  p.device = device;
  p.fn = proc;
  // Only stored and passed back on each call, so what it points to must live until the procedure
  // is destroyed.
  p.context = context;
  out = p.id;
  s_->procs.emplace(p.id, std::move(p));
  return status::ok;
}

Status SimHal::destroyIOProc(ObjectID device, IOProcID proc) {
  std::lock_guard lock(s_->mutex);
  if (Status st = s_->injected(Op::destroyIOProc, device)) return st;
  auto it = s_->procs.find(proc);
  // Needs neither a stopped procedure nor a living device, so one left on a destroyed aggregate
  // can still be removed.
  if (it == s_->procs.end() || it->second.device != device) return status::badObject;
  s_->procs.erase(it);
  return status::ok;
}

Status SimHal::startDevice(ObjectID device, IOProcID proc) {
  std::vector<Delivery> ds;
  {
    std::lock_guard lock(s_->mutex);
    if (Status st = s_->injected(Op::startDevice, device)) return st;
    auto it = s_->procs.find(proc);
    if (it == s_->procs.end() || it->second.device != device || !s_->isDevice(device)) return status::badObject;
    if (!it->second.started) {
      it->second.started = true;
      s_->collect(ds, device, Property::deviceIsRunning);
    }
  }
  deliver(ds);
  return status::ok;
}

Status SimHal::stopDevice(ObjectID device, IOProcID proc) {
  std::vector<Delivery> ds;
  {
    std::lock_guard lock(s_->mutex);
    if (Status st = s_->injected(Op::stopDevice, device)) return st;
    auto it = s_->procs.find(proc);
    // Unlike startDevice it does not ask whether the device still exists, so teardown may stop a
    // procedure after its device is gone.
    if (it == s_->procs.end() || it->second.device != device) return status::badObject;
    if (it->second.started) {
      it->second.started = false;
      s_->collect(ds, device, Property::deviceIsRunning);
    }
  }
  deliver(ds);
  return status::ok;
}

// ---- AudioHal: listeners -------------------------------------------------------------------

Status SimHal::addPropertyListener(ObjectID object, Property property, std::shared_ptr<SerialQueue> queue,
                                   PropertyListener listener, ListenerID& out) {
  std::lock_guard lock(s_->mutex);
  if (Status st = s_->injected(Op::addPropertyListener, object)) return st;
  if (!queue || !listener) return status::illegalOperation;
  // Unknown object and unsuitable property are told apart: the former gives badObject, the latter,
  // such as nominalSampleRate on the system object, unknownProperty.
  const bool known = object == kSystemObject || s_->isDevice(object) || s_->processByObject(object) != nullptr;
  if (!known) return status::badObject;
  const bool fits = (object == kSystemObject && systemProperty(property)) ||
                    (s_->isDevice(object) && deviceProperty(property)) ||
                    (s_->processByObject(object) != nullptr && processProperty(property));
  if (!fits) return status::unknownProperty;
  Listener l;
  l.object = object;
  l.property = property;
  l.queue = std::move(queue);
  l.fn = std::make_shared<PropertyListener>(std::move(listener));
  l.active = std::make_shared<std::atomic<bool>>(true);
  out = s_->nextListener++;
  s_->listeners.emplace(out, std::move(l));
  return status::ok;
}

Status SimHal::removePropertyListener(ListenerID listener) {
  std::lock_guard lock(s_->mutex);
  // Looked up before the injection test, which needs the listener's object to match a planned
  // failure. A failure injected here leaves the listener active.
  auto it = s_->listeners.find(listener);
  if (Status st = s_->injected(Op::removePropertyListener, it == s_->listeners.end() ? kNoObject : it->second.object))
    return st;
  if (it == s_->listeners.end()) return status::badObject;
  it->second.active->store(false, std::memory_order_release);
  s_->listeners.erase(it);
  return status::ok;
}

}  // namespace korvani::audio
