// The model and OS version lines of the report.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "KorvaniTuner/Platform/Systeminfo.h"

namespace fs = std::filesystem;
namespace S = korvani::Systeminfo;

TEST(Systeminfo, ModelFromTheDmiFile) {
  // mkdtemp writes the final name over the six X characters, so the template has to be a
  // modifiable string.
  std::string tmpl = (fs::temp_directory_path() / "korvani-dmi-XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const fs::path datei = fs::path(tmpl) / "product_name";
  // The explicit length 8 keeps the zero byte and the text after it (3 + 1 + 4), and the model has
  // to end at that byte. A lone E4 is not valid UTF-8 and turns into the replacement character EF
  // BF BD.
  const std::pair<std::string, std::string> rows[] = {
      {"ThinkPad X1 Carbon Gen 9\n", "ThinkPad X1 Carbon Gen 9"},
      {"\n", "unbekannt"},
      {"", "unbekannt"},
      {std::string("Box\0junk", 8), "Box"},
      {"Ger\xE4t\n", "Ger\xEF\xBF\xBDt"},  // Latin-1 byte repaired
  };
  for (const auto& [text, expected] : rows) {
    SCOPED_TRACE(expected);
    std::ofstream(datei, std::ios::binary) << text;
    EXPECT_EQ(S::modell(datei), expected);
  }
  EXPECT_EQ(S::modell(fs::path(tmpl) / "missing"), "unbekannt");
  fs::remove_all(tmpl);
  // Reads the real machine, whose model is not known here, so only a non-empty answer can be
  // demanded.
  EXPECT_FALSE(S::modell().empty());
}

TEST(Systeminfo, PrettyNameTable) {
  // Double, single and absent quotes are all accepted, and escaped quotes are undone. NAME alone
  // is no substitute: without PRETTY_NAME the answer is "Linux".
  const std::pair<const char*, const char*> rows[] = {
      {"NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n", "Debian GNU/Linux 12 (bookworm)"},
      {"PRETTY_NAME='Arch Linux'\n", "Arch Linux"},
      {"PRETTY_NAME=Gentoo\n", "Gentoo"},
      {"PRETTY_NAME=\"A \\\"quoted\\\" name\"\n", "A \"quoted\" name"},
      {"NAME=Foo\n", "Linux"},
      {"", "Linux"},
  };
  for (const auto& [text, expected] : rows) {
    SCOPED_TRACE(text);
    EXPECT_EQ(S::prettyName(text), expected);
  }
  const std::string v = S::systemversion();
  EXPECT_NE(v.find(", Linux "), std::string::npos) << v;
}
