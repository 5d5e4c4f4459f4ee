// AudioHal over the PipeWire layer: object IDs for graph nodes and processes,
// taps and aggregate devices over PwChain, the IO procedure on the filter's
// real-time thread, and listeners from the graph mirror.
//
// The connection comes and goes with the daemon: a watcher thread connects
// when the daemon's socket appears and, once the connection is lost, drops
// every chain as lost (the daemon took its nodes with it) and connects anew.
// While there is no connection every read fails with -ECONNREFUSED.
//
// Locks, in this order: objectsMutex (taps and aggregates; held across blocking
// daemon calls, never taken on the loop thread) -> connMutex (short) -> the
// PipeWire loop lock -> snapshotMutex -> idsMutex or listenersMutex (short,
// never held while calling into PipeWire; the loop thread takes them inside
// the graph observer).
#include "KorvaniTuner/Audio/PipeWireHal.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <thread>

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include "PelmarCore/AppIdentity.h"
#include "PelmarCore/Log.h"
#include "pipewire/PwChain.h"
#include "pipewire/PwConnectionImpl.h"
#include "pipewire/PwHalProcess.h"

namespace korvani::audio {

namespace {

using pw::NodeInfo;
using pw::NodeState;
using pw::PwConnection;

constexpr ObjectID kFirstObject = 0x100;
// Reported for an aggregate device before its first cycle when the graph names no quantum.
constexpr uint32_t kDefaultQuantum = 1024;
constexpr double kFallbackRate = 48000.0;
// Every read while no daemon is reachable.
constexpr Status kNoServer = -ECONNREFUSED;

bool isStream(const NodeInfo& n) { return n.mediaClass == "Stream/Output/Audio"; }
bool isSink(const NodeInfo& n) { return n.mediaClass == "Audio/Sink"; }

}  // namespace
}  // namespace korvani::audio

// Without a running procedure the tap is not being read, so what it captures
// passes through unchanged: the tapped processes are muted only while the tap
// is read.
extern "C" void korvani_pw_hal_process(void* user, const float* const* inputs, float* const* outputs,
                                       uint32_t channels, uint32_t frames) {
  using namespace korvani::audio;
  auto* a = static_cast<AggregateRt*>(user);
  if (a == nullptr) return;
  channels = std::min<uint32_t>(channels, korvani::pw::maxChannels);
  a->busy.fetch_add(1);
  const RtSlot* slot = a->slot.load();
  const std::size_t bytes = static_cast<std::size_t>(frames) * sizeof(float);
  if (slot == nullptr) {
    for (uint32_t c = 0; c < channels; ++c) {
      if (outputs[c] == nullptr) continue;
      if (inputs[c] != nullptr) std::memcpy(outputs[c], inputs[c], bytes);
      else std::memset(outputs[c], 0, bytes);
    }
  } else {
    for (uint32_t c = 0; c < channels; ++c) {
      // A port without a buffer (not linked) is a channel without data.
      a->in[c] = AudioBuffer{1, static_cast<uint32_t>(bytes), const_cast<float*>(inputs[c])};
      a->out[c] = AudioBuffer{1, static_cast<uint32_t>(bytes), outputs[c]};
      if (outputs[c] != nullptr) std::memset(outputs[c], 0, bytes);
    }
    const AudioBufferList in{channels, a->in.data()};
    AudioBufferList out{channels, a->out.data()};
    slot->fn(slot->context, &in, &out);
  }
  a->busy.fetch_sub(1);
}

namespace korvani::audio {

namespace {

struct Tap {
  TapDescription description;
  std::optional<int32_t> excludedPid;
  uint32_t channels = 2;
  ObjectID aggregate = kNoObject;
};

struct Aggregate {
  AggregateDescription description;
  ObjectID tap = kNoObject;
  std::unique_ptr<AggregateRt> rt;  // outlives the chain: the filter calls into it
  std::shared_ptr<PwConnection> conn;  // the chain's connection, kept until the chain is gone
  std::unique_ptr<pw::PwChain> chain;  // null once lost with the daemon
  IOProcID proc = 0;
  bool started = false;
  uint32_t quantum = 0;  // of the last cycle seen by the watcher
};

struct ListenerRecord {
  ObjectID object = kNoObject;
  Property property{};
  std::shared_ptr<SerialQueue> queue;
  std::shared_ptr<PropertyListener> fn;
  std::shared_ptr<std::atomic<bool>> active;
};

// What the listeners watch, taken on the loop thread after each graph change.
struct Snapshot {
  std::string defaultSink;  // empty while the named sink is absent
  uint32_t rate = 0;
  std::set<uint64_t> sinks;                 // serials of output devices
  std::map<int32_t, bool> processes;        // PID -> one of its streams runs
  std::map<uint64_t, bool> sinkRunning;     // serial -> running
};

bool pidKnown(const PwConnection::Impl& c, const NodeInfo& n) {
  return n.clientId == 0 || c.clientPids.count(n.clientId) != 0;
}

Snapshot takeSnapshot(const PwConnection::Impl& c) {
  Snapshot s;
  if (auto sink = c.defaultSinkLocked()) s.defaultSink = sink->name;
  s.rate = c.graphRateLocked();
  for (const auto& [id, n] : c.nodes) {
    if (isSink(n) && n.name != pw::tapNodeName) {
      s.sinks.insert(n.serial);
      s.sinkRunning[n.serial] = n.state == NodeState::running;
    }
    if (isStream(n) && pidKnown(c, n)) {
      bool& running = s.processes[n.pid];
      running = running || n.state == NodeState::running;
    }
  }
  return s;
}

}  // namespace

struct PipeWireHal::State {
  Options options;
  Logger log{"PipeWireHal"};

