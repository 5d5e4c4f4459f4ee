// The running program takes up switches changed from the command line
// (`korvani-tuner --schalte`) within a second, without a restart, and writes
// them back as its own.
#include <cstdlib>

#include "ControllerFixture.h"
#include "KorvaniTuner/Einstellungswaechter.h"
#include "Programmlauf.h"

namespace korvani::testing {
namespace {

class EinstellungenVonAussen : public ControllerTest {
 protected:
  void SetUp() override {
    std::string muster = (std::filesystem::temp_directory_path() / "korvani-aussen-XXXXXX").string();
    ASSERT_NE(mkdtemp(muster.data()), nullptr);
    ordner = muster;
    setenv("XDG_CONFIG_HOME", ordner.c_str(), 1);
    datei = JsonSettingsStore::defaultPath();
    store = std::make_shared<JsonSettingsStore>(datei);
    baue();
    waechter = std::make_unique<Einstellungswaechter>(store, controller, *loop);
  }
  void TearDown() override {
    waechter.reset();
    std::filesystem::remove_all(ordner);
  }
  // The command line, then half a second of the program's time.
  void schalte(const char* schalter, const char* wert) {
    const Lauf l = starteProgramm({"--schalte", schalter, wert}, ordner / "daten");
    ASSERT_EQ(l.status, 0) << l.fehler;
    vt.advance(Einstellungswaechter::kAbstandSekunden);
  }

  std::filesystem::path ordner, datei;
  std::unique_ptr<Einstellungswaechter> waechter;
};

TEST_F(EinstellungenVonAussen, SwitchesFromTheCommandLineTakeEffectWithinASecond) {
  ASSERT_FALSE(controller->isEnabled());
  schalte("umstimmen", "an");
  EXPECT_TRUE(controller->isEnabled());
  schalte("fernsteuerung", "an");
  EXPECT_TRUE(controller->fernsteuerungEnabled());
  EXPECT_TRUE(controller->isEnabled());
  schalte("umstimmen", "aus");
  EXPECT_FALSE(controller->isEnabled());
  schalte("umstimmen", "an");  // not a one-way door
  EXPECT_TRUE(controller->isEnabled());
  schalte("fernsteuerung", "aus");
  EXPECT_FALSE(controller->fernsteuerungEnabled());

  // The program's own later writes keep what the command line set.
  controller->setSelectedPresetID("528");
  vt.runDue();
  JsonSettingsStore gelesen(datei);
  EXPECT_EQ(gelesen.boolValue("enabled"), true);
  EXPECT_EQ(gelesen.boolValue("fernsteuerung"), false);
  EXPECT_EQ(gelesen.stringValue("presetID"), "528");
}

}  // namespace
}  // namespace korvani::testing
