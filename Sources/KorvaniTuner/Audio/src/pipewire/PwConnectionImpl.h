// The inside of PwConnection, shared by the files of this folder only.
// Everything here is touched on the loop thread or under the loop lock.
#pragma once

#include "pipewire/PwConnection.h"

#include <pipewire/extensions/metadata.h>
#include <pipewire/pipewire.h>

#include <map>
#include <mutex>
#include <set>

namespace korvani::pw {

// Holds the loop lock for a scope. The lock is recursive, so nested scopes on
// one thread are fine.
class LoopLock {
 public:
  explicit LoopLock(pw_thread_loop* loop) : loop_(loop) { pw_thread_loop_lock(loop_); }
  ~LoopLock() { pw_thread_loop_unlock(loop_); }
  LoopLock(const LoopLock&) = delete;
  LoopLock& operator=(const LoopLock&) = delete;

 private:
  pw_thread_loop* loop_;
};

struct BoundNode;      // a node proxy we bound for its state (and sinks' format)
struct BoundMetadata;  // a metadata proxy we bound to read and write
struct BoundClient;    // a client proxy we bound for its process ID

struct PwConnection::Impl {
  // Created once, destroyed in reverse order by the destructor.
  pw_thread_loop* loop = nullptr;
  pw_context* context = nullptr;
  pw_core* core = nullptr;
  pw_registry* registry = nullptr;
  spa_hook coreHook{};
  spa_hook registryHook{};

  GraphEvents events;
  std::int32_t ownPid = 0;
  bool connected = false;
  int lastCoreError = 0;
  int pendingSeq = -1;
  int doneSeq = -1;

  // The mirror.
  std::map<std::uint32_t, NodeInfo> nodes;
  std::map<std::uint32_t, PortInfo> ports;
  std::map<std::uint32_t, LinkInfo> links;
  // client id -> application.process.id, present once the client's info arrived
  // (the registry's global properties of a client do not carry it).
  std::map<std::uint32_t, std::int32_t> clientPids;
  std::map<std::uint32_t, std::unique_ptr<BoundClient>> boundClients;
  std::map<std::uint32_t, std::unique_ptr<BoundNode>> boundNodes;
  std::map<std::string, std::unique_ptr<BoundMetadata>> metadataByName;
  std::map<std::uint32_t, std::uint32_t> sinkRates;     // node id -> negotiated rate

  // Streams announced through streamAdded: a stream is announced once its
  // client's process ID is known, so listeners can group it by process.
  std::set<std::uint32_t> announcedStreams;

  std::uint32_t lastRate = 0;
  std::string lastDefaultSink;

  // Internal observers (the chain): called on the loop thread after the mirror
  // changed. Keyed so an owner can remove its own.
  std::map<int, std::function<void()>> graphObservers;
  int nextObserver = 1;

  ~Impl();

  // --- under the loop lock -------------------------------------------------
  // Waits on the loop's condition until pred() holds or the timeout passes.
  // Every mirror change signals the condition. Not on the loop thread.
  template <class Pred>
  bool waitUntil(Pred pred, Timeout timeout) {
    timespec abstime{};
    pw_thread_loop_get_time(loop, &abstime,
                            std::chrono::duration_cast<std::chrono::nanoseconds>(timeout).count());
    while (!pred()) {
      if (pw_thread_loop_timed_wait_full(loop, &abstime) != 0) return pred();
    }
    return true;
  }
  bool syncLocked(Timeout timeout);

  pw_metadata* metadataProxy(const std::string& name) const;
  std::optional<std::string> metadataValue(const std::string& name, std::uint32_t subject,
                                           const std::string& key) const;
  // Sets (value non-empty) or removes (value empty) one key. Returns the
  // PipeWire result; the change is asynchronous.
  int setMetadata(const std::string& name, std::uint32_t subject, const std::string& key,
                  const std::string& type, const std::string& value);
  std::string defaultSinkNameLocked() const;
  std::optional<NodeInfo> defaultSinkLocked() const;
  std::uint32_t graphRateLocked() const;

  // --- loop thread ---------------------------------------------------------
  void graphChanged();  // fires observers, rate and default-sink events, signals waiters
  void refreshNodePid(NodeInfo& n) const;
  void announceStreams();
};

// Metadata entries per subject and key, as the daemon last announced them.
struct BoundMetadata {
  PwConnection::Impl* owner = nullptr;
  std::string name;
  std::uint32_t globalId = 0;
  pw_metadata* proxy = nullptr;
  spa_hook hook{};
  std::map<std::pair<std::uint32_t, std::string>, std::pair<std::string, std::string>> entries;
};

struct BoundNode {
  PwConnection::Impl* owner = nullptr;
  std::uint32_t id = 0;
  pw_node* proxy = nullptr;
  spa_hook hook{};
};

struct BoundClient {
  PwConnection::Impl* owner = nullptr;
  std::uint32_t id = 0;
  pw_client* proxy = nullptr;
  spa_hook hook{};
};

}  // namespace korvani::pw
