// Writes the manual page and the shell completions from the program's own
// description of its modes (run at build time; see the CMakeLists beside).
//   korvani-doku man <lang> <version> <date> | bash | zsh
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include "KorvaniTuner/Modes.h"
#include "PelmarCore/Textbuendel.h"

int main(int argc, char** argv) {
  const std::string_view was = argc > 1 ? argv[1] : "";
  // Texts in the language asked for; completions describe in English.
  const std::string sprache = was == "man" && argc > 2 ? argv[2] : "en";
  const auto ort = korvani::findeBuendel(korvani::kAppBuendelName, korvani::buendelSuchorte());
  if (!ort) {
    std::fprintf(stderr, "korvani-doku: the text bundle %s is not beside the program\n",
                 std::string(korvani::kAppBuendelName).c_str());
    return 1;
  }
  korvani::setzeAppBuendel(std::make_shared<const korvani::Textbuendel>(ort, std::vector<std::string>{sprache}));
  std::string text;
  if (was == "man" && argc == 5) text = korvani::cli::manSeite(argv[3], argv[4]);
  else if (was == "bash") text = korvani::cli::bashVervollstaendigung();
  else if (was == "zsh") text = korvani::cli::zshVervollstaendigung();
  else {
    std::fprintf(stderr, "usage: korvani-doku man <lang> <version> <date> | bash | zsh\n");
    return 2;
  }
  std::fputs(text.c_str(), stdout);
  return std::fflush(stdout) == 0 ? 0 : 1;
}
