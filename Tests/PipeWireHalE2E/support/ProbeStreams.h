// What the probes' streams share: stereo 32-bit float at 48 kHz, buffers
// mapped, processed on the graph's real-time thread.
#pragma once
#include <pipewire/pipewire.h>
#include <spa/param/audio/format-utils.h>

#include <cstdint>

namespace probe {

constexpr std::uint32_t kRate = 48000;
constexpr std::uint32_t kChannels = 2;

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

}  // namespace probe
