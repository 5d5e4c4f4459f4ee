// The fixture every end-to-end test against a private PipeWire starts from: a
// fresh instance per test (skipped where its programs are missing) and the
// child processes a test starts, killed at its end if still running.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "PrivatePipeWire.h"

namespace korvani::e2e {

class PipeWireTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::string missing = missingPrograms(); !missing.empty())
      GTEST_SKIP() << "PipeWire programs missing (" << missing << "); run scripts/install-deps.sh";
    const std::string error = pw_.start();
    ASSERT_TRUE(error.empty()) << "private PipeWire did not start:\n" << error;
  }
  void TearDown() override {
    for (pid_t p : children_) stopChild(p, SIGKILL);
  }
  // A derived SetUp calls SetUp() first and stops where this is true.
  [[nodiscard]] static bool setUpStopped() { return IsSkipped() || HasFatalFailure(); }

  pid_t start(const std::vector<std::string>& args, const std::string& out = "/dev/null") {
    const pid_t pid = spawn(args, out);
    EXPECT_GT(pid, 0) << args[0];
    children_.push_back(pid);
    return pid;
  }
  // Signals the child (unless sig is 0) and waits for its end.
  void finish(pid_t pid, int sig, std::chrono::milliseconds timeout, int* status = nullptr) {
    if (sig != 0) ::kill(pid, sig);
    if (!waitExit(pid, timeout, status)) ADD_FAILURE() << "child " << pid << " did not end in time";
    std::erase(children_, pid);
    stopChild(pid, SIGKILL, 100ms);
  }

  PrivatePipeWire pw_;
  std::vector<pid_t> children_;
};

}  // namespace korvani::e2e
