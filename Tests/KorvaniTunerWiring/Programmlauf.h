// Runs the built korvani-tuner with its own XDG_DATA_HOME and collects its
// exit status and output, as a second process beside the test.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "Testordner.h"

extern char** environ;

namespace korvani::testing {

struct Lauf {
  int status = -1;  // exit status, -1 when it did not run or was killed
  std::string aus;
  std::string fehler;
};

using testhilfe::liesGanz;
using testhilfe::Tempordner;

// Blocks until the child ends. Its output goes through two files in `datenordner` instead of
// pipes, so a long output cannot fill a pipe and stall the child; runs that overlap need different
// folders.
inline Lauf starteProgramm(const std::vector<std::string>& argumente, const std::filesystem::path& datenordner) {
  std::error_code ec;
  std::filesystem::create_directories(datenordner, ec);
  const std::filesystem::path ausDatei = datenordner / "lauf.out";
  const std::filesystem::path fehlerDatei = datenordner / "lauf.err";
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    // The inherited entry is dropped so that the one appended below is the only one; with
    // duplicates, a lookup could find the old value.
    if (std::string(*e).rfind("XDG_DATA_HOME=", 0) != 0) env.emplace_back(*e);
  }
  env.push_back("XDG_DATA_HOME=" + datenordner.string());
  std::vector<char*> envp;
  // These pointers reach into the strings of `env`, so `env` must not grow or change from here
  // until the spawn; the same goes for `args` below.
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  std::vector<std::string> args{KORVANI_TUNER_PROGRAMM};
  args.insert(args.end(), argumente.begin(), argumente.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, ausDatei.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, fehlerDatei.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = 0;
  Lauf lauf;
  // Returns the error number itself and leaves errno out of it; argv[0] is used as a path, without
  // a PATH search.
  const int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return lauf;
  int st = 0;
  // A signal may interrupt the wait; only then is it repeated.
  while (waitpid(pid, &st, 0) < 0) {
    if (errno != EINTR) return lauf;
  }
  // After death by a signal, status stays -1, but the output so far is still collected.
  if (WIFEXITED(st)) lauf.status = WEXITSTATUS(st);
  lauf.aus = liesGanz(ausDatei);
  lauf.fehler = liesGanz(fehlerDatei);
  std::filesystem::remove(ausDatei);
  std::filesystem::remove(fehlerDatei);
  return lauf;
}

}  // namespace korvani::testing
