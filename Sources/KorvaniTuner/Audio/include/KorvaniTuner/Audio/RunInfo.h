// Facts of a running chain, as the tap engine reports them after a start.
#pragma once

#include <string>

#include "PelmarCore/EngineKind.h"

namespace korvani::audio {

struct RunInfo {
  std::string outputDeviceName = "Unbekannt";  // "Unbekannt" when it cannot be read
  double sampleRate = 0.0;                     // Hz
  int channels = 0;                            // 1 to 8
  double lowLatencySeconds = 0.0;
  double balancedSeconds = 0.0;
  double highQualitySeconds = 0.0;

  [[nodiscard]] double latencyFor(pelmar::EngineKind kind) const noexcept {
    switch (kind) {
      case pelmar::EngineKind::lowLatency: return lowLatencySeconds;
      case pelmar::EngineKind::balanced: return balancedSeconds;
      case pelmar::EngineKind::highQuality: return highQualitySeconds;
    }
    return 0.0;
  }
  friend bool operator==(const RunInfo&, const RunInfo&) = default;
};

}  // namespace korvani::audio
