#include "pipewire/PwChain.h"
#include "pipewire/PwConnectionImpl.h"

#include <pipewire/filter.h>
#include <pipewire/stream.h>
#include <spa/param/audio/format-utils.h>
#include <spa/param/latency-utils.h>

#include <signal.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <map>

namespace korvani::pw {

namespace {

constexpr std::chrono::milliseconds leaveTapTimeout{500};

// Channel positions by channel count, as the tap's audio.position and the
// ports' audio.channel.
std::vector<std::string> positions(std::uint32_t channels) {
  if (channels == 1) return {"MONO"};
  static const std::array<const char*, maxChannels> all = {"FL", "FR", "FC", "LFE",
                                                           "RL", "RR", "SL", "SR"};
  return {all.begin(), all.begin() + channels};
}

bool isStream(const NodeInfo& n) { return n.mediaClass == "Stream/Output/Audio"; }

// An engine latency as told to the players; nonsense (negative, NaN) is none,
// and no engine delays by more than seconds.
std::chrono::nanoseconds latencyOf(double seconds) {
  const double sane = std::isfinite(seconds) ? std::clamp(seconds, 0.0, 10.0) : 0.0;
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(sane));
}

pw_proxy* createLinkObject(pw_core* core, std::uint32_t outNode, std::uint32_t outPort,
                           std::uint32_t inNode, std::uint32_t inPort, bool linger) {
  pw_properties* p = pw_properties_new(PW_KEY_OBJECT_LINGER, linger ? "true" : "false", nullptr);
  pw_properties_setf(p, PW_KEY_LINK_OUTPUT_NODE, "%u", outNode);
  pw_properties_setf(p, PW_KEY_LINK_OUTPUT_PORT, "%u", outPort);
  pw_properties_setf(p, PW_KEY_LINK_INPUT_NODE, "%u", inNode);
  pw_properties_setf(p, PW_KEY_LINK_INPUT_PORT, "%u", inPort);
  auto* proxy = static_cast<pw_proxy*>(pw_core_create_object(
      core, "link-factory", PW_TYPE_INTERFACE_Link, PW_VERSION_LINK, &p->dict, 0));
  pw_properties_free(p);
  return proxy;
}

// Links a stream's outputs to a sink's playback ports by channel (a mono
// stream to every channel, other layouts by order). Returns the proxies.
std::vector<pw_proxy*> linkStreamTo(PwConnection::Impl& c, std::uint32_t stream, std::uint32_t sink,
                                    bool linger) {
  std::vector<PortInfo> outs, ins;
  for (const auto& [pid, p] : c.ports) {
    if (p.nodeId == stream && p.output) outs.push_back(p);
    if (p.nodeId == sink && !p.output && !p.monitor) ins.push_back(p);
  }
  std::vector<pw_proxy*> proxies;
  for (std::size_t i = 0; i < outs.size(); ++i) {
    std::vector<const PortInfo*> targets;
    for (const auto& in : ins)
      if (in.channel == outs[i].channel) targets.push_back(&in);
    if (targets.empty() && outs.size() == 1)
      for (const auto& in : ins) targets.push_back(&in);
    if (targets.empty() && i < ins.size()) targets.push_back(&ins[i]);
    for (const PortInfo* in : targets)
      if (pw_proxy* l = createLinkObject(c.core, stream, outs[i].id, sink, in->id, linger)) proxies.push_back(l);
  }
  return proxies;
}

}  // namespace

struct PwChain::Impl {
  PwConnection* connection = nullptr;
  PwConnection::Impl* c = nullptr;
  ChainConfig config;
  std::vector<std::string> channelNames;

  pw_stream* tap = nullptr;
  spa_hook tapHook{};
  std::uint32_t tapId = 0;
  std::uint64_t tapSerialNo = 0;
  int tapError = 0;

  pw_filter* filter = nullptr;
  spa_hook filterHook{};
  std::array<void*, maxChannels> inPorts{};
  std::array<void*, maxChannels> outPorts{};
  std::uint32_t filterId = 0;

  struct Link {
    pw_proxy* proxy;
    std::uint32_t outNode, outPort, inNode, inPort;
    bool seen = false;  // once in the graph: its later absence means someone removed it
  };
  std::vector<Link> linkProxies;
  NodeInfo outputNode;
  std::uint32_t relinkCount = 0;

  bool routing = false;
  bool isPaused = false;
  std::map<std::uint32_t, std::string> routed;  // stream node id -> the value we set
  std::map<std::uint32_t, std::chrono::steady_clock::time_point> routedAt;
  // Streams the session manager left unlinked, which we linked into the tap.
  std::map<std::uint32_t, std::vector<pw_proxy*>> ownStreamLinks;
  std::uint32_t routedIn = 0;                   // the "default" metadata those keys were set in
  int observerKey = 0;
  bool tornDown = false;

