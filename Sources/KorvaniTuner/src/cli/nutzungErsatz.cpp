// The usage text for programs that link the modes without the program's entry
// (test programs). The linker takes this file only when nothing else defines
// usage(): the program's main.cpp does, with the full mode table.
#include <cstdio>

#include "KorvaniTuner/Modes.h"

int korvani::cli::usage(int exitCode) {
  std::fprintf(exitCode == 0 ? stdout : stderr, "usage: korvani-tuner <mode> [options]\n");
  return exitCode;
}
