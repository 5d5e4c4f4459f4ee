// The panel's shared look: light and dark appearance, the colours every
// control uses, the text styles, and palettes set explicitly for each
// appearance (so neither the desktop's theme nor a style sheet decides).
//
// Main thread only (fonts and palettes are Qt GUI objects).
#pragma once

#include <QColor>
#include <QFont>
#include <QPalette>
#include <QString>

class QWidget;

namespace korvani::ui {

enum class Erscheinung { hell, dunkel };

// The colours of one appearance. gold, gruen and orange are made readable
// against `hintergrund`.
struct Farben {
  QColor hintergrund;   // window and panel background
  QColor primaer;       // primary label colour
  QColor sekundaer;     // secondary label colour
  QColor tertiaer;      // tertiary label colour
  QColor gold;          // the brand gold, readable on the background
  QColor aufGold;       // text on gold
  QColor kopfband;      // header band
  QColor aufKopfband;   // text on the band
  QColor aufKopfbandLeise;
  QColor gruen;
  QColor orange;
  QColor systemgruen;   // the plain system green (status line on the dark band)

  // The primary colour at an opacity, for tracks and containers.
  [[nodiscard]] QColor primaerMit(double deckkraft) const;
};

[[nodiscard]] const Farben& farben(Erscheinung e);

// The desktop's appearance as its palette tells it (dark when the window
// colour is dark); light without an application.
[[nodiscard]] Erscheinung systemErscheinung();
// The appearance a widget is shown in: set by setzeErscheinung() on it or a
// parent, else the desktop's.
[[nodiscard]] Erscheinung erscheinungVon(const QWidget* w);
// Sets the appearance's palette on the widget and its children and
// remembers the appearance for erscheinungVon().
void setzeErscheinung(QWidget* w, Erscheinung e);
[[nodiscard]] QPalette palette(Erscheinung e);

// Text styles, in the sizes of the panel's layout units (logical pixels).
enum class Textstil { caption, caption2, callout, headline, body, title3 };
[[nodiscard]] QFont schrift(Textstil stil, bool mono = false);
// The system font at a size in layout units, optionally bold-ish.
[[nodiscard]] QFont schrift(double groesse, QFont::Weight gewicht = QFont::Normal, bool mono = false);

// The application's text for a key (the key when it has none).
[[nodiscard]] QString tx(const char* key);

}  // namespace korvani::ui
