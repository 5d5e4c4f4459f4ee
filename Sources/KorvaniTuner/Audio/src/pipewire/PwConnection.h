// A connection to the PipeWire daemon on its own loop thread, with a mirror of
// the graph objects the tuner needs: nodes, ports, links, clients and the
// "default" and "settings" metadata.
//
// No PipeWire type appears in this header: the HAL above it sees plain values.
//
// Thread safety: every public member may be called from any thread except the
// PipeWire loop thread itself (the blocking ones would deadlock there). Each call
// takes the loop lock; the blocking ones also wait for the daemon's answer with a
// bounded timeout. The `GraphEvents` callbacks run on the loop thread with the
// loop lock held: they must only copy what they need and hand it to another
// queue, never call back into the connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace korvani::pw {

// A failed PipeWire step: the operation's name and the negative errno PipeWire
// reported (or -ETIMEDOUT when the daemon did not answer in time).
class Failure : public std::runtime_error {
 public:
  Failure(std::string operation, int status);
  const std::string& operation() const noexcept { return operation_; }
  int status() const noexcept { return status_; }

 private:
  std::string operation_;
  int status_;
};

enum class NodeState : std::int8_t { error = -1, creating = 0, suspended = 1, idle = 2, running = 3 };

struct NodeInfo {
  std::uint32_t id = 0;
  std::uint64_t serial = 0;      // object.serial; target.object refers to this, not to id
  std::string mediaClass;        // "Audio/Sink", "Stream/Output/Audio", ...
  std::string name;              // node.name
  std::string description;       // node.description
  NodeState state = NodeState::creating;
  std::uint32_t clientId = 0;    // 0 when the node belongs to no client
  std::int32_t pid = 0;          // application.process.id of the node's client, 0 if unknown
  std::uint32_t channels = 0;    // input ports for sinks, output ports for streams
};

struct PortInfo {
  std::uint32_t id = 0;
  std::uint32_t nodeId = 0;
  bool output = false;           // port.direction "out"
  bool monitor = false;          // port.monitor
  std::string channel;           // audio.channel: "FL", "FR", ...
  std::string name;              // port.name
};

struct LinkInfo {
  std::uint32_t id = 0;
  std::uint32_t outputNode = 0, outputPort = 0, inputNode = 0, inputPort = 0;
};

struct MetadataEntry {
  std::string metadata;          // "default", "settings"
  std::uint32_t subject = 0;
  std::string key, type, value;
};

// Change notifications; see the thread note above. Unset members are skipped.
struct GraphEvents {
  std::function<void(const std::string& defaultSinkName)> defaultSinkChanged;
  std::function<void(std::uint32_t rate)> rateChanged;
  std::function<void(const NodeInfo& stream)> streamAdded;        // Stream/Output/Audio
  std::function<void(std::uint32_t nodeId)> streamRemoved;
  std::function<void(const NodeInfo& stream)> streamStateChanged;
  // The daemon hung up or failed the connection: nothing sent over it is
  // answered any more. Once per connection.
  std::function<void()> connectionLost;
};

class PwConnection {
 public:
  using Timeout = std::chrono::milliseconds;
  static constexpr Timeout defaultTimeout{2000};

  // Connects to the daemon named by the environment (PIPEWIRE_REMOTE,
  // PIPEWIRE_RUNTIME_DIR, XDG_RUNTIME_DIR) and waits until the registry has
  // been delivered once. Throws Failure.
  static std::unique_ptr<PwConnection> connect(const std::string& applicationName,
                                               GraphEvents events = {});
  ~PwConnection();
  PwConnection(const PwConnection&) = delete;
  PwConnection& operator=(const PwConnection&) = delete;

  // A round trip to the daemon: every event it sent before has been handled
  // when this returns true.
  bool sync(Timeout timeout = defaultTimeout);

  std::vector<NodeInfo> nodes() const;
  std::optional<NodeInfo> node(std::uint32_t id) const;
  std::optional<NodeInfo> nodeBySerial(std::uint64_t serial) const;
  std::vector<PortInfo> ports(std::uint32_t nodeId) const;
  std::vector<LinkInfo> links() const;
  std::vector<MetadataEntry> metadata() const;

  // The node named by default.audio.sink in the "default" metadata, if present.
  std::string defaultSinkName() const;
  std::optional<NodeInfo> defaultSink() const;
  // Graph clock: clock.force-rate if set, else the default sink's negotiated
  // rate, else clock.rate; 0 while none is known. Quantum likewise from the
  // "settings" metadata (clock.force-quantum, else clock.quantum).
  std::uint32_t graphRate() const;
  std::uint32_t graphQuantum() const;

  // Our own client's PID; streams of this process are never routed.
  std::int32_t ownPid() const noexcept;
  // True while the daemon connection is up (false after a daemon error or exit).
  bool connected() const;

  struct Impl;
  Impl& impl() noexcept { return *impl_; }

 private:
  explicit PwConnection(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace korvani::pw
