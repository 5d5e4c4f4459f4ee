// Helpers of the end-to-end tests: a private PipeWire instance through
// scripts/pipewire-private.sh, child processes with bounded waits, WAV files and
// a single-bin DFT to measure a tone.
#pragma once

#include <sndfile.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <complex>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace korvani::e2e {

using namespace std::chrono_literals;

// The private instance's one speaker, as scripts/pipewire-private.sh makes it.
inline constexpr const char* kSpeaker = "korvani-test-speaker";

inline bool onPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return false;
  std::string p = path;
  for (std::size_t start = 0; start <= p.size();) {
    const std::size_t end = p.find(':', start);
    const std::string dir = p.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!dir.empty() && ::access((dir + "/" + name).c_str(), X_OK) == 0) return true;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return false;
}

// The programs the tests need; empty when all are there.
inline std::string missingPrograms() {
  std::string missing;
  for (const char* b : {"pipewire", "wireplumber", "pipewire-pulse", "pw-play", "pw-record",
                        "pw-metadata", "pw-cli", "paplay", "pactl"}) {
    if (!onPath(b)) missing += std::string(missing.empty() ? "" : ", ") + b;
  }
  return missing;
}

inline std::string capture(const std::string& command) {
  std::string out;
  if (FILE* f = ::popen(command.c_str(), "r")) {
    char buf[512];
    while (std::fgets(buf, sizeof buf, f) != nullptr) out += buf;
    ::pclose(f);
  }
  return out;
}

// A fresh instance in its own temporary directory; its environment is set in
// this process, so our client and every child reach it.
class PrivatePipeWire {
 public:
  PrivatePipeWire() {
    char tmpl[] = "/tmp/korvani-e2e-XXXXXX";
    if (::mkdtemp(tmpl) != nullptr) dir_ = tmpl;
  }
  ~PrivatePipeWire() {
    if (dir_.empty()) return;
    if (started_) capture(script() + " stop '" + dir_ + "' 2>&1");
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  PrivatePipeWire(const PrivatePipeWire&) = delete;
  PrivatePipeWire& operator=(const PrivatePipeWire&) = delete;

  // Empty on success, else the script's output.
  std::string start() {
    if (dir_.empty()) return "mkdtemp failed";
    // A second try: on a loaded machine the daemon now and then dies during
    // its start-up, before it wrote a line; that is no finding of the test.
    std::string out;
    for (int versuch = 0; versuch < 2; ++versuch) {
      out = capture("timeout 30 " + script() + " start '" + dir_ + "' 2>&1; echo \"exit=$?\"");
      if (out.find("exit=0") != std::string::npos) break;
    }
    if (out.find("exit=0") == std::string::npos) return out;
    started_ = true;
    // Lines of the form: export NAME='value'
    const std::string env = capture(script() + " env '" + dir_ + "'");
    std::size_t pos = 0;
    while ((pos = env.find("export ", pos)) != std::string::npos) {
      const std::size_t eq = env.find('=', pos);
      const std::size_t q1 = env.find('\'', eq);
      const std::size_t q2 = env.find('\'', q1 + 1);
      if (eq == std::string::npos || q1 == std::string::npos || q2 == std::string::npos) break;
      ::setenv(env.substr(pos + 7, eq - pos - 7).c_str(), env.substr(q1 + 1, q2 - q1 - 1).c_str(), 1);
      pos = q2;
    }
    ::unsetenv("PIPEWIRE_REMOTE");
    return {};
  }
  void stop() {
    if (started_) capture(script() + " stop '" + dir_ + "' 2>&1");
    started_ = false;
  }
  const std::string& dir() const { return dir_; }
  std::string file(const std::string& name) const { return dir_ + "/" + name; }

 private:
  static std::string script() { return std::string(KORVANI_SOURCE_DIR) + "/scripts/pipewire-private.sh"; }
  std::string dir_;
  bool started_ = false;
};

// ---- child processes ---------------------------------------------------------

inline pid_t spawn(const std::vector<std::string>& args, const std::string& stdoutFile = "/dev/null") {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, stdoutFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

// True when the child exited within the timeout (reaped).
inline bool waitExit(pid_t pid, std::chrono::milliseconds timeout, int* status = nullptr) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  int st = 0;
  while (std::chrono::steady_clock::now() < end) {
    if (::waitpid(pid, &st, WNOHANG) == pid) {
      if (status != nullptr) *status = st;
      return true;
    }
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

// Ends a child we started: the signal first, SIGKILL after the timeout.
inline void stopChild(pid_t pid, int sig = SIGINT, std::chrono::milliseconds timeout = 3000ms) {
  if (pid <= 0) return;
  ::kill(pid, sig);
  if (!waitExit(pid, timeout)) {
    ::kill(pid, SIGKILL);
    waitExit(pid, timeout);
  }
}

template <class Pred>
bool pollUntil(Pred pred, std::chrono::milliseconds timeout, std::chrono::milliseconds step = 10ms) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= end) return pred();
    std::this_thread::sleep_for(step);
  }
  return true;
}

// ---- audio files and measurement -------------------------------------------------

inline bool writeSine(const std::string& path, double hz, double amplitude, double seconds,
                      int rate = 48000, int channels = 2) {
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = channels;
  info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  if (f == nullptr) return false;
  const auto frames = static_cast<std::size_t>(seconds * rate);
  std::vector<float> data(frames * static_cast<std::size_t>(channels));
  for (std::size_t i = 0; i < frames; ++i) {
    const auto v = static_cast<float>(amplitude * std::sin(2.0 * M_PI * hz * static_cast<double>(i) / rate));
    for (int c = 0; c < channels; ++c) data[i * static_cast<std::size_t>(channels) + static_cast<std::size_t>(c)] = v;
  }
  sf_writef_float(f, data.data(), static_cast<sf_count_t>(frames));
  sf_close(f);
  return true;
}

struct Recording {
  int rate = 0;
  std::vector<std::vector<float>> channels;
};

inline Recording readWav(const std::string& path) {
  Recording r;
  SF_INFO info{};
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
  if (f == nullptr) return r;
  std::vector<float> data(static_cast<std::size_t>(info.frames * info.channels));
  const sf_count_t n = sf_readf_float(f, data.data(), info.frames);
  sf_close(f);
  r.rate = info.samplerate;
  r.channels.assign(static_cast<std::size_t>(info.channels), {});
  for (sf_count_t i = 0; i < n; ++i)
    for (int c = 0; c < info.channels; ++c)
      r.channels[static_cast<std::size_t>(c)].push_back(data[static_cast<std::size_t>(i * info.channels + c)]);
  return r;
}

// Amplitude of the tone at `hz` in x[0, n): a single DFT bin, 2/N |sum x e^-jwt|.
inline double toneAmplitude(const float* x, std::size_t n, double hz, double rate) {
  std::complex<double> acc{0.0, 0.0};
  for (std::size_t i = 0; i < n; ++i)
    acc += static_cast<double>(x[i]) * std::polar(1.0, -2.0 * M_PI * hz * static_cast<double>(i) / rate);
  return n == 0 ? 0.0 : 2.0 * std::abs(acc) / static_cast<double>(n);
}

// The tone's amplitude in 0.1 s windows (44 whole periods of 440 Hz at 48 kHz).
inline std::vector<double> windowAmplitudes(const std::vector<float>& x, double hz, int rate) {
  std::vector<double> out;
  const auto w = static_cast<std::size_t>(rate / 10);
  for (std::size_t i = 0; i + w <= x.size(); i += w) out.push_back(toneAmplitude(x.data() + i, w, hz, rate));
  return out;
}

}  // namespace korvani::e2e
