/*
 * Supplies the wording of the command line: tx() fills a catalogue text, and the reporting
 * functions print such texts on standard error and hand back an exit code. Results on standard
 * output are finished with beendeAusgabe(), which leaves a failure to schreibfehler(); errno is
 * the state those two share.
 */
#include "cli/Texte.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "KorvaniTuner/Ressourcen.h"
#include "PelmarCore/HTTPAnfrage.h"
#include "PelmarCore/Textbuendel.h"
#include "PelmarCore/TuningMath.h"

namespace korvani::cli {

std::string tx(std::string_view key, std::initializer_list<std::string_view> werte) {
  return fuelleFormat(appText(key), werte);
}

// The catalog's text for the error where it has one ("errno.ENOENT", …; the list
// of translated errors lives there only), else the system's own text.
std::string systemText(int fehlernummer) {
  if (const char* name = strerrorname_np(fehlernummer)) {
    const std::string key = std::string("errno.") + name;
    // A lookup that gives back the key itself counts as having no translation, so the system's
    // text is used.
    if (std::string t = appText(key); t != key) return t;
  }
  return std::strerror(fehlernummer);
}

std::string zahlText(double wert, int stellen) {
  char puffer[64];
  std::snprintf(puffer, sizeof puffer, "%.*f", stellen, wert);
  return puffer;
}

std::string a4Bereich() {
  return zahlText(TuningMath::freeA4Range.lower, 0) + "\u2013" + zahlText(TuningMath::freeA4Range.upper, 0);
}

int schreibfehler() {
  // Saved first, because the text lookups that follow may change errno.
  const int nummer = errno;
  const std::string text = nummer == 0 ? tx("cli.error.writeErrorPlain") : tx("cli.error.writeError", {systemText(nummer)});
  std::fprintf(stderr, "korvani-tuner: %s\n", text.c_str());
  return 1;
}

int beendeAusgabe() {
  // Cleared so that a leftover errno is not blamed for the write. When ferror() reports an earlier
  // failure and the flush succeeds, errno can stay 0 and schreibfehler() uses the plain text.
  errno = 0;
  if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) return schreibfehler();
  return 0;
}

void warnePortwahl() {
  const char* wert = std::getenv("KORVANI_STATUS_PORT");
  if (wert == nullptr || *wert == '\0') return;
  const std::uint16_t port = Statusport::ausUmgebungswert(wert);
  // The default port may come from an unusable value or from one that names it; the spellings
  // compared below are the latter and stay silent.
  if (port != Statusport::standard) return;
  const std::string_view w(wert);
  if (w == "47432" || w == "+47432") return;
  std::fprintf(stderr, "korvani-tuner: %s\n", tx("cli.error.badPort", {w, std::to_string(port)}).c_str());
}

std::string pipewireHinweis() {
  const char* laufzeit = std::getenv("XDG_RUNTIME_DIR");
  const char* remote = std::getenv("PIPEWIRE_REMOTE");
  return tx("cli.hint.soundServer", {laufzeit != nullptr && *laufzeit != '\0' ? laufzeit : tx("cli.hint.unset"),
                                     remote != nullptr && *remote != '\0' ? remote : "pipewire-0"});
}

int meldeFehler(const std::string& text, int exitCode) {
  std::fprintf(stderr, "korvani-tuner: %s\n", text.c_str());
  return exitCode;
}

int falscherAufruf(std::string_view modus, const std::string& text) {
  // A string_view need not end in a null byte, so its length is passed as the precision.
  std::fprintf(stderr, "korvani-tuner %.*s: %s\n", static_cast<int>(modus.size()), modus.data(), text.c_str());
  std::fprintf(stderr, "%s\n", tx("cli.usage.hint", {modus}).c_str());
  return 2;
}

}  // namespace korvani::cli
