/*
 * Pins the preset list, the cent arithmetic and the localized preset texts to fixed expectations.
 * The numeric tests need no resources and mostly compare doubles exactly, because stored constants
 * and clamped results must not drift. The text tests first install a process-wide core bundle,
 * which keyword, background and the button explanations are then looked up in, and clear it
 * afterwards. Where a translation is expected, it is read straight from the strings file, so the
 * lookup is not checked against itself.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <unordered_set>

#include "PelmarCore/StringsDatei.h"
#include "PelmarCore/Textbuendel.h"
#include "PelmarCore/TuningMath.h"
#include "PelmarCore/TuningPreset.h"

namespace {
using korvani::TuningPreset;
namespace TuningMath = korvani::TuningMath;
namespace fs = std::filesystem;

const fs::path kResources = KORVANI_RESOURCES;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(TuningPresetTest, ListHoldsTheElevenPresetsWithStoredFactorsAndShifts) {
  struct Row {
    const char* id;
    double target;
    const char* note;
    double referenceHz;
    double factor;
    const char* shift;
  };
  const Row rows[] = {
      {"432", 432, "A4", 440, 0.981818, "\u221231.8 ct"},
      {"528", 528, "C5", 523.251, 1.009074, "+15.6 ct"},
      {"174", 174, "F3", 174.614, 0.996484, "\u22126.1 ct"},
      {"285", 285, "C#4", 277.183, 1.028206, "+48.2 ct"},
      {"396", 396, "G4", 391.995, 1.010217, "+17.6 ct"},
      {"417", 417, "G#4", 415.305, 1.004081, "+7.1 ct"},
      {"639", 639, "D#5", 622.254, 1.026912, "+46.0 ct"},
      {"741", 741, "F#5", 739.989, 1.001366, "+2.4 ct"},
      {"852", 852, "G#5", 830.609, 1.025752, "+44.0 ct"},
      {"963", 963, "B5", 987.767, 0.974926, "\u221244.0 ct"},
      {"440", 440, "A4", 440, 1.0, "\u00B10.0 ct"},
  };
  const auto all = TuningPreset::all();
  // Has to be fatal: the loop indexes rows by position in the list, so a longer list would read
  // past the table. Comparing by position also makes the order of the presets part of the
  // contract.
  ASSERT_EQ(all.size(), std::size(rows));
  for (std::size_t i = 0; i < all.size(); ++i) {
    const Row& r = rows[i];
    const TuningPreset& p = all[i];
    SCOPED_TRACE(r.id);
    EXPECT_EQ(p.id, r.id);
    EXPECT_EQ(p.title, std::string(r.id) + " Hz");
    EXPECT_EQ(p.targetHz, r.target);
    EXPECT_EQ(p.referenceNote, r.note);
    EXPECT_EQ(p.referenceHz, r.referenceHz);
    EXPECT_EQ(p.factor, r.factor);  // the stored constant, bit for bit
    // The constants differ from target / reference only in the sixth decimal
    // (the reference frequencies are rounded to three); a mistyped digit does not.
    EXPECT_NEAR(p.factor, r.target / r.referenceHz, 1e-5);
    // Cents are derived from the stored factor rather than stored themselves: 1200 *
    // log2(0.981818) is about -31.77, shown as 31.8 behind U+2212, the true minus sign, not an
    // ASCII hyphen.
    EXPECT_EQ(TuningMath::formatCents(p.cents()), r.shift);
  }
}

TEST(TuningPresetTest, KammertonIsTheUnshiftedEntry) {
  const TuningPreset& k = TuningPreset::kammerton();
  EXPECT_EQ(k.id, "440");
  // Compares addresses, so kammerton() must return a reference to the last list entry itself; an
  // equal copy would fail.
  EXPECT_EQ(&k, &TuningPreset::all().back());
  EXPECT_EQ(k.cents(), 0.0);  // exactly, not nearly
  EXPECT_EQ(TuningPreset::alteKennung440, "off");
}

TEST(TuningPresetTest, LookupByIdentifier) {
  struct Row {
    const char* id;
    const char* found;  // nullptr: nothing
    const char* kennung;
  };
  // "off" is an alias that both functions turn into "440". For an unknown identifier they differ:
  // preset() finds nothing, while kennung() hands the text back unchanged. Matching is exact, so
  // other letter case or a trailing space counts as unknown.
  const Row rows[] = {
      {"off", "440", "440"}, {"440", "440", "440"}, {"432", "432", "432"}, {"963", "963", "963"},
      {"435", nullptr, "435"}, {"", nullptr, ""}, {"OFF", nullptr, "OFF"}, {"432 ", nullptr, "432 "},
  };
  for (const Row& r : rows) {
    // The quotes make the empty identifier and the trailing space visible in a failure message.
    SCOPED_TRACE(std::string("'") + r.id + "'");
    const auto p = TuningPreset::preset(r.id);
    if (r.found == nullptr) {
      EXPECT_FALSE(p.has_value());
    } else {
      ASSERT_TRUE(p.has_value());
      EXPECT_EQ(p->id, r.found);
    }
    EXPECT_EQ(TuningPreset::kennung(r.id), r.kennung);
  }
}

TEST(TuningPresetTest, EqualityAndHashCoverEveryField) {
  const auto all = TuningPreset::all();
  std::unordered_set<TuningPreset> set(all.begin(), all.end());
  EXPECT_EQ(set.size(), 11u);
  TuningPreset p = all[1];
  EXPECT_EQ(p, all[1]);
  EXPECT_EQ(std::hash<TuningPreset>{}(p), std::hash<TuningPreset>{}(all[1]));
  // Differs from the stored 1.009074 by only 0.000002, so an equality with a tolerance would
  // wrongly treat the two as the same preset.
  p.factor = 1.009076;  // target / reference, not the stored value
  EXPECT_NE(p, all[1]);
  EXPECT_EQ(set.count(p), 0u);
  // Restores the factor first, so that the missing note is the only difference left to detect.
  p = all[1];
  p.referenceNote.reset();
  EXPECT_NE(p, all[1]);
}

TEST(TuningPresetTest, ReferenceDescription) {
  EXPECT_EQ(TuningPreset::preset("432")->referenceDescription(), "A4 = 440.000 Hz");
  EXPECT_EQ(TuningPreset::preset("528")->referenceDescription(), "C5 = 523.251 Hz");
  TuningPreset ohne = *TuningPreset::preset("528");
  // The description needs both note and frequency; with either one absent there is no text at all,
  // not half of one.
  ohne.referenceHz.reset();
  EXPECT_FALSE(ohne.referenceDescription().has_value());
  ohne = *TuningPreset::preset("528");
  ohne.referenceNote.reset();
  EXPECT_FALSE(ohne.referenceDescription().has_value());
}

TEST(TuningPresetTest, CentsOfUnusableFactorsAreZero) {
  TuningPreset p = TuningPreset::kammerton();
  // A logarithm of these would give an infinity or NaN, which would then reach the displayed text;
  // zero cents is the agreed answer instead.
  for (double f : {0.0, -1.0, kNaN, kInf, -kInf}) {
    p.factor = f;
    EXPECT_EQ(p.cents(), 0.0) << f;
  }
}

TEST(TuningMathTest, Constants) {
  EXPECT_EQ(TuningMath::standardA4, 440.0);
  EXPECT_EQ(TuningMath::freeA4Range.lower, 400.0);
  EXPECT_EQ(TuningMath::freeA4Range.upper, 470.0);
  EXPECT_TRUE(TuningMath::freeA4Range.contains(400.0));
  EXPECT_TRUE(TuningMath::freeA4Range.contains(470.0));
  EXPECT_FALSE(TuningMath::freeA4Range.contains(470.01));
  // Comparisons with NaN are false, so a range test written as "not below and not above" would
  // accept it; contains must not.
  EXPECT_FALSE(TuningMath::freeA4Range.contains(kNaN));
}

TEST(TuningMathTest, FactorForA4ClampsToTheFreeRange) {
  struct Row {
    double a4;
    double factor;
  };
  // The pitch is clamped to 400..470 before the division by 440, so 399 gives the same factor as
  // 400, and the infinities land on the two ends. Exact equality works because both sides divide
  // the same doubles.
  const Row rows[] = {
      {432, 432.0 / 440.0}, {440, 1.0}, {400, 400.0 / 440.0}, {399, 400.0 / 440.0}, {0, 400.0 / 440.0},
      {-kInf, 400.0 / 440.0}, {470, 470.0 / 440.0}, {500, 470.0 / 440.0}, {kInf, 470.0 / 440.0},
      {kNaN, 1.0},  // never a NaN factor
  };
  for (const Row& r : rows) EXPECT_EQ(TuningMath::factorForA4(r.a4), r.factor) << r.a4;
  // Computed, unlike the stored constant of the "432" preset.
  EXPECT_NE(TuningMath::factorForA4(432), TuningPreset::preset("432")->factor);
}

TEST(TuningMathTest, CentsForFactor) {
  struct Row {
    double factor;
    double cents;
  };
  const Row rows[] = {{1.0, 0.0}, {2.0, 1200.0}, {0.5, -1200.0}, {4.0, 2400.0}, {0.0, 0.0},
                      {-1.0, 0.0}, {kNaN, 0.0}, {kInf, 0.0}, {-kInf, 0.0}};
  for (const Row& r : rows) EXPECT_EQ(TuningMath::centsForFactor(r.factor), r.cents) << r.factor;
  // Powers of two have exact logarithms and are compared exactly above; this ratio does not, hence
  // the tolerance.
  EXPECT_NEAR(TuningMath::centsForFactor(432.0 / 440.0), -31.7667, 1e-4);
}

TEST(TuningMathTest, FormatCentsRoundsHalvesAwayFromZero) {
  struct Row {
    double cents;
    const char* text;
  };
  // The sign follows the rounded value: 0.04 and -0.04 both become 0.0 and take the plus-minus
  // sign. 0.25 is exact in binary, so rounding halves to even would yield 0.2 where 0.3 is wanted.
  // 1199.96 shows the carry running through to 1200.0.
  const Row rows[] = {
      {-0.04, "\u00B10.0 ct"}, {0.0, "\u00B10.0 ct"}, {-0.0, "\u00B10.0 ct"}, {0.04, "\u00B10.0 ct"},
      {0.05, "+0.1 ct"},       {-0.05, "\u22120.1 ct"}, {0.25, "+0.3 ct"},     {-0.25, "\u22120.3 ct"},
      {-31.77, "\u221231.8 ct"}, {15.6, "+15.6 ct"},    {-31.7667, "\u221231.8 ct"},
      {1199.96, "+1200.0 ct"},  {2.449, "+2.4 ct"},
  };
  for (const Row& r : rows) EXPECT_EQ(TuningMath::formatCents(r.cents), r.text) << r.cents;
}

// The texts behind the presets, from the shipped core bundle.
class PresetTexteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bundle_ = kResources / korvani::kKernBuendelName;
    // Fixing the preferred language to German keeps the results independent of the machine's
    // settings.
    korvani::setzeKernBuendel(std::make_shared<const korvani::Textbuendel>(bundle_, std::vector<std::string>{"de"}));
  }
  // The bundle is shared by the whole process, so leaving it installed would change what later
  // tests see.
  void TearDown() override { korvani::setzeKernBuendel(nullptr); }

  // Returns a marker for an absent entry rather than the key. The lookup under test falls back to
  // the key, so returning the key here would let a missing translation pass as a match.
  std::string eintrag(const char* sprache, const std::string& key) const {
    const auto t = korvani::leseStringsDatei(bundle_ / (std::string(sprache) + ".lproj") / "Localizable.strings");
    const std::string* v = t.finde(key);
    return v != nullptr ? *v : std::string("<fehlt>");
  }

  fs::path bundle_;
};

TEST_F(PresetTexteTest, KeywordAndBackgroundComeFromTheCurrentLanguage) {
  for (const TuningPreset& p : TuningPreset::all()) {
    SCOPED_TRACE(p.id);
    EXPECT_EQ(p.keyword(), eintrag("de", "preset." + p.id + ".keyword"));
    EXPECT_EQ(p.background(), eintrag("de", "preset." + p.id + ".background"));
    EXPECT_EQ(TuningPreset::localized(p.id, "keyword", "en"), eintrag("en", "preset." + p.id + ".keyword"));
    // Would fail if the language argument were ignored, since both calls would then return the
    // German text.
    EXPECT_NE(p.keyword(), TuningPreset::localized(p.id, "keyword", "en"));
  }
}

TEST_F(PresetTexteTest, MissingTextsYieldTheKey) {
  EXPECT_EQ(TuningPreset::localized("963", "nichtda"), "preset.963.nichtda");
  EXPECT_EQ(TuningPreset::localized("999", "keyword"), "preset.999.keyword");
  // A language without a folder, or a "language" that would leave the bundle.
  for (const char* sprache : {"fr", "", "..", "../KorvaniTuner_PelmarCore.bundle/de", "de/../de", "/etc"}) {
    // German is the current language here, so getting the key also shows that a bad language does
    // not fall back to the German text.
    EXPECT_EQ(TuningPreset::localized("432", "keyword", sprache), "preset.432.keyword") << sprache;
  }
}

TEST_F(PresetTexteTest, AvailableLanguagesAreSorted) {
  const auto sprachen = TuningPreset::availableLanguages();
  EXPECT_TRUE(std::is_sorted(sprachen.begin(), sprachen.end()));
  EXPECT_NE(std::find(sprachen.begin(), sprachen.end(), "de"), sprachen.end());
  EXPECT_NE(std::find(sprachen.begin(), sprachen.end(), "en"), sprachen.end());
}

TEST_F(PresetTexteTest, KnoepfeFollowTheListAndHighlightTheFirstTwo) {
  const auto knoepfe = TuningPreset::knoepfe();
  const auto all = TuningPreset::all();
  // Fatal because the loop uses the same index into both lists.
  ASSERT_EQ(knoepfe.size(), 11u);
  for (std::size_t i = 0; i < knoepfe.size(); ++i) {
    SCOPED_TRACE(all[i].id);
    EXPECT_EQ(knoepfe[i], all[i].alsKnopf());
    EXPECT_EQ(knoepfe[i].id, all[i].id);
    // The button carries the bare number, "432", not the title "432 Hz"; the unit is signalled
    // separately through mitHz.
    EXPECT_EQ(knoepfe[i].name, all[i].id);
    EXPECT_EQ(knoepfe[i].erklaerung, all[i].keyword());
    EXPECT_TRUE(knoepfe[i].mitHz);
    EXPECT_EQ(knoepfe[i].hervorgehoben, i < 2);
  }
}

TEST(PresetTexteOhneBuendelTest, EveryTextIsItsKey) {
  // A bundle object without a directory, as opposed to no bundle object: every lookup must still
  // answer with its key, even for an explicit language.
  korvani::setzeKernBuendel(std::make_shared<const korvani::Textbuendel>(std::nullopt, std::vector<std::string>{"de"}));
  EXPECT_EQ(TuningPreset::preset("963")->background(), "preset.963.background");
  EXPECT_EQ(TuningPreset::localized("432", "keyword", "de"), "preset.432.keyword");
  EXPECT_TRUE(TuningPreset::availableLanguages().empty());
  EXPECT_EQ(korvani::kernText("wahl.weitere"), "wahl.weitere");
  // This test does not use the fixture, so no TearDown clears the shared bundle for it.
  korvani::setzeKernBuendel(nullptr);
}

}  // namespace