  // What players are told: the engine's latency plus what lies behind the
  // filter's outputs (the output device's own latency, as its ports report it).
  std::chrono::nanoseconds engineLatency{0};
  std::array<spa_latency_info, maxChannels> behind{};  // per output port, Input direction
  std::array<bool, maxChannels> behindKnown{};
  spa_latency_info published{};
  bool publishedOnce = false;

  std::atomic<std::uint32_t> rate{0};
  std::atomic<std::uint32_t> frames{0};
  std::atomic<std::uint64_t> cycleCount{0};
  std::atomic<std::uint64_t> skipped{0};
  std::uint64_t nextPosition = 0;  // data thread only
  std::uint32_t clockId = 0;       // data thread only

  // ---- the build steps, under the loop lock ----------------------------------
  void createTapSink();
  void createFilter();
  void linkTapToFilterToSink();
  void startRouting();

  // ---- loop thread or under the loop lock ------------------------------------
  void onGraphChanged();
  void route();
  void relinkVanished();
  void unrouteAll();
  std::vector<std::uint32_t> ownLinkedStreams() const;
  void returnToOutput(const std::vector<std::uint32_t>& streams);
  void destroyObjects();
  bool hasLink(std::uint32_t outPort, std::uint32_t inPort) const;
  std::uint32_t findPort(std::uint32_t node, bool output, bool monitor, const std::string& channel,
                         std::uint32_t index) const;
  void addLink(std::uint32_t outNode, std::uint32_t outPort, std::uint32_t inNode, std::uint32_t inPort);
  spa_latency_info heardLatency() const;
  void publishLatency();
};

namespace {

void onTapState(void* data, pw_stream_state /*old*/, pw_stream_state state, const char* /*error*/) {
  auto* self = static_cast<PwChain::Impl*>(data);
  if (state == PW_STREAM_STATE_ERROR) self->tapError = -EIO;
  pw_thread_loop_signal(self->c->loop, false);
}

// What the tap captures itself goes unread: the filter takes the monitor
// ports. Real-time: buffers only go back to the stream.
void onTapProcess(void* data) {
  auto* self = static_cast<PwChain::Impl*>(data);
  while (pw_buffer* b = pw_stream_dequeue_buffer(self->tap)) pw_stream_queue_buffer(self->tap, b);
}

const pw_stream_events tapEvents = [] {
  pw_stream_events e{};  // unnamed members stay null
  e.version = PW_VERSION_STREAM_EVENTS;
  e.state_changed = onTapState;
  e.process = onTapProcess;
  return e;
}();

void onFilterState(void* data, pw_filter_state /*old*/, pw_filter_state /*state*/,
                   const char* /*error*/) {
  auto* self = static_cast<PwChain::Impl*>(data);
  pw_thread_loop_signal(self->c->loop, false);
}

// The real-time path: fetch the port buffers, hand them over, count the cycle.
void onFilterProcess(void* data, spa_io_position* position) {
  auto* self = static_cast<PwChain::Impl*>(data);
  if (position == nullptr) return;
  const auto n = static_cast<std::uint32_t>(position->clock.duration);
  const std::uint32_t channels = self->config.channels;
  std::array<const float*, maxChannels> in{};
  std::array<float*, maxChannels> out{};
  for (std::uint32_t ch = 0; ch < channels; ++ch) {
    in[ch] = static_cast<const float*>(pw_filter_get_dsp_buffer(self->inPorts[ch], n));
    out[ch] = static_cast<float*>(pw_filter_get_dsp_buffer(self->outPorts[ch], n));
  }
  if (self->config.process != nullptr) {
    self->config.process(self->config.user, in.data(), out.data(), channels, n);
  } else {
    for (std::uint32_t ch = 0; ch < channels; ++ch) {
      if (out[ch] != nullptr) std::memset(out[ch], 0, n * sizeof(float));
    }
  }
  // The clock runs on by one cycle at a time; more means the graph skipped
  // cycles. A new driver (another clock id) starts its own count.
  if (position->clock.id == self->clockId && self->nextPosition != 0 &&
      position->clock.position > self->nextPosition)
    self->skipped.fetch_add(1, std::memory_order_relaxed);
  self->clockId = position->clock.id;
  self->nextPosition = position->clock.position + position->clock.duration;
  self->rate.store(position->clock.rate.denom, std::memory_order_relaxed);
  self->frames.store(n, std::memory_order_relaxed);
  self->cycleCount.fetch_add(1, std::memory_order_relaxed);
}

// The output device's latency arrives on our output ports (direction Input:
// from there to the ear); players learn it through the tap.
void onFilterParam(void* data, void* portData, std::uint32_t id, const spa_pod* param) {
  auto* self = static_cast<PwChain::Impl*>(data);
  if (id != SPA_PARAM_Latency || portData == nullptr) return;
  for (std::uint32_t ch = 0; ch < self->config.channels; ++ch) {
    if (self->outPorts[ch] != portData) continue;
    spa_latency_info info{};
    if (param == nullptr) {
      self->behindKnown[ch] = false;
    } else if (spa_latency_parse(param, &info) >= 0 && info.direction == SPA_DIRECTION_INPUT) {
      self->behind[ch] = info;
      self->behindKnown[ch] = true;
    } else {
      return;
    }
    self->publishLatency();
  }
}

const pw_filter_events filterEvents = [] {
  pw_filter_events e{};  // unnamed members stay null
  e.version = PW_VERSION_FILTER_EVENTS;
  e.state_changed = onFilterState;
  e.param_changed = onFilterParam;
  e.process = onFilterProcess;
  return e;
}();

}  // namespace

