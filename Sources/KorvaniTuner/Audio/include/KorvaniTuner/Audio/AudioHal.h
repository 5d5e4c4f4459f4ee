// The audio platform as the tap engine and the sound watcher see it.
//
// Shaped after the host audio service the program was designed for: objects
// with 32-bit IDs (0 = none, 1 = the system), reads that return a status (0 =
// success) and fill an out-parameter, process taps, aggregate devices combining
// a tap with an output device, IO procedures, and property listeners delivered
// on a SerialQueue. Two implementations: PipeWireHal (the real one) and SimHal
// (simulation for tests).
//
// Thread safety: every member may be called from any thread, except from inside
// an IO procedure (which must not call into the HAL at all). IO procedures run
// on the HAL's IO thread; once stopDevice() or destroyIOProc() has returned, the
// procedure is not running and is not called again until started. Listener
// callbacks run on the queue given at registration; after
// removePropertyListener() has returned, a callback that has not started never
// starts.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "KorvaniTuner/Audio/BufferList.h"
#include "KorvaniTuner/Audio/AudioError.h"
#include "PelmarCore/Executors.h"

namespace korvani::audio {

using ObjectID = uint32_t;
using Status = int32_t;
using IOProcID = uint32_t;    // 0 = none
using ListenerID = uint64_t;  // 0 = none
inline constexpr ObjectID kNoObject = 0;
inline constexpr ObjectID kSystemObject = 1;

// ---- stream formats --------------------------------------------------------

inline constexpr uint32_t kFormatLinearPCM = static_cast<uint32_t>(fourCC("lpcm"));
inline constexpr uint32_t kFormatFlagIsFloat = 1u << 0;
inline constexpr uint32_t kFormatFlagIsSignedInteger = 1u << 2;
inline constexpr uint32_t kFormatFlagIsPacked = 1u << 3;
inline constexpr uint32_t kFormatFlagIsNonInterleaved = 1u << 5;

struct StreamFormat {
  double sampleRate = 0.0;
  uint32_t formatID = kFormatLinearPCM;
  uint32_t formatFlags = 0;
  uint32_t channelsPerFrame = 0;
  uint32_t bitsPerChannel = 0;

  // Linear PCM, float flag, 32 bits per channel; either layout.
  [[nodiscard]] bool isFloat32PCM() const noexcept {
    return formatID == kFormatLinearPCM && (formatFlags & kFormatFlagIsFloat) != 0 && bitsPerChannel == 32;
  }
  static StreamFormat float32(double sampleRate, uint32_t channels, bool interleaved);
  static StreamFormat int16(double sampleRate, uint32_t channels);
};

// ---- taps and aggregate devices ----------------------------------------------

enum class TapMuteBehavior : int32_t { unmuted = 0, muted = 1, mutedWhenTapped = 2 };

// A global tap of every process except `excludedProcesses` (process objects).
struct TapDescription {
  std::string name;
  std::string uuid;
  std::vector<ObjectID> excludedProcesses;
  TapMuteBehavior muteBehavior = TapMuteBehavior::mutedWhenTapped;
  bool mixdown = true;  // mix all processes down to stereo (mono when `mono`)
  bool mono = false;
};

struct AggregateTapEntry {
  std::string uid;
};

// A device of the tap as input and the output device as output and clock.
struct AggregateDescription {
  std::string name;
  std::string uid;
  std::string mainSubdeviceUID;  // the clock master: the output device
  std::vector<std::string> subdeviceUIDs;
  std::vector<AggregateTapEntry> taps;
};

// ---- IO procedures and listeners ----------------------------------------------

// The render path: called once per audio cycle on the IO thread with the
// device's input (the tap) and output buffers. Output buffers arrive zeroed.
// `context` is passed through unchanged; its owner keeps it alive until the
// procedure is destroyed.
using IOProc = void (*)(void* context, const AudioBufferList* in, AudioBufferList* out);

enum class Property {
  defaultOutputDevice,    // system object
  deviceList,             // system object
  tapList,                // system object
  processObjectList,      // system object
  nominalSampleRate,      // device
  deviceIsRunning,        // device
  processIsRunning,       // process object
  processIsRunningOutput,  // process object
  bufferFrameSize          // aggregate device, where its block size changes while it runs
};

using PropertyListener = std::function<void()>;

// ---- the interface -----------------------------------------------------------

class AudioHal {
 public:
  virtual ~AudioHal() = default;

