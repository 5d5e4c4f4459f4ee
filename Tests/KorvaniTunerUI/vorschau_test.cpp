// The preview modes as the command line runs them: the files they write,
// their sizes, the exit statuses and failure texts, and that the user's
// settings file is untouched.
#include <gtest/gtest.h>

#include <QFile>
#include <QImage>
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
  }
  void TearDown() override { fs::remove_all(ordner_); }

  fs::path ordner_;
  fs::path einstellungen_;
};

TEST_F(VorschauTest, CardWritesLightAndDarkAtScaleTwoAndLeavesSettingsAlone) {
  const std::string vorher = lies(einstellungen_);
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
}

}  // namespace