void PwChain::Impl::onGraphChanged() {
  relinkVanished();
  route();
}

void PwChain::Impl::route() {
  // A new "default" metadata (the session manager restarted) knows none of
  // our keys: set them all again.
  auto md = c->metadataByName.find("default");
  const std::uint32_t metadataId = md == c->metadataByName.end() ? 0 : md->second->globalId;
  if (metadataId != routedIn) {
    routed.clear();
    routedIn = metadataId;
  }
  for (auto it = routed.begin(); it != routed.end();)
    it = c->nodes.count(it->first) == 0 ? routed.erase(it) : std::next(it);
  if (!routing || tapSerialNo == 0) return;
  const std::string value = std::to_string(tapSerialNo);
  for (const auto& [id, n] : c->nodes) {
    if (!isStream(n) || routed.count(id) != 0) continue;
    // Decide only once the stream's client and its process are known.
    if (n.clientId != 0 && c->clientPids.count(n.clientId) == 0) continue;
    if (n.pid == c->ownPid) continue;
    if (config.excludedPid && n.pid == *config.excludedPid) continue;
    if (c->setMetadata("default", id, "target.object", "Spa:Id", value) >= 0) {
      routed[id] = value;
      routedAt[id] = std::chrono::steady_clock::now();
    }
  }
}

void PwChain::Impl::unrouteAll() {
  for (auto& [id, proxies] : ownStreamLinks)
    for (pw_proxy* p : proxies) pw_proxy_destroy(p);
  ownStreamLinks.clear();
  routedAt.clear();
  // The mirror learns our own key writes a round trip late, and the metadata
  // lives in the session manager, which a sync with the server does not wait
  // for: a key we set may still look absent here. Absent is cleared too (a
  // no-op when it really is); only another value is a user's move, kept.
  if (!routed.empty() && c->connected) c->syncLocked(config.timeout);
  for (const auto& [id, value] : routed) {
    auto current = c->metadataValue("default", id, "target.object");
    if (!current || *current == value) c->setMetadata("default", id, "target.object", "", "");
  }
  routed.clear();
}

// Streams we linked ourselves had no session manager to route them: back on
// the output device the same way, with links that end with the stream.
std::vector<std::uint32_t> PwChain::Impl::ownLinkedStreams() const {
  std::vector<std::uint32_t> ids;
  for (const auto& [id, proxies] : ownStreamLinks) ids.push_back(id);
  return ids;
}

void PwChain::Impl::returnToOutput(const std::vector<std::uint32_t>& streams) {
  for (std::uint32_t id : streams) {
    if (c->nodes.count(id) == 0 || c->nodes.count(outputNode.id) == 0) continue;
    for (pw_proxy* p : linkStreamTo(*c, id, outputNode.id, true)) pw_proxy_destroy(p);
  }
}

bool PwChain::Impl::hasLink(std::uint32_t outPort, std::uint32_t inPort) const {
  return std::any_of(c->links.begin(), c->links.end(), [&](const auto& e) {
    return e.second.outputPort == outPort && e.second.inputPort == inPort;
  });
}

void PwChain::Impl::addLink(std::uint32_t outNode, std::uint32_t outPort, std::uint32_t inNode,
                            std::uint32_t inPort) {
  pw_proxy* l = createLinkObject(c->core, outNode, outPort, inNode, inPort, false);
  if (l == nullptr) throw Failure("Verbindung anlegen", -errno);
  linkProxies.push_back({l, outNode, outPort, inNode, inPort});
}

// A link of ours that someone destroyed (pw-cli destroy, a patchbay) while
// both its ports live is made again at once; a vanished port means a node of
// the chain is gone, which the liveness reads report.
void PwChain::Impl::relinkVanished() {
  constexpr std::uint32_t relinkLimit = 64;  // per chain: never a storm against a hostile peer
  for (auto& l : linkProxies) {
    if (hasLink(l.outPort, l.inPort)) {
      l.seen = true;
      continue;
    }
    if (!l.seen || relinkCount >= relinkLimit) continue;
    if (c->ports.count(l.outPort) == 0 || c->ports.count(l.inPort) == 0) continue;
    pw_proxy* fresh = createLinkObject(c->core, l.outNode, l.outPort, l.inNode, l.inPort, false);
    if (fresh == nullptr) continue;
    pw_proxy_destroy(l.proxy);
    l.proxy = fresh;
    l.seen = false;
    ++relinkCount;
  }
}

