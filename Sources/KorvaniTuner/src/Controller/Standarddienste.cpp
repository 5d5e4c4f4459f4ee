/*
 * Supplies the controller's platform services: log lines, this process's processor time, the time
 * spent asleep, and opening links. The functions keep no state of their own and report failure by
 * an empty result or a log line.
 */
#include "Controller/Standarddienste.h"

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>

#include <thread>

#include "KorvaniTuner/Platform/SystemLogSink.h"
#include "PelmarCore/AppIdentity.h"
#include "PelmarCore/Log.h"

extern char** environ;

namespace korvani::standarddienste {

void logZeile(std::string_view text) { korvani::logLine(text); }

void installiereSystemlog() { platform::installSystemLog(); }

void schreibe(std::string_view kategorie, int stufe, std::string_view text) {
  const Logger log{std::string(kAppIdentifier), std::string(kategorie)};
  // Out-of-range levels are clamped: -1 logs as debug, 5 as error.
  const LogLevel level = stufe <= 0 ? LogLevel::debug : stufe == 1 ? LogLevel::info : LogLevel::error;
  log.log(level, "%{public}s", std::string(text));
}

std::optional<double> prozessorSekunden() {
  rusage r{};
  if (getrusage(RUSAGE_SELF, &r) != 0) return std::nullopt;
  const auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return s(r.ru_utime) + s(r.ru_stime);
}

double geschlafeneSekunden() {
  timespec boot{};
  timespec mono{};
  clock_gettime(CLOCK_BOOTTIME, &boot);
  clock_gettime(CLOCK_MONOTONIC, &mono);
  // The nanosecond part may be negative and the sum still holds: 10.1 s against 7.9 s gives 3 -
  // 0.8 = 2.2.
  return static_cast<double>(boot.tv_sec - mono.tv_sec) + static_cast<double>(boot.tv_nsec - mono.tv_nsec) / 1e9;
}

void oeffneLink(const std::string& link) {
  // The link is one argument of xdg-open, never shell text.
  std::string programm = "xdg-open";
  std::string arg = link;
  char* argv[] = {programm.data(), arg.data(), nullptr};
  pid_t pid = 0;
  if (posix_spawnp(&pid, "xdg-open", nullptr, nullptr, argv, environ) != 0) {
    korvani::logs::ui().error("xdg-open liess sich nicht starten.");
    return;
  }
  // Reap it without holding up the main thread.
  std::thread([pid] {
    int st = 0;
    waitpid(pid, &st, 0);
  }).detach();
}

}  // namespace korvani::standarddienste
