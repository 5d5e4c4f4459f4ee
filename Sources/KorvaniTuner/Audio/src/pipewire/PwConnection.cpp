/*
 * Keeps a local mirror of the PipeWire graph (nodes, ports, links, client process ids, metadata)
 * and answers queries from it. Registry callbacks on the loop thread fill the maps and bind
 * proxies for nodes, clients and the two metadata objects in use; callbacks on those proxies then
 * add details such as state, process id and sink rate. Changes to the mirror lead to
 * graphChanged(), which announces streams, runs the observers, reports a new default sink or rate
 * and wakes waiting threads. Graph queries take the loop lock and return copies, while the Impl
 * helpers expect the lock to be held already. connect() waits for two round trips, so its caller
 * starts with a filled mirror.
 */
#include "pipewire/PwConnectionImpl.h"

#include <spa/param/audio/format-utils.h>
#include <spa/utils/json.h>

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace korvani::pw {

// The base class is initialized before the members, so the message is built from operation before
// the string is moved into operation_. Status -110, for example, ends the message with "failed
// (-110)".
Failure::Failure(std::string operation, int status)
    : std::runtime_error(operation + " failed (" + std::to_string(status) + ")"),
      operation_(std::move(operation)),
      status_(status) {}

namespace {

// Missing dictionary, missing key and empty value all come back as "", so callers can hand the
// result straight to strcmp() or toU64().
const char* get(const spa_dict* props, const char* key) {
  const char* v = props != nullptr ? spa_dict_lookup(props, key) : nullptr;
  return v != nullptr ? v : "";
}

// Accepts only a string that is a number to its end: "48000" gives 48000, while "48000Hz", an
// empty string and null give 0. Callers therefore read 0 as unknown or unset.
std::uint64_t toU64(const char* s) {
  if (s == nullptr || *s == '\0') return 0;
  char* end = nullptr;
  const unsigned long long v = std::strtoull(s, &end, 10);
  return (end != nullptr && *end == '\0') ? v : 0;
}

// default.audio.sink holds {"name":"<node.name>"}; older writers stored the bare name.
std::string jsonName(const std::string& value) {
  // it[0] walks the whole text and it[1] the inside of the object. Text that does not open an
  // object is taken as the bare name and returned unchanged; an object without a readable "name"
  // gives an empty string, which defaultSinkLocked() treats as no default sink.
  spa_json it[2];
  spa_json_init(&it[0], value.c_str(), value.size());
  if (spa_json_enter_object(&it[0], &it[1]) <= 0) return value;
  char key[64];
  while (spa_json_get_string(&it[1], key, sizeof key) > 0) {
    if (std::strcmp(key, "name") == 0) {
      char name[512];
      if (spa_json_get_string(&it[1], name, sizeof name) > 0) return name;
      return {};
    }
    // The value of a key that is not wanted must be consumed here, or the next round would read
    // that value as a key.
    const char* skipped = nullptr;
    if (spa_json_next(&it[1], &skipped) <= 0) break;
  }
  return {};
}

// Overwrites only the fields whose keys are present. It runs first on the registry's properties
// and again on each node info, so a key missing from the later set keeps its earlier value.
void fillNodeProps(NodeInfo& n, const spa_dict* props) {
  if (props == nullptr) return;
  if (const char* v = spa_dict_lookup(props, PW_KEY_MEDIA_CLASS)) n.mediaClass = v;
  if (const char* v = spa_dict_lookup(props, PW_KEY_NODE_NAME)) n.name = v;
  if (const char* v = spa_dict_lookup(props, PW_KEY_NODE_DESCRIPTION)) n.description = v;
  if (const char* v = spa_dict_lookup(props, PW_KEY_OBJECT_SERIAL)) n.serial = toU64(v);
  if (const char* v = spa_dict_lookup(props, PW_KEY_CLIENT_ID))
    n.clientId = static_cast<std::uint32_t>(toU64(v));
}

// Exact match on playback streams. Sinks, sources and recording streams fail it and so never raise
// a stream event.
bool isStream(const NodeInfo& n) { return n.mediaClass == "Stream/Output/Audio"; }

// ---- metadata --------------------------------------------------------------

int onMetadataProperty(void* data, std::uint32_t subject, const char* key, const char* type,
                       const char* value) {
  auto* md = static_cast<BoundMetadata*>(data);
  if (key == nullptr) {  // all keys of the subject were removed
    for (auto it = md->entries.begin(); it != md->entries.end();)
      it = it->first.first == subject ? md->entries.erase(it) : std::next(it);
  } else if (value == nullptr) {
    // A null value means that this one key was removed, so the entry is erased rather than stored
    // as empty; metadataValue() can then tell absent from present.
    md->entries.erase({subject, key});
  } else {
    md->entries[{subject, key}] = {type != nullptr ? type : "", value};
  }
  // The default sink and the clock settings live in metadata, so a changed key may mean a new sink
  // or a new rate.
  md->owner->graphChanged();
  return 0;
}

const pw_metadata_events metadataEvents = [] {
  pw_metadata_events e{};  // unnamed members stay null
  e.version = PW_VERSION_METADATA_EVENTS;
  e.property = onMetadataProperty;
  return e;
}();

// ---- nodes -----------------------------------------------------------------

void onNodeInfo(void* data, const pw_node_info* info) {
  auto* b = static_cast<BoundNode*>(data);
  auto it = b->owner->nodes.find(b->id);
  if (it == b->owner->nodes.end() || info == nullptr) return;
  NodeInfo& n = it->second;
  // The old state is kept so that an info event carrying only new properties does not raise
  // streamStateChanged.
  const NodeState before = n.state;
  fillNodeProps(n, info->props);
  b->owner->refreshNodePid(n);
  if ((info->change_mask & PW_NODE_CHANGE_MASK_STATE) != 0)
    n.state = static_cast<NodeState>(info->state);
  // Streams not yet announced are skipped, so a listener does not get a state change before
  // streamAdded. If the stream becomes ready in graphChanged() below, streamAdded already carries
  // the new state.
  if (isStream(n) && n.state != before && b->owner->announcedStreams.count(n.id) != 0 &&
      b->owner->events.streamStateChanged)
    b->owner->events.streamStateChanged(n);
  b->owner->graphChanged();
}

void onNodeParam(void* data, int /*seq*/, std::uint32_t id, std::uint32_t /*index*/,
                 std::uint32_t /*next*/, const spa_pod* param) {
  auto* b = static_cast<BoundNode*>(data);
  // Only a raw audio format with a non-zero rate updates sinkRates. A null or unusable format
  // leaves the last known rate in place, and graphRateLocked() goes on using it.
  if (id != SPA_PARAM_Format || param == nullptr) return;
  std::uint32_t mediaType = 0, mediaSubtype = 0;
  if (spa_format_parse(param, &mediaType, &mediaSubtype) < 0 || mediaType != SPA_MEDIA_TYPE_audio ||
      mediaSubtype != SPA_MEDIA_SUBTYPE_raw)
    return;
  spa_audio_info_raw raw{};
  if (spa_format_audio_raw_parse(param, &raw) < 0 || raw.rate == 0) return;
  b->owner->sinkRates[b->id] = raw.rate;
  b->owner->graphChanged();
}

const pw_node_events nodeEvents = [] {
  pw_node_events e{};  // unnamed members stay null
  e.version = PW_VERSION_NODE_EVENTS;
  e.info = onNodeInfo;
  e.param = onNodeParam;
  return e;
}();

// ---- clients ---------------------------------------------------------------

void onClientInfo(void* data, const pw_client_info* info) {
  auto* b = static_cast<BoundClient*>(data);
  if (info == nullptr) return;
  auto& c = *b->owner;
  // An entry is made even when the client names no process id (it is then 0), because
  // announceStreams() holds a client's streams back until this entry exists.
  c.clientPids[b->id] = static_cast<std::int32_t>(toU64(get(info->props, PW_KEY_APP_PROCESS_ID)));
  // Nodes may have been registered before their client's info arrived, so their process id is
  // filled in now. The opposite order is covered by refreshNodePid() in onGlobal() and
  // onNodeInfo().
  for (auto& [nid, n] : c.nodes) {
    if (n.clientId == b->id) c.refreshNodePid(n);
  }
  c.graphChanged();
}

const pw_client_events clientEvents = [] {
  pw_client_events e{};  // unnamed members stay null
  e.version = PW_VERSION_CLIENT_EVENTS;
  e.info = onClientInfo;
  return e;
}();

// ---- registry --------------------------------------------------------------

void onGlobal(void* data, std::uint32_t id, std::uint32_t /*permissions*/, const char* type,
              std::uint32_t /*version*/, const spa_dict* props) {
  auto* c = static_cast<PwConnection::Impl*>(data);
  if (std::strcmp(type, PW_TYPE_INTERFACE_Node) == 0) {
    NodeInfo n;
    n.id = id;
    fillNodeProps(n, props);
    c->refreshNodePid(n);
    // The node is stored before its proxy is bound, since onNodeInfo() ignores ids it does not
    // find in the map. If the bind fails, the node stays listed with what the registry told.
    c->nodes[id] = n;
    auto b = std::make_unique<BoundNode>();
    b->owner = c;
    b->id = id;
    b->proxy = static_cast<pw_node*>(pw_registry_bind(c->registry, id, type, PW_VERSION_NODE, 0));
    if (b->proxy != nullptr) {
      // The listener keeps the raw address of the heap object. Moving the unique_ptr into
      // boundNodes below does not move that object, so the address stays valid until the entry is
      // erased.
      pw_node_add_listener(b->proxy, &b->hook, &nodeEvents, b.get());
      if (n.mediaClass == "Audio/Sink") {
        // The format is subscribed for sinks alone, because its rate is what graphRateLocked()
        // looks up for the default sink.
        std::uint32_t ids[] = {SPA_PARAM_Format};
        pw_node_subscribe_params(b->proxy, ids, 1);
      }
      c->boundNodes[id] = std::move(b);
    }
  } else if (std::strcmp(type, PW_TYPE_INTERFACE_Port) == 0) {
    // Properties that are missing turn into 0, false or an empty string, so the port is still
    // recorded. A direction other than "out" counts as input.
    PortInfo p;
    p.id = id;
    p.nodeId = static_cast<std::uint32_t>(toU64(get(props, PW_KEY_NODE_ID)));
    p.output = std::strcmp(get(props, PW_KEY_PORT_DIRECTION), "out") == 0;
    p.monitor = std::strcmp(get(props, PW_KEY_PORT_MONITOR), "true") == 0;
    p.channel = get(props, PW_KEY_AUDIO_CHANNEL);
    p.name = get(props, PW_KEY_PORT_NAME);
    c->ports[id] = p;
  } else if (std::strcmp(type, PW_TYPE_INTERFACE_Link) == 0) {
    LinkInfo l;
    l.id = id;
    l.outputNode = static_cast<std::uint32_t>(toU64(get(props, PW_KEY_LINK_OUTPUT_NODE)));
    l.outputPort = static_cast<std::uint32_t>(toU64(get(props, PW_KEY_LINK_OUTPUT_PORT)));
    l.inputNode = static_cast<std::uint32_t>(toU64(get(props, PW_KEY_LINK_INPUT_NODE)));
    l.inputPort = static_cast<std::uint32_t>(toU64(get(props, PW_KEY_LINK_INPUT_PORT)));
    c->links[id] = l;
  } else if (std::strcmp(type, PW_TYPE_INTERFACE_Client) == 0) {
    auto b = std::make_unique<BoundClient>();
    b->owner = c;
    b->id = id;
    b->proxy = static_cast<pw_client*>(pw_registry_bind(c->registry, id, type, PW_VERSION_CLIENT, 0));
    if (b->proxy != nullptr) {
      pw_client_add_listener(b->proxy, &b->hook, &clientEvents, b.get());
      c->boundClients[id] = std::move(b);
    }
  } else if (std::strcmp(type, PW_TYPE_INTERFACE_Metadata) == 0) {
    const std::string name = get(props, PW_KEY_METADATA_NAME);
    // "default" carries the default sink and the streams' target.object keys, "settings" the clock
    // values. Other metadata objects are not bound.
    if (name == "default" || name == "settings") {
      auto md = std::make_unique<BoundMetadata>();
      md->owner = c;
      md->name = name;
      md->globalId = id;
      md->proxy = static_cast<pw_metadata*>(
          pw_registry_bind(c->registry, id, type, PW_VERSION_METADATA, 0));
      if (md->proxy != nullptr) {
        pw_metadata_add_listener(md->proxy, &md->hook, &metadataEvents, md.get());
        c->metadataByName[name] = std::move(md);
      }
    }
  }
  c->graphChanged();
}

// The hook lies inside the bound object, so it must be unlinked before the caller frees that
// object; otherwise the listener list would point into freed memory. The two functions below
// follow the same order.
void destroyBoundNode(BoundNode& b) {
  spa_hook_remove(&b.hook);
  pw_proxy_destroy(reinterpret_cast<pw_proxy*>(b.proxy));
}

void destroyBoundClient(BoundClient& b) {
  spa_hook_remove(&b.hook);
  pw_proxy_destroy(reinterpret_cast<pw_proxy*>(b.proxy));
}

void destroyBoundMetadata(BoundMetadata& m) {
  spa_hook_remove(&m.hook);
  pw_proxy_destroy(reinterpret_cast<pw_proxy*>(m.proxy));
}

// The registry gives only the id, not its type, so each map is tried in turn; erasing an absent id
// does nothing.
void onGlobalRemove(void* data, std::uint32_t id) {
  auto* c = static_cast<PwConnection::Impl*>(data);
  if (auto it = c->nodes.find(id); it != c->nodes.end()) {
    // Read before the erase, which destroys the NodeInfo that the iterator refers to.
    const bool stream = isStream(it->second);
    c->nodes.erase(it);
    c->sinkRates.erase(id);
    if (auto b = c->boundNodes.find(id); b != c->boundNodes.end()) {
      destroyBoundNode(*b->second);
      c->boundNodes.erase(b);
    }
    // Erasing from announcedStreams doubles as the test whether streamAdded was raised, so
    // streamRemoved is sent only for streams the listener has heard of.
    if (stream && c->announcedStreams.erase(id) != 0 && c->events.streamRemoved)
      c->events.streamRemoved(id);
  }
  c->ports.erase(id);
  c->links.erase(id);
  c->clientPids.erase(id);
  if (auto b = c->boundClients.find(id); b != c->boundClients.end()) {
    destroyBoundClient(*b->second);
    c->boundClients.erase(b);
  }
  // The map is keyed by name, so the id has to be searched for. The loop must stop after the erase
  // because the iterator is no longer valid.
  for (auto it = c->metadataByName.begin(); it != c->metadataByName.end(); ++it) {
    if (it->second->globalId == id) {
      destroyBoundMetadata(*it->second);
      c->metadataByName.erase(it);
      break;
    }
  }
  c->graphChanged();
}

const pw_registry_events registryEvents = [] {
  pw_registry_events e{};  // unnamed members stay null
  e.version = PW_VERSION_REGISTRY_EVENTS;
  e.global = onGlobal;
  e.global_remove = onGlobalRemove;
  return e;
}();

// ---- core ------------------------------------------------------------------

void onCoreDone(void* data, std::uint32_t id, int seq) {
  // Completes syncLocked(): the sequence number is stored first, then the waiting thread is woken
  // to compare it with its own.
  auto* c = static_cast<PwConnection::Impl*>(data);
  if (id == PW_ID_CORE) {
    c->doneSeq = seq;
    pw_thread_loop_signal(c->loop, false);
  }
}

void onCoreError(void* data, std::uint32_t id, int /*seq*/, int res, const char* /*message*/) {
  // Every error is remembered for connect() to report, but only -EPIPE on the core means the
  // connection is gone. Testing connected as well keeps connectionLost from being raised again by
  // a repeated error.
  auto* c = static_cast<PwConnection::Impl*>(data);
  c->lastCoreError = res;
  if (id == PW_ID_CORE && res == -EPIPE && c->connected) {
    c->connected = false;
    if (c->events.connectionLost) c->events.connectionLost();
  }
  // Wakes syncLocked() even on an error, so a lost connection ends the wait at once instead of
  // after the full timeout.
  pw_thread_loop_signal(c->loop, false);
}

const pw_core_events coreEvents = [] {
  pw_core_events e{};  // unnamed members stay null
  e.version = PW_VERSION_CORE_EVENTS;
  e.done = onCoreDone;
  e.error = onCoreError;
  return e;
}();

std::once_flag pwInitOnce;

}  // namespace

// ---- Impl --------------------------------------------------------------------

PwConnection::Impl::~Impl() {
  // Also runs on a half-built Impl when connect() throws, hence the null checks. Proxies go first,
  // then the registry, the core and the context, since each depends on the one after it.
  if (loop == nullptr) return;
  pw_thread_loop_lock(loop);
  for (auto& [id, b] : boundNodes) destroyBoundNode(*b);
  boundNodes.clear();
  for (auto& [id, b] : boundClients) destroyBoundClient(*b);
  boundClients.clear();
  for (auto& [name, m] : metadataByName) destroyBoundMetadata(*m);
  metadataByName.clear();
  if (registry != nullptr) {
    spa_hook_remove(&registryHook);
    pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry));
  }
  if (core != nullptr) {
    spa_hook_remove(&coreHook);
    pw_core_disconnect(core);
  }
  if (context != nullptr) pw_context_destroy(context);
  // The lock must be released before the stop, which waits for the loop thread to end; that thread
  // needs the lock to get out of its loop.
  pw_thread_loop_unlock(loop);
  pw_thread_loop_stop(loop);
  pw_thread_loop_destroy(loop);
}

