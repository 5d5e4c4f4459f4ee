// The tuning-fork icon of the tray and of the legend: our own drawing in two
// weights, in the one colour the colour rules give for an instruction and a
// bar brightness.
//
// Thread safety: GUI thread only (QPixmap/QIcon); the drawing itself into a
// QImage is safe from any thread.
#pragma once

#include <QColor>
#include <QIcon>
#include <QImage>
#include <QPainterPath>

#include <cstddef>
#include <functional>
#include <unordered_map>
#include <vector>

#include "PelmarCore/Leistenfarbe.h"

class QPainter;
class QRectF;

namespace korvani::ui {

[[nodiscard]] QColor qfarbe(const Farbe& farbe);
[[nodiscard]] Farbe farbeAus(const QColor& farbe);

class Leistensymbol {
 public:
  enum class Gewicht {
    kraeftig,  // heavy strokes: retuning and sure, or an error
    leicht,    // regular strokes: off or unsure
  };
  [[nodiscard]] static Gewicht gewicht(const Leistenfarbe::Anweisung& anweisung) noexcept;

  // The fork as a filled outline in a square of side `seite`: two tines joined
  // by a round bend, and the stem below it.
  [[nodiscard]] static QPainterPath umriss(Gewicht gewicht, qreal seite);
  // Draws the fork centred in `feld` (a square is used) in `farbe`.
  static void zeichne(QPainter& maler, const QRectF& feld, Gewicht gewicht, const QColor& farbe);
  // The icon at `pixel` × `pixel` device pixels, transparent around the fork.
  [[nodiscard]] static QImage bild(const Leistenfarbe::Anweisung& anweisung, const QColor& farbe, int pixel);

  // The pixel sizes a tray icon is offered in (trays pick the nearest).
  static const std::vector<int>& traygroessen();
};

// Colours and icons per (instruction, bar brightness). Never emptied: it holds
// at most one entry per combination in use, a few dozen at most.
class Symbolspeicher {
 public:
  [[nodiscard]] QColor farbe(const Leistenfarbe::Anweisung& anweisung, bool leisteHell);
  // The icon in every tray size.
  [[nodiscard]] const QIcon& symbol(const Leistenfarbe::Anweisung& anweisung, bool leisteHell);
  [[nodiscard]] std::size_t eintraege() const noexcept { return symbole_.size(); }

 private:
  struct Farbschluessel {
    Leistenfarbe::Anweisung anweisung;
    bool hell = true;
    friend bool operator==(const Farbschluessel&, const Farbschluessel&) = default;
  };
  struct Streuung {
    std::size_t operator()(const Farbschluessel& s) const noexcept {
      return std::hash<Leistenfarbe::Anweisung>{}(s.anweisung) * 2 + (s.hell ? 1 : 0);
    }
  };
  std::unordered_map<Farbschluessel, QColor, Streuung> farben_;
  std::unordered_map<Farbschluessel, QIcon, Streuung> symbole_;
};

}  // namespace korvani::ui
