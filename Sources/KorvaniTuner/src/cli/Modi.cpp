// The dispatch from a mode's flag to its code, and --help / --version.
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "KorvaniTuner/Modes.h"
#include "KorvaniTuner/Modusbeschreibung.h"
#include "cli/Texte.h"

namespace korvani::cli {

// One declaration per mode; the modes live beside this file.
int stimmungen(int argc, char** argv);
int umstimmen(int argc, char** argv);
int erkennen(int argc, char** argv);
int dienst(int argc, char** argv);
int umstimmenLive(int argc, char** argv);
int erlauben(int argc, char** argv);
int ablehnen(int argc, char** argv);
int status(int argc, char** argv);
int schalte(int argc, char** argv);

namespace {

int version(int /*argc*/, char** /*argv*/) {
#ifdef KORVANI_VERSION
  std::printf("korvani-tuner %s\n", KORVANI_VERSION);
#else
  std::printf("korvani-tuner\n");
#endif
  return beendeAusgabe();
}

int hilfe(int /*argc*/, char** /*argv*/) { return usage(0); }

struct Ausfuehrung {
  std::string_view flag;
  int (*run)(int argc, char** argv);
};

// Every flag of the description has its row here (checked by a test).
constexpr Ausfuehrung kAusfuehrung[] = {
    {"--umstimmen", umstimmen},   {"--erkennen", erkennen}, {"--stimmungen", stimmungen},
    {"--umstimmen-live", umstimmenLive}, {"--dienst", dienst},   {"--status", status},
    {"--schalte", schalte},       {"--erlauben", erlauben}, {"--ablehnen", ablehnen},
    {"--version", version},       {"--help", hilfe},
};

}  // namespace

int usage(int exitCode) {
  std::FILE* out = exitCode == 0 ? stdout : stderr;
  const std::string text = hilfeText();
  std::fputs(text.c_str(), out);
  return exitCode == 0 ? beendeAusgabe() : exitCode;
}

int modusHilfe(std::string_view flag) {
  std::fputs(modusHilfeText(flag).c_str(), stdout);
  return beendeAusgabe();
}

bool grafischeSitzung() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
    const char* v = std::getenv(name);
    if (v != nullptr && *v != '\0') return true;
  }
  return false;
}

int ohneGrafischeSitzung() {
  std::fprintf(stderr, "korvani-tuner: %s\n", tx("cli.error.noDisplay").c_str());
  return 1;
}

int starteModus(int argc, char** argv) {
  const Modusbeschreibung* m = findeModus(argv[1]);
  const Ausfuehrung* modus = nullptr;
  for (const Ausfuehrung& a : kAusfuehrung)
    if (m != nullptr && a.flag == m->flag) modus = &a;
  if (modus == nullptr) {
    std::fprintf(stderr, "korvani-tuner: %s\n", tx("cli.error.unknownMode", {argv[1]}).c_str());
    std::fprintf(stderr, "%s\n", tx("cli.usage.hintAll").c_str());
    return 2;
  }
  // "--help" after any mode shows that mode's options.
  for (int i = 2; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--help" || a == "-h") return modusHilfe(m->flag);
  }
  return modus->run(argc - 2, argv + 2);
}

}  // namespace korvani::cli