std::uint32_t PwChain::Impl::findPort(std::uint32_t node, bool output, bool monitor,
                                      const std::string& channel, std::uint32_t index) const {
  std::vector<PortInfo> candidates;
  for (const auto& [id, port] : c->ports)
    if (port.nodeId == node && port.output == output && port.monitor == monitor)
      candidates.push_back(port);
  for (const auto& port : candidates)
    if (port.channel == channel) return port.id;
  // A sink with other positions (a mono sink, say): pair by order.
  return index < candidates.size() ? candidates[index].id : 0;
}

// The delay from the tap's input to the ear. The monitor ports hand the sound
// to the filter within the same cycle, so the chain itself adds no buffering:
// the engine's latency plus the device's. The device part stays in the units
// its ports give (quanta, frames, ns), so PipeWire scales it with the quantum
// and rate the graph runs at.
spa_latency_info PwChain::Impl::heardLatency() const {
  spa_latency_info info{};
  spa_latency_info_combine_start(&info, SPA_DIRECTION_INPUT);
  for (std::uint32_t ch = 0; ch < config.channels; ++ch)
    if (behindKnown[ch]) spa_latency_info_combine(&info, &behind[ch]);
  spa_latency_info_combine_finish(&info);
  const auto engine = static_cast<std::uint64_t>(std::max<std::int64_t>(0, engineLatency.count()));
  info.min_ns += engine;
  info.max_ns += engine;
  return info;
}

// Published on the tap's input side, where the players' streams link.
void PwChain::Impl::publishLatency() {
  if (tap == nullptr || tornDown) return;
  spa_latency_info info = heardLatency();
  if (publishedOnce && spa_latency_info_compare(&info, &published) == 0) return;
  std::array<std::uint8_t, 256> buffer{};
  spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer.data(), static_cast<std::uint32_t>(buffer.size()));
  const spa_pod* params[] = {spa_latency_build(&b, SPA_PARAM_Latency, &info)};
  if (pw_stream_update_params(tap, params, 1) < 0) return;
  published = info;
  publishedOnce = true;
}

void PwChain::Impl::destroyObjects() {
  // Links before the filter, the filter before the tap.
  for (auto& l : linkProxies) pw_proxy_destroy(l.proxy);
  linkProxies.clear();
  if (filter != nullptr) {
    spa_hook_remove(&filterHook);
    pw_filter_disconnect(filter);
    pw_filter_destroy(filter);
    filter = nullptr;
  }
  if (tap != nullptr) {
    // The filter's end regroups the graph, and the server then sends the tap
    // new activations with event descriptors; arriving after the tap's proxy
    // is gone they are dropped unclosed (one descriptor per rebuild or two
    // while players come and go). Received first, they go with the tap.
    if (c->connected) c->syncLocked(config.timeout);
    spa_hook_remove(&tapHook);
    pw_stream_disconnect(tap);
    pw_stream_destroy(tap);
    tap = nullptr;
  }
}

// ---- PwChain -------------------------------------------------------------------

