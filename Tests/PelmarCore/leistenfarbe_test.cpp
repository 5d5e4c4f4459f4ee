/*
 * Checks how a tuning target and a state become a readable icon colour. A target gives a hue, hue
 * and state give an instruction, and the instruction is turned into a colour for a light or dark
 * bar by searching for a shade with enough contrast. The luminance, contrast and HSB conversions
 * under that search are tested by themselves, and the later tests use them to judge its results.
 * The signal and brand colours go through the same kind of contrast check against a window
 * background.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <unordered_set>

#include "PelmarCore/Leistenfarbe.h"

namespace {
using namespace korvani;
using Leistenfarbe::Anweisung;
using Leistenfarbe::Zustand;

constexpr double kFast = 1e-9;  // the search values carry one rounding of n × step

// Leaves out alpha, so the contrast checks below treat a translucent colour as if it were opaque.
double lum(const Farbe& c) { return Leistenfarbe::luminanz(c.r, c.g, c.b); }

// The tolerance is open at its ends: 432.4 still counts as 432, while 431.5 and 432.5 fall back to
// the neutral hue 0.58. Zero, NaN and no target are neutral too.
TEST(LeistenfarbeTest, HueOfEveryTargetWithTheHalfHertzTolerance) {
  struct Row {
    std::optional<double> ziel;
    double ton;
  };
  // The nine tones from 174 to 963 spread evenly over the hues 0.17 to 0.86, a step of 0.69 / 8 =
  // 0.08625. 528 is the fifth, so its hue is 0.17 + 4 × 0.08625 = 0.515. 432 stands apart with
  // 0.11.
  const Row rows[] = {
      {std::nullopt, 0.58}, {432, 0.11},      {432.4, 0.11},   {431.6, 0.11},   {432.5, 0.58},  {431.5, 0.58},
      {174, 0.17},          {285, 0.25625},   {396, 0.3425},   {417, 0.42875},  {528, 0.515},   {528.49, 0.515},
      {639, 0.60125},       {741, 0.6875},    {852, 0.77375},  {963, 0.86},     {963.5, 0.58},  {440, 0.58},
      {0, 0.58},            {std::numeric_limits<double>::quiet_NaN(), 0.58},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.ziel ? std::to_string(*r.ziel) : "none");
    EXPECT_NEAR(Leistenfarbe::farbton(r.ziel), r.ton, 1e-12);
  }
  EXPECT_EQ(Leistenfarbe::farbtonFuerFreiesA4(432.49), 0.11);
  EXPECT_EQ(Leistenfarbe::farbtonFuerFreiesA4(432.5), 0.58);
  EXPECT_EQ(Leistenfarbe::farbtonFuerFreiesA4(528), 0.58);  // a free A4 has no solfeggio hue
}

// The target matters only while the state is sure or unsure; off and error give the same
// instruction for any target listed. A sure state without a target keeps the neutral hue but drops
// to saturation 0.3, which sets it apart from 440. When unsure, those two are the same.
TEST(LeistenfarbeTest, InstructionByStateAndTarget) {
  struct Row {
    std::optional<double> ziel;
    Zustand zustand;
    Anweisung erwartet;
  };
  const Row rows[] = {
      {432, Zustand::sicher, {0.11, 0.78, 1.0, false}},
      {528, Zustand::sicher, {0.515, 0.78, 1.0, false}},
      {440, Zustand::sicher, {0.58, 0.78, 1.0, false}},
      {std::nullopt, Zustand::sicher, {0.58, 0.3, 1.0, false}},
      {432, Zustand::unsicher, {0.11, 0.68, 0.25, true}},
      {440, Zustand::unsicher, {0.58, 0.68, 0.25, true}},
      {std::nullopt, Zustand::unsicher, {0.58, 0.68, 0.25, true}},
      {432, Zustand::aus, {0.58, 0, 0.25, false}},
      {963, Zustand::aus, {0.58, 0, 0.25, false}},
      {std::nullopt, Zustand::aus, {0.58, 0, 0.25, false}},
      {432, Zustand::fehler, {0, 0.8, 1.0, false}},
      {std::nullopt, Zustand::fehler, {0, 0.8, 1.0, false}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(::testing::Message() << (r.ziel ? *r.ziel : -1) << " state " << static_cast<int>(r.zustand));
    const Anweisung a = Leistenfarbe::anweisung(r.ziel, r.zustand);
    EXPECT_NEAR(a.farbton, r.erwartet.farbton, 1e-12);
    EXPECT_EQ(a.saettigung, r.erwartet.saettigung);
    EXPECT_EQ(a.staerke, r.erwartet.staerke);
    EXPECT_EQ(a.blass, r.erwartet.blass);
    // Strengths here are either 1.0 or 0.25, and only the full one counts as strong.
    EXPECT_EQ(Leistenfarbe::kraeftig(a), r.erwartet.staerke > 0.5);
  }
  // A free 432.3 lies within the tolerance and must give exactly the preset's instruction. 435 is
  // handled like no target at all, so it gets the weaker saturation.
  EXPECT_EQ(Leistenfarbe::anweisungFuerFreiesA4(432.3, Zustand::sicher), Leistenfarbe::anweisung(432, Zustand::sicher));
  EXPECT_EQ(Leistenfarbe::anweisungFuerFreiesA4(435, Zustand::sicher),
            Leistenfarbe::anweisung(std::nullopt, Zustand::sicher));
}

// Equal instructions must hash and compare alike, or a cache keyed by them would keep duplicates.
// Twelve inserts cover four states by four targets.
TEST(LeistenfarbeTest, InstructionsAreCacheKeys) {
  std::unordered_set<Anweisung> schluessel;
  for (Zustand z : {Zustand::sicher, Zustand::unsicher, Zustand::aus, Zustand::fehler})
    for (std::optional<double> ziel : {std::optional<double>(), std::optional<double>(432), std::optional<double>(440),
                                       std::optional<double>(528)})
      schluessel.insert(Leistenfarbe::anweisung(ziel, z));
  // sicher: 4 distinct, unsicher: 432/440 and none share neutral → 3, aus: 1, fehler: 1.
  EXPECT_EQ(schluessel.size(), 9u);
  // The lookup compares doubles exactly, so the off instruction has to carry these very constants
  // and not computed neighbours.
  EXPECT_TRUE(schluessel.contains(Anweisung{0.58, 0, 0.25, false}));
}

TEST(LeistenfarbeTest, LuminanceContrastAndHsb) {
  EXPECT_DOUBLE_EQ(Leistenfarbe::luminanz(1, 1, 1), 1.0);
  EXPECT_DOUBLE_EQ(Leistenfarbe::luminanz(0, 0, 0), 0.0);
  EXPECT_NEAR(Leistenfarbe::luminanz(0.03928, 0.03928, 0.03928), 0.03928 / 12.92, 1e-15);  // the linear branch
  EXPECT_NEAR(Leistenfarbe::luminanz(0.5, 0.5, 0.5), 0.21404, 1e-5);
  EXPECT_NEAR(Leistenfarbe::luminanz(1, 0, 0), 0.2126, 1e-15);
  // Contrast is (lighter + 0.05) / (darker + 0.05), here 1.05 / 0.05 = 21. The order of the
  // arguments does not matter.
  EXPECT_DOUBLE_EQ(Leistenfarbe::kontrast(0, 1), 21.0);
  EXPECT_DOUBLE_EQ(Leistenfarbe::kontrast(1, 0), 21.0);
  EXPECT_DOUBLE_EQ(Leistenfarbe::kontrast(0.3, 0.7), Leistenfarbe::kontrast(0.7, 0.3));

  struct Row {
    double h, s, v;
    Farbe rgb;
  };
  // In the row 0.5, 0.5, 0.8 the weakest channel is 0.8 × (1 − 0.5) = 0.4. Hue 5.5 / 6 lies
  // halfway between magenta and red, so blue is at half. Hue 1.0 wraps round to red.
  const Row rows[] = {
      {0, 1, 1, {1, 0, 0, 1}},           {1.0 / 3, 1, 1, {0, 1, 0, 1}}, {2.0 / 3, 1, 1, {0, 0, 1, 1}},
      {0.5, 0.5, 0.8, {0.4, 0.8, 0.8, 1}}, {0.9, 0, 0.6, {0.6, 0.6, 0.6, 1}}, {1.0, 1, 1, {1, 0, 0, 1}},
      {5.5 / 6, 1, 1, {1, 0, 0.5, 1}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(::testing::Message() << r.h << "," << r.s << "," << r.v);
    const Farbe c = Leistenfarbe::rgb(r.h, r.s, r.v);
    EXPECT_NEAR(c.r, r.rgb.r, 1e-12);
    EXPECT_NEAR(c.g, r.rgb.g, 1e-12);
    EXPECT_NEAR(c.b, r.rgb.b, 1e-12);
    // The way back works only where the hue is unique: a grey has none, and 1.0 comes back as 0.
    if (r.s > 0 && r.h < 1) {  // and back
      const HSB z = hsbAus(c);
      EXPECT_NEAR(z.farbton, r.h, 1e-12);
      EXPECT_NEAR(z.saettigung, r.s, 1e-12);
      EXPECT_NEAR(z.helligkeit, r.v, 1e-12);
    }
  }
}

// The icon colours worked through for a light bar (luminance 0.88) and a dark
// bar (0.02) against the bar contrast 7.
TEST(LeistenfarbeTest, ReadableShadesOfTheWorkedExamples) {
  // A negative kontrast means the table gives no figure; the row must still reach 7.
  struct Row {
    const char* name;
    double h, s, grund;
    double saettigung, helligkeit, kontrast;
  };
  const Row rows[] = {
      {"432 light", 0.11, 0.78, 0.88, 0.78, 0.40, 7.20},
      {"432 dark", 0.11, 0.78, 0.02, 0.78, 0.90, 7.17},
      {"error light", 0.0, 0.8, 0.88, 0.8, 0.60, -1},
      {"error dark", 0.0, 0.8, 0.02, 0.38, 0.96, 7.00},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const auto l = Leistenfarbe::lesbar(r.h, r.s, r.grund, 7);
    EXPECT_NEAR(l.saettigung, r.saettigung, kFast);
    EXPECT_NEAR(l.helligkeit, r.helligkeit, kFast);
    // The shorter function must return the same brightness as the full search.
    EXPECT_EQ(Leistenfarbe::helligkeit(r.h, r.s, r.grund, 7), l.helligkeit);
    const Farbe c = Leistenfarbe::rgb(r.h, l.saettigung, l.helligkeit);
    const double k = Leistenfarbe::kontrast(r.grund, lum(c));
    EXPECT_GE(k, 7.0);
    if (r.kontrast > 0) {
      EXPECT_NEAR(k, r.kontrast, 0.005);
    }
  }
}

// Against a brute-force reading of the rule: on a light ground the brightest
// shade that still reaches the target, so one step brighter does not; on a
// dark ground the darkest at the highest saturation that reaches it.
TEST(LeistenfarbeTest, ReadableShadeIsTheFirstThatReachesTheTarget) {
  // Reaching 7 against luminance 0.88 needs a shade of at most 0.93 / 7 − 0.05, about 0.083.
  // Against 0.02 it needs at least 7 × 0.07 − 0.05 = 0.44.
  for (double h = 0; h < 1; h += 0.05) {
    for (double s : {0.3, 0.68, 0.78, 1.0}) {
      SCOPED_TRACE(::testing::Message() << "h " << h << " s " << s);
      const auto hell = Leistenfarbe::lesbar(h, s, 0.88, 7);
      EXPECT_EQ(hell.saettigung, s);
      EXPECT_GE(Leistenfarbe::kontrast(0.88, lum(Leistenfarbe::rgb(h, s, hell.helligkeit))), 7);
      // 0.02 is the brightness step of the search. The guard keeps the brighter neighbour from
      // going past 1.0.
      if (hell.helligkeit < 0.99) {
        EXPECT_LT(Leistenfarbe::kontrast(0.88, lum(Leistenfarbe::rgb(h, s, hell.helligkeit + 0.02))), 7);
      }

      const auto dunkel = Leistenfarbe::lesbar(h, s, 0.02, 7);
      EXPECT_GE(Leistenfarbe::kontrast(0.02, lum(Leistenfarbe::rgb(h, dunkel.saettigung, dunkel.helligkeit))), 7);
      if (dunkel.helligkeit > 0.11) {
        EXPECT_LT(
            Leistenfarbe::kontrast(0.02, lum(Leistenfarbe::rgb(h, dunkel.saettigung, dunkel.helligkeit - 0.02))), 7);
      }
      if (dunkel.saettigung < s - 0.01) {  // a more saturated shade reached it nowhere
        EXPECT_LT(Leistenfarbe::kontrast(0.02, lum(Leistenfarbe::rgb(h, dunkel.saettigung + 0.06, 1.0))), 7);
      }
    }
  }
}

TEST(LeistenfarbeTest, ReadableShadeEdges) {
  // Too little saturation to search on a dark ground.
  EXPECT_EQ(Leistenfarbe::lesbar(0.3, 0.1, 0.02, 7), (Leistenfarbe::Lesbar{0.1, 1.0}));
  // The dark search reaches saturation 0.2 exactly (the last step of 0.8 − n × 0.06)
  // and brightness 1.0: an unreachable target returns the highest contrast seen.
  const auto dunkel = Leistenfarbe::lesbar(0.66, 0.8, 0.02, 30);
  // Even white against 0.02 gives only 1.05 / 0.07 = 15, so a target of 30 forces the search
  // through to its end.
  EXPECT_NEAR(dunkel.saettigung, 0.2, kFast);
  EXPECT_EQ(dunkel.helligkeit, 1.0);
  // On a light ground the darkest shade tried is 0.12, not 0.1.
  const auto hell = Leistenfarbe::lesbar(0.11, 0.78, 0.88, 30);
  // Black against 0.88 gives 0.93 / 0.05 = 18.6, again short of 30. On a light ground only the
  // brightness is searched, so the saturation stays as given.
  EXPECT_EQ(hell.saettigung, 0.78);
  EXPECT_NEAR(hell.helligkeit, 0.12, kFast);
  // Background luminance 0.3 counts as dark.
  EXPECT_EQ(Leistenfarbe::lesbar(0.3, 0.1, 0.3, 7), (Leistenfarbe::Lesbar{0.1, 1.0}));
}

TEST(LeistenfarbeTest, IconColourOnALightAndADarkBar) {
  struct Row {
    const char* name;
    Anweisung a;
    bool hell;
    Farbe grau;  // a < 0: coloured, checked by contrast
  };
  // The target 432 has no effect here: the off state is grey, with a fixed tone for each bar.
  const Anweisung aus = Leistenfarbe::anweisung(432, Zustand::aus);
  const Row grau[] = {
      {"off light", aus, true, {0.42, 0.42, 0.42, 1}},
      {"off dark", aus, false, {0.72, 0.72, 0.72, 1}},
  };
  for (const Row& r : grau) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(Leistenfarbe::symbolfarbe(r.a, r.hell), r.grau);
    EXPECT_FALSE(Leistenfarbe::kraeftig(r.a));
  }

  // Every coloured icon reaches the bar contrast, keeps its hue, and is pale
  // exactly when uncertain.
  for (Zustand z : {Zustand::sicher, Zustand::unsicher, Zustand::fehler}) {
    for (std::optional<double> ziel : {std::optional<double>(), std::optional<double>(432), std::optional<double>(440),
                                       std::optional<double>(174), std::optional<double>(528),
                                       std::optional<double>(741), std::optional<double>(963)}) {
      const Anweisung a = Leistenfarbe::anweisung(ziel, z);
      for (bool hell : {true, false}) {
        SCOPED_TRACE(::testing::Message() << "state " << static_cast<int>(z) << " target " << (ziel ? *ziel : -1)
                                          << (hell ? " light" : " dark"));
        const Farbe c = Leistenfarbe::symbolfarbe(a, hell);
        EXPECT_GE(Leistenfarbe::kontrast(hell ? 0.88 : 0.02, lum(c)), Leistenfarbe::mindestKontrastLeiste);
        EXPECT_EQ(c.a, z == Zustand::unsicher ? 0.78 : 1.0);
        // Hue 0, the error red, sits where the circle closes, so a rounding error could bring it
        // back as almost 1 and fail a plain comparison.
        if (a.farbton > 0) {
          EXPECT_NEAR(hsbAus(c).farbton, a.farbton, 1e-9);
        }
      }
    }
  }
  // The same case as "432 light" in the worked examples, this time through the whole path from
  // target to icon.
  const Farbe gold = Leistenfarbe::symbolfarbe(Leistenfarbe::anweisung(432, Zustand::sicher), true);
  const HSB g = hsbAus(gold);
  EXPECT_NEAR(g.saettigung, 0.78, 1e-9);
  EXPECT_NEAR(g.helligkeit, 0.40, 1e-9);
}

TEST(SignalfarbenTest, ReadableVariantOnlyWhenNeeded) {
  const Farbe weiss{1, 1, 1, 1};
  const Farbe fastSchwarz{0.12, 0.12, 0.12, 1};
  // Already readable: unchanged, bit for bit.
  const Farbe dunkelblau{0.1, 0.1, 0.5, 0.5};
  // Dark blue has a luminance of about 0.025, so its contrast to white is about 1.05 / 0.075 = 14,
  // far above 4.5.
  EXPECT_EQ(Signalfarben::lesbarGemacht(dunkelblau, weiss), dunkelblau);
  // Not readable: same hue, own alpha, reaches 4.5.
  const Farbe hellgelb{1.0, 0.9, 0.3, 0.6};
  // Light yellow reaches only about 1.3 against white, so a darker shade has to be found.
  const Farbe c = Signalfarben::lesbarGemacht(hellgelb, weiss);
  EXPECT_NE(c, hellgelb);
  EXPECT_GE(Leistenfarbe::kontrast(lum(c), 1.0), 4.5);
  EXPECT_EQ(c.a, 0.6);
  EXPECT_NEAR(hsbAus(c).farbton, hsbAus(hellgelb).farbton, 1e-9);
  // Not a colour: unchanged.
  const Farbe kaputt{std::numeric_limits<double>::quiet_NaN(), 0, 0, 1};
  // NaN is not equal to itself, so the unchanged colour is recognised by isnan. An invalid
  // background likewise leaves the colour as it was.
  EXPECT_TRUE(std::isnan(Signalfarben::lesbarGemacht(kaputt, weiss).r));
  EXPECT_EQ(Signalfarben::lesbarGemacht(hellgelb, kaputt), hellgelb);

  for (const Farbe& fenster : {weiss, Farbe{0.93, 0.93, 0.93, 1}, fastSchwarz, Farbe{0.2, 0.2, 0.22, 1}}) {
    SCOPED_TRACE(::testing::Message() << "window " << fenster.r);
    for (const Farbe& s : {Signalfarben::gruen(fenster), Signalfarben::orange(fenster), Signalfarben::rot(fenster),
                           Markenfarbe::gold(fenster)})
      EXPECT_GE(Leistenfarbe::kontrast(lum(s), lum(fenster)), 4.5);
    const Farbe text = Markenfarbe::aufGold(fenster);
    // The text colour depends on the gold actually chosen for this window: black above luminance
    // 0.35, white at or below it.
    EXPECT_EQ(text, lum(Markenfarbe::gold(fenster)) > 0.35 ? (Farbe{0, 0, 0, 1}) : (Farbe{1, 1, 1, 1}));
  }
  // The signal hues stay recognisable: red stays red, green stays green.
  const double rotton = hsbAus(Signalfarben::rot(weiss)).farbton;
  // Red lies at both ends of the hue circle. The smaller of the two distances accepts 0.99 as well
  // as 0.01.
  EXPECT_LT(std::min(rotton, 1 - rotton), 0.02);
  EXPECT_NEAR(hsbAus(Signalfarben::gruen(weiss)).farbton, 0.42, 0.05);
  EXPECT_NEAR(hsbAus(Markenfarbe::gold(weiss)).farbton, 0.11, 1e-9);
  // Gold that reaches 4.5 on white has a luminance of at most 1.05 / 4.5 − 0.05, about 0.18, so
  // its text must be white.
  EXPECT_EQ(Markenfarbe::aufGold(weiss), (Farbe{1, 1, 1, 1}));
  EXPECT_EQ(Markenfarbe::kopfband, (Farbe{26 / 255.0, 30 / 255.0, 54 / 255.0, 1}));
}

}  // namespace
