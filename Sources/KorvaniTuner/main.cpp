#include "KorvaniTuner/Modes.h"

int main(int argc, char** argv) {
  if (argc < 2) return korvani::cli::usage(2);
  return korvani::cli::starteModus(argc, argv);
}
