// Buffer-list arithmetic of the render block path: where a channel lives, how many
// frames a list holds, silencing what the input cannot fill. Real-time safe: no
// allocation, no lock; the buffers stay owned by the caller.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>

namespace pelmar {

// One buffer as the audio platform delivers it: `channelCount` interleaved
// channels of 32-bit float, frame after frame, `dataByteSize` bytes at `data`.
struct AudioBuffer {
  std::uint32_t channelCount;
  std::uint32_t dataByteSize;
  float* data;  // may be null
};

// One channel inside an interleaved buffer: sample k is data[k * stride].
struct Kanal {
  float* data;
  std::uint32_t stride;  // the channel count of its buffer
};

// Every function takes the first record of a buffer list, the record count and the
// distance between records in bytes (sizeof(AudioBuffer) for a plain array).
// Channels are numbered across the list in buffer order.
struct Ausgabepuffer {
  // The channel's first sample and stride; nothing if no buffer holds it or the
  // buffer that holds it has no data.
  [[nodiscard]] static std::optional<Kanal> kanal(const AudioBuffer* puffer, std::uint32_t anzahl,
                                                  std::size_t abstand, std::uint32_t kanal) noexcept;

  // Writes 0.0 into the first `rahmen` frames of the channel and returns true;
  // false (nothing written) if the channel does not exist or has no data.
  static bool verstumme(const AudioBuffer* puffer, std::uint32_t anzahl, std::size_t abstand,
                        std::uint32_t kanal, std::int64_t rahmen) noexcept;

  // The frames the list holds: the smallest count over its buffers that have
  // channels; 0 when none has any. Reads only.
  [[nodiscard]] static std::uint32_t rahmen(const AudioBuffer* puffer, std::uint32_t anzahl,
                                            std::size_t abstand) noexcept;

  // Writes 0.0 into every buffer of the list from frame `ab` to its end (the
  // part of an output block that a shorter input cannot fill).
  static void verstummeAb(const AudioBuffer* puffer, std::uint32_t anzahl, std::size_t abstand,
                          std::uint32_t ab) noexcept;
};

}  // namespace pelmar
