/*
 * Holds the preset listing and the warning about missing text bundles to their exact wording and
 * layout. The warning tests work on process-wide state: setze installs a core and an app bundle,
 * each with or without a folder, and ausgabe captures what the warning writes to a stream.
 * TearDown passes null for both bundles, so no test leaves its own behind. The indentation test
 * builds the warning text directly from lists of names and places and needs no installed bundle.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "KorvaniTuner/Ressourcen.h"
#include "KorvaniTuner/Stimmungsliste.h"
#include "PelmarCore/Textbuendel.h"

namespace {
namespace fs = std::filesystem;

// From the build's definition: __FILE__ is relative when the compiler cache rewrites paths.
const fs::path kResources = fs::path(KORVANI_SOURCE_DIR) / "resources";

// The text is compared as a whole, so order, column widths and the last line break all count; the
// numbers are right-aligned to two places.
TEST(StimmungslisteTest, ListsTheElevenPresetsInTheirFixedFormat) {
  const char* erwartet =
      " 1  432            432 Hz   432 Hz\n"
      " 2  528            528 Hz   528 Hz\n"
      " 3  174            174 Hz   174 Hz\n"
      " 4  285            285 Hz   285 Hz\n"
      " 5  396            396 Hz   396 Hz\n"
      " 6  417            417 Hz   417 Hz\n"
      " 7  639            639 Hz   639 Hz\n"
      " 8  741            741 Hz   741 Hz\n"
      " 9  852            852 Hz   852 Hz\n"
      "10  963            963 Hz   963 Hz\n"
      "11  440            440 Hz   440 Hz\n";
  EXPECT_EQ(korvani::cli::stimmungsliste(), erwartet);
}

// Everything the function writes to a stream, as text.
template <typename F>
std::string ausgabe(F&& f) {
  std::FILE* datei = std::tmpfile();
  f(datei);
  // After writing, the stream's position is the number of bytes written, so the size must be taken
  // before rewind; the rewind is also required between writing and reading the same stream.
  std::string text(static_cast<std::size_t>(std::ftell(datei)), '\0');
  std::rewind(datei);
  const std::size_t gelesen = std::fread(text.data(), 1, text.size(), datei);
  std::fclose(datei);
  text.resize(gelesen);
  return text;
}

class BuendelWarnungTest : public ::testing::Test {
 protected:
  void TearDown() override {
    korvani::setzeKernBuendel(nullptr);
    korvani::setzeAppBuendel(nullptr);
  }
  // A missing bundle is still an object, only one without a folder; it is not the null pointer
  // that TearDown passes.
  static void setze(bool kernDa, bool appDa) {
    const auto b = [](bool da, std::string_view name) {
      return std::make_shared<const korvani::Textbuendel>(
          da ? std::optional<fs::path>(kResources / name) : std::nullopt, std::vector<std::string>{"de"});
    };
    korvani::setzeKernBuendel(b(kernDa, korvani::kKernBuendelName));
    korvani::setzeAppBuendel(b(appDa, korvani::kAppBuendelName));
  }
};

TEST_F(BuendelWarnungTest, SilentWhenBothBundlesAreFound) {
  setze(true, true);
  EXPECT_EQ(ausgabe([](std::FILE* f) { EXPECT_FALSE(korvani::warneAusserhalbDesBuendels(f)); }), "");
  EXPECT_EQ(korvani::appText("engine.balanced.title"), "Ausgewogen");
  // A key the catalogue lacks comes back as the key itself.
  EXPECT_EQ(korvani::appText("gibt.es.nicht"), "gibt.es.nicht");
}

TEST_F(BuendelWarnungTest, NamesTheMissingBundleAndWhereItWasSought) {
  // Only the app bundle is missing, so the warning has to name that one and leave the core bundle
  // out.
  setze(true, false);
  // Without the bundle there is no catalogue: the warning carries both languages itself.
  setenv("LANGUAGE", "en", 1);
  const std::string englisch =
      ausgabe([](std::FILE* f) { EXPECT_TRUE(korvani::warneAusserhalbDesBuendels(f)); });
  EXPECT_TRUE(englisch.starts_with("WARNING: The text bundles of this program are missing: ")) << englisch;
  EXPECT_NE(englisch.find("\n         Right:  "), std::string::npos);
  // The second call answers in German within the same process, so the language has to be looked up
  // anew for each warning.
  setenv("LANGUAGE", "de", 1);
  const std::string text =
      ausgabe([](std::FILE* f) { EXPECT_TRUE(korvani::warneAusserhalbDesBuendels(f)); });
  unsetenv("LANGUAGE");
  EXPECT_TRUE(text.starts_with("ACHTUNG: ")) << text;
  EXPECT_NE(text.find("KorvaniTuner_KorvaniTuner.bundle"), std::string::npos);
  EXPECT_EQ(text.find("KorvaniTuner_PelmarCore.bundle"), std::string::npos);
  for (const fs::path& ort : korvani::buendelSuchorte()) EXPECT_NE(text.find(ort.string()), std::string::npos);
  EXPECT_NE(text.find("\n         Richtig:  "), std::string::npos);
  EXPECT_TRUE(text.ends_with("\n"));
  EXPECT_EQ(korvani::appText("engine.balanced.title"), "engine.balanced.title");
}

TEST(BuendelWarnungTextTest, ContinuationLinesAreIndentedByNine) {
  EXPECT_EQ(korvani::buendelWarnung({}, {"/x"}), "");
  const std::string text = korvani::buendelWarnung({"A.bundle", "B.bundle"}, {"/x", "/y"});
  std::size_t zeilen = 0;
  // Visits each line break except the closing one: there pos + 1 equals the size and the loop
  // ends, so the text has to end with a line break.
  for (std::size_t pos = text.find('\n'); pos + 1 < text.size(); pos = text.find('\n', pos + 1)) {
    ++zeilen;
    EXPECT_EQ(text.substr(pos + 1, 9), std::string(9, ' '));
    // The tenth character must not be a space, which makes the indent exactly nine.
    EXPECT_NE(text[pos + 10], ' ');
  }
  EXPECT_EQ(zeilen, 5u);
  EXPECT_NE(text.find("A.bundle, B.bundle"), std::string::npos);
  EXPECT_NE(text.find("/x, /y"), std::string::npos);
}

}  // namespace