// One round trip to the server. Replies arrive in order, so once the done event with this number
// is in, the events sent before it have been handled too. False means a lost connection, a request
// that could not be sent, or a timeout.
bool PwConnection::Impl::syncLocked(Timeout timeout) {
  if (!connected) return false;
  const int seq = pw_core_sync(core, PW_ID_CORE, 0);
  if (seq < 0) return false;
  pendingSeq = seq;
  return waitUntil([&] { return doneSeq == seq || !connected; }, timeout) && connected;
}

// Leaves the process id as it is while the client's info is still unknown.
void PwConnection::Impl::refreshNodePid(NodeInfo& n) const {
  if (auto it = clientPids.find(n.clientId); it != clientPids.end()) n.pid = it->second;
}

pw_metadata* PwConnection::Impl::metadataProxy(const std::string& name) const {
  auto it = metadataByName.find(name);
  return it != metadataByName.end() ? it->second->proxy : nullptr;
}

std::optional<std::string> PwConnection::Impl::metadataValue(const std::string& name,
                                                             std::uint32_t subject,
                                                             const std::string& key) const {
  auto it = metadataByName.find(name);
  if (it == metadataByName.end()) return std::nullopt;
  auto e = it->second->entries.find({subject, key});
  if (e == it->second->entries.end()) return std::nullopt;
  return e->second.second;
}

