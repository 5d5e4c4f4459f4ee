/*
 * Works out colours for the tuner's bar symbol, its signal lights and its gold accent. A target
 * frequency selects a hue and the state selects how strongly it shows; that instruction becomes
 * RGB only once the ground is known. The core is a search that varies brightness, and on dark
 * grounds saturation too, until the contrast is sufficient, and the signal and accent colours use
 * it against the window colour. The functions keep no state, and hue, saturation and brightness
 * are fractions of 1.
 */
#include "PelmarCore/Leistenfarbe.h"

#include <algorithm>
#include <cmath>

namespace korvani {

namespace Leistenfarbe {

namespace {

constexpr double kToleranzHz = 0.5;
constexpr double kErsterSolfeggioTon = 0.17;
constexpr double kSolfeggioAbstand = 0.08625;

// The limit itself is excluded: 432.4 counts as 432, 432.5 does not. NaN hits no target.
bool trifft(double hz, double ziel) noexcept { return std::fabs(hz - ziel) < kToleranzHz; }

// The n-th value of start + n × step, formed with one rounding: adding the
// step repeatedly drifts and would end the upward sequence at 0.98.
double glied(double start, double schritt, int n) noexcept { return std::fma(n, schritt, start); }

}  // namespace

double farbton(std::optional<double> zielHz) noexcept {
  if (!zielHz) return neutralton;
  if (trifft(*zielHz, 432)) return goldton;
  // The position in the list sets the hue, not the frequency: the third entry gets 0.17 + 2 ×
  // 0.08625 = 0.3425. Reordering solfeggio therefore recolours the targets.
  for (std::size_t i = 0; i < solfeggio.size(); ++i)
    if (trifft(*zielHz, solfeggio[i])) return glied(kErsterSolfeggioTon, kSolfeggioAbstand, static_cast<int>(i));
  return neutralton;
}

double farbtonFuerFreiesA4(double a4) noexcept { return trifft(a4, 432) ? goldton : neutralton; }

Anweisung anweisung(std::optional<double> zielHz, Zustand zustand) noexcept {
  // Only the sure and unsure states use this hue; switched off is neutral and an error is red,
  // whatever the target.
  const double ton = farbton(zielHz);
  switch (zustand) {
    case Zustand::sicher:
      // A target with a hue of its own, or 440 and other free targets (neutral
      // but coloured), or no target at all (a paler neutral).
      return {ton, zielHz ? 0.78 : 0.3, 1.0, false};
    case Zustand::unsicher:
      return {ton, 0.68, 0.25, true};
    case Zustand::aus:
      return {neutralton, 0, 0.25, false};
    case Zustand::fehler:
      return {0, 0.8, 1.0, false};
  }
  // Reached only by a value outside the enumeration, which is shown like the switched-off state.
  return {neutralton, 0, 0.25, false};
}

Anweisung anweisungFuerFreiesA4(double a4, Zustand zustand) noexcept {
  // A pitch close to 432 is passed on as exactly 432. Others go on as no target, so in the sure
  // state they get the paler saturation 0.3.
  return anweisung(trifft(a4, 432) ? std::optional<double>(432) : std::nullopt, zustand);
}

// Relative luminance as WCAG defines it: the sRGB components, from 0 to 1, are made linear and
// then weighted. Black gives 0 and white 1.
double luminanz(double r, double g, double b) noexcept {
  const auto linear = [](double c) { return c <= 0.03928 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4); };
  return 0.2126 * linear(r) + 0.7152 * linear(g) + 0.0722 * linear(b);
}

// The order of the arguments does not matter. Equal luminances give 1, black against white 1.05 /
// 0.05 = 21.
double kontrast(double luminanzA, double luminanzB) noexcept {
  const double hell = std::max(luminanzA, luminanzB);
  const double dunkel = std::min(luminanzA, luminanzB);
  return (hell + 0.05) / (dunkel + 0.05);
}

Farbe rgb(double h, double s, double v) noexcept {
  if (s <= 0) return {v, v, v, 1};
  const double h6 = h * 6;
  const int i = static_cast<int>(std::floor(h6));
  const double f = h6 - i;
  const double p = v * (1 - s);
  const double q = v * (1 - s * f);
  const double t = v * (1 - s * (1 - f));
  // The double remainder brings each sector into 0 to 5: hue 1.0 gives sector 6 and wraps to red,
  // and hue -0.1 gives -1, which becomes 5.
  switch (((i % 6) + 6) % 6) {
    case 0: return {v, t, p, 1};
    case 1: return {q, v, p, 1};
    case 2: return {p, v, t, 1};
    case 3: return {p, q, v, 1};
    case 4: return {t, p, v, 1};
    default: return {v, p, q, 1};
  }
}

Lesbar lesbar(double h, double s, double aufGrund, double ziel) noexcept {
  const bool hellerGrund = aufGrund > 0.3;
  // Light ground: only the given saturation, brightness from 1.0 down to 0.12.
  // Dark ground: saturation from s down to 0.2 in steps of 0.06, for each the
  // brightness from 0.1 up to 1.0; the darkest, most saturated shade first.
  if (!hellerGrund && s < 0.2) return {s, 1.0};

  // Returned improved when no shade reaches the wanted contrast: the loops below then keep the
  // strongest one seen. Callers therefore get a usable colour but no promise that ziel was met.
  Lesbar bestes{s, hellerGrund ? 1.0 : 0.1};
  double besterKontrast = -1;
  for (int si = 0;; ++si) {
    const double sat = hellerGrund ? s : glied(s, -0.06, si);
    // A light ground leaves after one pass, since its saturation is fixed; a dark one leaves once
    // the saturation falls below 0.2.
    if (hellerGrund ? si > 0 : sat < 0.2) break;
    for (int vi = 0;; ++vi) {
      const double v = hellerGrund ? glied(1.0, -0.02, vi) : glied(0.1, 0.02, vi);
      if (hellerGrund ? v < 0.1 : v > 1.0) break;
      const Farbe c = rgb(h, sat, v);
      const double k = kontrast(aufGrund, luminanz(c.r, c.g, c.b));
      // The first hit wins, so the search order decides which of several sufficient shades is
      // chosen.
      if (k >= ziel) return {sat, v};
      if (k > besterKontrast) {
        besterKontrast = k;
        bestes = {sat, v};
      }
    }
  }
  return bestes;
}

double helligkeit(double h, double s, double aufGrund, double ziel) noexcept {
  return lesbar(h, s, aufGrund, ziel).helligkeit;
}

Farbe symbolfarbe(const Anweisung& a, bool leisteHell) noexcept {
  // Without saturation the hue means nothing, so a fixed grey is used, darker on a light bar and
  // lighter on a dark one, and the search is skipped.
  if (a.saettigung <= 0.001) {
    const double w = leisteHell ? 0.42 : 0.72;
    return {w, w, w, 1};
  }
  // The bar's real colour is not passed in; 0.88 and 0.02 serve as the luminance of a light and a
  // dark one.
  const Lesbar l = lesbar(a.farbton, a.saettigung, leisteHell ? 0.88 : 0.02, mindestKontrastLeiste);
  Farbe c = rgb(a.farbton, l.saettigung, l.helligkeit);
  // Opacity is set after the search, so the contrast was reached for the opaque colour.
  c.a = a.blass ? mindestDeckung : 1.0;
  return c;
}

// True for the sure and error states with strength 1.0, false for the unsure and switched-off ones
// with 0.25.
bool kraeftig(const Anweisung& a) noexcept { return a.staerke > 0.5; }

}  // namespace Leistenfarbe

