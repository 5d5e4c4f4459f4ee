// What the probes' streams share: stereo 32-bit float at 48 kHz, buffers
// mapped, processed on the graph's real-time thread.
#pragma once
#include <pipewire/pipewire.h>
#include <spa/node/io.h>
#include <spa/param/audio/format-utils.h>

#include <atomic>
#include <cstdint>
#include <string>

namespace probe {

constexpr std::uint32_t kRate = 48000;
constexpr std::uint32_t kChannels = 2;

// The io_changed handler that keeps the graph clock a stream runs under in
// `Probe::*position`.
template <class Probe, std::atomic<spa_io_position*> Probe::*position>
void keepPosition(void* data, std::uint32_t id, void* area, std::uint32_t /*size*/) {
  if (id == SPA_IO_Position) (static_cast<Probe*>(data)->*position).store(static_cast<spa_io_position*>(area));
}

inline pw_stream_events streamEvents(void (*process)(void*),
                                     void (*ioChanged)(void*, std::uint32_t, void*, std::uint32_t)) {
  pw_stream_events e{};
  e.version = PW_VERSION_STREAM_EVENTS;
  e.io_changed = ioChanged;
  e.process = process;
  return e;
}

inline int connect(pw_stream* s, pw_direction direction) {
  std::uint8_t buffer[1024];
  spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
  spa_audio_info_raw raw{};
  raw.format = SPA_AUDIO_FORMAT_F32;
  raw.channels = kChannels;
  raw.rate = kRate;
  raw.position[0] = SPA_AUDIO_CHANNEL_FL;
  raw.position[1] = SPA_AUDIO_CHANNEL_FR;
  const spa_pod* params[] = {spa_format_audio_raw_build(&b, SPA_PARAM_EnumFormat, &raw)};
  return pw_stream_connect(s, direction, PW_ID_ANY,
                           static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS |
                                                        PW_STREAM_FLAG_RT_PROCESS),
                           params, 1);
}

// A player (to the default sink, `role`) and an ear on `speaker`'s monitor,
// both on one thread loop named `name`, both asking for `latency`
// ("frames/rate"), started. False when either could not be made or connected.
template <class Probe>
bool open(Probe& p, const char* name, const std::string& speaker, const char* role, const char* latency,
          const pw_stream_events* playerEvents, const pw_stream_events* recorderEvents) {
  p.loop = pw_thread_loop_new(name, nullptr);
  if (p.loop == nullptr) return false;
  const std::string ear = std::string(name) + "-ear", player = std::string(name) + "-player";
  p.recorder = pw_stream_new_simple(
      pw_thread_loop_get_loop(p.loop), ear.c_str(),
      pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Capture", PW_KEY_TARGET_OBJECT,
                        speaker.c_str(), "stream.capture.sink", "true", PW_KEY_NODE_DONT_RECONNECT, "true",
                        PW_KEY_NODE_LATENCY, latency, nullptr),
      recorderEvents, &p);
  p.player = pw_stream_new_simple(
      pw_thread_loop_get_loop(p.loop), player.c_str(),
      pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Playback", PW_KEY_MEDIA_ROLE, role,
                        PW_KEY_NODE_LATENCY, latency, nullptr),
      playerEvents, &p);
  if (p.recorder == nullptr || p.player == nullptr) return false;
  pw_thread_loop_lock(p.loop);
  pw_thread_loop_start(p.loop);
  const bool ok = connect(p.recorder, PW_DIRECTION_INPUT) >= 0 && connect(p.player, PW_DIRECTION_OUTPUT) >= 0;
  pw_thread_loop_unlock(p.loop);
  return ok;
}

template <class Probe>
void close(Probe& p) {
  pw_thread_loop_lock(p.loop);
  pw_stream_destroy(p.player);
  pw_stream_destroy(p.recorder);
  pw_thread_loop_unlock(p.loop);
  pw_thread_loop_stop(p.loop);
  pw_thread_loop_destroy(p.loop);
}

}  // namespace probe
