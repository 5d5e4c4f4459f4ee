// bench_aussetzer: dropouts a listener hears, on a private PipeWire.
//
// A steady 440 Hz tone from pw-play, recorded at the speaker's monitor for a
// while, either played straight to the speaker (the direct player) or through
// `korvani-tuner --dienst` with each engine (retuned to 432 Hz). Per row:
//
//   disc/min     discontinuities per minute in the recording: places where the
//                tone leaves its own course (a gap, a jump), found by the
//                residual of the two-term sine recursion, 10 ms apart at least
//   late wake    the chain's late wake-ups, its worst gap between cycles and
//   worst gap    its peak block load as a share of the period, from /diagnose
//   peak load    (the chain's whole run, start-up included)
//   aussetzer    the chain's counted dropouts (engine underruns, stretch
//                blocks their worker had not ready, cycles the graph skipped)
//
// The stretch engines run on their workers; the rows marked "io" run them on
// the IO thread (KORVANI_STRETCH_OHNE_WORKER=1), as before, for comparison.
//
// at quantum 256 (forced) and at the graph's default, idle and beside eight
// busy processes. Goals: at the default quantum 0 per minute for every engine
// under load; at 256 no more than the direct player; the balanced engine's
// peak block load at most 60 % of the period at 256.
//
//   bench_aussetzer [--sekunden 20] [--nur-last]
#include <sys/socket.h>
#include <netinet/in.h>

#include <atomic>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "PrivatePipeWire.h"

using namespace korvani::e2e;

namespace {

constexpr int kRate = 48000;
constexpr const char* kSpeaker = "korvani-test-speaker";

struct Modus {
  const char* name;
  int engineRaw;            // -1: the direct player, no tuner
  bool ohneWorker = false;  // the stretch engine on the IO thread, as before its worker
};
constexpr Modus kModi[] = {{"direct player", -1},
                           {"lowLatency", 0},
                           {"balanced", 2},
                           {"balanced io", 2, true},
                           {"highQuality", 1},
                           {"highQuality io", 1, true}};

int freePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

// Places where the tone leaves its course: |x[n] - 2cos(w) x[n-1] + x[n-2]|
// above 2 % of the tone's amplitude, merged when closer than 10 ms. w from
// the recording's own zero crossings, so an engine's slow drift is no finding.
std::size_t discontinuities(const std::vector<float>& x) {
  if (x.size() < static_cast<std::size_t>(kRate)) return 0;
  double sumSq = 0.0;
  std::size_t crossings = 0;
  for (std::size_t i = 1; i < x.size(); ++i) {
    sumSq += static_cast<double>(x[i]) * static_cast<double>(x[i]);
    if ((x[i - 1] < 0.0f) != (x[i] < 0.0f)) ++crossings;
  }
  const double amplitude = std::sqrt(2.0 * sumSq / static_cast<double>(x.size()));
  const double hz = 0.5 * static_cast<double>(crossings) * kRate / static_cast<double>(x.size());
  const double c = 2.0 * std::cos(2.0 * M_PI * hz / kRate);
  const double threshold = 0.02 * amplitude;
  std::size_t count = 0, last = 0;
  bool any = false;
  for (std::size_t n = 2; n < x.size(); ++n) {
    const double r = static_cast<double>(x[n]) - c * static_cast<double>(x[n - 1]) + static_cast<double>(x[n - 2]);
    if (std::fabs(r) <= threshold) continue;
    if (!any || n - last > static_cast<std::size_t>(kRate / 100)) ++count;
    any = true;
    last = n;
  }
  return count;
}

double zahl(const std::string& json, const std::string& key) {
  const auto p = json.find("\"" + key + "\":");
  return p == std::string::npos ? -1.0 : std::atof(json.c_str() + p + key.size() + 3);
}

struct Zeile {
  double discPerMin = -1;
  double lateWakeups = -1, worstGapMs = -1, peakLoad = -1, aussetzer = -1;
  bool ok = false;
};

class Bench {
 public:
  explicit Bench(int seconds) : seconds_(seconds) {}
  ~Bench() {
    lastAus();
    for (pid_t p : children_) stopChild(p, SIGKILL);
  }

