// The three pitch engines. The raw value is the switcher's engine index and the
// integer stored under the settings key "engine"; it is not the declaration order.
#pragma once
#include <cstdint>
#include <optional>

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

}  // namespace pelmar