PwChain::PwChain(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

PwChain::~PwChain() { teardown(); }

// The tap is a capture stream of ours that calls itself a sink: gone when we
// are, its monitor ports carry what the routed streams play, and unlike a null
// sink it tells the players linked to it how late they are heard (the Latency
// it publishes on its input side; a null sink reports 0 whatever lies behind
// it). What it captures itself is dropped: the filter reads the monitor ports.
void PwChain::Impl::createTapSink() {
  std::string position = "[ ";
  for (const auto& ch : channelNames) position += ch + " ";
  position += "]";
  pw_properties* p = pw_properties_new(
      PW_KEY_MEDIA_TYPE, "Audio",
      PW_KEY_MEDIA_CATEGORY, "Capture",
      PW_KEY_NODE_NAME, config.tapName.c_str(),
      PW_KEY_NODE_DESCRIPTION, config.tapName.c_str(),
      PW_KEY_MEDIA_CLASS, "Audio/Sink",
      "audio.position", position.c_str(),
      PW_KEY_NODE_AUTOCONNECT, "false",
      // Never a candidate for the default sink.
      PW_KEY_PRIORITY_SESSION, "0",
      PW_KEY_NODE_VIRTUAL, "true",
      nullptr);
  pw_properties_setf(p, "audio.channels", "%u", config.channels);
  tap = pw_stream_new(c->core, config.tapName.c_str(), p);
  if (tap == nullptr) throw Failure("Tap erstellen", -errno);
  pw_stream_add_listener(tap, &tapHook, &tapEvents, this);

  // The graph's rate; a new rate means a new chain.
  spa_audio_info_raw raw{};
  raw.format = SPA_AUDIO_FORMAT_F32P;
  raw.channels = config.channels;
  const std::uint32_t graphRate = c->graphRateLocked();
  raw.rate = graphRate != 0 ? graphRate : 48000;
  static const std::map<std::string, spa_audio_channel> ids = {
      {"MONO", SPA_AUDIO_CHANNEL_MONO}, {"FL", SPA_AUDIO_CHANNEL_FL}, {"FR", SPA_AUDIO_CHANNEL_FR},
      {"FC", SPA_AUDIO_CHANNEL_FC},     {"LFE", SPA_AUDIO_CHANNEL_LFE}, {"RL", SPA_AUDIO_CHANNEL_RL},
      {"RR", SPA_AUDIO_CHANNEL_RR},     {"SL", SPA_AUDIO_CHANNEL_SL}, {"SR", SPA_AUDIO_CHANNEL_SR}};
  for (std::uint32_t ch = 0; ch < config.channels; ++ch) raw.position[ch] = ids.at(channelNames[ch]);
  std::array<std::uint8_t, 1024> buffer{};
  spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer.data(), static_cast<std::uint32_t>(buffer.size()));
  const spa_pod* params[] = {spa_format_audio_raw_build(&b, SPA_PARAM_EnumFormat, &raw)};
  if (const int r = pw_stream_connect(
          tap, PW_DIRECTION_INPUT, PW_ID_ANY,
          static_cast<pw_stream_flags>(PW_STREAM_FLAG_MAP_BUFFERS | PW_STREAM_FLAG_RT_PROCESS), params, 1);
      r < 0)
    throw Failure("Tap erstellen", r);
  // The session manager gives the sink its monitor ports once it takes it up.
  const auto ready = [&] {
    if (tapError != 0) return true;
    const std::uint32_t id = pw_stream_get_node_id(tap);
    if (id == SPA_ID_INVALID) return false;
    auto n = c->nodes.find(id);
    if (n == c->nodes.end() || n->second.serial == 0) return false;
    std::uint32_t monitors = 0;
    for (const auto& [pid, port] : c->ports)
      if (port.nodeId == id && port.output && port.monitor) ++monitors;
    return monitors >= config.channels;
  };
  if (!c->waitUntil(ready, config.timeout) || tapError != 0)
    throw Failure("Tap erstellen", tapError != 0 ? tapError : -ETIMEDOUT);
  tapId = pw_stream_get_node_id(tap);
  tapSerialNo = c->nodes[tapId].serial;
}

// The filter with one DSP port per channel and direction; its process
// callback is the real-time path.
void PwChain::Impl::createFilter() {
  pw_properties* props = pw_properties_new(
      PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Filter", PW_KEY_MEDIA_ROLE, "DSP",
      PW_KEY_NODE_NAME, config.filterName.c_str(), PW_KEY_NODE_DESCRIPTION, config.filterName.c_str(),
      PW_KEY_NODE_AUTOCONNECT, "false", nullptr);
  if (!config.latency.empty()) pw_properties_set(props, PW_KEY_NODE_LATENCY, config.latency.c_str());
  filter = pw_filter_new(c->core, config.filterName.c_str(), props);
  if (filter == nullptr) throw Failure("Filter anlegen", -errno);
  pw_filter_add_listener(filter, &filterHook, &filterEvents, this);
  for (std::uint32_t ch = 0; ch < config.channels; ++ch) {
    const std::string& pos = channelNames[ch];
    for (const bool input : {true, false}) {
      const std::string portName = (input ? "input_" : "output_") + pos;
      void* port = pw_filter_add_port(
          filter, input ? PW_DIRECTION_INPUT : PW_DIRECTION_OUTPUT, PW_FILTER_PORT_FLAG_MAP_BUFFERS, 0,
          pw_properties_new(PW_KEY_FORMAT_DSP, "32 bit float mono audio", PW_KEY_PORT_NAME,
                            portName.c_str(), PW_KEY_AUDIO_CHANNEL, pos.c_str(), nullptr),
          nullptr, 0);
      if (port == nullptr) throw Failure("Filter-Port anlegen", -errno);
      (input ? inPorts : outPorts)[ch] = port;
    }
  }
  if (const int r = pw_filter_connect(
          filter, static_cast<pw_filter_flags>(PW_FILTER_FLAG_RT_PROCESS | PW_FILTER_FLAG_CUSTOM_LATENCY),
          nullptr, 0); r < 0)
    throw Failure("Filter verbinden", r);
  const auto ready = [&] {
    const std::uint32_t id = pw_filter_get_node_id(filter);
    if (id == SPA_ID_INVALID || c->nodes.count(id) == 0) return false;
    std::uint32_t count = 0;
    for (const auto& [pid, port] : c->ports)
      if (port.nodeId == id) ++count;
    return count >= 2 * config.channels;
  };
  if (!c->waitUntil(ready, config.timeout)) throw Failure("Filter verbinden", -ETIMEDOUT);
  filterId = pw_filter_get_node_id(filter);
}