// An empty value deletes the key, so an empty string cannot be stored this way. The local entries
// are not touched here; they follow when onMetadataProperty() reports the change. Gives -ENOENT if
// that metadata object is not bound.
int PwConnection::Impl::setMetadata(const std::string& name, std::uint32_t subject,
                                    const std::string& key, const std::string& type,
                                    const std::string& value) {
  pw_metadata* md = metadataProxy(name);
  if (md == nullptr) return -ENOENT;
  if (value.empty()) return pw_metadata_set_property(md, subject, key.c_str(), nullptr, nullptr);
  return pw_metadata_set_property(md, subject, key.c_str(), type.c_str(), value.c_str());
}

std::string PwConnection::Impl::defaultSinkNameLocked() const {
  auto v = metadataValue("default", PW_ID_CORE, "default.audio.sink");
  return v ? jsonName(*v) : std::string();
}

// The metadata can still name a sink that has left the graph, so a result needs a present node
// with that name and the sink class.
std::optional<NodeInfo> PwConnection::Impl::defaultSinkLocked() const {
  const std::string name = defaultSinkNameLocked();
  if (name.empty()) return std::nullopt;
  for (const auto& [id, n] : nodes) {
    if (n.name == name && n.mediaClass == "Audio/Sink") return n;
  }
  return std::nullopt;
}

