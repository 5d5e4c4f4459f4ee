/*
 * Prints the tuning presets as a numbered table with id, target frequency and title. stimmungen()
 * turns down any argument, then writes the text that stimmungsliste() builds; the columns line up
 * through links(), and a preset without a target frequency shows a dash.
 */
#include <cstdio>

#include "KorvaniTuner/Ressourcen.h"
#include "KorvaniTuner/Stimmungsliste.h"
#include "PelmarCore/TuningPreset.h"
#include "cli/Texte.h"

namespace korvani::cli {
namespace {

// Left-aligned in `breite` characters: counts UTF-8 code points, so "—" takes
// one place like the letters around it.
std::string links(const std::string& s, std::size_t breite) {
  std::size_t zeichen = 0;
  for (const char c : s) {
    // UTF-8 continuation bytes have the form 10xxxxxx. Skipping them counts the three bytes of "—"
    // as one character.
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++zeichen;
  }
  return zeichen >= breite ? s : s + std::string(breite - zeichen, ' ');
}

}  // namespace

std::string stimmungsliste() {
  std::string out;
  int nummer = 0;
  for (const TuningPreset& p : TuningPreset::all()) {
    char puffer[32];
    std::string ziel = "\u2014";
    if (p.targetHz) {
      std::snprintf(puffer, sizeof puffer, "%.0f Hz", *p.targetHz);
      ziel = puffer;
    }
    // The buffer can be reused here because `ziel` already holds its own copy.
    std::snprintf(puffer, sizeof puffer, "%2d  ", ++nummer);
    out += puffer + links(p.id, 14) + " " + links(ziel, 8) + " " + p.title + "\n";
  }
  return out;
}

int stimmungen(int argc, char** argv) {
  if (argc > 0) {
    const std::string_view a = argv[0];
    return falscherAufruf("--stimmungen", tx(a.starts_with("-") ? "cli.error.unknownOption" : "cli.error.unexpectedArgument", {a}));
  }
  warneAusserhalbDesBuendels(stderr);
  const std::string liste = stimmungsliste();
  std::fwrite(liste.data(), 1, liste.size(), stdout);
  return beendeAusgabe();
}

}  // namespace korvani::cli