  // The connection, replaced by the watcher thread; null while the daemon is
  // away. Callers take a copy and use it without connMutex.
  mutable std::mutex connMutex;
  std::shared_ptr<PwConnection> conn;
  std::condition_variable connChanged;  // with connMutex

  std::mutex objectsMutex;
  std::map<ObjectID, Tap> taps;
  std::map<ObjectID, std::unique_ptr<Aggregate>> aggregates;
  IOProcID nextProc = 1;

  mutable std::mutex idsMutex;
  ObjectID nextObject = kFirstObject;
  std::map<uint64_t, ObjectID> nodeObjects;  // by object.serial, never reused within one daemon run
  std::map<ObjectID, uint64_t> nodeSerials;
  std::map<int32_t, ObjectID> processObjects;
  std::map<ObjectID, int32_t> processPids;

  std::mutex listenersMutex;
  ListenerID nextListener = 1;
  std::map<ListenerID, ListenerRecord> listeners;

  std::mutex snapshotMutex;
  Snapshot last;

  // The watcher thread and its wake-up (connection lost, shutdown).
  std::thread watcher;
  int wakeFd = -1;
  std::atomic<bool> stopping{false};
  std::atomic<bool> lost{false};
  std::atomic<uint64_t> reconnects{0};

  std::shared_ptr<PwConnection> connection() const {
    std::lock_guard lock(connMutex);
    return conn;
  }

  // ---- ids (idsMutex) ----
  ObjectID newObject() {
    std::lock_guard lock(idsMutex);
    return nextObject++;
  }
  ObjectID nodeObject(uint64_t serial) {
    std::lock_guard lock(idsMutex);
    auto [it, added] = nodeObjects.try_emplace(serial, nextObject);
    if (added) nodeSerials[nextObject++] = serial;
    return it->second;
  }
  ObjectID processObject(int32_t pid) {
    std::lock_guard lock(idsMutex);
    auto [it, added] = processObjects.try_emplace(pid, nextObject);
    if (added) processPids[nextObject++] = pid;
    return it->second;
  }
  std::optional<uint64_t> serialOf(ObjectID object) const {
    std::lock_guard lock(idsMutex);
    auto it = nodeSerials.find(object);
    return it == nodeSerials.end() ? std::nullopt : std::optional<uint64_t>(it->second);
  }
  std::optional<int32_t> pidOf(ObjectID object) const {
    std::lock_guard lock(idsMutex);
    auto it = processPids.find(object);
    return it == processPids.end() ? std::nullopt : std::optional<int32_t>(it->second);
  }
  // A process that ended is gone for good (its PID may come back as another
  // process): its object is forgotten, or every short-lived player would add
  // one for the life of the service.
  void forgetEndedProcesses(const std::map<int32_t, bool>& inGraph) {
    std::lock_guard lock(idsMutex);
    for (auto it = processObjects.begin(); it != processObjects.end();) {
      const int32_t pid = it->first;
      if (pid > 0 && inGraph.count(pid) == 0 && ::kill(pid, 0) != 0 && errno == ESRCH) {
        processPids.erase(it->second);
        it = processObjects.erase(it);
      } else {
        ++it;
      }
    }
  }
  // A new daemon counts serials from the start again: node objects of the
  // old one must not name its nodes.
  void forgetNodes() {
    std::lock_guard lock(idsMutex);
    nodeObjects.clear();
    nodeSerials.clear();
  }

  // ---- graph (takes the loop lock) ----
  std::optional<NodeInfo> nodeOf(PwConnection& c, ObjectID object) const {
    const auto serial = serialOf(object);
    if (!serial) return std::nullopt;
    return c.nodeBySerial(*serial);
  }
  // A node with our names whose process is gone: a leftover. A running
  // instance's nodes (ours or another's) are none.
  bool isForeignFilter(const NodeInfo& n) const {
    const auto c = connection();
    return c && n.name == pw::filterNodeName && pw::ownerGone(*c, n);
  }
  bool isForeignTap(const NodeInfo& n) const {
    const auto c = connection();
    return c && n.name == pw::tapNodeName && pw::ownerGone(*c, n);
  }
  static bool isOutputDevice(const NodeInfo& n) { return isSink(n) && n.name != pw::tapNodeName; }
  static uint32_t portCount(PwConnection& c, const NodeInfo& n, bool output) {
    uint32_t count = 0;
    for (const auto& p : c.ports(n.id))
      if (p.output == output && !p.monitor) ++count;
    return count;
  }
  static double graphRate(PwConnection& c) {
    const uint32_t r = c.graphRate();
    return r != 0 ? static_cast<double>(r) : 0.0;
  }

  // ---- listeners ----
  void deliver(ObjectID object, Property property) {
    std::vector<ListenerRecord> due;
    {
      std::lock_guard lock(listenersMutex);
      for (const auto& [id, l] : listeners)
        if (l.property == property && (object == kNoObject || l.object == object)) due.push_back(l);
    }
    for (const auto& l : due) {
      l.queue->async([fn = l.fn, active = l.active] {
        if (active->load(std::memory_order_acquire)) (*fn)();
      });
    }
  }

