// Pacing of the analysis worker: fast ticks while audio flows, slow ticks
// while nothing new arrives or the engine rests, and a delivery only when the
// estimate changed or after a few unchanged ticks.
#pragma once

namespace korvani::Analysetakt {

inline constexpr double schnell = 0.1;   // seconds between ticks while frames arrive
inline constexpr double langsam = 0.5;   // seconds between ticks otherwise
inline constexpr int hoechstensTicksOhneMeldung = 5;

struct Schritt {
  bool melden;       // deliver the estimate now
  double intervall;  // seconds until the next tick
  friend constexpr bool operator==(const Schritt&, const Schritt&) = default;
};

[[nodiscard]] constexpr Schritt entscheide(bool ruht, bool rahmenVoran, bool schaetzungGeaendert,
                                           int ticksSeitMeldung) noexcept {
  if (ruht || !rahmenVoran) return {false, langsam};
  return {schaetzungGeaendert || ticksSeitMeldung >= hoechstensTicksOhneMeldung, schnell};
}

}  // namespace korvani::Analysetakt