// Tap monitor -> filter inputs, filter outputs -> the sink's playback ports.
void PwChain::Impl::linkTapToFilterToSink() {
  for (std::uint32_t ch = 0; ch < config.channels; ++ch) {
    const std::string& pos = channelNames[ch];
    const std::uint32_t tapOut = findPort(tapId, true, true, pos, ch);
    const std::uint32_t filterIn = findPort(filterId, false, false, pos, ch);
    const std::uint32_t filterOut = findPort(filterId, true, false, pos, ch);
    const std::uint32_t sinkIn = findPort(outputNode.id, false, false, pos, ch);
    if (tapOut == 0 || filterIn == 0 || filterOut == 0) throw Failure("Ports finden", -ENOENT);
    addLink(tapId, tapOut, filterId, filterIn);
    if (sinkIn == 0) continue;  // the sink has fewer channels: this one stays unplayed
    addLink(filterId, filterOut, outputNode.id, sinkIn);
  }
  const auto ready = [&] {
    return std::all_of(linkProxies.begin(), linkProxies.end(),
                       [&](const Link& l) { return hasLink(l.outPort, l.inPort); });
  };
  if (!c->waitUntil(ready, config.timeout)) throw Failure("Verbindung anlegen", -ETIMEDOUT);
}

// Last, so no stream is moved into a tap that nobody hears.
void PwChain::Impl::startRouting() {
  routing = config.routeAtOnce;
  observerKey = c->nextObserver++;
  c->graphObservers[observerKey] = [this] { onGraphChanged(); };
  if (!routing) {
    pw_filter_set_active(filter, false);
    isPaused = true;
  }
  onGraphChanged();
  c->syncLocked(config.timeout);
}

std::unique_ptr<PwChain> PwChain::build(PwConnection& connection, ChainConfig config) {
  if (config.channels < 1 || config.channels > maxChannels)
    throw Failure("Kanalzahl pruefen", -EINVAL);
  auto impl = std::make_unique<Impl>();
  Impl& s = *impl;
  s.connection = &connection;
  s.c = &connection.impl();
  s.config = std::move(config);
  s.channelNames = positions(s.config.channels);
  auto chain = std::unique_ptr<PwChain>(new PwChain(std::move(impl)));

  LoopLock lock(s.c->loop);
  try {
    if (!s.c->connected) throw Failure("Mit PipeWire verbinden", -EPIPE);
    auto sink = s.c->defaultSinkLocked();
    if (!sink) throw Failure("Standard-Ausgabegeraet lesen", -ENODEV);
    s.outputNode = *sink;
    s.createTapSink();
    s.createFilter();
    s.linkTapToFilterToSink();
    s.engineLatency = latencyOf(s.config.engineLatencySeconds);
    s.publishLatency();
    s.startRouting();
  } catch (...) {
    s.routing = false;
    s.c->graphObservers.erase(s.observerKey);
    s.unrouteAll();
    s.destroyObjects();
    s.c->syncLocked(s.config.timeout);
    s.tornDown = true;
    throw;
  }
  return chain;
}

void PwChain::teardown() noexcept {
  Impl& s = *impl_;
  LoopLock lock(s.c->loop);
  if (s.tornDown) return;
  s.tornDown = true;
  s.routing = false;
  s.c->graphObservers.erase(s.observerKey);
  const auto own = s.ownLinkedStreams();
  s.unrouteAll();
  if (s.c->connected) {
    s.returnToOutput(own);
    s.c->syncLocked(s.config.timeout);
    // Let WirePlumber move the streams back before their sink disappears, or
    // they would be parked on a dying node for a moment.
    s.c->waitUntil(
        [&] {
          return std::none_of(s.c->links.begin(), s.c->links.end(), [&](const auto& e) {
            return e.second.inputNode == s.tapId;
          });
        },
        leaveTapTimeout);
  }
  s.destroyObjects();
  if (s.c->connected) {
    s.c->syncLocked(s.config.timeout);
    s.c->waitUntil(
        [&] { return s.c->nodes.count(s.tapId) == 0 && s.c->nodes.count(s.filterId) == 0; },
        s.config.timeout);
  }
}

bool PwChain::pause() {
  Impl& s = *impl_;
  LoopLock lock(s.c->loop);
  if (s.tornDown || s.isPaused) return false;
  s.routing = false;
  const auto own = s.ownLinkedStreams();
  s.unrouteAll();
  s.returnToOutput(own);
  s.c->syncLocked(s.config.timeout);
  pw_filter_set_active(s.filter, false);
  s.isPaused = true;
  return true;
}

