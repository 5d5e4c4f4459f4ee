/*
 * Supplies colours, palettes and fonts for a light and a dark look. A widget's look is found by
 * climbing its parents to the nearest one marked by setzeErscheinung; if none is marked, the
 * application palette decides. Painters take the resulting Farben with their translucent text
 * colours, while palette() hands Qt the same text colours blended to opaque ones.
 */
#include "KorvaniTuner/UI/Stil.h"

#include <QCoreApplication>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QVariant>
#include <QWidget>
#include <cmath>

#include "KorvaniTuner/Ressourcen.h"
#include "KorvaniTuner/UI/Farbregeln.h"
#include "KorvaniTuner/UI/Leistensymbol.h"
#include "PelmarCore/Leistenfarbe.h"

namespace korvani::ui {
namespace {

constexpr const char* kErscheinungProperty = "korvaniErscheinung";

QColor mitDeckkraft(QColor c, double a) {
  c.setAlphaF(static_cast<float>(a));
  return c;
}

// The background has to be set first: the brand and signal tones are both derived from it.
Farben baue(Erscheinung e) {
  const bool hell = e == Erscheinung::hell;
  Farben f;
  f.hintergrund = hell ? QColor(246, 246, 246) : QColor(38, 38, 40);
  const QColor text = hell ? QColor(0, 0, 0) : QColor(255, 255, 255);
  f.primaer = mitDeckkraft(text, 0.85);
  f.sekundaer = mitDeckkraft(text, hell ? 0.55 : 0.55);
  f.tertiaer = mitDeckkraft(text, hell ? 0.38 : 0.36);
  const Markentoene m = markenfarben(f.hintergrund);
  f.gold = m.gold;
  f.aufGold = m.aufGold;
  f.kopfband = m.kopfband;
  f.aufKopfband = m.aufKopfband;
  f.aufKopfbandLeise = m.aufKopfbandLeise;
  const Signaltoene s = signalfarben(f.hintergrund, hell);
  f.gruen = s.gruen;
  f.orange = s.orange;
  // The desktop's plain green: the status line sits on the dark header band.
  f.systemgruen = qfarbe(Signalfarben::grundGruen(!hell));
  return f;
}

// Opaque blend of a translucent text colour over the background, for the
// palette roles that some painters draw without blending.
QColor ueber(const QColor& vorne, const QColor& hinten) {
  // Weights the front colour by its alpha and the back by the rest. White at 0.85 over a channel
  // of 38 gives 255 * 0.85 + 38 * 0.15, about 222.
  const float a = vorne.alphaF();
  return QColor::fromRgbF(vorne.redF() * a + hinten.redF() * (1 - a),
                          vorne.greenF() * a + hinten.greenF() * (1 - a),
                          vorne.blueF() * a + hinten.blueF() * (1 - a));
}

}  // namespace

// Replaces the alpha of primaer rather than scaling it: 0.07 means 7 percent opacity, not 7
// percent of 0.85.
QColor Farben::primaerMit(double deckkraft) const {
  QColor c = primaer;
  c.setAlphaF(static_cast<float>(deckkraft));
  return c;
}

const Farben& farben(Erscheinung e) {
  // Both sets are built once, on the first call, and live until the program ends, so callers may
  // hold on to the reference.
  static const Farben hell = baue(Erscheinung::hell);
  static const Farben dunkel = baue(Erscheinung::dunkel);
  return e == Erscheinung::hell ? hell : dunkel;
}

Erscheinung systemErscheinung() {
  // Without an application object there is no palette to ask, so light is the answer.
  if (QCoreApplication::instance() == nullptr) return Erscheinung::hell;
  return QGuiApplication::palette().color(QPalette::Window).lightness() < 128 ? Erscheinung::dunkel : Erscheinung::hell;
}

Erscheinung erscheinungVon(const QWidget* w) {
  // The nearest marked widget wins, so a part of a window can differ from the rest. A stored 1
  // means dark, any other valid value light.
  for (; w != nullptr; w = w->parentWidget()) {
    const QVariant v = w->property(kErscheinungProperty);
    if (v.isValid()) return v.toInt() == 1 ? Erscheinung::dunkel : Erscheinung::hell;
  }
  return systemErscheinung();
}

QPalette palette(Erscheinung e) {
  const Farben& f = farben(e);
  const bool hell = e == Erscheinung::hell;
  const QColor text = ueber(f.primaer, f.hintergrund);
  const QColor leise = ueber(f.sekundaer, f.hintergrund);
  const QColor feld = hell ? QColor(255, 255, 255) : QColor(28, 28, 30);
  QPalette p;
  for (auto gruppe : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
    const bool aus = gruppe == QPalette::Disabled;
    // Only the general text roles fade when disabled; tooltip, placeholder and highlight colours
    // are the same in all three groups.
    const QColor t = aus ? ueber(f.tertiaer, f.hintergrund) : text;
    p.setColor(gruppe, QPalette::Window, f.hintergrund);
    p.setColor(gruppe, QPalette::WindowText, t);
    p.setColor(gruppe, QPalette::Base, feld);
    p.setColor(gruppe, QPalette::AlternateBase, hell ? QColor(240, 240, 240) : QColor(44, 44, 46));
    p.setColor(gruppe, QPalette::Text, t);
    p.setColor(gruppe, QPalette::Button, hell ? QColor(232, 232, 232) : QColor(58, 58, 60));
    p.setColor(gruppe, QPalette::ButtonText, t);
    p.setColor(gruppe, QPalette::BrightText, hell ? QColor(255, 255, 255) : QColor(0, 0, 0));
    p.setColor(gruppe, QPalette::ToolTipBase, feld);
    p.setColor(gruppe, QPalette::ToolTipText, text);
    p.setColor(gruppe, QPalette::PlaceholderText, leise);
    p.setColor(gruppe, QPalette::Highlight, f.gold);
    p.setColor(gruppe, QPalette::HighlightedText, f.aufGold);
    p.setColor(gruppe, QPalette::Link, f.gold);
    p.setColor(gruppe, QPalette::LinkVisited, f.gold);
    p.setColor(gruppe, QPalette::Light, hell ? QColor(255, 255, 255) : QColor(80, 80, 84));
    p.setColor(gruppe, QPalette::Midlight, hell ? QColor(225, 225, 225) : QColor(64, 64, 68));
    p.setColor(gruppe, QPalette::Mid, hell ? QColor(190, 190, 190) : QColor(90, 90, 94));
    p.setColor(gruppe, QPalette::Dark, hell ? QColor(150, 150, 150) : QColor(20, 20, 22));
    p.setColor(gruppe, QPalette::Shadow, QColor(0, 0, 0));
  }
  return p;
}

void setzeErscheinung(QWidget* w, Erscheinung e) {
  // The property steers the code that paints with farben(), the palette the widgets that Qt draws
  // itself; both must be set together or the two would disagree.
  w->setProperty(kErscheinungProperty, e == Erscheinung::dunkel ? 1 : 0);
  w->setPalette(palette(e));
  w->setAutoFillBackground(true);
  w->update();
}

// Size 11 becomes 13.2 and is rounded to 13 pixels, 9.5 becomes 11.4 and so 11. The lower bound of
// 1 is there because setPixelSize accepts only values above zero.
QFont schrift(double groesse, QFont::Weight gewicht, bool mono) {
  QFont f = mono ? QFontDatabase::systemFont(QFontDatabase::FixedFont) : QFontDatabase::systemFont(QFontDatabase::GeneralFont);
  // Layout units are logical pixels; the sizes of the layout are a little
  // small for Linux desktop fonts, hence the common factor.
  f.setPixelSize(std::max(1, static_cast<int>(std::lround(groesse * 1.2))));
  f.setWeight(gewicht);
  return f;
}

QFont schrift(Textstil stil, bool mono) {
  switch (stil) {
    case Textstil::caption: return schrift(10, QFont::Normal, mono);
    case Textstil::caption2: return schrift(9.5, QFont::Normal, mono);
    case Textstil::callout: return schrift(11, QFont::Normal, mono);
    case Textstil::headline: return schrift(11.5, QFont::Bold, mono);
    case Textstil::body: return schrift(11, QFont::Normal, mono);
    case Textstil::title3: return schrift(14, QFont::Normal, mono);
  }
  // Reached only by a value outside the listed cases, which then gets the caption size.
  return schrift(10, QFont::Normal, mono);
}

QString tx(const char* key) { return QString::fromStdString(appText(key)); }

}  // namespace korvani::ui
