// The preview modes as the command line runs them: the files they write,
// their sizes, the exit statuses and failure texts, and that the user's
// settings file is untouched.
#include <gtest/gtest.h>

#include <QFile>
#include <QImage>
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "KorvaniTuner/UI/Vorschau.h"
#include "UITest.h"

namespace {
namespace fs = std::filesystem;
using namespace korvani::ui;

std::string lies(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class VorschauTest : public ::testing::Test {
 protected:
  void SetUp() override {
    uitest::qtStart();
    ordner_ = fs::temp_directory_path() / ("korvani-vorschau-test-" + std::to_string(::getpid()));
    fs::create_directories(ordner_ / "config" / "korvani-tuner");
    ::setenv("XDG_CONFIG_HOME", (ordner_ / "config").c_str(), 1);
    einstellungen_ = ordner_ / "config" / "korvani-tuner" / "settings.json";
    std::ofstream(einstellungen_) << R"({"presetID":"528","enabled":true,"engine":2,"automatic":false,"fernsteuerung":true})";
    fs::create_directories(ordner_ / "data" / "KorvaniTuner");
    ::setenv("XDG_DATA_HOME", (ordner_ / "data").c_str(), 1);
    einwilligungen_ = ordner_ / "data" / "KorvaniTuner" / "einwilligungen.json";
    std::ofstream(einwilligungen_) << "[]";
  }
  void TearDown() override { fs::remove_all(ordner_); }

  fs::path ordner_;
  fs::path einstellungen_;
  fs::path einwilligungen_;
};

TEST_F(VorschauTest, CardWritesLightAndDarkAtScaleTwoAndLeavesSettingsAlone) {
  const std::string vorher = lies(einstellungen_);
  const std::string einwilligungenVorher = lies(einwilligungen_);
  const QString pfad = QString::fromStdString((ordner_ / "karte.png").string());
  ::testing::internal::CaptureStdout();
  const int status = kartenvorschau({"korvani-tuner", "--kartenvorschau", pfad, "--vertreten", "Klangor"});
  const std::string ausgabe = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(status, 0);
  for (const char* name : {"karte-hell.png", "karte-dunkel.png"}) {
    SCOPED_TRACE(name);
    const QImage bild(QString::fromStdString((ordner_ / name).string()));
    ASSERT_FALSE(bild.isNull());
    EXPECT_EQ(bild.width(), 680);  // 340 wide at scale 2
    EXPECT_GT(bild.height(), 600);
    EXPECT_NE(ausgabe.find((ordner_ / name).string() + "  ("), std::string::npos) << ausgabe;
  }
  EXPECT_EQ(lies(einstellungen_), vorher);
  EXPECT_EQ(lies(einwilligungen_), einwilligungenVorher);
  // Nothing was added beside them (no temporary or moved-aside file).
  for (const fs::path& d : {ordner_ / "config" / "korvani-tuner", ordner_ / "data" / "KorvaniTuner"})
    EXPECT_EQ(std::distance(fs::directory_iterator(d), fs::directory_iterator()), 1) << d;
}

TEST_F(VorschauTest, LegendIs1112By500AtScaleTwo) {
  const QString pfad = QString::fromStdString((ordner_ / "legende.png").string());
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(leistenvorschau({"korvani-tuner", "--leistenvorschau", pfad}), 0);
  const std::string ausgabe = ::testing::internal::GetCapturedStdout();
  const QImage bild(pfad);
  ASSERT_FALSE(bild.isNull());
  EXPECT_EQ(bild.size(), QSize(2224, 1000));
  const auto kb = std::filesystem::file_size(ordner_ / "legende.png") / 1024;
  EXPECT_EQ(ausgabe, pfad.toStdString() + "  (" + std::to_string(kb) + " kB)\n");
  // The gold fork of 432 on the dark bar of the first column: some pixel there is gold.
  bool gold = false;
  for (int y = 2 * 190; y < 2 * 215 && !gold; ++y)
    for (int x = 2 * 38; x < 2 * 56 && !gold; ++x) {
      const QColor c = bild.pixelColor(x, y);
      gold = c.red() > 150 && c.green() > 90 && c.blue() < 90;
    }
  EXPECT_TRUE(gold);
}

TEST_F(VorschauTest, FailuresAndModeWordsWithoutAPath) {
  // A folder that does not exist: the platform's error text, status 1.
  const QString fehlt = QString::fromStdString((ordner_ / "fehlt" / "legende.png").string());
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(leistenvorschau({"korvani-tuner", "--leistenvorschau", fehlt}), 1);
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("No such file or directory"), std::string::npos);
  // Both cards fail: the status counts them.
  ::testing::internal::CaptureStderr();
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(kartenvorschau({"korvani-tuner", "--kartenvorschau", fehlt}), 2);
  (void)::testing::internal::GetCapturedStdout();
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("No such file or directory"), std::string::npos);

  // A mode word as the last argument does not apply: the program starts normally.
  EXPECT_FALSE(vorschauPfad({"korvani-tuner", "--leistenvorschau"}, "--leistenvorschau"));
  EXPECT_FALSE(vorschauPfad({"korvani-tuner", "--kartenvorschau", "x.png", "--leistenvorschau"}, "--leistenvorschau"));
  EXPECT_EQ(vorschauPfad({"korvani-tuner", "--vertreten", "Klangor", "--kartenvorschau", "k.png"}, "--kartenvorschau"),
            QString("k.png"));
}

TEST_F(VorschauTest, CardPathWithoutPngIsUsedForBothRenderings) {
  const QString pfad = QString::fromStdString((ordner_ / "karte").string());
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(kartenvorschau({"korvani-tuner", "--kartenvorschau", pfad}), 0);
  const std::string ausgabe = ::testing::internal::GetCapturedStdout();
  // Written twice, the dark one last: two lines, one file.
  EXPECT_EQ(std::count(ausgabe.begin(), ausgabe.end(), '\n'), 2);
  EXPECT_TRUE(fs::exists(ordner_ / "karte"));
  EXPECT_FALSE(fs::exists(ordner_ / "karte-hell.png"));
}

}  // namespace
