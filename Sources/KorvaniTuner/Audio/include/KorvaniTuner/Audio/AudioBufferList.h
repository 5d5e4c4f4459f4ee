// Audio buffers as the IO procedure receives them. Interleaved audio arrives as
// one buffer of several channels; planar audio (PipeWire's DSP ports) as one
// buffer of one channel each. `bytes` is the size of `data` in bytes.
#pragma once
#include <cstdint>

namespace korvani::audio {

struct AudioBuffer {
  uint32_t channels;
  uint32_t bytes;
  float* data;
};

struct AudioBufferList {
  uint32_t count;
  AudioBuffer* buffers;
};

}  // namespace korvani::audio
