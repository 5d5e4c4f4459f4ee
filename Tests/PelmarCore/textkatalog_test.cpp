/*
 * Checks the text lookup from the bottom up: the parser for `.strings` files, the choice of a
 * language from the locale variables, and the bundle that joins the two and falls back to the key
 * itself. Parser results carry both the entries and an optional error, so a broken file can still
 * serve what precedes the fault. The shipped catalogues are read from the source tree and compared
 * across languages, while the bundle and search tests build small folders of their own. Format
 * filling and the search for bundle folders are covered at the end.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "PelmarCore/StringsDatei.h"
#include "PelmarCore/Textbuendel.h"
#include "Testordner.h"

namespace {
namespace fs = std::filesystem;
using korvani::parseStrings;
using korvani::Textbuendel;
using korvani::testhilfe::Tempordner;
using Eintraege = std::map<std::string, std::string, std::less<>>;

// From the build's definition: __FILE__ is relative when the compiler cache rewrites paths.
const fs::path kResources = fs::path(KORVANI_SOURCE_DIR) / "resources";

TEST(StringsParserTest, ReadsEntriesCommentsAndEscapes) {
  struct Row {
    const char* name;
    std::string text;
    Eintraege erwartet;
  };
  // Several rows pin the lenient side of the format: a key alone is its own value, bare words need
  // no quotes, comments may stand between any two tokens, and an empty value is valid. Comment
  // markers inside quotes stay text, so comments cannot be stripped in a pass before the strings
  // are read.
  const Row rows[] = {
      {"plain", R"("a" = "b";)", {{"a", "b"}}},
      {"empty file", "", {}},
      {"only comments", "/* a\n b */\n// c\n", {}},
      {"comments between tokens", "\"a\" /* x */ = // y\n \"b\" /*z*/ ;", {{"a", "b"}}},
      {"comment markers inside strings", R"("a//b" = "/* c */";)", {{"a//b", "/* c */"}}},
      {"escapes", R"("k" = "q\"b\\s\nt\tr\r";)", {{"k", "q\"b\\s\nt\tr\r"}}},
      {"unicode escape", R"("k" = "caf\U00e9 \u2014";)", {{"k", "caf\u00e9 \u2014"}}},
      {"surrogate pair", R"("k" = "\UD83C\UDFB5";)", {{"k", "\U0001F3B5"}}},
      {"octal escape", R"("k" = "\101\60";)", {{"k", "A0"}}},
      {"raw UTF-8 and spaces in keys", "\"beim sekündlichen Blick\" = \"Größe — ok\";",
       {{"beim sekündlichen Blick", "Größe — ok"}}},
      {"bare words", "preset.432.keyword = Verdi;", {{"preset.432.keyword", "Verdi"}}},
      {"key alone", R"("Beenden";)", {{"Beenden", "Beenden"}}},
      {"byte-order mark", "\xEF\xBB\xBF\"a\" = \"b\";", {{"a", "b"}}},
      {"several lines", "\"a\" = \"1\";\r\n\"b\" = \"2\";\n", {{"a", "1"}, {"b", "2"}}},
      {"empty value", R"("a" = "";)", {{"a", ""}}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const auto t = parseStrings(r.text);
    // The streamed part is evaluated only when the check fails, and that is when `fehler` is set,
    // so the dereference does not run on a good result.
    EXPECT_TRUE(t.ok()) << t.fehler->zeile << ": " << t.fehler->text;
    EXPECT_EQ(t.eintraege, r.erwartet);
  }
}

