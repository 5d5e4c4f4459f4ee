// Colours of the tray icon and of the panels.
//
// The tray icon is a tuning fork whose look says three things at once: the hue
// says which tuning is active (gold for 432 Hz, nine evenly spaced hues for the
// solfeggio targets, a neutral blue for everything else), stroke weight and
// opacity say the state, and the brightness follows the bar so the colour stays
// readable on a light and on a dark bar. Red is reserved for the error state;
// red and orange are left out of the tuning hues.
//
// Everything here is pure computation in the 0…1 HSB model (hue 0 = red,
// 1/3 = green, 2/3 = blue) and sRGB, safe from any thread; the UI turns the
// results into pixels.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <optional>

namespace korvani {

// An sRGB colour, components 0…1, with alpha.
struct Farbe {
  double r = 0, g = 0, b = 0, a = 1;
  friend bool operator==(const Farbe&, const Farbe&) = default;
};

namespace Leistenfarbe {

enum class Zustand {
  sicher,    // retuning with a known tuning
  unsicher,  // automatic mode while the detection is not confident
  aus,       // not retuning
  fehler,    // an error is shown
};

// The instruction for one icon; equal instructions draw equal icons, so it is
// the key of the icon caches.
struct Anweisung {
  double farbton = 0;
  double saettigung = 0;
  double staerke = 0;  // above 0.5 the symbol is drawn heavy, otherwise regular
  bool blass = false;  // drawn at reduced opacity (mindestDeckung)
  friend bool operator==(const Anweisung&, const Anweisung&) = default;
};

inline constexpr double goldton = 0.11;     // 432 Hz
inline constexpr double neutralton = 0.58;  // every tuning without a hue of its own, and off
inline constexpr double mindestDeckung = 0.78;
inline constexpr std::array<double, 9> solfeggio = {174, 285, 396, 417, 528, 639, 741, 852, 963};
inline constexpr double punktgroesse = 17;
inline constexpr double mindestPunktgroesse = 12;
inline constexpr double mindestKontrast = 4.5;        // panel colours against the window
inline constexpr double mindestKontrastLeiste = 7;    // the icon against the bar

// Hue of a target: 432 → gold, a solfeggio target → its own hue
// (0.17 + i × 0.08625), anything else or none → neutral. A target matches
// when it lies strictly less than 0.5 Hz from the listed frequency.
[[nodiscard]] double farbton(std::optional<double> zielHz) noexcept;
[[nodiscard]] double farbtonFuerFreiesA4(double a4) noexcept;

[[nodiscard]] Anweisung anweisung(std::optional<double> zielHz, Zustand zustand) noexcept;
// The target 432 when the free A4 lies less than 0.5 Hz from it, else none.
[[nodiscard]] Anweisung anweisungFuerFreiesA4(double a4, Zustand zustand) noexcept;

// Relative luminance of an sRGB colour.
[[nodiscard]] double luminanz(double r, double g, double b) noexcept;
// (the larger + 0.05) / (the smaller + 0.05); symmetric.
[[nodiscard]] double kontrast(double luminanzA, double luminanzB) noexcept;
[[nodiscard]] Farbe rgb(double farbton, double saettigung, double helligkeit) noexcept;

struct Lesbar {
  double saettigung = 0;
  double helligkeit = 0;
  friend bool operator==(const Lesbar&, const Lesbar&) = default;
};
// A readable shade of the hue against a background of luminance `aufGrund`:
// on a light background (luminance above 0.3) the brightest shade that reaches
// `ziel`; on a dark one the darkest and most saturated. When none reaches it,
// the shade of the highest contrast.
[[nodiscard]] Lesbar lesbar(double farbton, double saettigung, double aufGrund, double ziel) noexcept;
[[nodiscard]] double helligkeit(double farbton, double saettigung, double aufGrund, double ziel) noexcept;

// The icon's one colour on a light or dark bar: grey for an instruction
// without saturation, otherwise a shade that reaches mindestKontrastLeiste
// against the bar, at mindestDeckung when `blass`.
[[nodiscard]] Farbe symbolfarbe(const Anweisung& anweisung, bool leisteHell) noexcept;
// Heavy stroke (staerke above 0.5) or regular.
[[nodiscard]] bool kraeftig(const Anweisung& anweisung) noexcept;

}  // namespace Leistenfarbe

// Hue, saturation and brightness of an sRGB colour (0…1 each).
struct HSB {
  double farbton = 0, saettigung = 0, helligkeit = 0;
};
[[nodiscard]] HSB hsbAus(const Farbe& farbe) noexcept;

namespace Signalfarben {

// The colour unchanged when it already reaches mindestKontrast against the
// background, else the readable shade of its hue (its own alpha kept). A
// colour with a component that is not a number is returned unchanged.
[[nodiscard]] Farbe lesbarGemacht(const Farbe& farbe, const Farbe& aufGrund) noexcept;

// The desktop's signal colours for a light or a dark appearance, before they
// are made readable.
[[nodiscard]] Farbe grundGruen(bool dunkel) noexcept;
[[nodiscard]] Farbe grundOrange(bool dunkel) noexcept;
[[nodiscard]] Farbe grundRot(bool dunkel) noexcept;

// Readable green, orange and red against the window background `fenster`;
// the appearance is told by the background's luminance.
[[nodiscard]] Farbe gruen(const Farbe& fenster) noexcept;
[[nodiscard]] Farbe orange(const Farbe& fenster) noexcept;
[[nodiscard]] Farbe rot(const Farbe& fenster) noexcept;

}  // namespace Signalfarben

namespace Markenfarbe {

inline constexpr double farbton = 0.11;
inline constexpr double saettigung = 0.78;
// The header band and the texts on it.
inline constexpr Farbe kopfband{26.0 / 255.0, 30.0 / 255.0, 54.0 / 255.0, 1};
inline constexpr Farbe aufKopfband{0.97, 0.97, 0.97, 1};
inline constexpr Farbe aufKopfbandLeise{0.72, 0.72, 0.72, 1};

// The brand gold made readable against the window background `fenster`.
[[nodiscard]] Farbe gold(const Farbe& fenster) noexcept;
// Text on that gold: black when its luminance exceeds 0.35, else white.
[[nodiscard]] Farbe aufGold(const Farbe& fenster) noexcept;

}  // namespace Markenfarbe

}  // namespace korvani

template <>
struct std::hash<korvani::Leistenfarbe::Anweisung> {
  std::size_t operator()(const korvani::Leistenfarbe::Anweisung& a) const noexcept {
    std::size_t h = std::hash<double>{}(a.farbton);
    const auto mische = [&h](std::size_t v) { h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); };
    mische(std::hash<double>{}(a.saettigung));
    mische(std::hash<double>{}(a.staerke));
    mische(std::hash<bool>{}(a.blass));
    return h;
  }
};