bool PwChain::resume() {
  Impl& s = *impl_;
  LoopLock lock(s.c->loop);
  if (s.tornDown || !s.isPaused) return false;
  pw_filter_set_active(s.filter, true);
  s.routing = true;
  s.onGraphChanged();
  s.c->syncLocked(s.config.timeout);
  s.isPaused = false;
  return true;
}

void PwChain::setEngineLatency(double seconds) {
  Impl& s = *impl_;
  LoopLock lock(s.c->loop);
  s.engineLatency = latencyOf(seconds);
  s.publishLatency();
}

bool PwChain::paused() const {
  LoopLock lock(impl_->c->loop);
  return impl_->isPaused;
}

std::uint32_t PwChain::tapNodeId() const { return impl_->tapId; }
std::uint64_t PwChain::tapSerial() const { return impl_->tapSerialNo; }
std::uint32_t PwChain::filterNodeId() const { return impl_->filterId; }
NodeInfo PwChain::output() const { return impl_->outputNode; }
std::optional<std::int32_t> PwChain::excludedPid() const { return impl_->config.excludedPid; }

std::vector<std::uint32_t> PwChain::routedStreams() const {
  LoopLock lock(impl_->c->loop);
  std::vector<std::uint32_t> out;
  for (const auto& [id, v] : impl_->routed) out.push_back(id);
  return out;
}

std::size_t PwChain::linkUnroutedStreams(std::chrono::milliseconds chance) {
  Impl& s = *impl_;
  LoopLock lock(s.c->loop);
  if (s.tornDown || !s.routing || !s.c->connected) return 0;
  for (auto it = s.ownStreamLinks.begin(); it != s.ownStreamLinks.end();) {
    if (s.c->nodes.count(it->first) != 0) {
      ++it;
      continue;
    }
    for (pw_proxy* p : it->second) pw_proxy_destroy(p);
    it = s.ownStreamLinks.erase(it);
  }
  const auto now = std::chrono::steady_clock::now();
  std::size_t linked = 0;
  for (const auto& [id, value] : s.routed) {
    auto at = s.routedAt.find(id);
    if (at == s.routedAt.end() || now - at->second < chance) continue;
    if (s.ownStreamLinks.count(id) != 0) continue;
    const bool inTap = std::any_of(s.c->links.begin(), s.c->links.end(), [&](const auto& e) {
      return e.second.outputNode == id && e.second.inputNode == s.tapId;
    });
    if (inTap || s.c->metadataValue("default", id, "target.object") != value) continue;
    // Move it as the session manager would have: off wherever it plays now.
    for (const auto& [linkId, l] : s.c->links)
      if (l.outputNode == id) pw_registry_destroy(s.c->registry, linkId);
    auto proxies = linkStreamTo(*s.c, id, s.tapId, false);
    if (proxies.empty()) continue;
    s.ownStreamLinks[id] = std::move(proxies);
    ++linked;
  }
  return linked;
}

bool PwChain::tapAlive() const {
  LoopLock lock(impl_->c->loop);
  return !impl_->tornDown && impl_->c->connected && impl_->c->nodes.count(impl_->tapId) != 0;
}

std::optional<NodeState> PwChain::filterState() const {
  LoopLock lock(impl_->c->loop);
  if (impl_->tornDown || !impl_->c->connected) return std::nullopt;
  auto n = impl_->c->nodes.find(impl_->filterId);
  if (n == impl_->c->nodes.end()) return std::nullopt;
  return n->second.state;
}

std::uint32_t PwChain::relinks() const {
  LoopLock lock(impl_->c->loop);
  return impl_->relinkCount;
}

std::uint64_t PwChain::skippedCycles() const noexcept {
  return impl_->skipped.load(std::memory_order_relaxed);
}

std::uint32_t PwChain::cycleRate() const noexcept { return impl_->rate.load(std::memory_order_relaxed); }
std::uint32_t PwChain::cycleFrames() const noexcept {
  return impl_->frames.load(std::memory_order_relaxed);
}
std::uint64_t PwChain::cycles() const noexcept {
  return impl_->cycleCount.load(std::memory_order_relaxed);
}

// ---- orphans -------------------------------------------------------------------

namespace {
bool ownerGoneLocked(const PwConnection::Impl& c, const NodeInfo& n) {
  // A lingering node outlives its client and names none; else the client
  // must have left or its process be gone.
  if (n.clientId == 0 || c.boundClients.count(n.clientId) == 0) return true;
  // 0: the node's process is not known, so it is not known to be gone.
  return n.pid > 0 && ::kill(n.pid, 0) != 0 && errno == ESRCH;
}
}  // namespace

bool ownerGone(PwConnection& connection, const NodeInfo& node) {
  PwConnection::Impl& c = connection.impl();
  LoopLock lock(c.loop);
  return ownerGoneLocked(c, node);
}

