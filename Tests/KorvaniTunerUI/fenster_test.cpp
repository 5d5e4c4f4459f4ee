// The permissions and info windows: sizes, live revoking, reuse and
// rereading, and the acknowledgement file's format.
#include <gtest/gtest.h>

#include <QLabel>
#include <QTest>
#include <filesystem>
#include <fstream>

#include "KorvaniTuner/UI/Fenster.h"
#include "KorvaniTuner/UI/Schalter.h"
#include "KorvaniTuner/UI/Vorschauwelt.h"
#include "UITest.h"

namespace {
namespace fs = std::filesystem;
using namespace korvani;
using namespace korvani::ui;

// Pins the format of one line: the first semicolon ends the name, the rest is the purpose, and
// blanks around both are dropped. So "a;b;c" gives the name "a" and the purpose "b;c", while
// "Asio;" gives a name with no purpose rather than an empty one. Blank lines and lines whose first
// visible character is # give no entry.
TEST(Mitwirkend, LinesCommentsAndPurposes) {
  struct Fall {
    const char* zeile;
    const char* name;     // nullptr: no entry
    const char* wofuer;   // nullptr: none
  };
  for (const Fall& f : {Fall{"Qt;Panel", "Qt", "Panel"},
                        Fall{"   # a comment", nullptr, nullptr},
                        Fall{"\t#also", nullptr, nullptr},
                        Fall{"  FFTW  ;  Spektrum der Erkennung \t", "FFTW", "Spektrum der Erkennung"},
                        Fall{"Asio;", "Asio", nullptr},
                        Fall{"a;b;c", "a", "b;c"},
                        Fall{"   ", nullptr, nullptr},
                        Fall{"Name ohne Zweck", "Name ohne Zweck", nullptr}}) {
    // Names the line in a failure message, as all cases share the same checks.
    SCOPED_TRACE(f.zeile);
    const auto liste = Mitwirkend::lies(QByteArray(f.zeile));
    if (!f.name) {
      EXPECT_TRUE(liste.empty());
      continue;
    }
    // An assertion that ends the test, because the checks below index the first entry.
    ASSERT_EQ(liste.size(), 1u);
    EXPECT_EQ(liste[0].name, QString::fromUtf8(f.name));
    EXPECT_EQ(liste[0].wofuer.has_value(), f.wofuer != nullptr);
    if (f.wofuer) {
      EXPECT_EQ(*liste[0].wofuer, QString::fromUtf8(f.wofuer));
    }
  }
  // The empty line between the two adds no entry, and the ids must differ so that entries can be
  // told apart.
  const auto zwei = Mitwirkend::lies("A;x\n\nB;y\n");
  ASSERT_EQ(zwei.size(), 2u);
  EXPECT_NE(zwei[0].id, zwei[1].id);
}

// The names must match exactly, including case. Further entries in the file are fine as long as
// each has a purpose.
TEST(Mitwirkend, TheShippedFileNamesEveryLibraryWithAPurpose) {
  uitest::qtStart();
  const auto liste = Mitwirkend::alle();
  QStringList namen;
  for (const auto& m : liste) {
    EXPECT_TRUE(m.wofuer) << m.name.toStdString();
    namen << m.name;
  }
  for (const char* lib : {"Rubber Band", "FFTW", "PipeWire", "Asio", "nlohmann/json", "utf8proc", "Qt", "libsndfile",
                          "libsystemd"})
    EXPECT_TRUE(namen.contains(lib)) << lib;
}

// The expected heights fit 92 plus 52 for each decision, held between 150 and 460. Three give 248
// and seven 456; one would give 144 and is raised to 150, ten would give 612 and are cut to 460.
TEST(BerechtigungenFenster, HeightFollowsTheNumberOfDecisions) {
  for (auto [n, h] : std::vector<std::pair<std::size_t, int>>{{0, 150}, {1, 150}, {3, 248}, {7, 456}, {10, 460}, {500, 460}})
    EXPECT_EQ(BerechtigungenFenster::hoeheFuer(n), h) << n;
}

TEST(BerechtigungenFenster, RevokingTheOnlyEntryShowsTheEmptyTextAndKeepsTheWindow) {
  uitest::qtStart();
  // The process id keeps test programs running side by side out of each other's store.
  const fs::path datei = fs::temp_directory_path() / ("korvani-fenster-" + std::to_string(::getpid()) + ".json");
  Vorschauwelt::Optionen o;
  o.consent = std::make_shared<OriginConsent>(datei, 60.0, [] { return std::chrono::system_clock::now(); });
  Vorschauwelt welt(std::move(o));
  PelmarController& c = *welt.controller;
  for (const char* origin : {"https://a.example", "https://b.example", "https://c.example"}) {
    c.askConsent(origin);
    c.answerConsent(origin, origin[8] != 'b');
  }
  BerechtigungenFenster fenster(c);
  fenster.zeigen();
  QWidget* w = fenster.fenster();
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->size(), QSize(440, 248));
  EXPECT_EQ(w->minimumSize(), QSize(360, 150));
  fenster.zeigen();  // while open: the same window
  EXPECT_EQ(fenster.fenster(), w);