  // Diff the graph against the last snapshot and tell the listeners. On the
  // loop thread under its lock, or on the watcher thread with an empty
  // snapshot when the daemon is gone.
  void graphChanged(Snapshot now) {
    std::lock_guard lock(snapshotMutex);
    if (now.defaultSink != last.defaultSink) deliver(kSystemObject, Property::defaultOutputDevice);
    if (now.rate != 0 && last.rate != 0 && now.rate != last.rate) deliver(kNoObject, Property::nominalSampleRate);
    if (now.sinks != last.sinks) deliver(kSystemObject, Property::deviceList);
    bool listChanged = false;
    for (const auto& [pid, running] : now.processes) {
      auto before = last.processes.find(pid);
      if (before == last.processes.end()) listChanged = true;
      const bool was = before != last.processes.end() && before->second;
      if (was != running) {
        const ObjectID obj = processObject(pid);
        deliver(obj, Property::processIsRunning);
        deliver(obj, Property::processIsRunningOutput);
      }
    }
    for (const auto& [pid, running] : last.processes) {
      if (now.processes.count(pid) != 0) continue;
      listChanged = true;
      if (running) {
        const ObjectID obj = processObject(pid);
        deliver(obj, Property::processIsRunning);
        deliver(obj, Property::processIsRunningOutput);
      }
    }
    if (listChanged) {
      forgetEndedProcesses(now.processes);
      deliver(kSystemObject, Property::processObjectList);
    }
    for (const auto& [serial, running] : now.sinkRunning) {
      auto before = last.sinkRunning.find(serial);
      if (before != last.sinkRunning.end() && before->second != running)
        deliver(nodeObject(serial), Property::deviceIsRunning);
    }
    last = std::move(now);
  }

  // ---- aggregates (objectsMutex held) ----
  Aggregate* aggregate(ObjectID id) {
    auto it = aggregates.find(id);
    return it == aggregates.end() ? nullptr : it->second.get();
  }
  void stopLocked(Aggregate& a) {
    if (!a.started) return;
    // Streams back to their sink first, then the procedure ends.
    try {
      if (a.chain) a.chain->pause();
    } catch (const std::exception& e) {
      log.error("Kette pausieren: %{public}s", e.what());
    }
    a.rt->quiesce();
    a.started = false;
  }

