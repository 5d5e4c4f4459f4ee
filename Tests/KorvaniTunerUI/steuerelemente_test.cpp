// The painted controls on their own: the preset picker's front row, its
// further-presets button and list, and the segment widths.
#include <gtest/gtest.h>

#include <QHBoxLayout>
#include <QTest>
#include <string>
#include <vector>

#include "KorvaniTuner/Ressourcen.h"
#include "KorvaniTuner/UI/Segmentwahl.h"
#include "UITest.h"

namespace {
using namespace korvani;
using namespace korvani::ui;

// Builds presets whose texts derive from the id: "963" gets the tooltip "über 963", so a test can
// tell from the tooltip which preset was picked. The flag decides between front row (true) and
// list (false).
std::vector<Stimmungsknopf> knoepfe(std::initializer_list<std::pair<const char*, bool>> ids) {
  std::vector<Stimmungsknopf> v;
  for (auto [id, vorn] : ids) v.push_back({id, id, std::string("über ") + id, vorn, true});
  return v;
}

// Covers how the picker presents a selection at construction: which front segment is checked, what
// the list button says, and which preset's tooltip the whole control carries.
TEST(Stimmungswahl, FrontRowListButtonAndTooltipFollowTheSelection) {
  uitest::qtStart();
  struct Fall {
    const char* name;
    std::vector<Stimmungsknopf> alle;
    std::string gewaehlt;
    // Its length is also the expected number of front segments.
    std::vector<bool> vornGewaehlt;   // checked state of the front segments
    const char* weitereTitel;         // nullptr: no further-presets button
    bool weitereGold;
    const char* tooltip;
  };
  // The neutral text of the list button, used while no listed preset is chosen.
  const QString mehr = QString::fromStdString(appText("wahl.weitere"));
  // An empty weitereTitel expects that neutral text, nullptr expects no button at all. The unknown
  // id "777" checks nothing and falls back to the tooltip of 432, the first preset in the row.
  const std::vector<Fall> faelle = {
      {"front preset chosen", knoepfe({{"432", true}, {"528", true}, {"963", false}}), "528", {false, true}, "", false,
       "über 528"},
      {"listed preset chosen", knoepfe({{"432", true}, {"528", true}, {"963", false}}), "963", {false, false},
       "963 Hz", true, "über 963"},
      {"unknown id", knoepfe({{"432", true}, {"528", true}, {"963", false}}), "777", {false, false}, "", false,
       "über 432"},
      {"all in front", knoepfe({{"432", true}, {"528", true}}), "432", {true, false}, nullptr, false, "über 432"},
  };
  for (const Fall& f : faelle) {
    SCOPED_TRACE(f.name);
    std::string gewaehlt = f.gewaehlt;
    // The picker keeps no selection of its own to set up: it reads through the first function and
    // writes through the second, so the local variable plays the controller. The 56 is the fixed
    // width of a front segment.
    Stimmungswahl w(f.alle, [&] { return gewaehlt; }, [&](const std::string& id) { gewaehlt = id; }, 56);
    // Stops the test before the loop could index past the segments.
    ASSERT_EQ(w.segmente().size(), f.vornGewaehlt.size());
    for (std::size_t i = 0; i < f.vornGewaehlt.size(); ++i) {
      EXPECT_EQ(w.segmente()[i]->isChecked(), f.vornGewaehlt[i]) << i;
      EXPECT_EQ(w.segmente()[i]->width(), 56);
    }
    EXPECT_EQ(w.toolTip(), QString::fromUtf8(f.tooltip));
    if (!f.weitereTitel) {
      EXPECT_EQ(w.weitereKnopf(), nullptr);
      continue;
    }
    ASSERT_NE(w.weitereKnopf(), nullptr);
    EXPECT_EQ(w.weitereKnopf()->text(), *f.weitereTitel ? QString::fromUtf8(f.weitereTitel) : mehr);
    EXPECT_EQ(w.weitereKnopf()->gewaehlt(), f.weitereGold);
  }
}

// Follows one picker through every way of closing the list used here and counts the writes, so
// that closing without a choice can be told from choosing.
TEST(Stimmungswahl, TheListOpensClosesAndChoosesByKeyboardToo) {
  uitest::qtStart();
  std::string gewaehlt = "432";
  int geschrieben = 0;
  Stimmungswahl w(knoepfe({{"432", true}, {"528", true}, {"174", false}, {"963", false}}), [&] { return gewaehlt; },
                  [&](const std::string& id) {
                    gewaehlt = id;
                    ++geschrieben;
                  },
                  56);
  w.show();
  QTest::mouseClick(w.weitereKnopf(), Qt::LeftButton);
  ASSERT_TRUE(w.listeOffen());
  QTest::mouseClick(w.weitereKnopf(), Qt::LeftButton);  // pressing it again closes it
  EXPECT_FALSE(w.listeOffen());
  // Opening and closing by the button alone must not write, not even the unchanged value.
  EXPECT_EQ(geschrieben, 0);

  w.weitereKnopf()->setFocus();
  QTest::keyClick(w.weitereKnopf(), Qt::Key_Space);
  ASSERT_TRUE(w.listeOffen());
  // Just the two presets outside the front row are listed, so index 1 is 963.
  ASSERT_EQ(w.zeilen().size(), 2u);
  QTest::keyClick(w.zeilen()[1], Qt::Key_Return);
  EXPECT_EQ(gewaehlt, "963");
  EXPECT_FALSE(w.listeOffen());

  // Escape, a click elsewhere, or the window system hiding it: closed without a choice.
  QTest::mouseClick(w.weitereKnopf(), Qt::LeftButton);
  ASSERT_TRUE(w.listeOffen());
  EXPECT_TRUE(w.zeilen()[1]->isChecked()) << "the chosen preset is marked in the list";
  QTest::keyClick(w.zeilen()[0], Qt::Key_Escape);
  EXPECT_FALSE(w.listeOffen());
  QTest::mouseClick(w.weitereKnopf(), Qt::LeftButton);
  ASSERT_TRUE(w.listeOffen());
  // One click has to do two things: close the open list and still reach the segment beneath it.
  QTest::mouseClick(w.segmente()[0], Qt::LeftButton);
  EXPECT_FALSE(w.listeOffen());
  EXPECT_EQ(gewaehlt, "432") << "the click itself still chose its segment";
  QTest::mouseClick(w.weitereKnopf(), Qt::LeftButton);
  ASSERT_TRUE(w.listeOffen());
  // Hides the list behind the picker's back; after the event pass the picker must have noticed and
  // count it as closed.
  w.liste()->hide();
  QCoreApplication::processEvents();
  EXPECT_FALSE(w.listeOffen());
  EXPECT_EQ(gewaehlt, "432");
}

// Both controls share one value, which shows at the end that a control learns of an outside change
// through aktualisiere().
TEST(Segmentwahl, EqualSharesWithoutAWidthAndExactlyTheWidthWithOne) {
  uitest::qtStart();
  int wert = 0;
  const std::vector<Segmentwahl::Feld> felder = {
      {0, 0, "A", "a"}, {1, 1, "Ein langer Name", "b"}, {2, 2, "C", "c"}};
  Segmentwahl frei(felder, [&] { return QVariant(wert); }, [&](const QVariant& v) { wert = v.toInt(); });
  frei.resize(300, 24);
  frei.show();
  QCoreApplication::processEvents();
  const int b0 = frei.segmente()[0]->width();
  // One pixel of tolerance, since a width may not divide evenly among three segments. The long
  // middle name must not claim a larger share.
  for (Segment* s : frei.segmente()) EXPECT_NEAR(s->width(), b0, 1);
  EXPECT_EQ(frei.segmente()[1]->toolTip(), "b");
  EXPECT_EQ(frei.segmente()[1]->accessibleName(), "Ein langer Name");

  // Three segments of 70 take 210 of the 400 pixels; the rest must stay unused rather than widen
  // them.
  Segmentwahl fest(felder, [&] { return QVariant(wert); }, [&](const QVariant& v) { wert = v.toInt(); }, 70);
  fest.resize(400, 24);
  fest.show();
  QCoreApplication::processEvents();
  for (Segment* s : fest.segmente()) EXPECT_EQ(s->width(), 70);
  QTest::mouseClick(fest.segmente()[2], Qt::LeftButton);
  EXPECT_EQ(wert, 2);
  // The click went to the other control, so this one has to read the shared value again before its
  // checked segment is right.
  frei.aktualisiere();
  EXPECT_TRUE(frei.segmente()[2]->isChecked());
  EXPECT_FALSE(frei.segmente()[0]->isChecked());
}

}  // namespace