TEST(StringsParserTest, SyntaxErrorsNameTheirLine) {
  struct Row {
    const char* name;
    std::string text;
    std::size_t zeile;
    // Entries completed before the fault remain in the result; the bundle test with the broken
    // language below relies on this.
    std::size_t eintraegeDavor;
  };
  const Row rows[] = {
      {"missing semicolon names the entry's line", "\"a\" = \"1\";\n\n\"b\" = \"2\"\n\"c\" = \"3\";", 3, 1},
      {"missing semicolon before a comment", "\"a\" = \"1\"\n// next\n\"b\" = \"2\";", 1, 0},
      {"missing equals", "\"a\" = \"1\";\n\"b\" \"2\";", 2, 1},
      {"missing equals across lines", "\"a\"\n\n\"2\";", 1, 0},
      {"unterminated string names its first line", "\"a\" = \"1\";\n\"b\" = \"2;\n\n", 2, 1},
      {"unterminated comment names its first line", "\"a\" = \"1\";\n\n/* nie\nzu", 3, 1},
      {"duplicate key", "\"a\" = \"1\";\n\"b\" = \"2\";\n\"a\" = \"3\";", 3, 2},
      {"unknown escape", "\"a\" = \"1\";\n\"b\" = \"\\q\";", 2, 1},
      {"short unicode escape", "\"b\" = \"\\U12\";", 1, 0},
      {"lone high surrogate", "\"b\" = \"\\UD83C\";", 1, 0},
      {"lone low surrogate", "\n\"b\" = \"\\UDFB5\";", 2, 0},
      {"stray character", "\"a\" = \"1\";\n= \"b\";", 2, 1},
      {"value missing at end", "\"a\" =", 1, 0},
      {"UTF-16 file", "\xFF\xFE\"\0a\0\"\0", 1, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const auto t = parseStrings(r.text);
    // This has to be an ASSERT, because the lines below dereference `fehler`.
    ASSERT_FALSE(t.ok());
    EXPECT_EQ(t.fehler->zeile, r.zeile) << t.fehler->text;
    EXPECT_FALSE(t.fehler->text.empty());
    EXPECT_EQ(t.eintraege.size(), r.eintraegeDavor);
  }
}

TEST(StringsParserTest, UnreadableFileIsAnErrorWithoutLine) {
  const auto t = korvani::leseStringsDatei("/nonexistent/Localizable.strings");
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.fehler->zeile, 0u);
}

