// Command-line modes of korvani-tuner. Each mode gets the arguments after its
// flag and returns the process exit code:
//   0  done;
//   1  the work failed (a file, the sound server, a store): one line on
//      standard error saying what and why;
//   2  the call was wrong (unknown or missing argument): the reason on standard
//      error, then the usage.
// A mode catches its own exceptions; none leaves main().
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
