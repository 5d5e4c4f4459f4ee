/*
 * Finds, measures and silences float samples in an array of AudioBuffer records, where one buffer
 * may hold several interleaved channels. A global channel number counts through the buffers in
 * order and is resolved to a start pointer and a stride, which the single-channel silencing then
 * writes through. The records and their memory stay the caller's; nothing is allocated here.
 */
#include "PelmarCore/Ausgabepuffer.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "PelmarCore/Blockmass.h"

namespace pelmar {
namespace {

// Steps by the caller's byte distance instead of sizeof(AudioBuffer), so records that sit further
// apart than this type's size are still found.
const AudioBuffer& record(const AudioBuffer* first, std::size_t abstand, std::uint32_t i) noexcept {
  const auto* base = reinterpret_cast<const unsigned char*>(first);
  return *reinterpret_cast<const AudioBuffer*>(base + abstand * i);
}

// Smallest frame count over the buffers that have channels; -1 when none has any.
std::int64_t kleinsteRahmen(const AudioBuffer* puffer, std::uint32_t anzahl, std::size_t abstand) noexcept {
  // Starting at -1 keeps "no buffer has channels" apart from a real count of 0 frames.
  std::int64_t kleinste = -1;
  if (puffer == nullptr) return kleinste;
  for (std::uint32_t i = 0; i < anzahl; ++i) {
    const AudioBuffer& b = record(puffer, abstand, i);
    if (b.channelCount < 1) continue;
    const std::int64_t r = Blockmass::rahmen(b.dataByteSize, b.channelCount);
    if (kleinste < 0 || r < kleinste) kleinste = r;
  }
  return kleinste;
}

}  // namespace

std::optional<Kanal> Ausgabepuffer::kanal(const AudioBuffer* puffer, std::uint32_t anzahl, std::size_t abstand,
                                          std::uint32_t kanal) noexcept {
  if (puffer == nullptr) return std::nullopt;
  std::uint64_t erster = 0;  // global index of the buffer's first channel
  for (std::uint32_t i = 0; i < anzahl; ++i) {
    const AudioBuffer& b = record(puffer, abstand, i);
    // With buffers of 2 and 1 channels, channel 2 passes the first buffer, erster becomes 2, and
    // the second yields data + 0 with stride 1. A matching buffer without memory ends the search,
    // because no later buffer can hold that channel.
    if (kanal < erster + b.channelCount) {
      if (b.data == nullptr) return std::nullopt;
      return Kanal{b.data + (kanal - erster), b.channelCount};
    }
    erster += b.channelCount;
  }
  return std::nullopt;
}

bool Ausgabepuffer::verstumme(const AudioBuffer* puffer, std::uint32_t anzahl, std::size_t abstand,
                              std::uint32_t kanal, std::int64_t rahmen) noexcept {
  const auto k = Ausgabepuffer::kanal(puffer, anzahl, abstand, kanal);
  if (!k) return false;
  // The caller must keep rahmen within the frames this buffer holds. Zero or a negative count
  // writes nothing and still returns true.
  for (std::int64_t f = 0; f < rahmen; ++f) k->data[static_cast<std::size_t>(f) * k->stride] = 0.0f;
  return true;
}

std::uint32_t Ausgabepuffer::rahmen(const AudioBuffer* puffer, std::uint32_t anzahl, std::size_t abstand) noexcept {
  const std::int64_t r = kleinsteRahmen(puffer, anzahl, abstand);
  // The shortest buffer sets the result, so that many frames fit in each buffer that has channels;
  // -1 becomes 0.
  return r < 0 ? 0 : static_cast<std::uint32_t>(std::min<std::int64_t>(r, UINT32_MAX));
}

void Ausgabepuffer::verstummeAb(const AudioBuffer* puffer, std::uint32_t anzahl, std::size_t abstand,
                                std::uint32_t ab) noexcept {
  if (puffer == nullptr) return;
  for (std::uint32_t i = 0; i < anzahl; ++i) {
    const AudioBuffer& b = record(puffer, abstand, i);
    if (b.channelCount < 1 || b.data == nullptr) continue;
    // Frames become bytes through the buffer's own channel count: with 2 channels and 4 bytes a
    // sample, frame 256 starts at byte 2048. If that is at or past the end, the buffer is left as
    // it is.
    const std::int64_t von = std::int64_t{ab} * b.channelCount * Blockmass::bytesProSample;
    if (von < b.dataByteSize)
      std::memset(reinterpret_cast<unsigned char*>(b.data) + von, 0, static_cast<std::size_t>(b.dataByteSize - von));
  }
}

}  // namespace pelmar
