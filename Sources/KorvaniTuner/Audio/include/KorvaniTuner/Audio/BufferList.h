// The platform-neutral buffer list that the audio platform hands to an IO
// procedure, input and output alike. PipeWire's planar ports arrive as one buffer
// of one channel each; interleaved devices as one buffer of several channels.
#pragma once
#include <cstddef>
#include <cstdint>

#include "PelmarCore/Ausgabepuffer.h"

namespace korvani::audio {

using AudioBuffer = pelmar::AudioBuffer;

// `buffers` points at `bufferCount` consecutive records (null when there are none).
// The list and the sample memory belong to the platform for the duration of one call.
struct AudioBufferList {
  std::uint32_t bufferCount;
  AudioBuffer* buffers;
};

inline constexpr std::size_t kAudioBufferStride = sizeof(AudioBuffer);

}  // namespace korvani::audio