// Every shipped catalogue parses, and each bundle's German and English hold
// the same keys, with real texts for the keys the program asks for.
TEST(ShippedCataloguesTest, ParseAndAgreeAcrossLanguages) {
  // The lambda runs once, on the spot, and maps each bundle name to the keys that must exist: 1 +
  // 11 × 2 = 23 for the core bundle and 2 + 3 × 2 = 8 for the app. A new preset or engine has to
  // be added to these lists to be checked.
  const std::map<std::string, std::vector<std::string>> pflicht = [] {
    std::vector<std::string> kern{"wahl.weitere"};
    for (const char* id : {"432", "528", "174", "285", "396", "417", "639", "741", "852", "963", "440"}) {
      kern.push_back(std::string("preset.") + id + ".keyword");
      kern.push_back(std::string("preset.") + id + ".background");
    }
    std::vector<std::string> app{"wahl.weitere", "beim sekündlichen Blick"};
    for (const char* e : {"lowLatency", "balanced", "highQuality"}) {
      app.push_back(std::string("engine.") + e + ".title");
      app.push_back(std::string("engine.") + e + ".subtitle");
    }
    return std::map<std::string, std::vector<std::string>>{{std::string(korvani::kKernBuendelName), kern},
                                                           {std::string(korvani::kAppBuendelName), app}};
  }();

  for (const auto& [name, schluessel] : pflicht) {
    const fs::path bundle = kResources / name;
    ASSERT_TRUE(fs::is_directory(bundle)) << bundle;
    std::map<std::string, std::set<std::string>> keysJeSprache;
    std::map<std::string, Eintraege> texteJeSprache;
    for (const auto& eintrag : fs::directory_iterator(bundle)) {
      // Other files in the bundle folder are ignored; the stem of a language folder gives the
      // language, so `de.lproj` becomes `de`.
      if (eintrag.path().extension() != ".lproj") continue;
      const fs::path datei = eintrag.path() / "Localizable.strings";
      const auto t = korvani::leseStringsDatei(datei);
      // A catalogue that fails to parse is reported and left out of both maps, so the loop can
      // still check the others. If it was German or English, the assertion after the loop stops
      // the test.
      if (!t.ok()) {
        ADD_FAILURE() << datei.string() << ":" << t.fehler->zeile << ": " << t.fehler->text;
        continue;
      }
      texteJeSprache[eintrag.path().stem().string()] = t.eintraege;
      auto& keys = keysJeSprache[eintrag.path().stem().string()];
      for (const auto& [k, v] : t.eintraege) {
        keys.insert(k);
        EXPECT_FALSE(v.empty()) << datei.string() << ": \"" << k << "\" has no text";
      }
    }
    // This must come before the lookups below, because `operator[]` would quietly create an empty
    // set for an absent language and report every key as missing.
    ASSERT_TRUE(keysJeSprache.count("de") && keysJeSprache.count("en")) << name << " needs de and en";
    const auto& de = keysJeSprache["de"];
    const auto& en = keysJeSprache["en"];
    // Both directions are needed: one loop alone would miss keys that exist only in the other
    // language.
    for (const auto& k : de) EXPECT_TRUE(en.count(k)) << name << ": \"" << k << "\" only in German";
    for (const auto& k : en) EXPECT_TRUE(de.count(k)) << name << ": \"" << k << "\" only in English";
    // Looking in German is enough, since the two loops above already demand equal key sets.
    for (const auto& k : schluessel) EXPECT_TRUE(de.count(k)) << name << ": \"" << k << "\" missing";
    // A format must take the same values in every language.
    const auto platzhalter = [](const std::string& v) {
      std::size_t n = 0;
      // An escaped percent sign is skipped as a pair. In "100 %% %@" the hit at index 4 moves i to
      // 5, the search goes on from 6 and finds the placeholder at 7, so n is 1.
      for (std::size_t i = v.find('%'); i != std::string::npos; i = v.find('%', i + 1)) {
        if (i + 1 < v.size() && v[i + 1] == '%') ++i;
        else ++n;
      }
      return n;
    };
    for (const auto& [k, v] : texteJeSprache["de"]) {
      const auto en_it = texteJeSprache["en"].find(k);
      // Keys without an English text were reported above and are passed over here, so they do not
      // fail twice.
      if (en_it != texteJeSprache["en"].end()) {
        EXPECT_EQ(platzhalter(v), platzhalter(en_it->second)) << name << ": \"" << k << "\" placeholders differ";
      }
    }
  }
}

TEST(SpracheTest, PreferredLanguagesFromTheLocaleVariables) {
  struct Row {
    const char* lcAll;
    const char* lcMessages;
    const char* lang;
    std::vector<std::string> erwartet;
    // Placed last with a default so that rows without it mean an unset LANGUAGE; it is
    // nevertheless the first argument of the call below.
    const char* language = nullptr;
  };
  // The first variable that is set and not empty decides the locale, in the order LC_ALL,
  // LC_MESSAGES, LANG. Encoding and modifier are cut off, and the form with region is followed by
  // the bare language. C and POSIX contribute nothing. Repeated languages keep their first place:
  // "de:de" with de_DE gives de, then de_DE.
  const Row rows[] = {
      {nullptr, nullptr, "de_DE.UTF-8", {"de_DE", "de"}},
      {"", "", "en_GB.UTF-8", {"en_GB", "en"}},
      {nullptr, "de_AT.UTF-8@euro", "en_US.UTF-8", {"de_AT", "de"}},
      {"fr_FR@euro", "de_DE", "en_US", {"fr_FR", "fr"}},
      {"C", nullptr, "de_DE.UTF-8", {}},  // LC_ALL overrides, also when it is C
      {nullptr, nullptr, "C.UTF-8", {}},
      {nullptr, nullptr, "POSIX", {}},
      {nullptr, nullptr, "de", {"de"}},
      {nullptr, nullptr, nullptr, {}},
      // LANGUAGE comes first, a list; the locale's language after it.
      {nullptr, nullptr, "en_US.UTF-8", {"de", "fr_CH", "fr", "en_US", "en"}, "de:fr_CH"},
      {"C", nullptr, nullptr, {"de_AT", "de"}, "de_AT"},
      {nullptr, nullptr, "de_DE.UTF-8", {"de_DE", "de"}, ""},
      {nullptr, nullptr, "de_DE.UTF-8", {"de_DE", "de"}, "::C"},
      {nullptr, nullptr, "de_DE.UTF-8", {"de", "de_DE"}, "de:de"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.language ? r.language : "-") + "|" + (r.lcAll ? r.lcAll : "-") + "|" +
                 (r.lcMessages ? r.lcMessages : "-") + "|" + (r.lang ? r.lang : "-"));
    EXPECT_EQ(korvani::sprachenAusUmgebung(r.language, r.lcAll, r.lcMessages, r.lang), r.erwartet);
  }
}