  // ---- the connection's life (watcher thread) ----
  void wake() const {
    const uint64_t one = 1;
    if (wakeFd >= 0) (void)!::write(wakeFd, &one, sizeof one);
  }
  bool tryConnect();
  void dropConnection();
  bool tendChains();
  void watch();
};

namespace {

// Where the daemon's socket appears: PIPEWIRE_REMOTE (a name or a path) in
// PIPEWIRE_RUNTIME_DIR, else XDG_RUNTIME_DIR.
struct SocketPlace {
  std::string dir, name;
};

SocketPlace socketPlace() {
  const char* remote = std::getenv("PIPEWIRE_REMOTE");
  std::string name = remote != nullptr && *remote != '\0' ? remote : "pipewire-0";
  if (!name.empty() && name.front() == '/') {
    const auto slash = name.rfind('/');
    return {name.substr(0, std::max<std::size_t>(slash, 1)), name.substr(slash + 1)};
  }
  for (const char* var : {"PIPEWIRE_RUNTIME_DIR", "XDG_RUNTIME_DIR"}) {
    const char* d = std::getenv(var);
    if (d != nullptr && *d != '\0') return {d, name};
  }
  return {"", name};
}

}  // namespace

// Connects once; on success the new connection replaces none and the
// listeners hear whatever differs from the empty graph they knew.
bool PipeWireHal::State::tryConnect() {
  std::shared_ptr<PwConnection> fresh;
  try {
    pw::GraphEvents events;
    events.connectionLost = [this] {
      lost.store(true);
      wake();
    };
    fresh = std::shared_ptr<PwConnection>(PwConnection::connect(options.applicationName, std::move(events)));
  } catch (const pw::Failure&) {
    return false;
  }
  if (options.removeStaleRouting) {
    const pw::OrphanCount n = pw::removeOrphans(*fresh, {});
    if (n.keys > 0) logLine("Verwaiste Umleitungen entfernt: " + std::to_string(n.keys));
  }
  {
    pw::LoopLock lock(fresh->impl().loop);
    PwConnection::Impl* c = &fresh->impl();
    c->graphObservers[c->nextObserver++] = [this, c] { graphChanged(takeSnapshot(*c)); };
    graphChanged(takeSnapshot(*c));
  }
  {
    std::lock_guard lock(connMutex);
    conn = std::move(fresh);
  }
  connChanged.notify_all();
  return true;
}

// The daemon is gone: its nodes went with it. Every chain is dropped as lost
// (the real-time path stopped first), the connection closed, and the
// listeners told that the graph is empty.
void PipeWireHal::State::dropConnection() {
  std::shared_ptr<PwConnection> old;
  {
    std::lock_guard objects(objectsMutex);
    for (auto& [id, a] : aggregates) {
      a->rt->quiesce();
      if (a->chain) a->chain->teardown();
      a->chain.reset();
      a->conn.reset();
    }
    std::lock_guard lock(connMutex);
    old = std::move(conn);
  }
  if (old) {
    pw::LoopLock lock(old->impl().loop);
    old->impl().graphObservers.clear();
  }
  old.reset();
  lost.store(false);
  forgetNodes();
  graphChanged(Snapshot{});
  log.error("Verbindung zu PipeWire verloren");
}

// Streams the session manager left unrouted go into the tap by our own links
// (WirePlumber restarted alone links nothing). True while chains run. Skips a
// turn while another thread builds or tears down.
bool PipeWireHal::State::tendChains() {
  // WirePlumber moves a stream within about 15 ms; a second is its chance even on a loaded machine.
  constexpr std::chrono::milliseconds sessionManagerChance{1000};
  std::unique_lock lock(objectsMutex, std::try_to_lock);
  if (!lock.owns_lock()) return true;
  bool any = false;
  for (auto& [id, a] : aggregates) {
    if (!a->chain || !a->started) continue;
    any = true;
    // The graph runs at the quantum its players ask for; an engine whose
    // latency depends on it reports anew. The first quantum seen is announced
    // too: a player may have changed it between the chain's start and this turn.
    if (const uint32_t q = a->chain->cycleFrames(); q != 0 && q != a->quantum) {
      deliver(id, Property::bufferFrameSize);
      a->quantum = q;
    }
    if (const std::size_t n = a->chain->linkUnroutedStreams(sessionManagerChance); n > 0)
      log.info("%{public}d Stroeme selbst in den Tap verbunden", static_cast<int>(n));
  }
  return any;
}

void PipeWireHal::State::watch() {
  const SocketPlace place = socketPlace();
  const int inotifyFd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  int watchId = -1;
  while (!stopping.load()) {
    auto current = connection();
    if (current && (lost.load() || !current->connected())) {
      dropConnection();
      continue;
    }
    bool chains = false;
    if (current) chains = tendChains();
    if (!current) {
      if (inotifyFd >= 0 && watchId < 0 && !place.dir.empty())
        watchId = ::inotify_add_watch(inotifyFd, place.dir.c_str(), IN_CREATE | IN_MOVED_TO | IN_ATTRIB);
      struct stat st{};
      const bool socketThere = !place.dir.empty() && ::stat((place.dir + "/" + place.name).c_str(), &st) == 0;
      if (socketThere && tryConnect()) {
        reconnects.fetch_add(1);
        logLine("Mit PipeWire verbunden");
        continue;
      }
    }
    // Wait for the socket, a loss or the end; a timeout now and then covers a
    // runtime folder that was made anew (its watch is gone with it).
    pollfd fds[2] = {{wakeFd, POLLIN, 0}, {inotifyFd, POLLIN, 0}};
    const int timeoutMs = current ? (chains ? 250 : 1000) : 500;
    if (::poll(fds, inotifyFd >= 0 ? 2 : 1, timeoutMs) > 0) {
      uint64_t count = 0;
      if ((fds[0].revents & POLLIN) != 0) (void)!::read(wakeFd, &count, sizeof count);
      if (inotifyFd >= 0 && (fds[1].revents & POLLIN) != 0) {
        alignas(inotify_event) char buf[4096];
        ssize_t n = 0;
        while ((n = ::read(inotifyFd, buf, sizeof buf)) > 0) {
          for (char* p = buf; p < buf + n;) {
            const auto* e = reinterpret_cast<const inotify_event*>(p);
            if ((e->mask & IN_IGNORED) != 0 && e->wd == watchId) watchId = -1;
            p += sizeof(inotify_event) + e->len;
          }
        }
      }
    } else if (watchId >= 0 && !current) {
      // Re-arm now and then: the folder may have been replaced by one of the same name.
      ::inotify_rm_watch(inotifyFd, watchId);
      watchId = -1;
    }
  }
  if (inotifyFd >= 0) ::close(inotifyFd);
}

// ---- life ---------------------------------------------------------------------------

PipeWireHal::PipeWireHal(std::unique_ptr<State> state) : s_(std::move(state)) {}

std::shared_ptr<PipeWireHal> PipeWireHal::open(Options options, bool mustConnect) {
  auto s = std::make_unique<State>();
  s->options = std::move(options);
  s->wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  const bool up = s->tryConnect();
  if (!up && mustConnect) {
    if (s->wakeFd >= 0) ::close(s->wakeFd);
    throw AudioError(kNoServer, "Mit PipeWire verbinden");
  }
  if (!up) s->log.error("PipeWire nicht erreichbar; warte auf den Sound-Server");
  State* raw = s.get();
  raw->watcher = std::thread([raw] { raw->watch(); });
  return std::shared_ptr<PipeWireHal>(new PipeWireHal(std::move(s)));
}

std::shared_ptr<PipeWireHal> PipeWireHal::connect(Options options) { return open(std::move(options), true); }

PipeWireHal::~PipeWireHal() {
  s_->stopping.store(true);
  s_->wake();
  if (s_->watcher.joinable()) s_->watcher.join();
  if (s_->wakeFd >= 0) ::close(s_->wakeFd);
  {
    std::lock_guard lock(s_->listenersMutex);
    for (auto& [id, l] : s_->listeners) l.active->store(false, std::memory_order_release);
    s_->listeners.clear();
  }
  std::shared_ptr<PwConnection> conn;
  {
    std::lock_guard lock(s_->connMutex);
    conn = std::move(s_->conn);
  }
  if (conn) {
    pw::LoopLock lock(conn->impl().loop);
    conn->impl().graphObservers.clear();
  }
  std::lock_guard lock(s_->objectsMutex);
  for (auto& [id, a] : s_->aggregates) {
    a->rt->quiesce();
    if (a->chain) a->chain->teardown();
    a->chain.reset();
  }
  s_->aggregates.clear();
  s_->taps.clear();
}

bool PipeWireHal::connected() const {
  const auto conn = s_->connection();
  return conn && conn->connected();
}

bool PipeWireHal::waitConnected(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(s_->connMutex);
  return s_->connChanged.wait_for(lock, timeout, [&] { return s_->conn && s_->conn->connected(); });
}

uint64_t PipeWireHal::reconnects() const { return s_->reconnects.load(); }

uint32_t PipeWireHal::lastCycleFrames(ObjectID aggregate) const {
  std::lock_guard lock(s_->objectsMutex);
  const Aggregate* a = s_->aggregate(aggregate);
  return a != nullptr && a->chain ? a->chain->cycleFrames() : 0;
}

uint32_t PipeWireHal::lastCycleRate(ObjectID aggregate) const {
  std::lock_guard lock(s_->objectsMutex);
  const Aggregate* a = s_->aggregate(aggregate);
  return a != nullptr && a->chain ? a->chain->cycleRate() : 0;
}

uint64_t PipeWireHal::skippedCycles(ObjectID aggregate) const {
  std::lock_guard lock(s_->objectsMutex);
  const Aggregate* a = s_->aggregate(aggregate);
  return a != nullptr && a->chain ? a->chain->skippedCycles() : 0;
}

// ---- system object -----------------------------------------------------------------------

Status PipeWireHal::defaultOutputDevice(ObjectID& out) {
  const auto conn = s_->connection();
  if (!conn) return kNoServer;
  const auto sink = conn->defaultSink();
  out = sink && sink->serial != 0 ? s_->nodeObject(sink->serial) : kNoObject;
  return status::ok;
}

Status PipeWireHal::deviceList(std::vector<ObjectID>& out) {
  out.clear();
  {
    std::lock_guard lock(s_->objectsMutex);
    for (const auto& [id, a] : s_->aggregates) out.push_back(id);
  }
  const auto conn = s_->connection();
  if (!conn) return kNoServer;
  for (const auto& n : conn->nodes()) {
    if (n.serial == 0) continue;
    if (s_->isOutputDevice(n) || s_->isForeignFilter(n)) out.push_back(s_->nodeObject(n.serial));
  }
  return status::ok;
}

Status PipeWireHal::tapList(std::vector<ObjectID>& out) {
  out.clear();
  {
    std::lock_guard lock(s_->objectsMutex);
    for (const auto& [id, t] : s_->taps) out.push_back(id);
  }
  const auto conn = s_->connection();
  if (!conn) return kNoServer;
  for (const auto& n : conn->nodes())
    if (n.serial != 0 && s_->isForeignTap(n)) out.push_back(s_->nodeObject(n.serial));
  return status::ok;
}

Status PipeWireHal::processObjectList(std::vector<ObjectID>& out) {
  out.clear();
  std::set<int32_t> pids;
  {
    const auto conn = s_->connection();
    if (!conn) return kNoServer;
    PwConnection::Impl& c = conn->impl();
    pw::LoopLock lock(c.loop);
    for (const auto& [id, n] : c.nodes)
      if (isStream(n) && pidKnown(c, n)) pids.insert(n.pid);
  }
  for (int32_t pid : pids) out.push_back(s_->processObject(pid));
  return status::ok;
}

Status PipeWireHal::translatePIDToProcessObject(int32_t pid, ObjectID& out) {
  bool known = false;
  {
    const auto conn = s_->connection();
    if (!conn) return kNoServer;
    PwConnection::Impl& c = conn->impl();
    pw::LoopLock lock(c.loop);
    // Any client of that process counts, also one without streams (ourselves).
    for (const auto& [client, p] : c.clientPids) known = known || p == pid;
    for (const auto& [id, n] : c.nodes) known = known || (isStream(n) && n.pid == pid && pidKnown(c, n));
  }
  out = known && pid > 0 ? s_->processObject(pid) : kNoObject;
  return status::ok;
}

// ---- devices ---------------------------------------------------------------------------------

Status PipeWireHal::deviceUID(ObjectID device, std::string& out) {
  {
    std::lock_guard lock(s_->objectsMutex);
    if (const Aggregate* a = s_->aggregate(device)) {
      out = a->description.uid;
      return status::ok;
    }
  }
  const auto conn = s_->connection();
  if (!conn) return kNoServer;
  const auto n = s_->nodeOf(*conn, device);
  if (!n) return status::badObject;
  if (s_->isOutputDevice(*n)) {
    out = n->name;
    return status::ok;
  }
  if (s_->isForeignFilter(*n)) {
    // A leftover aggregate device: its UID was not kept, so it is named under ours.
    out = appScopedName(kAggregateUIDSuffix) + "pipewire-" + std::to_string(n->serial);
    return status::ok;
  }
  return status::badObject;
}

Status PipeWireHal::objectName(ObjectID object, std::string& out) {
  {
    std::lock_guard lock(s_->objectsMutex);
    if (const Aggregate* a = s_->aggregate(object)) {
      out = a->description.name;
      return status::ok;
    }
    if (auto t = s_->taps.find(object); t != s_->taps.end()) {
      out = t->second.description.name;
      return status::ok;
    }
  }
  const auto conn = s_->connection();
  if (!conn) return kNoServer;
  const auto n = s_->nodeOf(*conn, object);
  if (!n) return s_->pidOf(object) ? status::unknownProperty : status::badObject;
  out = n->description.empty() ? n->name : n->description;
  return status::ok;
}

Status PipeWireHal::nominalSampleRate(ObjectID device, double& out) {
  const auto conn = s_->connection();
  if (!conn) return kNoServer;
  {
    std::lock_guard lock(s_->objectsMutex);
    if (const Aggregate* a = s_->aggregate(device)) {
      const uint32_t cycle = a->chain ? a->chain->cycleRate() : 0;
      out = cycle != 0 ? static_cast<double>(cycle) : State::graphRate(*conn);
      return out > 0.0 ? status::ok : status::unspecified;
    }
  }
  const auto n = s_->nodeOf(*conn, device);
  if (!n || !(s_->isOutputDevice(*n) || s_->isForeignFilter(*n))) return status::badObject;
  // One graph, one clock: every device runs at the graph rate.
  out = State::graphRate(*conn);
  return out > 0.0 ? status::ok : status::unspecified;
}

Status PipeWireHal::bufferFrameSize(ObjectID device, uint32_t& out) {
  const auto conn = s_->connection();
  if (!conn) return kNoServer;
  {
    std::lock_guard lock(s_->objectsMutex);
    if (const Aggregate* a = s_->aggregate(device)) {
      // The quantum the filter runs at; before its first cycle the graph's setting.
      const uint32_t cycle = a->chain ? a->chain->cycleFrames() : 0;
      const uint32_t configured = conn->graphQuantum();
      out = cycle != 0 ? cycle : (configured != 0 ? configured : kDefaultQuantum);
      return status::ok;
    }
  }
  const auto n = s_->nodeOf(*conn, device);
  if (!n || !(s_->isOutputDevice(*n) || s_->isForeignFilter(*n))) return status::badObject;
  out = conn->graphQuantum();
  return out != 0 ? status::ok : status::unspecified;
}

Status PipeWireHal::outputStreamConfiguration(ObjectID device, std::vector<uint32_t>& channelsPerBuffer) {
  channelsPerBuffer.clear();
  {
    std::lock_guard lock(s_->objectsMutex);
    if (const Aggregate* a = s_->aggregate(device)) {
      const auto t = s_->taps.find(a->tap);
      channelsPerBuffer.assign(t == s_->taps.end() ? 0 : t->second.channels, 1u);
      return status::ok;
    }
  }
  const auto conn = s_->connection();
  if (!conn) return kNoServer;
  const auto n = s_->nodeOf(*conn, device);
  if (!n) return status::badObject;
  // Planar ports: one buffer of one channel each.
  if (s_->isOutputDevice(*n)) channelsPerBuffer.assign(State::portCount(*conn, *n, false), 1u);
  else if (s_->isForeignFilter(*n)) channelsPerBuffer.assign(State::portCount(*conn, *n, true), 1u);
  else return status::badObject;
  return status::ok;
}

Status PipeWireHal::deviceIsRunning(ObjectID device, bool& out) {
  {
    std::lock_guard lock(s_->objectsMutex);
    if (const Aggregate* a = s_->aggregate(device)) {
      // From the live graph: a filter node that is gone does not answer; one
      // that is there runs when it was started and the graph schedules it.
      const auto state = a->chain ? a->chain->filterState() : std::nullopt;
      if (!state) return status::badDevice;
      out = a->started && *state == NodeState::running;
      return status::ok;
    }
  }
  const auto conn = s_->connection();
  if (!conn) return kNoServer;
  const auto n = s_->nodeOf(*conn, device);
  if (!n || !(s_->isOutputDevice(*n) || s_->isForeignFilter(*n))) return status::badObject;
  out = n->state == NodeState::running;
  return status::ok;
}

Status PipeWireHal::deviceSkippedCycles(ObjectID device, uint64_t& out) {
  std::lock_guard lock(s_->objectsMutex);
  const Aggregate* a = s_->aggregate(device);
  if (a == nullptr) return status::badObject;
  out = a->chain ? a->chain->skippedCycles() : 0;
  return status::ok;
}

Status PipeWireHal::setDeviceProcessingLatency(ObjectID device, double seconds) {
  if (!std::isfinite(seconds) || seconds < 0.0) return status::illegalOperation;
  std::lock_guard lock(s_->objectsMutex);
  Aggregate* a = s_->aggregate(device);
  if (a == nullptr) return status::badObject;
  if (a->chain) a->chain->setEngineLatency(seconds);
  return status::ok;
}

// ---- processes ----------------------------------------------------------------------------------

Status PipeWireHal::processPID(ObjectID process, int32_t& out) {
  const auto pid = s_->pidOf(process);
  if (!pid) return status::badObject;
  out = *pid;
  return status::ok;
}

Status PipeWireHal::processIsRunningOutput(ObjectID process, uint32_t& out) {
  const auto pid = s_->pidOf(process);
  if (!pid) return status::badObject;
  out = 0;
  const auto conn = s_->connection();
  if (!conn) return kNoServer;
  PwConnection::Impl& c = conn->impl();
  pw::LoopLock lock(c.loop);
  for (const auto& [id, n] : c.nodes)
    if (isStream(n) && n.pid == *pid && pidKnown(c, n) && n.state == NodeState::running) out = 1;
  return status::ok;
}

// ---- taps -----------------------------------------------------------------------------------------

Status PipeWireHal::createProcessTap(const TapDescription& description, ObjectID& out) {
  if (!description.mixdown) return status::illegalOperation;  // only a mixed-down tap exists here
  Tap tap;
  tap.description = description;
  tap.channels = description.mono ? 1 : 2;
  const auto conn = s_->connection();
  if (!conn) return kNoServer;
  const int32_t own = conn->ownPid();
  for (ObjectID process : description.excludedProcesses) {
    const auto pid = s_->pidOf(process);
    if (!pid) return status::badObject;
    if (*pid == own) continue;  // our own streams are never routed
    if (tap.excludedPid && *tap.excludedPid != *pid) {
      s_->log.error("Tap: nur ein fremder Prozess kann ausgenommen werden");
      return status::illegalOperation;
    }
    tap.excludedPid = *pid;
  }
  // The sink itself is made with the aggregate device that reads it: a tap that
  // nobody reads must not capture anything.
  std::lock_guard lock(s_->objectsMutex);
  out = s_->newObject();
  s_->taps.emplace(out, std::move(tap));
  return status::ok;
}

Status PipeWireHal::destroyProcessTap(ObjectID tap) {
  {
    std::lock_guard lock(s_->objectsMutex);
    if (auto it = s_->taps.find(tap); it != s_->taps.end()) {
      if (it->second.aggregate != kNoObject) return status::illegalOperation;
      s_->taps.erase(it);
      return status::ok;
    }
  }
  const auto conn = s_->connection();
  if (!conn) return kNoServer;
  PwConnection::Impl& c = conn->impl();
  const auto n = s_->nodeOf(*conn, tap);
  if (!n || !s_->isForeignTap(*n)) return status::badObject;
  pw::LoopLock lock(c.loop);
  const int r = pw_registry_destroy(c.registry, n->id);
  if (r < 0) return r;
  c.syncLocked(s_->options.timeout);
  const bool gone = c.waitUntil([&] { return c.nodes.count(n->id) == 0; }, s_->options.timeout);
  return gone ? status::ok : -ETIMEDOUT;
}

Status PipeWireHal::tapUID(ObjectID tap, std::string& out) {
  {
    std::lock_guard lock(s_->objectsMutex);
    if (auto it = s_->taps.find(tap); it != s_->taps.end()) {
      // A tap that is being read lives as long as its sink node is in the
      // graph; before its aggregate device exists it is only a description.
      if (it->second.aggregate != kNoObject) {
        const Aggregate* a = s_->aggregate(it->second.aggregate);
        if (a == nullptr || !a->chain || !a->chain->tapAlive()) return status::badObject;
      }
      out = it->second.description.uuid;
      return status::ok;
    }
  }
  const auto conn = s_->connection();
  if (!conn) return kNoServer;
  const auto n = s_->nodeOf(*conn, tap);
  if (!n || !s_->isForeignTap(*n)) return status::badObject;
  out = "pipewire-" + std::to_string(n->serial);
  return status::ok;
}

Status PipeWireHal::tapDescription(ObjectID tap, TapDescription& out) {
  {
    std::lock_guard lock(s_->objectsMutex);
    if (auto it = s_->taps.find(tap); it != s_->taps.end()) {
      out = it->second.description;
      return status::ok;
    }
  }
  const auto conn = s_->connection();
  if (!conn) return kNoServer;
  const auto n = s_->nodeOf(*conn, tap);
  if (!n || !s_->isForeignTap(*n)) return status::badObject;
  out = TapDescription{};
  out.name = n->name;
  return status::ok;
}

Status PipeWireHal::tapFormat(ObjectID tap, StreamFormat& out) {
  uint32_t channels = 0;
  {
    std::lock_guard lock(s_->objectsMutex);
    if (auto it = s_->taps.find(tap); it != s_->taps.end()) channels = it->second.channels;
  }
  const auto conn = s_->connection();
  if (!conn) return kNoServer;
  if (channels == 0) {
    const auto n = s_->nodeOf(*conn, tap);
    if (!n || !s_->isForeignTap(*n)) return status::badObject;
    channels = n->channels;
  }
  const double rate = State::graphRate(*conn);
  out = StreamFormat::float32(rate > 0.0 ? rate : kFallbackRate, channels, false);
  return status::ok;
}

// ---- aggregate devices --------------------------------------------------------------------------------

Status PipeWireHal::createAggregateDevice(const AggregateDescription& description, ObjectID& out) {
  if (description.taps.size() != 1) return status::illegalOperation;
  const std::string outputUID =
      !description.mainSubdeviceUID.empty()
          ? description.mainSubdeviceUID
          : (description.subdeviceUIDs.empty() ? std::string() : description.subdeviceUIDs.front());

  std::lock_guard lock(s_->objectsMutex);
  auto tapIt = std::find_if(s_->taps.begin(), s_->taps.end(),
                            [&](const auto& e) { return e.second.description.uuid == description.taps[0].uid; });
  if (tapIt == s_->taps.end()) return status::badObject;
  Tap& tap = tapIt->second;
  if (tap.aggregate != kNoObject) return status::illegalOperation;
  // The chain plays into the default sink; a device that is no longer the
  // default means the caller is about to rebuild anyway.
  const auto conn = s_->connection();
  if (!conn) return kNoServer;
  const auto sink = conn->defaultSink();
  if (!sink || sink->name != outputUID) return status::badDevice;

  auto a = std::make_unique<Aggregate>();
  a->description = description;
  a->tap = tapIt->first;
  a->rt = std::make_unique<AggregateRt>();
  pw::ChainConfig config;
  config.tapName = tap.description.name.empty() ? pw::tapNodeName : tap.description.name;
  config.filterName = description.name.empty() ? pw::filterNodeName : description.name;
  config.channels = tap.channels;
  config.excludedPid = tap.excludedPid;
  config.process = korvani_pw_hal_process;
  config.user = a->rt.get();
  config.timeout = s_->options.timeout;
  config.routeAtOnce = false;  // startDevice routes, once the IO procedure runs
  try {
    a->chain = pw::PwChain::build(*conn, std::move(config));
  } catch (const pw::Failure& f) {
    s_->log.error("PipeWire: %{public}s fehlgeschlagen (%d)", f.operation(), f.status());
    return f.status() != 0 ? f.status() : status::unspecified;
  }
  if (a->chain->output().name != outputUID) {
    a->chain->teardown();
    return status::badDevice;
  }
  a->conn = conn;
  out = s_->newObject();
  tap.aggregate = out;
  s_->aggregates.emplace(out, std::move(a));
  return status::ok;
}

Status PipeWireHal::destroyAggregateDevice(ObjectID device) {
  std::lock_guard lock(s_->objectsMutex);
  auto it = s_->aggregates.find(device);
  if (it == s_->aggregates.end()) {
    // A leftover of another process.
    const auto conn = s_->connection();
    if (!conn) return kNoServer;
    PwConnection::Impl& c = conn->impl();
    const auto n = s_->nodeOf(*conn, device);
    if (!n || !s_->isForeignFilter(*n)) return status::badObject;
    pw::LoopLock loop(c.loop);
    const int r = pw_registry_destroy(c.registry, n->id);
    if (r < 0) return r;
    c.syncLocked(s_->options.timeout);
    const bool gone = c.waitUntil([&] { return c.nodes.count(n->id) == 0; }, s_->options.timeout);
    return gone ? status::ok : -ETIMEDOUT;
  }
  Aggregate& a = *it->second;
  a.rt->quiesce();
  a.started = false;
  if (a.chain) a.chain->teardown();  // none when it was lost with the daemon
  a.chain.reset();
  if (auto t = s_->taps.find(a.tap); t != s_->taps.end()) t->second.aggregate = kNoObject;
  s_->aggregates.erase(it);
  return status::ok;
}

// ---- IO procedures --------------------------------------------------------------------------------

Status PipeWireHal::createIOProc(ObjectID device, IOProc proc, void* context, IOProcID& out) {
  if (proc == nullptr) return status::illegalOperation;
  std::lock_guard lock(s_->objectsMutex);
  Aggregate* a = s_->aggregate(device);
  if (a == nullptr) return status::badDevice;
  if (a->proc != 0) return status::illegalOperation;  // one procedure per device here
  a->rt->storage = RtSlot{proc, context};
  a->proc = s_->nextProc++;
  out = a->proc;
  return status::ok;
}

Status PipeWireHal::destroyIOProc(ObjectID device, IOProcID proc) {
  std::lock_guard lock(s_->objectsMutex);
  Aggregate* a = s_->aggregate(device);
  if (a == nullptr) return status::badDevice;
  if (proc == 0 || a->proc != proc) return status::badObject;
  s_->stopLocked(*a);
  a->rt->quiesce();
  a->proc = 0;
  return status::ok;
}

Status PipeWireHal::startDevice(ObjectID device, IOProcID proc) {
  std::lock_guard lock(s_->objectsMutex);
  Aggregate* a = s_->aggregate(device);
  if (a == nullptr) return status::badDevice;
  if (proc == 0 || a->proc != proc) return status::badObject;
  if (a->started) return status::ok;
  const auto conn = s_->connection();
  if (!conn) return kNoServer;
  if (!conn->connected() || !a->chain) return -EPIPE;  // lost with the daemon: only a rebuild helps
  a->rt->slot.store(&a->rt->storage);
  try {
    if (a->chain->paused()) a->chain->resume();
  } catch (const pw::Failure& f) {
    a->rt->quiesce();
    s_->log.error("PipeWire: %{public}s fehlgeschlagen (%d)", f.operation(), f.status());
    return f.status() != 0 ? f.status() : status::unspecified;
  }
  a->started = true;
  return status::ok;
}

Status PipeWireHal::stopDevice(ObjectID device, IOProcID proc) {
  std::lock_guard lock(s_->objectsMutex);
  Aggregate* a = s_->aggregate(device);
  if (a == nullptr) return status::badDevice;
  if (proc == 0 || a->proc != proc) return status::badObject;
  s_->stopLocked(*a);
  return status::ok;
}

// ---- listeners ------------------------------------------------------------------------------------

Status PipeWireHal::addPropertyListener(ObjectID object, Property property, std::shared_ptr<SerialQueue> queue,
                                        PropertyListener listener, ListenerID& out) {
  if (!queue || !listener) return status::illegalOperation;
  const bool systemProperty = property == Property::defaultOutputDevice || property == Property::deviceList ||
                              property == Property::tapList || property == Property::processObjectList;
  const bool deviceProperty = property == Property::nominalSampleRate || property == Property::deviceIsRunning;
  const bool processProperty = property == Property::processIsRunning || property == Property::processIsRunningOutput;
  bool fits = false;
  if (object == kSystemObject) {
    fits = systemProperty;
  } else if (s_->pidOf(object)) {
    fits = processProperty;
  } else if (const auto conn = s_->connection(); conn && s_->nodeOf(*conn, object)) {
    const auto n = s_->nodeOf(*conn, object);
    fits = deviceProperty && n && (s_->isOutputDevice(*n) || s_->isForeignFilter(*n));
  } else {
    std::lock_guard lock(s_->objectsMutex);
    if (s_->aggregate(object) == nullptr) return status::badObject;
    fits = property == Property::nominalSampleRate || property == Property::bufferFrameSize;
  }
  if (!fits) return status::unknownProperty;
  ListenerRecord l;
  l.object = object;
  l.property = property;
  l.queue = std::move(queue);
  l.fn = std::make_shared<PropertyListener>(std::move(listener));
  l.active = std::make_shared<std::atomic<bool>>(true);
  std::lock_guard lock(s_->listenersMutex);
  out = s_->nextListener++;
  s_->listeners.emplace(out, std::move(l));
  return status::ok;
}

Status PipeWireHal::removePropertyListener(ListenerID listener) {
  std::lock_guard lock(s_->listenersMutex);
  auto it = s_->listeners.find(listener);
  if (it == s_->listeners.end()) return status::badObject;
  it->second.active->store(false, std::memory_order_release);
  s_->listeners.erase(it);
  return status::ok;
}

}  // namespace korvani::audio
