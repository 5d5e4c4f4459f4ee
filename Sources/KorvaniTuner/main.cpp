#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "KorvaniTuner/Modes.h"
#include "KorvaniTuner/UI/Trayprogramm.h"

namespace korvani::cli {
// One declaration and one table row per mode; the modes live in src/cli/.
int stimmungen(int argc, char** argv);
int umstimmen(int argc, char** argv);
int erkennen(int argc, char** argv);
int dienst(int argc, char** argv);
int umstimmenLive(int argc, char** argv);
int erlauben(int argc, char** argv);
int ablehnen(int argc, char** argv);
}  // namespace korvani::cli

namespace {
using korvani::cli::Mode;

const Mode kModes[] = {
    {"--help", "--help                      this text", nullptr},
    {"--stimmungen", "--stimmungen                list the tuning presets", korvani::cli::stimmungen},
    {"--umstimmen",
     "--umstimmen <in> <out> [--preset <id> | --a4 <Hz>] [--engine lowLatency|balanced|highQuality|splice] [--automatik]\n"
     "                              retune an audio file (default: preset 432, highQuality engine)",
     korvani::cli::umstimmen},
    {"--erkennen", "--erkennen <file> [--json]  measure the A4 an audio file is tuned to", korvani::cli::erkennen},
    {"--dienst", "--dienst [--an]             retune without a tray (--an: switch retuning on)", korvani::cli::dienst},
    {"--umstimmen-live",
     "--umstimmen-live [--preset <id> | --a4 <Hz>] [--engine lowLatency|balanced|highQuality|splice]\n"
     "                              retune all sound on the default output until Ctrl-C",
     korvani::cli::umstimmenLive},
    {"--erlauben", "--erlauben <origin>         let this web page read the status", korvani::cli::erlauben},
    {"--ablehnen", "--ablehnen <origin>         refuse this web page the status", korvani::cli::ablehnen},
};
}  // namespace

int korvani::cli::usage(int exitCode) {
  std::FILE* out = exitCode == 0 ? stdout : stderr;
  std::fprintf(out, "usage: korvani-tuner <mode> [options]\n");
  for (const Mode& m : kModes) std::fprintf(out, "  %s\n", m.usage);
  return exitCode;
}

int main(int argc, char** argv) {
  // Without a mode: the tray application.
  if (argc < 2) return korvani::ui::trayprogramm(argc, argv);
  // The preview modes come after the preset listing and before the others.
  const bool stimmungen =
      std::any_of(argv + 1, argv + argc, [](const char* a) { return std::strcmp(a, "--stimmungen") == 0; });
  if (!stimmungen) {
    if (const auto status = korvani::ui::vorschauModus(argc, argv)) return *status;
  }
  for (const Mode& m : kModes) {
    if (std::strcmp(argv[1], m.flag) != 0) continue;
    if (m.run == nullptr) return korvani::cli::usage(0);
    return m.run(argc - 2, argv + 2);
  }
  std::fprintf(stderr, "korvani-tuner: unknown mode '%s'\n", argv[1]);
  return korvani::cli::usage(2);
}