// A forced rate wins, then the rate the default sink really runs at, then the configured one. With
// clock.force-rate "0", a sink at 44100 and clock.rate "48000" the result is 44100. 0 means
// nothing is known yet.
std::uint32_t PwConnection::Impl::graphRateLocked() const {
  auto number = [&](const char* key) -> std::uint32_t {
    auto v = metadataValue("settings", PW_ID_CORE, key);
    return v ? static_cast<std::uint32_t>(toU64(v->c_str())) : 0;
  };
  if (const std::uint32_t forced = number("clock.force-rate"); forced != 0) return forced;
  if (auto sink = defaultSinkLocked()) {
    if (auto it = sinkRates.find(sink->id); it != sinkRates.end()) return it->second;
  }
  return number("clock.rate");
}

void PwConnection::Impl::announceStreams() {
  for (const auto& [id, n] : nodes) {
    if (!isStream(n) || announcedStreams.count(id) != 0) continue;
    // A stream whose client has not yet reported is held back, so that streamAdded carries the
    // process id. onClientInfo() calls graphChanged(), which brings it up again. Streams without a
    // client id are announced at once.
    if (n.clientId != 0 && clientPids.count(n.clientId) == 0) continue;
    // Marked before the handler runs, so a pass started from within the handler would not announce
    // it twice.
    announcedStreams.insert(id);
    if (events.streamAdded) events.streamAdded(n);
  }
}

