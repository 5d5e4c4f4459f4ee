#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QImage>

#include <memory>

#include "KorvaniTuner/UI/Leistensymbol.h"
#include "UITest.h"

namespace {
using namespace korvani;
using korvani::ui::Leistensymbol;
using Leistenfarbe::Zustand;

[[maybe_unused]] auto* const kUmgebung =
    ::testing::AddGlobalTestEnvironment(new ui::uitest::QtUmgebung<QGuiApplication>("leistensymbol_test"));

struct Abdruck {
  int deckend = 0;       // pixels with any ink
  int fremdeFarbe = 0;   // fully inked pixels whose colour is not the one given
  bool symmetrisch = true;
  bool randFrei = true;  // the outermost ring of pixels is empty
};

Abdruck vermesse(const QImage& roh, const QColor& farbe) {
  const QImage b = roh.convertToFormat(QImage::Format_ARGB32);
  Abdruck a;
  for (int y = 0; y < b.height(); ++y)
    for (int x = 0; x < b.width(); ++x) {
      const QColor c = b.pixelColor(x, y);
      if (c.alpha() == 0) continue;
      ++a.deckend;
      if (x == 0 || y == 0 || x == b.width() - 1 || y == b.height() - 1) a.randFrei = false;
      if (c.alpha() == farbe.alpha() &&
          (std::abs(c.red() - farbe.red()) > 1 || std::abs(c.green() - farbe.green()) > 1 ||
           std::abs(c.blue() - farbe.blue()) > 1))
        ++a.fremdeFarbe;
      if (std::abs(b.pixelColor(b.width() - 1 - x, y).alpha() - c.alpha()) > 8) a.symmetrisch = false;
    }
  return a;
}

// The two weights must be told apart at every tray size; the fork stays in
// the one colour (trays must not see a second one), symmetric, inside its box.
TEST(LeistensymbolTest, TwoWeightsInOneColourAtEveryTraySize) {
  const auto an = Leistenfarbe::anweisung(432, Zustand::sicher);
  const auto aus = Leistenfarbe::anweisung(432, Zustand::aus);
  ASSERT_EQ(Leistensymbol::gewicht(an), Leistensymbol::Gewicht::kraeftig);
  ASSERT_EQ(Leistensymbol::gewicht(aus), Leistensymbol::Gewicht::leicht);
  const QColor gold = ui::qfarbe(Leistenfarbe::symbolfarbe(an, true));
  for (int px : Leistensymbol::traygroessen()) {
    SCOPED_TRACE(px);
    const QImage schwer = Leistensymbol::bild(an, gold, px);
    const QImage leicht = Leistensymbol::bild(aus, gold, px);
    ASSERT_EQ(schwer.size(), QSize(px, px));
    const Abdruck s = vermesse(schwer, gold);
    const Abdruck l = vermesse(leicht, gold);
    EXPECT_GT(l.deckend, px * px / 20);  // visible
    EXPECT_GT(s.deckend, l.deckend * 13 / 10);
    EXPECT_LT(s.deckend, px * px / 2);   // a fork, not a blob
    EXPECT_EQ(s.fremdeFarbe, 0);
    EXPECT_EQ(l.fremdeFarbe, 0);
    EXPECT_TRUE(s.symmetrisch);
    EXPECT_TRUE(l.symmetrisch);
    EXPECT_TRUE(s.randFrei);
  }
  // The pale state's opacity reaches the pixels.
  const auto unsicher = Leistenfarbe::anweisung(432, Zustand::unsicher);
  const QColor blass = ui::qfarbe(Leistenfarbe::symbolfarbe(unsicher, true));
  EXPECT_EQ(blass.alpha(), 199);  // 0.78
  const QImage b = Leistensymbol::bild(unsicher, blass, 32).convertToFormat(QImage::Format_ARGB32);
  int hoechste = 0;
  for (int y = 0; y < 32; ++y)
    for (int x = 0; x < 32; ++x) hoechste = std::max(hoechste, b.pixelColor(x, y).alpha());
  EXPECT_EQ(hoechste, 199);
}

TEST(LeistensymbolTest, CacheHoldsOneIconPerInstructionAndBar) {
  ui::Symbolspeicher speicher;
  const auto an = Leistenfarbe::anweisung(528, Zustand::sicher);
  const auto aus = Leistenfarbe::anweisung(std::nullopt, Zustand::aus);
  const qint64 erstes = speicher.symbol(an, true).cacheKey();
  EXPECT_EQ(speicher.symbol(an, true).cacheKey(), erstes);
  EXPECT_EQ(speicher.eintraege(), 1u);
  EXPECT_NE(speicher.symbol(an, false).cacheKey(), erstes);
  (void)speicher.symbol(aus, true);
  (void)speicher.symbol(Leistenfarbe::anweisung(963, Zustand::aus), true);  // the same grey instruction
  EXPECT_EQ(speicher.eintraege(), 3u);

  // The light and the dark bar get the rule's two shades; every size is there.
  EXPECT_EQ(speicher.farbe(an, true), ui::qfarbe(Leistenfarbe::symbolfarbe(an, true)));
  EXPECT_NE(speicher.farbe(an, true), speicher.farbe(an, false));
  EXPECT_EQ(speicher.farbe(aus, true), QColor(107, 107, 107));  // white level 0.42
  EXPECT_EQ(speicher.symbol(an, true).availableSizes().size(), Leistensymbol::traygroessen().size());
}

}  // namespace
