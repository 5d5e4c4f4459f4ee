#include "KorvaniTuner/UI/Leistenlegende.h"

#include <QPainter>

#include "PelmarCore/TuningPreset.h"

namespace korvani::ui {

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

std::vector<Leistenlegende::Leiste> Leistenlegende::leisten() {
  return {{QColor::fromRgbF(0.96f, 0.96f, 0.96f), false},
          {QColor::fromRgbF(0.91f, 0.86f, 0.78f), false},
          {QColor::fromRgbF(0.13f, 0.13f, 0.13f), true}};
}

bool Leistenlegende::symbolVorhanden() { return true; }

void Leistenlegende::zeichneSymbol(QPainter&, const QRectF&, Zustand, std::optional<double>, const Leiste&) {}

}  // namespace korvani::ui
