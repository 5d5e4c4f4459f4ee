// Every mode of the one description runs: `<mode> --help` shows that mode's
// usage (a mode described but not wired would be an "unknown mode"), and the
// overview names each one.
#include <cstdlib>

#include "CliDateien.h"
#include "KorvaniTuner/Modusbeschreibung.h"

namespace cli_test {
namespace {

class Modi : public Arbeitsordner {};

TEST_F(Modi, EveryDescribedModeIsWiredAndHasItsHelp) {
  const Lauf uebersicht = starte({"--help"}, ordner);
  ASSERT_EQ(uebersicht.code, 0) << uebersicht.err;
  for (const korvani::cli::Modusbeschreibung& m : korvani::cli::kModi) {
    const std::string flag(m.flag);
    SCOPED_TRACE(flag);
    EXPECT_NE(uebersicht.out.find(" " + flag + (m.argumente.empty() && m.optionen.empty() ? "" : " ")), std::string::npos);
    const Lauf l = starte({flag, "--help"}, ordner);
    EXPECT_EQ(l.code, 0) << l.err;
    EXPECT_EQ(l.out.rfind("usage: korvani-tuner " + flag, 0), 0u) << l.out;
    for (const korvani::cli::Option& o : m.optionen) EXPECT_NE(l.out.find(std::string(o.name)), std::string::npos) << o.name;
    EXPECT_EQ(l.err, "");
  }
  // -h is --help; an unknown mode is named in one line, exit 2 (no mode at
  // all starts the tray application, which the tray's own tests cover; the
  // test runs without a display, where it says what to run instead).
  EXPECT_EQ(starte({"-h"}, ordner).out, uebersicht.out);
  const Lauf unbekannt = starte({"--gibtsnicht"}, ordner);
  EXPECT_EQ(unbekannt.code, 2);
  EXPECT_NE(unbekannt.err.find("--gibtsnicht"), std::string::npos) << unbekannt.err;
  if (std::getenv("DISPLAY") == nullptr && std::getenv("WAYLAND_DISPLAY") == nullptr &&
      std::getenv("QT_QPA_PLATFORM") == nullptr) {
    const Lauf ohne = starte({}, ordner);
    EXPECT_EQ(ohne.code, 1);
    EXPECT_NE(ohne.err.find("--dienst"), std::string::npos) << ohne.err;
  }
}

}  // namespace
}  // namespace cli_test