  bool setUp() {
    if (const std::string missing = missingPrograms(); !missing.empty()) {
      std::printf("bench_aussetzer: skipped, programs missing: %s\n", missing.c_str());
      return false;
    }
    if (const std::string error = pw_.start(); !error.empty()) {
      std::printf("bench_aussetzer: the private PipeWire did not start:\n%s\n", error.c_str());
      return false;
    }
    ::setenv("XDG_CONFIG_HOME", pw_.file("tuner-config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", pw_.file("tuner-data").c_str(), 1);
    std::filesystem::create_directories(pw_.file("tuner-config/korvani-tuner"));
    return writeSine(pw_.file("tone.wav"), 440.0, 0.5, 3600.0 > seconds_ + 30 ? seconds_ + 30.0 : 3600.0);
  }

  void quantum(int frames) {
    capture("pw-metadata -n settings 0 clock.force-quantum " + std::to_string(frames) + " >/dev/null 2>&1");
  }
  void last(bool an) {
    lastAus();
    if (!an) return;
    for (int i = 0; i < 8; ++i) busy_.push_back(spawn({"sh", "-c", "while :; do :; done"}));
  }

  Zeile messe(const Modus& m) {
    Zeile z;
    pid_t tuner = -1;
    int port = 0;
    if (m.engineRaw >= 0) {
      std::ofstream(pw_.file("tuner-config/korvani-tuner/settings.json"))
          << "{\"enabled\": true, \"engine\": " << m.engineRaw
          << ", \"mode\": \"preset\", \"presetID\": \"432\", \"statusServer\": true}\n";
      port = freePort();
      ::setenv("KORVANI_STATUS_PORT", std::to_string(port).c_str(), 1);
      if (m.ohneWorker) ::setenv("KORVANI_STRETCH_OHNE_WORKER", "1", 1);
      else ::unsetenv("KORVANI_STRETCH_OHNE_WORKER");
      tuner = spawn({KORVANI_TUNER_BIN, "--dienst", "--an"}, pw_.file("tuner.out"));
      children_.push_back(tuner);
      const bool running = pollUntil([&] {
        const std::string d = diagnose(port);
        return d.find("\"aktiv\":true") != std::string::npos && zahl(d, "samplerate") > 0;
      }, 30000ms, 100ms);
      if (!running) {
        stopChild(tuner, SIGTERM, 5000ms);
        std::erase(children_, tuner);
        return z;
      }
    }
    const pid_t play = spawn({"pw-play", pw_.file("tone.wav")});
    children_.push_back(play);
    const std::string ziel = m.engineRaw >= 0 ? "KORVANI Dedid System Tap:playback_FL" : std::string(kSpeaker) + ":playback_FL";
    pollUntil([&] { return capture("pw-link -l 2>/dev/null").find("pw-play:output_FL\n  |-> " + ziel) != std::string::npos; },
              10000ms, 50ms);
    std::this_thread::sleep_for(1500ms);  // past the engines' start-up
    const pid_t rec = spawn({"pw-record", "--target", kSpeaker, "-P",
                             "{ stream.capture.sink = true node.dont-reconnect = true }", "--rate", "48000",
                             "--channels", "1", "--format", "f32", pw_.file("rec.wav")});
    std::this_thread::sleep_for(std::chrono::seconds(seconds_) + 500ms);
    stopChild(rec);
    const Recording r = readWav(pw_.file("rec.wav"));
    if (!r.channels.empty() && r.channels[0].size() > static_cast<std::size_t>(2 * kRate)) {
      // The first and last half second hold the recorder's own start and end.
      std::vector<float> x(r.channels[0].begin() + kRate / 2, r.channels[0].end() - kRate / 2);
      z.discPerMin = 60.0 * static_cast<double>(discontinuities(x)) / (static_cast<double>(x.size()) / kRate);
      z.ok = true;
    }
    if (tuner > 0) {
      const std::string d = diagnose(port);
      z.lateWakeups = zahl(d, "weckverzug");
      z.worstGapMs = zahl(d, "groessteVerspaetungMs");
      z.peakLoad = zahl(d, "spitzenlastProzent");
      z.aussetzer = zahl(d, "aussetzer");
      stopChild(tuner, SIGTERM, 5000ms);
      std::erase(children_, tuner);
    }
    stopChild(play, SIGKILL);
    // Reaped: signalling its number again could hit another process by now.
    std::erase(children_, play);
    return z;
  }

 private:
  static std::string diagnose(int port) {
    return capture("curl -s -m 2 http://127.0.0.1:" + std::to_string(port) + "/diagnose");
  }
  void lastAus() {
    for (pid_t p : busy_) stopChild(p, SIGKILL, 500ms);
    busy_.clear();
  }

  int seconds_;
  PrivatePipeWire pw_;
  std::vector<pid_t> children_, busy_;
};

}  // namespace

int main(int argc, char** argv) {
  int seconds = 20;
  bool nurLast = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--sekunden") == 0 && i + 1 < argc) seconds = std::max(5, std::atoi(argv[++i]));
    if (std::strcmp(argv[i], "--nur-last") == 0) nurLast = true;
  }
  // Ctrl-C ends the run through the destructors: no busy process outlives it.
  static std::atomic<bool> abbruch{false};
  std::signal(SIGINT, [](int) { abbruch = true; });
  std::signal(SIGTERM, [](int) { abbruch = true; });
  Bench bench(seconds);
  if (!bench.setUp()) return 0;
  std::printf("bench_aussetzer: private PipeWire, 48 kHz, a 440 Hz tone recorded for %d s per row\n\n", seconds);
  std::printf("%-8s %-5s %-14s %9s %10s %11s %10s %10s\n", "quantum", "load", "row", "disc/min", "late wake",
              "worst gap", "peak load", "aussetzer");
  bool goals = true;
  for (const int q : {256, 0}) {
    bench.quantum(q);
    for (const bool load : {false, true}) {
      if (nurLast && !load) continue;
      bench.last(load);
      double direct = -1;
      for (const Modus& m : kModi) {
        if (abbruch) break;
        const Zeile z = bench.messe(m);
        const std::string qn = q == 0 ? "default" : std::to_string(q);
        if (!z.ok) {
          std::printf("%-8s %-5s %-14s %9s\n", qn.c_str(), load ? "8 cpu" : "idle", m.name, "failed");
          std::fflush(stdout);
          goals = false;
          continue;
        }
        if (m.engineRaw < 0) {
          direct = z.discPerMin;
          std::printf("%-8s %-5s %-14s %9.1f\n", qn.c_str(), load ? "8 cpu" : "idle", m.name, z.discPerMin);
        } else {
          std::printf("%-8s %-5s %-14s %9.1f %10.0f %8.1f ms %8.0f %% %10.0f\n", qn.c_str(), load ? "8 cpu" : "idle",
                      m.name, z.discPerMin, z.lateWakeups, z.worstGapMs, z.peakLoad, z.aussetzer);
          if (!m.ohneWorker && q == 0 && load && z.discPerMin > 0) goals = false;
          if (!m.ohneWorker && q == 256 && z.discPerMin > direct) goals = false;
          if (q == 256 && m.engineRaw == 2 && !m.ohneWorker && z.peakLoad > 60) goals = false;
        }
        std::fflush(stdout);
      }
    }
  }
  bench.last(false);
  bench.quantum(0);
  std::printf("\ngoals (default quantum: 0/min under load; 256: at most the direct player; balanced peak load at "
              "256 at most 60 %%): %s\n",
              goals ? "met" : "NOT met");
  return 0;
}