  // System object
  virtual Status defaultOutputDevice(ObjectID& out) = 0;
  virtual Status deviceList(std::vector<ObjectID>& out) = 0;       // output and aggregate devices
  virtual Status tapList(std::vector<ObjectID>& out) = 0;
  virtual Status processObjectList(std::vector<ObjectID>& out) = 0;
  // Unknown process: status 0 and out = 0.
  virtual Status translatePIDToProcessObject(int32_t pid, ObjectID& out) = 0;

  // Devices (output and aggregate)
  virtual Status deviceUID(ObjectID device, std::string& out) = 0;
  virtual Status objectName(ObjectID object, std::string& out) = 0;
  virtual Status nominalSampleRate(ObjectID device, double& out) = 0;
  virtual Status bufferFrameSize(ObjectID device, uint32_t& out) = 0;
  // Whether IO procedures are called at the pace of the sound (a real device),
  // so work handed to another thread in one call can be collected a call later.
  [[nodiscard]] virtual bool blocksInRealTime() const noexcept { return true; }
  // Channels of each output buffer (one entry per buffer).
  virtual Status outputStreamConfiguration(ObjectID device, std::vector<uint32_t>& channelsPerBuffer) = 0;
  virtual Status deviceIsRunning(ObjectID device, bool& out) = 0;
  // Cycles the platform skipped while the aggregate device ran (xruns the
  // listener hears as gaps), where the platform reports them.
  virtual Status deviceSkippedCycles(ObjectID device, uint64_t& out) {
    (void)device;
    out = 0;
    return status::unknownProperty;
  }

  // The delay the device's IO procedure adds to what it plays (an aggregate
  // device's engine latency), so the tapped programs can be told how late they
  // are heard and keep picture and sound together. Where the platform tells
  // them nothing: unknownProperty.
  virtual Status setDeviceProcessingLatency(ObjectID device, double seconds) {
    (void)device;
    (void)seconds;
    return status::unknownProperty;
  }

  // Process objects
  virtual Status processPID(ObjectID process, int32_t& out) = 0;
  virtual Status processIsRunningOutput(ObjectID process, uint32_t& out) = 0;

  // Process taps
  virtual Status createProcessTap(const TapDescription& description, ObjectID& out) = 0;
  virtual Status destroyProcessTap(ObjectID tap) = 0;
  virtual Status tapUID(ObjectID tap, std::string& out) = 0;
  virtual Status tapDescription(ObjectID tap, TapDescription& out) = 0;
  virtual Status tapFormat(ObjectID tap, StreamFormat& out) = 0;

  // Aggregate devices
  virtual Status createAggregateDevice(const AggregateDescription& description, ObjectID& out) = 0;
  virtual Status destroyAggregateDevice(ObjectID device) = 0;

  // IO procedures
  virtual Status createIOProc(ObjectID device, IOProc proc, void* context, IOProcID& out) = 0;
  virtual Status destroyIOProc(ObjectID device, IOProcID proc) = 0;
  virtual Status startDevice(ObjectID device, IOProcID proc) = 0;
  virtual Status stopDevice(ObjectID device, IOProcID proc) = 0;

  // Listeners; the HAL keeps the queue alive while the listener is registered.
  virtual Status addPropertyListener(ObjectID object, Property property, std::shared_ptr<SerialQueue> queue,
                                     PropertyListener listener, ListenerID& out) = 0;
  virtual Status removePropertyListener(ListenerID listener) = 0;
};

// ---- readers that throw, with the operation texts of their callers ---------------

namespace AudioSystem {
// The process object of pid ("Eigenes Prozessobjekt ermitteln"); 0 if unknown.
ObjectID processObject(AudioHal& hal, int32_t pid);
// Sum of the output buffers' channels; 0 on any error.
uint32_t outputChannelCount(AudioHal& hal, ObjectID device) noexcept;
}  // namespace AudioSystem

namespace AudioTapProperty {
// The tap's stream format ("Tap-Format lesen").
StreamFormat streamDescription(AudioHal& hal, ObjectID tap);
}  // namespace AudioTapProperty

}  // namespace korvani::audio
