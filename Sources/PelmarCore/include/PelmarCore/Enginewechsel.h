// Whether the control side resets an engine before pointing the switcher at it,
// so that it does not replay stale audio from its delay lines.
#pragma once
#include <cstdint>

namespace pelmar {

struct Enginewechsel {
  // An engine selected less than this long ago may still be audible or about to be.
  static constexpr double sperrfrist = 0.2;

  // True when the new engine is neither the selected nor the active one and was
  // last selected more than `sperrfrist` seconds ago (never: +infinity).
  [[nodiscard]] static constexpr bool darfZuruecksetzen(std::int32_t neu, std::int32_t gewaehlt,
                                                        std::int32_t aktiv,
                                                        double sekundenSeitAuswahl) noexcept {
    return sekundenSeitAuswahl > sperrfrist && neu != gewaehlt && neu != aktiv;
  }
};

}  // namespace pelmar
