// AudioHal over PipeWire: the real audio platform of the program.
//
// How the host audio objects map onto the graph:
//   default output device   the sink named by default.audio.sink in the "default"
//                           metadata; UID = node.name, name = node.description,
//                           nominal rate = the graph clock rate, buffer frame
//                           size = the graph quantum
//   process object          the playback streams of one process, grouped by their
//                           client's application.process.id; it runs output while
//                           one of its streams is in state running
//   process tap             the sink "KORVANI Dedid System Tap" (a capture stream of
//                           our client that presents itself as a sink and tells
//                           its players the engine's and the device's latency); every other process's streams (except our own
//                           and the excluded ones) are routed into it. Its UID is
//                           the description's UUID; format 32-bit float planar.
//   buffer frame size        the quantum the filter runs at (it asks for none and
//                           follows the graph), before its first cycle the
//                           graph's configured quantum
//   aggregate device        the pw_filter "KORVANI Dedid" with one input and one
//                           output port per tap channel: tap monitor -> filter in,
//                           filter out -> the output device's playback ports
//   IO procedure            called from the filter's real-time process callback
//                           with one single-channel buffer per port; a port that
//                           is not linked arrives as a channel without data
//   start / stop            stop returns the streams to their sink and pauses the
//                           filter (the tap mutes nothing while it is not read)
// Leftovers with our names whose process is gone appear in the tap and device
// lists (the aggregate's UID under the application's ".aggregate." prefix) and
// can be destroyed; a running instance's nodes never do. Routing keys that
// point at vanished nodes are removed at each connection.
// Liveness is read from the live graph: a tap's UID only while its sink node
// exists, an aggregate device's running state from its filter node (no node:
// the read fails). A link of ours that someone removes is made again.
//
// Thread safety: as AudioHal. Listener callbacks are posted from PipeWire's loop
// thread to the listener's queue. Blocking calls (tap, aggregate, start, stop)
// wait for the daemon with a bounded timeout.
#pragma once
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "KorvaniTuner/Audio/AudioHal.h"

namespace korvani::audio {

class PipeWireHal final : public AudioHal {
 public:
  struct Options {
    std::string applicationName = "KORVANI Dedid";
    std::chrono::milliseconds timeout{2000};  // per waiting step of the daemon
    bool removeStaleRouting = true;           // clear dead target.object keys at connect
  };

  // The HAL of the daemon the environment names. It connects now if it can
  // and otherwise as soon as the daemon's socket appears; a lost connection
  // drops every chain as lost and is made anew the same way. While there is
  // none, reads fail with -ECONNREFUSED (so a start fails and is retried).
  [[nodiscard]] static std::shared_ptr<PipeWireHal> open(Options options, bool mustConnect = false);
  // As open(), but throws AudioError with the operation "Mit PipeWire
  // verbinden" when the first attempt fails.
  [[nodiscard]] static std::shared_ptr<PipeWireHal> connect(Options options);
  [[nodiscard]] static std::shared_ptr<PipeWireHal> connect() { return connect(Options{}); }
  ~PipeWireHal() override;
  PipeWireHal(const PipeWireHal&) = delete;
  PipeWireHal& operator=(const PipeWireHal&) = delete;

  // Frames and rate of the aggregate device's last real-time cycle (0 before
  // the first), for diagnostics and tests.
  [[nodiscard]] uint32_t lastCycleFrames(ObjectID aggregate) const;
  [[nodiscard]] uint32_t lastCycleRate(ObjectID aggregate) const;
  // True while the daemon connection is up.
  [[nodiscard]] bool connected() const;
  // Waits (bounded) until a connection is up; true if it is.
  [[nodiscard]] bool waitConnected(std::chrono::milliseconds timeout) const;
  // Connections made after the first attempt (each return of the daemon).
  [[nodiscard]] uint64_t reconnects() const;
  // Cycles the graph skipped while the aggregate device ran (its xruns as
  // the speaker hears them); 0 for an unknown or lost device.
  [[nodiscard]] uint64_t skippedCycles(ObjectID aggregate) const;

  Status defaultOutputDevice(ObjectID& out) override;
  Status deviceList(std::vector<ObjectID>& out) override;
  Status tapList(std::vector<ObjectID>& out) override;
  Status processObjectList(std::vector<ObjectID>& out) override;
  Status translatePIDToProcessObject(int32_t pid, ObjectID& out) override;
  Status deviceUID(ObjectID device, std::string& out) override;
  Status objectName(ObjectID object, std::string& out) override;
  Status nominalSampleRate(ObjectID device, double& out) override;
  Status bufferFrameSize(ObjectID device, uint32_t& out) override;
  Status outputStreamConfiguration(ObjectID device, std::vector<uint32_t>& channelsPerBuffer) override;
  Status deviceIsRunning(ObjectID device, bool& out) override;
  Status deviceSkippedCycles(ObjectID device, uint64_t& out) override;
  // Published on the tap (with the output device's own latency) for the
  // streams routed into it.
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

  struct State;  // the inside, in src/pipewire/

 private:
  explicit PipeWireHal(std::unique_ptr<State> state);
  std::unique_ptr<State> s_;
};

}  // namespace korvani::audio
