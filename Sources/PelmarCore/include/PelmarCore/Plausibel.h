// Whether a displayed value can be right at all, so that a broken counter
// shows as such instead of as an absurd number.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>

namespace korvani {

struct Plausibel {
  static constexpr double hoechsteVerspaetungMillis = 1000.0;
  // The real-time layer counts microseconds in 32 bits; near its top the
  // counter has saturated.
  static constexpr double gesaettigtMillis = 4'294'000.0;

  struct Befund {
    // Set when the value is impossible: the reason.
    std::optional<std::string> unmoeglich;

    [[nodiscard]] bool inOrdnung() const noexcept { return !unmoeglich; }
    [[nodiscard]] static Befund ok() { return {}; }
    [[nodiscard]] static Befund mit(std::string grund) { return Befund{std::move(grund)}; }
    bool operator==(const Befund&) const = default;
  };

  [[nodiscard]] static Befund verspaetung(double millis);
  [[nodiscard]] static Befund pegel(double level);
  [[nodiscard]] static Befund lastProzent(double prozent);
  [[nodiscard]] static Befund stimmung(double a4Hz);

  // The normal text for a sound value, "unplausibel (<reason>)" otherwise.
  [[nodiscard]] static std::string anzeige(const Befund& befund, const std::function<std::string()>& sonst);
};

}  // namespace korvani
