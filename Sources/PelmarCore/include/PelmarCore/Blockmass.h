// Frame counts of audio buffers: 32-bit float samples, interleaved channels.
#pragma once
#include <cstdint>

namespace pelmar {

struct Blockmass {
  static constexpr std::int64_t bytesProSample = 4;

  // bytes ÷ (channels × 4) for one buffer; 0 when either value is below 1.
  [[nodiscard]] static constexpr std::int64_t rahmen(std::int64_t bytes, std::int64_t kanaele) noexcept {
    if (bytes < 1 || kanaele < 1) return 0;
    return bytes / (kanaele * bytesProSample);
  }

  // The smaller of the input and output frame counts; 0 when a channel count or
  // the output byte count is below 1. An input of fewer than 1 byte is 0 frames.
  [[nodiscard]] static constexpr std::int64_t rahmen(std::int64_t bytesEin, std::int64_t kanaeleEin,
                                                     std::int64_t bytesAus, std::int64_t kanaeleAus) noexcept {
    if (kanaeleEin < 1 || kanaeleAus < 1 || bytesAus < 1) return 0;
    const std::int64_t ein = rahmen(bytesEin, kanaeleEin);
    const std::int64_t aus = rahmen(bytesAus, kanaeleAus);
    return ein < aus ? ein : aus;
  }
};

}  // namespace pelmar