TEST(SpracheTest, ChoiceAmongTheBundlesLanguages) {
  struct Row {
    std::vector<std::string> bevorzugt;
    std::vector<std::string> vorhanden;
    std::string erwartet;
  };
  // Preferences are tried in order, so the regional "pt-BR" wins over "pt", and underscore and
  // hyphen count as equal. The result is the name as the bundle spells it, because it has to match
  // the folder.
  const Row rows[] = {
      {{"de_AT", "de"}, {"de", "en"}, "de"},
      {{"en_US", "en"}, {"de", "en"}, "en"},
      {{"pt_BR", "pt"}, {"en", "pt", "pt-BR"}, "pt-BR"},
      {{"pt_BR", "pt"}, {"en", "pt_BR"}, "pt_BR"},
      {{"fr_FR", "fr"}, {"de", "en"}, "en"},  // unknown language: English
      {{}, {"de", "en"}, "en"},
      {{"fr"}, {"de"}, "de"},  // no English either: the first there is
      {{"de"}, {}, ""},
  };
  for (const Row& r : rows) EXPECT_EQ(korvani::waehleSprache(r.bevorzugt, r.vorhanden), r.erwartet);
}

TEST(TextbuendelTest, LooksUpInTheChosenLanguageAndFallsBackToTheKey) {
  const Tempordner tmp("textkatalog");
  tmp.schreibe("X.bundle/de.lproj/Localizable.strings", "\"gruss\" = \"Hallo\";\n\"nur.de\" = \"ja\";\n");
  tmp.schreibe("X.bundle/en.lproj/Localizable.strings", "\"gruss\" = \"Hello\";\n");
  tmp.schreibe("X.bundle/kaputt.lproj/Localizable.strings", "\"gruss\" = \"Moin\";\n\"b\" = ;\n");
  tmp.schreibe("X.bundle/leer.lproj/.keep", "");
  tmp.schreibe("X.bundle/notes.txt", "no language");

  const Textbuendel de(tmp.pfad() / "X.bundle", {"de_DE", "de"});
  EXPECT_TRUE(de.gefunden());
  EXPECT_EQ(de.sprache(), "de");
  // The list is sorted and built from the folders alone: `leer` appears without a strings file,
  // and `notes.txt` does not.
  EXPECT_EQ(de.sprachen(), (std::vector<std::string>{"de", "en", "kaputt", "leer"}));
  EXPECT_EQ(de.text("gruss"), "Hallo");
  EXPECT_EQ(de.text("nur.de"), "ja");
  EXPECT_EQ(de.text("fehlt"), "fehlt");
  EXPECT_EQ(de.text("gruss", "en"), "Hello");
  EXPECT_EQ(de.text("nur.de", "en"), "nur.de");  // no fallback to another language
  EXPECT_EQ(de.text("gruss", "leer"), "gruss");  // folder without a file
  EXPECT_EQ(de.text("gruss", "fr"), "gruss");
  // A language is matched as a name and not joined into a path; the folder this string would lead
  // to does exist, so a plain path join would return "Hallo".
  EXPECT_EQ(de.text("gruss", "../X.bundle/de"), "gruss");
  // Asking for `leer` without a file is no load error, and the broken language goes unreported as
  // long as nobody asks for it.
  EXPECT_TRUE(de.ladefehler().empty());

  // A file with an error still serves what came before it, and says where it broke.
  const Textbuendel kaputt(tmp.pfad() / "X.bundle", {"kaputt"});
  EXPECT_EQ(kaputt.text("gruss"), "Moin");
  ASSERT_EQ(kaputt.ladefehler().size(), 1u);
  // The message starts with path and line, so the fault can be found from the text alone.
  EXPECT_NE(kaputt.ladefehler()[0].find("kaputt.lproj/Localizable.strings:2: "), std::string::npos)
      << kaputt.ladefehler()[0];

  const Textbuendel fr(tmp.pfad() / "X.bundle", {"fr"});
  EXPECT_EQ(fr.sprache(), "en");
  EXPECT_EQ(fr.text("gruss"), "Hello");

  // Without a folder each lookup returns its key, so callers need no special case for a missing
  // bundle.
  const Textbuendel keins(std::nullopt, {"de"});
  EXPECT_FALSE(keins.gefunden());
  EXPECT_EQ(keins.text("gruss"), "gruss");
  EXPECT_EQ(keins.text("gruss", "de"), "gruss");
  EXPECT_TRUE(keins.sprachen().empty());
}