// Reverses rgb: for (0, 1, 1) green is the first match for the maximum, h is 2 + 1 = 3, and the
// hue becomes 0.5. Black gets saturation 0 instead of a division by zero.
HSB hsbAus(const Farbe& c) noexcept {
  const double hoch = std::max({c.r, c.g, c.b});
  const double tief = std::min({c.r, c.g, c.b});
  const double spanne = hoch - tief;
  HSB e{0, hoch > 0 ? spanne / hoch : 0, hoch};
  // Greys leave here with hue 0, because the hue formulas divide by the spread.
  if (spanne <= 0) return e;
  double h;
  if (hoch == c.r)
    h = (c.g - c.b) / spanne;
  else if (hoch == c.g)
    h = 2 + (c.b - c.r) / spanne;
  else
    h = 4 + (c.r - c.g) / spanne;
  h /= 6;
  // Reds leaning to blue come out negative: (1, 0, 0.5) gives -0.083 and is moved to 0.917.
  if (h < 0) h += 1;
  e.farbton = h;
  return e;
}

namespace Signalfarben {

namespace {
bool endlich(const Farbe& c) noexcept {
  return std::isfinite(c.r) && std::isfinite(c.g) && std::isfinite(c.b) && std::isfinite(c.a);
}
Farbe aus255(int r, int g, int b) noexcept { return {r / 255.0, g / 255.0, b / 255.0, 1}; }
// The limit is the same 0.3 that lesbar uses to tell light from dark, so the base colour and the
// search agree about the ground.
bool istDunkel(const Farbe& fenster) noexcept { return Leistenfarbe::luminanz(fenster.r, fenster.g, fenster.b) <= 0.3; }
}  // namespace

Farbe lesbarGemacht(const Farbe& farbe, const Farbe& aufGrund) noexcept {
  // Must come first: with NaN the contrast test below fails, and rgb would convert NaN to int,
  // which is undefined.
  if (!endlich(farbe) || !endlich(aufGrund)) return farbe;
  const double grund = Leistenfarbe::luminanz(aufGrund.r, aufGrund.g, aufGrund.b);
  if (Leistenfarbe::kontrast(Leistenfarbe::luminanz(farbe.r, farbe.g, farbe.b), grund) >= Leistenfarbe::mindestKontrast)
    return farbe;
  // Only colours with too little contrast get this far. Those that already had enough were
  // returned unchanged, without rounding from the conversion to HSB and back.
  const HSB hsb = hsbAus(farbe);
  const Leistenfarbe::Lesbar l = Leistenfarbe::lesbar(hsb.farbton, hsb.saettigung, grund, Leistenfarbe::mindestKontrast);
  Farbe c = Leistenfarbe::rgb(hsb.farbton, l.saettigung, l.helligkeit);
  // rgb returns an opaque colour, so the original opacity is put back.
  c.a = farbe.a;
  return c;
}

// The common signal colours of Linux desktops, each a little lighter for a
// dark appearance.
Farbe grundGruen(bool dunkel) noexcept { return dunkel ? aus255(0x33, 0xd1, 0x7a) : aus255(0x2e, 0xc2, 0x7e); }
Farbe grundOrange(bool dunkel) noexcept { return dunkel ? aus255(0xff, 0xa3, 0x48) : aus255(0xff, 0x78, 0x00); }
Farbe grundRot(bool dunkel) noexcept { return dunkel ? aus255(0xf6, 0x61, 0x51) : aus255(0xe0, 0x1b, 0x24); }

// The window is used twice: its luminance picks the light or dark base colour, then that colour is
// adjusted until it stands out from the window.
Farbe gruen(const Farbe& fenster) noexcept { return lesbarGemacht(grundGruen(istDunkel(fenster)), fenster); }
Farbe orange(const Farbe& fenster) noexcept { return lesbarGemacht(grundOrange(istDunkel(fenster)), fenster); }
Farbe rot(const Farbe& fenster) noexcept { return lesbarGemacht(grundRot(istDunkel(fenster)), fenster); }

}  // namespace Signalfarben

namespace Markenfarbe {

// Brightness 0.72 is only the starting shade; it stays if the contrast with the window suffices,
// otherwise the search replaces it.
Farbe gold(const Farbe& fenster) noexcept {
  return Signalfarben::lesbarGemacht(Leistenfarbe::rgb(farbton, saettigung, 0.72), fenster);
}

Farbe aufGold(const Farbe& fenster) noexcept {
  const Farbe g = gold(fenster);
  // Decided by the gold as adjusted for this window, not by its starting shade. At luminance 0.35
  // black already reaches 0.40 / 0.05 = 8, white only 1.05 / 0.40, about 2.6.
  return Leistenfarbe::luminanz(g.r, g.g, g.b) > 0.35 ? Farbe{0, 0, 0, 1} : Farbe{1, 1, 1, 1};
}

}  // namespace Markenfarbe

}  // namespace korvani
