/*
 * Supplies a legend for the bar symbol: the tunings, the states with their captions, sample bars
 * to draw on, and the drawing itself. The drawing goes through Leistenfarbe for the colour and
 * weight and through Leistensymbol for the shape, so the legend holds no colour rules of its own.
 */
#include "KorvaniTuner/UI/Leistenlegende.h"

#include <QPainter>

#include "KorvaniTuner/UI/Leistensymbol.h"
#include "PelmarCore/Leistenfarbe.h"
#include "PelmarCore/TuningPreset.h"

namespace korvani::ui {

// Presets without a target frequency are left out, since a Stimmung needs a value in hertz.
std::vector<Leistenlegende::Stimmung> Leistenlegende::stimmungen() {
  std::vector<Stimmung> out;
  for (const TuningPreset& p : TuningPreset::all())
    if (p.targetHz) out.push_back({p.id, *p.targetHz});
  return out;
}

std::vector<Leistenlegende::Zustandszeile> Leistenlegende::zustaende() {
  return {{Zustand::sicher, QStringLiteral("432"), QStringLiteral("voll und kräftig")},
          {Zustand::unsicher, QStringLiteral("432?"), QStringLiteral("blass und dünn")},
          {Zustand::aus, QString(), QStringLiteral("grau, ohne Farbton")},
          {Zustand::fehler, QString(), QString::fromUtf8("rot — nur hierfür")}};
}

// The flag marks a dark bar; zeichneSymbol passes its inverse on, because symbolfarbe asks whether
// the bar is light.
std::vector<Leistenlegende::Leiste> Leistenlegende::leisten() {
  return {{QColor::fromRgbF(0.96f, 0.96f, 0.96f), false},
          {QColor::fromRgbF(0.91f, 0.86f, 0.78f), false},
          {QColor::fromRgbF(0.13f, 0.13f, 0.13f), true}};
}

bool Leistenlegende::symbolVorhanden() {
  return !Leistensymbol::umriss(Leistensymbol::Gewicht::kraeftig, 17).isEmpty();
}

void Leistenlegende::zeichneSymbol(QPainter& p, const QRectF& r, Zustand zustand, std::optional<double> zielHz,
                                   const Leiste& leiste) {
  const Leistenfarbe::Zustand z = [zustand] {
    switch (zustand) {
      case Zustand::sicher: return Leistenfarbe::Zustand::sicher;
      case Zustand::unsicher: return Leistenfarbe::Zustand::unsicher;
      case Zustand::aus: return Leistenfarbe::Zustand::aus;
      case Zustand::fehler: return Leistenfarbe::Zustand::fehler;
    }
    // Reached only by a value outside the enumerators. The switch has no default, so a compiler
    // can warn when a state is added.
    return Leistenfarbe::Zustand::aus;
  }();
  const Leistenfarbe::Anweisung a = Leistenfarbe::anweisung(zielHz, z);
  // Same rules as the tray item: the colour for a light or a dark bar (the
  // beige one is light), at reduced opacity for a pale state.
  const QColor farbe = qfarbe(Leistenfarbe::symbolfarbe(a, !leiste.dunkel));
  Leistensymbol::zeichne(p, r, Leistensymbol::gewicht(a), farbe);
}

}  // namespace korvani::ui