TEST(TextbuendelTest, FillsFormatsWithoutPrintf) {
  struct Row {
    const char* format;
    std::initializer_list<std::string_view> werte;
    const char* erwartet;
  };
  // Plain placeholders take the values in turn, numbered ones pick by position starting at 1. A
  // placeholder without a value becomes empty, surplus values are dropped, and a lone percent sign
  // at the end stays as it is.
  const Row rows[] = {
      {"Bezug: %@", {"C5 = 523.251 Hz"}, "Bezug: C5 = 523.251 Hz"},
      {"%@ und %@", {"a", "b"}, "a und b"},
      {"%2$@ vor %1$@", {"a", "b"}, "b vor a"},
      {"100 %% %@", {"x"}, "100 % x"},
      {"%@ %@", {"nur einer"}, "nur einer "},
      {"%s %d %n %", {"x"}, "%s %d %n %"},  // printf directives stay text
      {"ohne", {"x"}, "ohne"},
  };
  for (const Row& r : rows) EXPECT_EQ(korvani::fuelleFormat(r.format, r.werte), r.erwartet) << r.format;
}

TEST(TextbuendelTest, SearchTakesTheFirstFolderThatHoldsTheBundle) {
  const Tempordner tmp("textkatalog");
  tmp.schreibe("a/other.bundle/de.lproj/Localizable.strings", "");
  tmp.schreibe("b/X.bundle", "a file, not a bundle");
  tmp.schreibe("c/X.bundle/de.lproj/Localizable.strings", "");
  tmp.schreibe("d/X.bundle/en.lproj/Localizable.strings", "");
  const auto p = tmp.pfad();
  // The places before the match cover the ways to fail: a folder with another bundle, a folder
  // that does not exist, and a plain file with the right name. Both c and d hold the bundle, and
  // the earlier one wins.
  EXPECT_EQ(korvani::findeBuendel("X.bundle", {p / "a", p / "nirgends", p / "b", p / "c", p / "d"}),
            p / "c" / "X.bundle");
  EXPECT_EQ(korvani::findeBuendel("X.bundle", {p / "a", p / "b"}), std::nullopt);
  EXPECT_EQ(korvani::findeBuendel("X.bundle", {}), std::nullopt);
}

TEST(TextbuendelTest, SearchPlacesStartBesideTheExecutable) {
  const auto orte = korvani::buendelSuchorte();
  // Guards the indexed accesses below, which would be undefined on a shorter list.
  ASSERT_GE(orte.size(), 2u);
  EXPECT_EQ(orte[0], fs::read_symlink("/proc/self/exe").parent_path());
  EXPECT_EQ(orte[1].filename(), "korvani-tuner");
  EXPECT_EQ(orte.back().filename(), "korvani-tuner");
  // A set drops duplicates, so equal sizes mean that no place is searched twice.
  EXPECT_EQ(std::set<fs::path>(orte.begin(), orte.end()).size(), orte.size());
}

}  // namespace
