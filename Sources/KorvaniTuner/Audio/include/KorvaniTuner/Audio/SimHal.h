// A simulated audio platform for tests.
//
// Output devices (UID, name, sample rate, buffer size, channels) play what the
// simulated processes play and what IO procedures write; the test inspects the
// device output: what a listener would hear. Processes (by PID) play SimSignals
// on the default output device. A process tap mixes every playing process it does
// not exclude; while a tap is read (its aggregate device runs an IO procedure)
// the processes it captures are muted on the device, as with the real tap.
//
// Time: the test runs audio cycles with runCycles(n) on its own thread, or
// startClockThread() runs them paced in real time on a thread of the
// simulation. Each cycle every delivering device processes its buffer frame
// size; processes advance by the default device's buffer.
//
// Buffer layout of IO procedures: planar (one buffer of one channel each, as
// PipeWire delivers) or interleaved (one buffer), chosen at construction.
//
// Failures: any operation can be made to fail with a chosen status (once, n
// times or until cleared, for one object or any); a tap can report another
// format (16-bit PCM, 12 channels), a tap can vanish, a device can stop
// delivering cycles. Counters of live taps, aggregate devices, IO procedures
// and listeners show leaks.
//
// Thread safety: as AudioHal; IO procedures must not call into the SimHal.
#pragma once
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "KorvaniTuner/Audio/AudioHal.h"
#include "KorvaniTuner/Audio/SimSignal.h"

namespace korvani {
class VirtualTime;
}

namespace korvani::audio {

class SimHal final : public AudioHal {
 public:
  enum class Layout { planar, interleaved };
  struct Options {
    Layout layout = Layout::planar;
    uint32_t recordFrames = 1u << 17;  // device output kept for inspection, per device
  };
  struct DeviceConfig {
    std::string uid;
    std::string name;
    double sampleRate = 48000.0;
    uint32_t bufferFrames = 512;
    uint32_t outputChannels = 2;
  };
  // Operations whose failure can be injected; each maps to the AudioHal call of the same name.
  enum class Op {
    defaultOutputDevice, deviceList, tapList, processObjectList, translatePIDToProcessObject,
    deviceUID, objectName, nominalSampleRate, bufferFrameSize, outputStreamConfiguration, deviceIsRunning,
    processPID, processIsRunningOutput,
    createProcessTap, destroyProcessTap, tapUID, tapDescription, tapFormat,
    createAggregateDevice, destroyAggregateDevice,
    createIOProc, destroyIOProc, startDevice, stopDevice,
    addPropertyListener, removePropertyListener
  };
  static constexpr int kForever = -1;

  SimHal();
  explicit SimHal(Options options);
  ~SimHal() override;
  SimHal(const SimHal&) = delete;
  SimHal& operator=(const SimHal&) = delete;

  // ---- the simulated world ----
  // The first device added becomes the default output device.
  ObjectID addDevice(DeviceConfig config);
  // Removing the default device makes the first remaining one the default.
  void removeDevice(ObjectID device);
  void setDefaultOutputDevice(ObjectID device);  // 0: no default device
  void setNominalSampleRate(ObjectID device, double hz);
  void setDeviceDelivers(ObjectID device, bool delivers);  // false: the device stalls
  // Cycles the platform skipped on an aggregate device (xruns), added up.
  void addSkippedCycles(ObjectID aggregate, uint64_t cycles);
  // The processing latency last set on an aggregate device; none if never set
  // or no such device.
  [[nodiscard]] std::optional<double> processingLatency(ObjectID aggregate) const;

  ObjectID addProcess(int32_t pid);  // returns the existing object for a known PID
  void removeProcess(int32_t pid);
  void play(int32_t pid, SimSignal signal);  // adds the process if needed, starts it playing
  void stopPlaying(int32_t pid);
  [[nodiscard]] ObjectID processObjectOf(int32_t pid) const;
  [[nodiscard]] bool isPlaying(int32_t pid) const;
  // Captured by a tap that is being read, so the device does not play it directly.
  [[nodiscard]] bool isMuted(int32_t pid) const;