  // Revoking: the row disappears at once, the store forgets the origin.
  auto knoepfe = w->findChildren<Knopf*>("widerrufen");
  ASSERT_EQ(knoepfe.size(), 3u);
  QTest::mouseClick(knoepfe[1], Qt::LeftButton);
  QCoreApplication::processEvents();
  EXPECT_EQ(c.vertretungsstand().consentEntries.size(), 2u);
  // With b withdrawn, c moves up from index 2 to index 1.
  EXPECT_EQ(welt.controller->vertretungsstand().consentEntries[1].origin, "https://c.example");
  QCoreApplication::processEvents();
  EXPECT_EQ(w->findChildren<Knopf*>("widerrufen").size(), 2u);
  for (int i = 0; i < 2; ++i) {
    // The buttons are looked up anew in each round, since the rows change after a click and older
    // pointers may be stale.
    QTest::mouseClick(w->findChildren<Knopf*>("widerrufen").first(), Qt::LeftButton);
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
  }
  EXPECT_TRUE(c.vertretungsstand().consentEntries.empty());
  EXPECT_EQ(fenster.fenster(), w);
  auto* leer = w->findChild<QLabel*>("leer");
  ASSERT_NE(leer, nullptr);
  // In Qt a widget counts as visible only if its parents are shown too, so this also proves the
  // window is still open.
  EXPECT_TRUE(leer->isVisible());

  // Closing forgets the window; the next one is built fresh, 150 high.
  w->close();
  QCoreApplication::processEvents();
  EXPECT_EQ(fenster.fenster(), nullptr);
  fenster.zeigen();
  QWidget* neu = fenster.fenster();
  ASSERT_NE(neu, nullptr);
  if (neu) {
    EXPECT_EQ(neu->height(), 150);
  }
  fs::remove(datei);
}

TEST(InfoFenster, ReopeningReadsTheAcknowledgementsAgain) {
  uitest::qtStart();
  const fs::path ordner = fs::temp_directory_path() / ("korvani-info-" + std::to_string(::getpid()));
  const fs::path buendel = ordner / std::string(kAppBuendelName);
  fs::create_directories(buendel / "en.lproj");
  // The real English strings go along, because this bundle replaces the whole app bundle and the
  // window still needs its texts.
  fs::copy_file(uitest::kResources / std::string(kAppBuendelName) / "en.lproj" / "Localizable.strings",
                buendel / "en.lproj" / "Localizable.strings");
  // The unnamed stream is destroyed at the end of the statement, which closes the file before
  // anything reads it.
  std::ofstream(buendel / "mitwirkende.txt") << "A;eins\n";
  // The app bundle is shared by the whole process and qtStart sets it only once, so the old one is
  // kept here and put back at the end for later tests.
  const auto vorher = appBuendel();
  setzeAppBuendel(std::make_shared<const Textbuendel>(buendel, std::vector<std::string>{"en"}));

  // Counts the labels in the section, two for an entry with a purpose: one entry gives 2, two give
  // 4. A missing section counts as 0.
  auto zeilen = [](QWidget* w) {
    QWidget* dank = w->findChild<QWidget*>("dank");
    return dank ? dank->findChildren<QLabel*>().size() : 0;
  };
  InfoFenster info;
  info.zeigen();
  QWidget* erstes = info.fenster();
  ASSERT_NE(erstes, nullptr);
  if (erstes) {
    EXPECT_EQ(erstes->size(), QSize(420, 480));
  }
  EXPECT_EQ(zeilen(info.fenster()), 2);  // name and purpose
  EXPECT_EQ(info.fenster()->findChild<QLabel*>("version")->text(), InfoFenster::version());
  std::ofstream(buendel / "mitwirkende.txt") << "A;eins\nB;zwei\n";
  info.zeigen();  // still open: not read again
  EXPECT_EQ(zeilen(info.fenster()), 2);
  info.fenster()->close();
  QCoreApplication::processEvents();
  info.zeigen();
  EXPECT_EQ(zeilen(info.fenster()), 4);

  // Without the file the section is gone.
  fs::remove(buendel / "mitwirkende.txt");
  info.fenster()->close();
  QCoreApplication::processEvents();
  info.zeigen();
  EXPECT_EQ(info.fenster()->findChild<QWidget*>("dank"), nullptr);
  info.fenster()->close();
  // Put back before the folder is deleted, so the bundle in use does not point at a removed
  // directory.
  setzeAppBuendel(vorher);
  fs::remove_all(ordner);
}

}  // namespace
