// Command-line modes of korvani-tuner. Each mode gets the arguments after its
// flag and returns the process exit code.
#pragma once

namespace korvani::cli {

struct Mode {
  const char* flag;   // e.g. "--stimmungen"
  const char* usage;  // one line for --help
  int (*run)(int argc, char** argv);
};

// Defined in main.cpp; every mode file adds its entry there.
int usage(int exitCode);

}  // namespace korvani::cli
