// The capture-process-play chain on PipeWire:
//
//   every other process's playback stream --target.object--> tap sink
//   tap sink monitor ports --link--> filter inputs
//   filter outputs         --link--> default sink playback ports
//
// The tap "KORVANI Dedid System Tap" is a capture stream of our client that
// presents itself as a sink: it vanishes with our process, and it tells the
// players linked to it how late they are heard (engine + output device), which
// a null sink cannot. Streams are moved into it by per-stream target.object
// keys in the "default" metadata (set to the tap's object.serial), so they are
// heard only through the filter. The filter "KORVANI Dedid" calls
// a plain C function on PipeWire's real-time data thread once per cycle.
//
// Thread safety: build, teardown and the accessors from any thread except the
// PipeWire loop thread; the process function runs on the data thread.
#pragma once

#include "pipewire/PwConnection.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

extern "C" {
// Called once per graph cycle on the real-time thread. inputs[c] / outputs[c]
// hold `frames` samples of channel c, or are NULL for an unlinked port (treat
// a NULL input as silence; a NULL output needs no writing). Must not allocate,
// lock, log or block.
typedef void (*korvani_pw_process_fn)(void* user, const float* const* inputs,
                                      float* const* outputs, uint32_t channels,
                                      uint32_t frames);
}

namespace korvani::pw {

inline constexpr const char* tapNodeName = "KORVANI Dedid System Tap";
inline constexpr const char* filterNodeName = "KORVANI Dedid";
inline constexpr std::uint32_t maxChannels = 8;

struct ChainConfig {
  std::string tapName = tapNodeName;
  std::string filterName = filterNodeName;
  std::uint32_t channels = 2;               // 1 to maxChannels
  std::optional<std::int32_t> excludedPid;  // streams of this process stay untouched
  korvani_pw_process_fn process = nullptr;  // NULL: outputs are silenced
  void* user = nullptr;                     // passed to process; owned by the caller
  PwConnection::Timeout timeout{2000};      // per waiting step
  // node.latency of the filter ("256/48000"); empty: ask for nothing and run
  // at whatever quantum the graph runs for its other nodes.
  std::string latency;
  // False: the chain is built paused (no stream routed, filter inactive) and
  // resume() starts it, once whatever reads the filter is ready; streams
  // routed before would pass the filter unprocessed.
  bool routeAtOnce = true;
  // The processing's own delay, told to the players with the output device's
  // (setEngineLatency() changes it while the chain runs).
  double engineLatencySeconds = 0.0;
};

class PwChain {
 public:
  // Builds the whole chain and starts routing streams into it. Throws Failure;
  // on failure nothing of the chain is left behind. Needs a default sink.
  static std::unique_ptr<PwChain> build(PwConnection& connection, ChainConfig config);
  // Tears down (see teardown()).
  ~PwChain();
  PwChain(const PwChain&) = delete;
  PwChain& operator=(const PwChain&) = delete;

  // Removes our target.object keys first and waits (bounded) until the streams
  // have left the tap, so they play on the default sink before the tap goes;
  // then destroys the links, the filter and the tap. Idempotent, never throws.
  void teardown() noexcept;

  // Rest and wake: pause() returns every routed stream to its default and
  // deactivates the filter (nothing is muted while paused); resume() activates
  // the filter and routes the streams again. Return false when nothing changed.
  bool pause();
  bool resume();
  bool paused() const;

  // Lip sync: the players routed into the tap are told they are heard this
  // much later than the output device alone would play them (the engine's
  // latency; the device's own and the chain's are added here). Any thread
  // except the loop thread.
  void setEngineLatency(double seconds);

  std::uint32_t tapNodeId() const;
  std::uint64_t tapSerial() const;
  std::uint32_t filterNodeId() const;
  NodeInfo output() const;                       // the sink the filter plays into
  std::optional<std::int32_t> excludedPid() const;  // the exclusion in effect
  std::vector<std::uint32_t> routedStreams() const;  // node ids carrying our key

  // Read from the live graph, not from what we built: false once the tap
  // sink is gone or the connection is lost.
  bool tapAlive() const;
  // Moves into the tap every stream that carries our key but is still not
  // linked to the tap `chance` after the key was set: the session manager did
  // not route it (a WirePlumber restarted alone links nothing). Such streams
  // go back to the output device the same way at pause and teardown. Returns
  // how many were moved now.
  std::size_t linkUnroutedStreams(std::chrono::milliseconds chance);
  // The filter node's state in the graph; none once it is gone.
  std::optional<NodeState> filterState() const;
  // Our links that vanished under us and were made again.
  std::uint32_t relinks() const;

  // Measured on the data thread, read with plain atomic loads.
  std::uint32_t cycleRate() const noexcept;     // graph rate of the last cycle, 0 before
  std::uint32_t cycleFrames() const noexcept;   // frames of the last cycle
  std::uint64_t cycles() const noexcept;
  // Cycles the graph skipped while the filter was scheduled: its clock moved
  // on by more than the previous cycle's length (an xrun somewhere in the graph,
  // heard as a gap at the speaker).
  std::uint64_t skippedCycles() const noexcept;

  struct Impl;

 private:
  explicit PwChain(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

struct OrphanCount {
  std::size_t nodes = 0;  // nodes with our names from an earlier run, destroyed
  std::size_t keys = 0;   // target.object keys naming nodes that no longer exist, removed
  std::size_t relinked = 0;  // streams of those keys that stayed unlinked, linked to the default sink
};

// Removes what an earlier run left: nodes named like ours whose owning process
// is gone, and target.object keys that point at nothing (a running instance's
// nodes and keys stay untouched); a stream of such a key
// that is still unlinked after WirePlumber had its chance is linked to the
// default sink. Errors are swallowed. Blocks for up to about half a second.
// True when the node's owner is gone: its client left the graph (a lingering
// node) or its process no longer runs. Unknown owners are not gone.
bool ownerGone(PwConnection& connection, const NodeInfo& node);

OrphanCount removeOrphans(PwConnection& connection,
                          const std::vector<std::string>& names = {tapNodeName, filterNodeName});

}  // namespace korvani::pw
