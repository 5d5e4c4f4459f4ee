// The three pitch engines. The raw value is the switcher's engine index and the
// integer stored under the settings key "engine"; it is not the declaration order.
#pragma once
#include <cstdint>
#include <optional>
#include <string_view>

namespace pelmar {

enum class EngineKind : std::int32_t {
  lowLatency = 0,
  balanced = 2,
  highQuality = 1,
};

[[nodiscard]] constexpr std::int32_t rawValue(EngineKind kind) noexcept {
  return static_cast<std::int32_t>(kind);
}

// Nothing for a value that names no engine (e.g. a damaged settings entry).
[[nodiscard]] constexpr std::optional<EngineKind> engineKindFromRaw(std::int32_t raw) noexcept {
  switch (raw) {
    case 0: return EngineKind::lowLatency;
    case 1: return EngineKind::highQuality;
    case 2: return EngineKind::balanced;
    default: return std::nullopt;
  }
}

// The name on the command line, in the diagnostic report and in the benchmarks.
[[nodiscard]] constexpr std::string_view engineName(EngineKind kind) noexcept {
  switch (kind) {
    case EngineKind::lowLatency: return "lowLatency";
    case EngineKind::balanced: return "balanced";
    case EngineKind::highQuality: return "highQuality";
  }
  return "?";
}

// Nothing for a name that is none of the three.
[[nodiscard]] constexpr std::optional<EngineKind> engineKindNamed(std::string_view name) noexcept {
  for (EngineKind k : {EngineKind::lowLatency, EngineKind::balanced, EngineKind::highQuality})
    if (engineName(k) == name) return k;
  return std::nullopt;
}

// How the engines are made, the same in the capture chain and the file modes.
struct EngineSettings {
  // The low-latency engine's delay line, in frames.
  static constexpr std::uint32_t grainFrames = 2048;
  // The stretch engines' analysis interval.
  static constexpr double intervalMs = 30.0;
  // The stretch engines' block: short for balanced, long for high quality.
  [[nodiscard]] static constexpr double blockMs(EngineKind kind) noexcept {
    return kind == EngineKind::highQuality ? 240.0 : 120.0;
  }
};

}  // namespace pelmar
