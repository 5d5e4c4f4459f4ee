/*
 * Looks up the program's texts and reports at start-up when their bundles are missing or damaged.
 * The check sorts both bundles into missing names and load errors, picks German or English from
 * the environment, and writes the result to the given stream. The warning's wording is built
 * separately from plain lists, so it needs no bundle itself.
 */
#include "KorvaniTuner/Ressourcen.h"

#include <type_traits>
#include <utility>

#include "PelmarCore/Textbuendel.h"

namespace korvani {

std::string appText(std::string_view key) { return appBuendel()->text(key); }

std::string buendelWarnung(const std::vector<std::string>& fehlend,
                           const std::vector<std::filesystem::path>& gesucht, std::string_view sprache) {
  // An empty result means nothing is missing; the caller relies on that for its return value.
  if (fehlend.empty()) return {};
  const auto liste = [](const auto& xs) {
    std::string s;
    for (const auto& x : xs) {
      if (!s.empty()) s += ", ";
      // The lambda serves both strings and paths, and the branch is chosen at compile time because
      // only a path has string(). Two entries "a" and "b" give "a, b".
      if constexpr (std::is_same_v<std::decay_t<decltype(x)>, std::filesystem::path>) s += x.string();
      else s += x;
    }
    return s;
  };
  // Without the bundles there is no catalogue: the two languages are here.
  // Same form as the program's other start-up warning: nine spaces indent the
  // continuation lines, two follow the last label.
  if (sprache != "de") {
    return "WARNING: The text bundles of this program are missing: " + liste(fehlend) +
           ".\n"
           "         Without them the program does not know its texts and\n"
           "         shows their keys \u2014 what you see is then not what the\n"
           "         program means.\n"
           "         Looked in: " +
           liste(gesucht) +
           "\n"
           "         Right:  build/Sources/KorvaniTuner/korvani-tuner ... or after cmake --install\n";
  }
  return "ACHTUNG: Die Textbuendel dieses Programms fehlen: " + liste(fehlend) +
         ".\n"
         "         Ohne Buendel kennt das Programm seine Texte nicht und\n"
         "         zeigt ihre Schluessel \u2014 das Bild zeigt dann etwas\n"
         "         anderes als das Programm.\n"
         "         Gesucht in: " +
         liste(gesucht) +
         "\n"
         "         Richtig:  build/Sources/KorvaniTuner/korvani-tuner ... oder nach cmake --install\n";
}

bool warneAusserhalbDesBuendels(std::FILE* out) {
  std::vector<std::string> fehlend;
  std::vector<std::string> fehler;
  for (const auto& [name, buendel] : {std::pair{kAppBuendelName, appBuendel()},
                                      std::pair{kKernBuendelName, kernBuendel()}}) {
    // A bundle that was not found is listed by name only; load errors are collected just from
    // those found.
    if (!buendel->gefunden()) {
      fehlend.emplace_back(name);
      continue;
    }
    for (const std::string& f : buendel->ladefehler()) fehler.push_back(f);
  }
  // The user's language as the bundles would choose it, German or English.
  const std::vector<std::string> sprachen = sprachenAusUmgebung();
  const std::string sprache = waehleSprache(sprachen, {"de", "en"});
  const std::string warnung = buendelWarnung(fehlend, buendelSuchorte(), sprache);
  // With no bundle missing the text is empty and this writes nothing.
  std::fputs(warnung.c_str(), out);
  for (const std::string& f : fehler)
    std::fprintf(out, sprache == "de" ? "KORVANI Dedid: Textkatalog fehlerhaft: %s\n"
                                      : "KORVANI Dedid: text catalogue damaged: %s\n",
                 f.c_str());
  // True as soon as either kind of problem was reported, so damaged catalogues count even when
  // both bundles were found.
  return !warnung.empty() || !fehler.empty();
}

}  // namespace korvani