// Runs after each change to the mirror, on the loop thread. Handlers and observers are called from
// here and hold up the loop until they return.
void PwConnection::Impl::graphChanged() {
  announceStreams();
  for (auto& [key, observer] : graphObservers) observer();
  const std::string sink = defaultSinkNameLocked();
  const bool sinkPresent = defaultSinkLocked().has_value();
  // A vanished default sink counts as a change too, before WirePlumber names a new one.
  const std::string effective = sinkPresent ? sink : std::string();
  // If sink "A" vanishes while the metadata still names it, the handler gets an empty name; if it
  // comes back, the handler gets "A" again.
  if (effective != lastDefaultSink) {
    lastDefaultSink = effective;
    if (events.defaultSinkChanged) events.defaultSinkChanged(effective);
  }
  const std::uint32_t rate = graphRateLocked();
  // An unknown rate (0) is ignored and the first known one is only recorded. The sequence 0,
  // 48000, 0, 44100 raises a single rateChanged, with 44100.
  if (rate != 0 && rate != lastRate) {
    const bool first = lastRate == 0;
    lastRate = rate;
    if (!first && events.rateChanged) events.rateChanged(rate);
  }
  // Signalled last, so woken threads check their condition against the updated maps.
  pw_thread_loop_signal(loop, false);
}

