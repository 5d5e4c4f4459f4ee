// The controller's platform defaults, kept in their own file so that the
// system log's header and the core's log hook never meet in one unit.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace korvani::standarddienste {

// A plain "KORVANI Dedid: …" line in the system log.
void logZeile(std::string_view text);
// User + system processor seconds of this process; none when getrusage fails.
[[nodiscard]] std::optional<double> prozessorSekunden();
// CLOCK_BOOTTIME − CLOCK_MONOTONIC in seconds: grows by the time spent asleep.
[[nodiscard]] double geschlafeneSekunden();
// The system log for the program (journald, else standard error).
void installiereSystemlog();
// A line in the system log under a category ("UI", "LaunchAtLogin", …);
// stufe 0 debug, 1 info, 2 error.
void schreibe(std::string_view kategorie, int stufe, std::string_view text);
// Hands a link to xdg-open, without a shell and without waiting for it.
void oeffneLink(const std::string& link);

}  // namespace korvani::standarddienste