namespace {

bool hasOutputLink(const PwConnection::Impl& c, std::uint32_t node) {
  return std::any_of(c.links.begin(), c.links.end(),
                     [&](const auto& e) { return e.second.outputNode == node; });
}

// A stream whose move into a tap was cut short by that tap's death can stay
// unlinked for good: WirePlumber 0.4 waits for the dead link to activate and
// ignores every later target change. Once its dead key is gone and WirePlumber
// had its chance, link such a stream to the default sink ourselves; the links
// linger past our proxies and end with the stream.
std::size_t relinkStranded(PwConnection::Impl& c, const std::vector<std::uint32_t>& subjects) {
  constexpr std::chrono::milliseconds wirePlumberChance{300};
  const auto settled = [&] {
    return std::all_of(subjects.begin(), subjects.end(), [&](std::uint32_t id) {
      auto n = c.nodes.find(id);
      return n == c.nodes.end() || !isStream(n->second) || hasOutputLink(c, id);
    });
  };
  if (c.waitUntil(settled, wirePlumberChance)) return 0;
  auto sink = c.defaultSinkLocked();
  if (!sink) return 0;
  std::size_t relinked = 0;
  std::vector<pw_proxy*> proxies;
  for (std::uint32_t id : subjects) {
    auto n = c.nodes.find(id);
    if (n == c.nodes.end() || !isStream(n->second) || hasOutputLink(c, id)) continue;
    std::vector<PortInfo> outs, ins;
    for (const auto& [pid, p] : c.ports) {
      if (p.nodeId == id && p.output) outs.push_back(p);
      if (p.nodeId == sink->id && !p.output && !p.monitor) ins.push_back(p);
    }
    bool any = false;
    for (std::size_t i = 0; i < outs.size(); ++i) {
      const PortInfo* match = nullptr;
      for (const auto& in : ins)
        if (in.channel == outs[i].channel) match = &in;
      if (match == nullptr && outs.size() == 1) {
        for (const auto& in : ins) {  // a mono stream plays on every channel
          if (pw_proxy* l = createLinkObject(c.core, id, outs[i].id, sink->id, in.id, true)) {
            proxies.push_back(l);
            any = true;
          }
        }
        continue;
      }
      if (match == nullptr && i < ins.size()) match = &ins[i];
      if (match == nullptr) continue;
      if (pw_proxy* l = createLinkObject(c.core, id, outs[i].id, sink->id, match->id, true)) {
        proxies.push_back(l);
        any = true;
      }
    }
    relinked += any ? 1 : 0;
  }
  c.syncLocked(PwConnection::defaultTimeout);
  for (pw_proxy* p : proxies) pw_proxy_destroy(p);
  return relinked;
}

}  // namespace

OrphanCount removeOrphans(PwConnection& connection, const std::vector<std::string>& names) {
  OrphanCount count;
  PwConnection::Impl& c = connection.impl();
  LoopLock lock(c.loop);
  if (!c.connected) return count;
  std::vector<std::uint32_t> doomed;
  for (const auto& [id, n] : c.nodes) {
    // A chain of a process that still runs (this one, or another instance) is no orphan.
    if (!ownerGoneLocked(c, n)) continue;
    if (std::find(names.begin(), names.end(), n.name) != names.end()) doomed.push_back(id);
  }
  for (std::uint32_t id : doomed) pw_registry_destroy(c.registry, id);
  if (!doomed.empty()) {
    c.syncLocked(PwConnection::defaultTimeout);
    c.waitUntil(
        [&] {
          return std::none_of(doomed.begin(), doomed.end(),
                              [&](std::uint32_t id) { return c.nodes.count(id) != 0; });
        },
        PwConnection::defaultTimeout);
  }
  for (std::uint32_t id : doomed) count.nodes += c.nodes.count(id) == 0 ? 1 : 0;

  // Keys naming a node by serial or id that is gone. Names and other values
  // are left alone: they may be a user's own choice.
  auto md = c.metadataByName.find("default");
  if (md != c.metadataByName.end()) {
    std::vector<std::uint32_t> stale;
    for (const auto& [key, value] : md->second->entries) {
      if (key.second != "target.object" && key.second != "target.node") continue;
      const std::string& v = value.second;
      if (v.empty() || v.find_first_not_of("0123456789") != std::string::npos) continue;
      const std::uint64_t target = std::strtoull(v.c_str(), nullptr, 10);
      const bool exists = std::any_of(c.nodes.begin(), c.nodes.end(), [&](const auto& e) {
        return e.second.serial == target || e.first == target;
      });
      if (!exists && key.second == "target.object") stale.push_back(key.first);
    }
    for (std::uint32_t subject : stale)
      if (c.setMetadata("default", subject, "target.object", "", "") >= 0) ++count.keys;
    if (!stale.empty()) {
      c.syncLocked(PwConnection::defaultTimeout);
      count.relinked = relinkStranded(c, stale);
    }
  }
  return count;
}

}  // namespace korvani::pw