// ---- PwConnection --------------------------------------------------------------

PwConnection::PwConnection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defaulted here, where Impl is a complete type, as the unique_ptr needs in order to delete it;
// ~Impl() does the actual teardown.
PwConnection::~PwConnection() = default;

std::unique_ptr<PwConnection> PwConnection::connect(const std::string& applicationName,
                                                    GraphEvents events) {
  std::call_once(pwInitOnce, [] { pw_init(nullptr, nullptr); });
  auto impl = std::make_unique<Impl>();
  // Set before the loop starts, because handlers can already run on the loop thread during the two
  // syncs, before connect() has returned the object.
  impl->events = std::move(events);
  impl->ownPid = static_cast<std::int32_t>(getpid());
  impl->loop = pw_thread_loop_new("korvani-pw", nullptr);
  if (impl->loop == nullptr) throw Failure("PipeWire-Schleife anlegen", -errno);
  {
    // Held from before the thread starts, so no callback runs until the listeners are in place and
    // syncLocked() waits. On a throw this scope is left before impl is destroyed, so ~Impl() can
    // stop the thread without the lock being held.
    LoopLock lock(impl->loop);
    if (pw_thread_loop_start(impl->loop) < 0) throw Failure("PipeWire-Schleife starten", -errno);
    // client-rt.conf loads the real-time module, so the filter's data thread
    // runs with SCHED_FIFO where the system allows it.
    impl->context = pw_context_new(pw_thread_loop_get_loop(impl->loop),
                                   pw_properties_new(PW_KEY_CONFIG_NAME, "client-rt.conf", nullptr), 0);
    if (impl->context == nullptr) throw Failure("PipeWire-Kontext anlegen", -errno);
    impl->core = pw_context_connect(
        impl->context,
        pw_properties_new(PW_KEY_APP_NAME, applicationName.c_str(), nullptr), 0);
    if (impl->core == nullptr) throw Failure("Mit PipeWire verbinden", -errno);
    // Must be set before the syncs, as syncLocked() gives up at once when it is false.
    impl->connected = true;
    pw_core_add_listener(impl->core, &impl->coreHook, &coreEvents, impl.get());
    impl->registry = pw_core_get_registry(impl->core, PW_VERSION_REGISTRY, 0);
    if (impl->registry == nullptr) throw Failure("PipeWire-Registry lesen", -errno);
    pw_registry_add_listener(impl->registry, &impl->registryHook, &registryEvents, impl.get());
    // Two round trips: the first delivers the globals, the second what their
    // bound proxies (metadata, node info) sent in reply.
    if (!impl->syncLocked(defaultTimeout) || !impl->syncLocked(defaultTimeout))
      throw Failure("PipeWire-Registry lesen", impl->lastCoreError != 0 ? impl->lastCoreError : -ETIMEDOUT);
  }
  return std::unique_ptr<PwConnection>(new PwConnection(std::move(impl)));
}