  // ---- failures ----
  void failOperation(Op op, Status status, int times = kForever, ObjectID object = kNoObject);
  void clearFailures();
  // Taps created from now on report this format (nullopt: float32 stereo).
  void setTapFormatOverride(std::optional<StreamFormat> format);
  // The platform drops the tap: gone from the list, its aggregate's input is
  // silent, it mutes nothing, and destroying it fails with '!obj'.
  void vanishTap(ObjectID tap);

  // ---- audio ----
  void runCycles(uint32_t cycles);
  // Audio and virtual time together: one cycle, then the clock advances by the
  // default device's buffer period, until `seconds` have passed (a stalled or
  // missing default device lets only the clock move). Listeners and timers the
  // cycles trigger run in between, as they would.
  void runAlongside(VirtualTime& time, double seconds);
  // speed 1: real time; 2: twice as fast; 0: as fast as possible.
  void startClockThread(double speed = 1.0);
  void stopClockThread();

  // ---- inspection ----
  // Interleaved frames the device played (at most recordFrames, oldest first).
  [[nodiscard]] std::vector<float> deviceOutput(ObjectID device) const;
  void clearDeviceOutput(ObjectID device);
  [[nodiscard]] uint64_t cyclesDelivered(ObjectID device) const;
  [[nodiscard]] std::size_t liveTaps() const;
  [[nodiscard]] std::size_t liveAggregateDevices() const;
  [[nodiscard]] std::size_t liveIOProcs() const;
  [[nodiscard]] std::size_t liveListeners() const;
  [[nodiscard]] std::optional<AggregateDescription> aggregateDescription(ObjectID device) const;

  // ---- AudioHal ----
  Status defaultOutputDevice(ObjectID& out) override;
  Status deviceList(std::vector<ObjectID>& out) override;
  Status tapList(std::vector<ObjectID>& out) override;
  Status processObjectList(std::vector<ObjectID>& out) override;
  Status translatePIDToProcessObject(int32_t pid, ObjectID& out) override;
  Status deviceUID(ObjectID device, std::string& out) override;
  Status objectName(ObjectID object, std::string& out) override;
  Status nominalSampleRate(ObjectID device, double& out) override;
  Status bufferFrameSize(ObjectID device, uint32_t& out) override;
  // Cycles run as the test drives them, mostly far faster than the sound.
  [[nodiscard]] bool blocksInRealTime() const noexcept override { return false; }
  Status outputStreamConfiguration(ObjectID device, std::vector<uint32_t>& channelsPerBuffer) override;
  Status deviceIsRunning(ObjectID device, bool& out) override;
  Status deviceSkippedCycles(ObjectID device, uint64_t& out) override;
  Status setDeviceProcessingLatency(ObjectID device, double seconds) override;
  Status processPID(ObjectID process, int32_t& out) override;
  Status processIsRunningOutput(ObjectID process, uint32_t& out) override;
  Status createProcessTap(const TapDescription& description, ObjectID& out) override;
  Status destroyProcessTap(ObjectID tap) override;
  Status tapUID(ObjectID tap, std::string& out) override;
  Status tapDescription(ObjectID tap, TapDescription& out) override;
  Status tapFormat(ObjectID tap, StreamFormat& out) override;
  Status createAggregateDevice(const AggregateDescription& description, ObjectID& out) override;
  Status destroyAggregateDevice(ObjectID device) override;
  Status createIOProc(ObjectID device, IOProc proc, void* context, IOProcID& out) override;
  Status destroyIOProc(ObjectID device, IOProcID proc) override;
  Status startDevice(ObjectID device, IOProcID proc) override;
  Status stopDevice(ObjectID device, IOProcID proc) override;
  Status addPropertyListener(ObjectID object, Property property, std::shared_ptr<SerialQueue> queue,
                             PropertyListener listener, ListenerID& out) override;
  Status removePropertyListener(ListenerID listener) override;

 private:
  struct State;
  std::unique_ptr<State> s_;
};

}  // namespace korvani::audio
