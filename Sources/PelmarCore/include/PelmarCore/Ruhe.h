// Rest and wake of a running chain: it rests after 60 s in which no other
// program played, and wakes as soon as one does. Times are seconds on one
// monotonic clock that the caller supplies.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace korvani {

struct Ruhe {
  static constexpr double fristSekunden = 60.0;
  enum class Schritt { bleiben, einschlafen, aufwachen };

  static constexpr std::string_view textRuht = "Ruht — kein Programm gibt Ton aus";
  static constexpr std::string_view wieTonErkannt = "Ton erkannt";
  static constexpr std::string_view wieSekuendlicherBlick = "beim sekündlichen Blick";
  static constexpr std::string_view textRechnerAufgewacht = "Rechner aufgewacht";

  [[nodiscard]] static constexpr Schritt entscheide(bool ruht, bool andereSpielen,
                                                    double stillSeitSekunden) noexcept {
    if (ruht) return andereSpielen ? Schritt::aufwachen : Schritt::bleiben;
    // NaN compares false: no rest on a broken clock.
    return (stillSeitSekunden >= fristSekunden && !andereSpielen) ? Schritt::einschlafen : Schritt::bleiben;
  }

  // "Aufgewacht — " + wie
  [[nodiscard]] static std::string aufgewachtEintrag(std::string_view wie);

  // The controller's `stillSeit` and the rest check of the per-second look.
  struct Uhr {
    std::optional<double> stillSeit;

    // pruefeRuhe: updates `stillSeit` and says whether to call ruhen() or aufwachen().
    Schritt pruefe(bool ruht, bool andereSpielen, double jetzt) noexcept {
      if (andereSpielen) {
        stillSeit.reset();
      } else if (!stillSeit) {
        stillSeit = jetzt;
      }
      const double still = stillSeit ? jetzt - *stillSeit : 0.0;
      return entscheide(ruht, andereSpielen, still);
    }
    // Watching (re)started, the chain woke, or the engine stopped.
    void zuruecksetzen() noexcept { stillSeit.reset(); }
  };
};

}  // namespace korvani