bool PwConnection::sync(Timeout timeout) {
  LoopLock lock(impl_->loop);
  return impl_->syncLocked(timeout);
}

std::vector<NodeInfo> PwConnection::nodes() const {
  LoopLock lock(impl_->loop);
  std::vector<NodeInfo> out;
  out.reserve(impl_->nodes.size());
  for (const auto& [id, n] : impl_->nodes) {
    // Channels are counted in the copy, not kept in the mirror. A sink counts its input ports,
    // other nodes their output ports, and monitor ports never count: a stereo sink with two
    // playback and two monitor ports gets 2.
    NodeInfo copy = n;
    const bool sink = n.mediaClass == "Audio/Sink";
    for (const auto& [pid, p] : impl_->ports) {
      if (p.nodeId == id && !p.monitor && p.output != sink) ++copy.channels;
    }
    out.push_back(std::move(copy));
  }
  return out;
}

// Goes through nodes() so that the channel count is filled in. The lock is released by then, and
// the result is a snapshot.
std::optional<NodeInfo> PwConnection::node(std::uint32_t id) const {
  for (auto& n : nodes()) {
    if (n.id == id) return n;
  }
  return std::nullopt;
}

// Unlike node ids, which PipeWire hands out again after a node is gone, a serial stays tied to one
// object.
std::optional<NodeInfo> PwConnection::nodeBySerial(std::uint64_t serial) const {
  for (auto& n : nodes()) {
    if (n.serial == serial) return n;
  }
  return std::nullopt;
}

// Includes monitor ports; an unknown node gives an empty list.
std::vector<PortInfo> PwConnection::ports(std::uint32_t nodeId) const {
  LoopLock lock(impl_->loop);
  std::vector<PortInfo> out;
  for (const auto& [id, p] : impl_->ports) {
    if (p.nodeId == nodeId) out.push_back(p);
  }
  return out;
}

std::vector<LinkInfo> PwConnection::links() const {
  LoopLock lock(impl_->loop);
  std::vector<LinkInfo> out;
  for (const auto& [id, l] : impl_->links) out.push_back(l);
  return out;
}

std::vector<MetadataEntry> PwConnection::metadata() const {
  LoopLock lock(impl_->loop);
  std::vector<MetadataEntry> out;
  for (const auto& [name, md] : impl_->metadataByName) {
    // Flattens the nested maps: k holds subject and key, v holds type and value.
    for (const auto& [k, v] : md->entries) out.push_back({name, k.first, k.second, v.first, v.second});
  }
  return out;
}

std::string PwConnection::defaultSinkName() const {
  LoopLock lock(impl_->loop);
  return impl_->defaultSinkNameLocked();
}

// Unlike defaultSinkLocked(), this searches the result of nodes(), so the returned sink has its
// channels counted.
std::optional<NodeInfo> PwConnection::defaultSink() const {
  std::string name = defaultSinkName();
  for (auto& n : nodes()) {
    if (n.name == name && n.mediaClass == "Audio/Sink") return n;
  }
  return std::nullopt;
}

std::uint32_t PwConnection::graphRate() const {
  LoopLock lock(impl_->loop);
  return impl_->graphRateLocked();
}

std::uint32_t PwConnection::graphQuantum() const {
  LoopLock lock(impl_->loop);
  // The forced quantum comes first, and "0" counts as not forced: with force-quantum "0" and
  // quantum "1024" the result is 1024. 0 means neither is known.
  for (const char* key : {"clock.force-quantum", "clock.quantum"}) {
    auto v = impl_->metadataValue("settings", PW_ID_CORE, key);
    if (v && toU64(v->c_str()) != 0) return static_cast<std::uint32_t>(toU64(v->c_str()));
  }
  return 0;
}

// Needs no lock, since connect() sets the value before the loop thread exists.
std::int32_t PwConnection::ownPid() const noexcept { return impl_->ownPid; }

bool PwConnection::connected() const {
  LoopLock lock(impl_->loop);
  return impl_->connected;
}

}  // namespace korvani::pw
