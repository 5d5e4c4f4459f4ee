// Without a reachable journal the system log must still reach standard error,
// one whole line per record, private values already hidden.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "KorvaniTuner/Platform/SystemLogSink.h"

namespace {

// Runs body with standard error sent to a file and returns what was written.
template <class F>
std::string captureStderr(F body) {
  std::fflush(stderr);
  char path[] = "/tmp/korvani_stderr_XXXXXX";
  const int fd = mkstemp(path);
  const int saved = dup(STDERR_FILENO);
  dup2(fd, STDERR_FILENO);
  body();
  std::fflush(stderr);
  dup2(saved, STDERR_FILENO);
  close(saved);
  close(fd);
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  unlink(path);
  return ss.str();
}

}  // namespace

TEST(SystemLogSink, FallsBackToWholeLinesOnStandardError) {
  if (korvani::platform::journalReachable()) GTEST_SKIP() << "the journal is reachable here; lines go there";
  auto previous = korvani::setLogSink(korvani::platform::makeSystemLogSink());
  const std::string written = captureStderr([] {
    korvani::logs::tapEngine().error("Kette laeuft: %{private}s, %f Hz, %ld Kanaele", "HDMI", 48000.0, 2L);
    korvani::logLine("3 verwaiste Taps entfernt.");
  });
  korvani::setLogSink(previous);
  EXPECT_EQ(written,
            "de.korvani.tuner[TapEngine] error: Kette laeuft: <private>, 48000.000000 Hz, 2 Kanaele\n"
            "KORVANI Dedid: 3 verwaiste Taps entfernt.\n");
}
