// Command-line modes of korvani-tuner. Each mode gets the arguments after its
// flag and returns the process exit code:
//   0  done;
//   1  the work failed (a file, the sound server, a store): one line on
//      standard error saying what and why;
//   2  the call was wrong (unknown or missing argument): the reason on standard
//      error, then the usage.
// A mode catches its own exceptions; none leaves main(). What the modes are,
// their arguments and options, is described once in Modusbeschreibung.h.
#pragma once

#include <string>
#include <string_view>

namespace korvani::cli {

// Runs the mode argv[1] names (argc >= 2): 2 with a one-line reason for an
// unknown one.
int starteModus(int argc, char** argv);

// Whether a tray can be shown here: a display, a Wayland compositor or a Qt
// platform chosen by hand. Without one the program says what to run instead
// (exit 1) rather than let the toolkit abort.
[[nodiscard]] bool grafischeSitzung();
int ohneGrafischeSitzung();

// The overview of all modes; on standard output for 0, else on standard
// error. Returns `exitCode`.
int usage(int exitCode);

// One mode's usage, explanation and options on standard output; 0.
int modusHilfe(std::string_view flag);

// The texts --help prints, in the run's language.
[[nodiscard]] std::string hilfeText();
[[nodiscard]] std::string modusHilfeText(std::string_view flag);

// Generated at build time from the same description: the manual page (roff)
// in the current catalogue language, and the shell completions.
[[nodiscard]] std::string manSeite(std::string_view version, std::string_view datum);
[[nodiscard]] std::string bashVervollstaendigung();
[[nodiscard]] std::string zshVervollstaendigung();

}  // namespace korvani::cli
