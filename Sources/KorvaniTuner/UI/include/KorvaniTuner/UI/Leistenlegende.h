// What the tray legend shows: every preset with a target, the three sample
// bars, the four icon states, and the icon drawn by the same rules as the
// tray item. Main thread only (drawing).
#pragma once

#include <QColor>
#include <QString>
#include <optional>
#include <string>
#include <vector>

class QPainter;
class QRectF;

namespace korvani::ui {

struct Leistenlegende {
  static constexpr double hoehe = 500;
  static constexpr double balkenBreite = 90;
  static constexpr double balkenHoehe = 30;
  // 28 + 96 × n + 28: 1112 for the eleven presets.
  [[nodiscard]] static constexpr double breiteFuer(std::size_t n) { return 28 + 96.0 * static_cast<double>(n) + 28; }

  struct Stimmung {
    std::string id;
    double zielHz;
  };
  // Every preset that has a target frequency, in the presets' order.
  [[nodiscard]] static std::vector<Stimmung> stimmungen();

  enum class Zustand { sicher, unsicher, aus, fehler };
  struct Zustandszeile {
    Zustand zustand;
    QString label;
    QString beschriftung;
  };
  [[nodiscard]] static std::vector<Zustandszeile> zustaende();

  struct Leiste {
    QColor farbe;
    bool dunkel;
  };
  // Light (white 0.96), beige (0.91, 0.86, 0.78) and dark (white 0.13).
  [[nodiscard]] static std::vector<Leiste> leisten();

  [[nodiscard]] static bool symbolVorhanden();
  static void zeichneSymbol(QPainter& p, const QRectF& r, Zustand zustand, std::optional<double> zielHz,
                            const Leiste& leiste);
};

}  // namespace korvani::ui
