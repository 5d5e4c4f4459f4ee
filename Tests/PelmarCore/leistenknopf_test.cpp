/*
 * Checks how the controller's input becomes the bar item: the state and the target frequency are
 * derived separately, then combined into colour instruction, title, tooltip and attention mark.
 * The table starts from a switched-on input and alters single fields. The last test covers the
 * comparison that decides whether the item needs redrawing.
 */
#include <gtest/gtest.h>

#include <optional>

#include "PelmarCore/Leistenknopf.h"

namespace {
using namespace korvani;
using Leistenfarbe::Zustand;
using Leistenknopf::Eingabe;
using Mode = Einstellungen::Mode;

// Sets isEnabled and schalterAn together, the normal running case. Rows that need the two to
// differ change one of them afterwards.
Eingabe an(std::string preset = "432") {
  Eingabe e;
  e.isEnabled = true;
  e.schalterAn = true;
  e.selectedPresetID = std::move(preset);
  return e;
}
// Takes the input by value and returns the changed copy. The function passed in must accept a
// reference, or its changes are lost.
template <class F>
Eingabe mit(Eingabe e, F f) {
  f(e);
  return e;
}

// The item for the controller's states: icon state and hue source, the title
// beside the icon, tooltip and attention.
TEST(LeistenknopfTest, ItemForEveryControllerState) {
  struct Row {
    const char* name;
    Eingabe e;
    Zustand zustand;
    std::optional<double> ziel;
    const char* titel;
    bool frage;
  };
  // The state follows schalterAn, not isEnabled, as "takeover wants on" shows. An error outranks
  // both automatic and off, but the number in the title still needs the switch on. Unknown preset
  // ids fall back to 440.
  const Row rows[] = {
      {"off", mit(an(), [](Eingabe& e) { e.isEnabled = e.schalterAn = false; }), Zustand::aus, 432, "", false},
      {"on 432", an(), Zustand::sicher, 432, " 432", false},
      {"on 528", an("528"), Zustand::sicher, 528, " 528", false},
      {"on 440", an("440"), Zustand::sicher, 440, " 440", false},
      {"legacy off id", an("off"), Zustand::sicher, 440, " 440", false},
      {"unknown preset", an("999"), Zustand::sicher, 440, " 440", false},
      {"auto unsure", mit(an(), [](Eingabe& e) { e.automatic = true; }), Zustand::unsicher, 432, " 432", false},
      {"auto sure", mit(an(), [](Eingabe& e) { e.automatic = e.detectionIsConfident = true; }), Zustand::sicher, 432,
       " 432", false},
      {"error wins", mit(an(), [](Eingabe& e) { e.fehler = e.automatic = true; }), Zustand::fehler, 432, " 432", false},
      {"error while off", mit(Eingabe{}, [](Eingabe& e) { e.fehler = true; }), Zustand::fehler, 432, "", false},
      {"takeover wants on", mit(an(), [](Eingabe& e) { e.isEnabled = false; }), Zustand::sicher, 432, " 432", false},
      {"free 432.3", mit(an(), [](Eingabe& e) { e.mode = Mode::freeA4, e.freeA4 = 432.3; }), Zustand::sicher, 432,
       " 432", false},
      {"free 432.5 neutral", mit(an(), [](Eingabe& e) { e.mode = Mode::freeA4, e.freeA4 = 432.5; }), Zustand::sicher,
       std::nullopt, " 432", false},  // labelled 432, but no gold
      {"free 435", mit(an(), [](Eingabe& e) { e.mode = Mode::freeA4, e.freeA4 = 435; }), Zustand::sicher, std::nullopt,
       " 435", false},
      {"question while on", mit(an(), [](Eingabe& e) { e.frageOffen = true; }), Zustand::sicher, 432, " 432 ?", true},
      {"question while off", mit(Eingabe{}, [](Eingabe& e) { e.frageOffen = true; }), Zustand::aus, 432, " ?", true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(Leistenknopf::zustand(r.e), r.zustand);
    // The target does not depend on the state: it is still 432 when off, and the instruction then
    // ignores it.
    EXPECT_EQ(Leistenknopf::zielHz(r.e), r.ziel);
    const auto k = Leistenknopf::knopf(r.e);
    EXPECT_EQ(k.anweisung, Leistenfarbe::anweisung(r.ziel, r.zustand));
    EXPECT_EQ(k.titel, r.titel);
    EXPECT_EQ(k.tooltip, r.frage ? "KORVANI Dedid — eine Webseite fragt an" : "KORVANI Dedid");
    EXPECT_EQ(k.aufmerksamkeit, r.frage);
  }
}

// A pending question changes what is shown even when nothing else changes,
// so the "skip when unchanged" check sees it.
TEST(LeistenknopfTest, PendingQuestionAloneChangesTheItem) {
  const auto ohne = Leistenknopf::knopf(an());
  const auto mitFrage = Leistenknopf::knopf(mit(an(), [](Eingabe& e) { e.frageOffen = true; }));
  // The icon colour is the same in both, so comparing instructions alone would miss the question.
  EXPECT_EQ(ohne.anweisung, mitFrage.anweisung);
  EXPECT_NE(ohne, mitFrage);
}

}  // namespace
