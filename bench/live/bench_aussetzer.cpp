// bench_aussetzer: dropouts a listener hears, on a private PipeWire.
//
// A steady 440 Hz tone from pw-play, heard at the speaker's monitor for a
// while, either played straight to the speaker (the direct player) or through
// `korvani-tuner --dienst` with each engine (retuned to 432 Hz). The ear is a
// capture stream of this process on the graph's real-time thread that writes
// into memory allocated beforehand, each block at its place on the graph's
// clock: a cycle the ear itself missed is a known hole, not a finding (pw-record
// writes its file from the real-time thread and under load lost more than the
// speaker did). Per row:
//
//   disc/min     discontinuities per minute in what the ear heard: places where
//                the tone leaves its own course (a gap, a jump), found by the
//                residual of the two-term sine recursion, 10 ms apart at least
//   ear missed   milliseconds per minute the ear was not run for (left out)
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
// With --runden N every row group is measured N times, its rows in turn, and
// each row's median and range are printed after the group: single 20 s rows
// at 256 swing by a factor of 3 to 4 from one to the next.
//
// --befunde prints when each discontinuity was heard; with --wechsel a silent
// player starts and the previous one ends (SIGTERM) every 2 s while the tone
// plays.
//
//   bench_aussetzer [--sekunden 20] [--runden 1] [--nur-last] [--quantum 256|default] [--ohne-io]
//                   [--befunde] [--wechsel]
#include <pipewire/pipewire.h>
#include <spa/node/io.h>
#include <spa/param/audio/format-utils.h>
#include <sys/socket.h>
#include <netinet/in.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <map>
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

// The speaker's monitor, channel 0, heard on the graph's clock.
class Ohr {
 public:
  explicit Ohr(std::size_t maxFrames) : samples_(maxFrames, std::numeric_limits<float>::quiet_NaN()) {}
  ~Ohr() {
    if (loop_ == nullptr) return;
    pw_thread_loop_lock(loop_);
    if (stream_ != nullptr) pw_stream_destroy(stream_);
    pw_thread_loop_unlock(loop_);
    pw_thread_loop_stop(loop_);
    pw_thread_loop_destroy(loop_);
  }
  Ohr(const Ohr&) = delete;
  Ohr& operator=(const Ohr&) = delete;

  // False when no cycle reached it within 5 s.
  bool start() {
    loop_ = pw_thread_loop_new("bench-ohr", nullptr);
    if (loop_ == nullptr) return false;
    static const pw_stream_events events = [] {
      pw_stream_events e{};
      e.version = PW_VERSION_STREAM_EVENTS;
      e.io_changed = [](void* d, std::uint32_t id, void* area, std::uint32_t) {
        if (id == SPA_IO_Position) static_cast<Ohr*>(d)->position_.store(static_cast<spa_io_position*>(area));
      };
      e.process = [](void* d) { static_cast<Ohr*>(d)->process(); };
      return e;
    }();
    pw_thread_loop_lock(loop_);
    pw_thread_loop_start(loop_);
    stream_ = pw_stream_new_simple(
        pw_thread_loop_get_loop(loop_), "bench-ohr",
        pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Capture", PW_KEY_TARGET_OBJECT,
                          kSpeaker, "stream.capture.sink", "true", PW_KEY_NODE_DONT_RECONNECT, "true", nullptr),
        &events, this);
    std::uint8_t buffer[1024];
    spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
    spa_audio_info_raw raw{};
    raw.format = SPA_AUDIO_FORMAT_F32;
    raw.channels = 2;
    raw.rate = kRate;
    raw.position[0] = SPA_AUDIO_CHANNEL_FL;
    raw.position[1] = SPA_AUDIO_CHANNEL_FR;
    const spa_pod* params[] = {spa_format_audio_raw_build(&b, SPA_PARAM_EnumFormat, &raw)};
    const bool connected =
        stream_ != nullptr &&
        pw_stream_connect(stream_, PW_DIRECTION_INPUT, PW_ID_ANY,
                          static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS |
                                                       PW_STREAM_FLAG_RT_PROCESS),
                          params, 1) >= 0;
    pw_thread_loop_unlock(loop_);
    return connected && pollUntil([&] { return cycles_.load() > 0; }, 5000ms, 20ms);
  }
  void hoeren() { hoeren_.store(true, std::memory_order_release); }
  // What was heard from the first cycle after hoeren(): NaN where the ear missed.
  std::vector<float> aufhoeren() {
    hoeren_.store(false, std::memory_order_release);
    std::this_thread::sleep_for(50ms);  // past a cycle still writing
    samples_.resize(std::min<std::size_t>(samples_.size(), static_cast<std::size_t>(std::max<std::int64_t>(0, end_.load()))));
    return std::move(samples_);
  }

 private:
  void process() {
    pw_buffer* newest = nullptr;
    // A late turn can find two blocks; only the newest is this cycle's.
    while (pw_buffer* b = pw_stream_dequeue_buffer(stream_)) {
      if (newest != nullptr) pw_stream_queue_buffer(stream_, newest);
      newest = b;
    }
    if (newest == nullptr) return;
    cycles_.fetch_add(1, std::memory_order_relaxed);
    const spa_io_position* pos = position_.load(std::memory_order_relaxed);
    const spa_data& d = newest->buffer->datas[0];
    if (pos != nullptr && d.data != nullptr && d.chunk != nullptr && hoeren_.load(std::memory_order_acquire)) {
      const auto now = static_cast<std::int64_t>(pos->clock.position);
      if (origin_ < 0) origin_ = now;
      const std::int64_t at = now - origin_;
      const std::uint32_t frames = d.chunk->size / (2 * sizeof(float));
      const auto* s = reinterpret_cast<const float*>(static_cast<const std::uint8_t*>(d.data) + d.chunk->offset);
      for (std::uint32_t i = 0; i < frames && at + i < static_cast<std::int64_t>(samples_.size()); ++i)
        samples_[static_cast<std::size_t>(at + i)] = s[2 * i];
      end_.store(std::max<std::int64_t>(end_.load(std::memory_order_relaxed), at + frames), std::memory_order_relaxed);
    }
    pw_stream_queue_buffer(stream_, newest);
  }

  pw_thread_loop* loop_ = nullptr;
  pw_stream* stream_ = nullptr;
  std::atomic<spa_io_position*> position_{nullptr};
  std::atomic<bool> hoeren_{false};
  std::atomic<std::uint64_t> cycles_{0};
  std::int64_t origin_ = -1;  // the graph frame of the first block heard (RT thread)
  std::atomic<std::int64_t> end_{0};
  std::vector<float> samples_;
};

struct Befund {
  std::size_t discontinuities = 0;
  std::vector<double> at;  // seconds from the start of hearing, one per discontinuity
  std::size_t heardFrames = 0, missedFrames = 0;
};

// Places where the tone leaves its course: |x[n] - 2cos(w) x[n-1] + x[n-2]|
// above 2 % of the tone's amplitude, merged when closer than 10 ms. w from
// the recording's own zero crossings, so an engine's slow drift is no finding.
// Holes (NaN) are left out: the recursion starts anew after one.
Befund discontinuities(const std::vector<float>& x) {
  Befund b;
  double sumSq = 0.0;
  std::size_t crossings = 0;
  for (std::size_t i = 0; i < x.size(); ++i) {
    if (std::isnan(x[i])) {
      ++b.missedFrames;
      continue;
    }
    ++b.heardFrames;
    sumSq += static_cast<double>(x[i]) * static_cast<double>(x[i]);
    if (i > 0 && !std::isnan(x[i - 1]) && (x[i - 1] < 0.0f) != (x[i] < 0.0f)) ++crossings;
  }
  if (b.heardFrames < static_cast<std::size_t>(kRate)) return b;
  const double amplitude = std::sqrt(2.0 * sumSq / static_cast<double>(b.heardFrames));
  const double hz = 0.5 * static_cast<double>(crossings) * kRate / static_cast<double>(b.heardFrames);
  const double c = 2.0 * std::cos(2.0 * M_PI * hz / kRate);
  const double threshold = 0.02 * amplitude;
  std::size_t last = 0;
  bool any = false;
  for (std::size_t n = 2; n < x.size(); ++n) {
    if (std::isnan(x[n]) || std::isnan(x[n - 1]) || std::isnan(x[n - 2])) continue;
    const double r = static_cast<double>(x[n]) - c * static_cast<double>(x[n - 1]) + static_cast<double>(x[n - 2]);
    if (std::fabs(r) <= threshold) continue;
    if (!any || n - last > static_cast<std::size_t>(kRate / 100)) {
      ++b.discontinuities;
      b.at.push_back(static_cast<double>(n) / kRate);
    }
    any = true;
    last = n;
  }
  return b;
}

double zahl(const std::string& json, const std::string& key) {
  const auto p = json.find("\"" + key + "\":");
  return p == std::string::npos ? -1.0 : std::atof(json.c_str() + p + key.size() + 3);
}

struct Zeile {
  double discPerMin = -1, earMissedMsPerMin = -1;
  std::vector<double> befunde;  // when each discontinuity was heard, s
  double lateWakeups = -1, worstGapMs = -1, peakLoad = -1, aussetzer = -1;
  bool ok = false;
};

class Bench {
 public:
  Bench(int seconds, bool wechsel) : seconds_(seconds), wechsel_(wechsel) {}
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
    return writeSine(pw_.file("tone.wav"), 440.0, 0.5, 3600.0 > seconds_ + 30 ? seconds_ + 30.0 : 3600.0) &&
           writeSine(pw_.file("silence.wav"), 440.0, 0.0, 10.0);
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
    {
      Ohr ohr(static_cast<std::size_t>(seconds_ + 2) * kRate);
      if (ohr.start()) {
        std::this_thread::sleep_for(500ms);  // past the ear's own link-up
        ohr.hoeren();
        if (wechsel_) {
          // Silent players join and leave every 2 s: the graph changes, the tone does not.
          pid_t still = -1;
          for (int t = 0; t < seconds_; t += 2) {
            const pid_t neu = spawn({"pw-play", pw_.file("silence.wav")});
            if (still > 0) stopChild(still, SIGTERM);  // as a program ends
            still = neu;
            std::this_thread::sleep_for(2s);
          }
          if (still > 0) stopChild(still, SIGKILL);
        } else {
          std::this_thread::sleep_for(std::chrono::seconds(seconds_));
        }
        const Befund b = discontinuities(ohr.aufhoeren());
        if (b.heardFrames > static_cast<std::size_t>(kRate)) {
          const double minutes = static_cast<double>(b.heardFrames + b.missedFrames) / kRate / 60.0;
          z.discPerMin = static_cast<double>(b.discontinuities) / minutes;
          z.earMissedMsPerMin = 1000.0 * static_cast<double>(b.missedFrames) / kRate / minutes;
          z.befunde = b.at;
          z.ok = true;
        }
      }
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
  bool wechsel_;  // other players come and go while the tone plays
  PrivatePipeWire pw_;
  std::vector<pid_t> children_, busy_;
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n == 0 ? -1.0 : n % 2 == 1 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

bool zeigeBefunde = false;

void zeigeZeile(const std::string& gruppe, const Modus& m, const Zeile& z) {
  if (!z.ok) {
    std::printf("%-14s %-14s %9s\n", gruppe.c_str(), m.name, "failed");
  } else if (m.engineRaw < 0) {
    std::printf("%-14s %-14s %9.1f %9.0f\n", gruppe.c_str(), m.name, z.discPerMin, z.earMissedMsPerMin);
  } else {
    std::printf("%-14s %-14s %9.1f %9.0f %10.0f %8.1f ms %8.0f %% %10.0f\n", gruppe.c_str(), m.name, z.discPerMin,
                z.earMissedMsPerMin, z.lateWakeups, z.worstGapMs, z.peakLoad, z.aussetzer);
  }
  if (zeigeBefunde && !z.befunde.empty()) {
    std::printf("%-14s   heard at (s):", "");
    for (const double t : z.befunde) std::printf(" %.3f", t);
    std::printf("\n");
  }
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 20, runden = 1;
  bool nurLast = false, ohneIo = false, wechsel = false;
  std::string nurQuantum;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--sekunden") == 0 && i + 1 < argc) seconds = std::max(5, std::atoi(argv[++i]));
    if (std::strcmp(argv[i], "--runden") == 0 && i + 1 < argc) runden = std::max(1, std::atoi(argv[++i]));
    if (std::strcmp(argv[i], "--quantum") == 0 && i + 1 < argc) nurQuantum = argv[++i];
    if (std::strcmp(argv[i], "--nur-last") == 0) nurLast = true;
    if (std::strcmp(argv[i], "--ohne-io") == 0) ohneIo = true;
    if (std::strcmp(argv[i], "--befunde") == 0) zeigeBefunde = true;
    if (std::strcmp(argv[i], "--wechsel") == 0) wechsel = true;
  }
  // Ctrl-C ends the run through the destructors: no busy process outlives it.
  static std::atomic<bool> abbruch{false};
  std::signal(SIGINT, [](int) { abbruch = true; });
  std::signal(SIGTERM, [](int) { abbruch = true; });
  pw_init(&argc, &argv);
  Bench bench(seconds, wechsel);
  if (!bench.setUp()) return 0;
  std::printf("bench_aussetzer: private PipeWire, 48 kHz, a 440 Hz tone heard for %d s per row, %d round(s)\n\n",
              seconds, runden);
  std::printf("%-14s %-14s %9s %9s %10s %11s %10s %10s\n", "quantum load", "row", "disc/min", "ear ms/m",
              "late wake", "worst gap", "peak load", "aussetzer");
  bool goals = true;
  for (const int q : {256, 0}) {
    const std::string qn = q == 0 ? "default" : std::to_string(q);
    if (!nurQuantum.empty() && nurQuantum != qn) continue;
    bench.quantum(q);
    for (const bool load : {false, true}) {
      if (nurLast && !load) continue;
      bench.last(load);
      const std::string gruppe = qn + std::string(8 - std::min<std::size_t>(8, qn.size()), ' ') + (load ? "8 cpu" : "idle");
      std::map<std::string, std::vector<Zeile>> zeilen;
      for (int r = 0; r < runden && !abbruch; ++r) {
        for (const Modus& m : kModi) {
          if (abbruch || (ohneIo && m.ohneWorker)) continue;
          const Zeile z = bench.messe(m);
          zeigeZeile(gruppe, m, z);
          if (!z.ok) goals = false;
          else zeilen[m.name].push_back(z);
        }
      }
      // Goals on each row's median over the rounds.
      const auto med = [&](const char* name, auto feld) {
        std::vector<double> v;
        for (const Zeile& z : zeilen[name]) v.push_back(z.*feld);
        return median(v);
      };
      const double direct = med("direct player", &Zeile::discPerMin);
      if (runden > 1) std::printf("%-14s medians (min-max) over %d rounds:\n", gruppe.c_str(), runden);
      for (const Modus& m : kModi) {
        const auto& v = zeilen[m.name];
        if (v.empty()) continue;
        const double disc = med(m.name, &Zeile::discPerMin);
        if (runden > 1) {
          const auto [lo, hi] = std::minmax_element(v.begin(), v.end(), [](const Zeile& a, const Zeile& b) {
            return a.discPerMin < b.discPerMin;
          });
          std::printf("%-14s %-14s %9.1f (%.1f-%.1f), ear missed %.0f ms/min\n", gruppe.c_str(), m.name, disc,
                      lo->discPerMin, hi->discPerMin, med(m.name, &Zeile::earMissedMsPerMin));
        }
        if (m.engineRaw < 0 || m.ohneWorker) continue;
        if (q == 0 && load && disc > 0) goals = false;
        if (q == 256 && disc > direct) goals = false;
        if (q == 256 && m.engineRaw == 2 && med(m.name, &Zeile::peakLoad) > 60) goals = false;
      }
      std::fflush(stdout);
    }
  }
  bench.last(false);
  bench.quantum(0);
  std::printf("\ngoals (default quantum: 0/min under load; 256: at most the direct player; balanced peak load at "
              "256 at most 60 %%; medians): %s\n",
              goals ? "met" : "NOT met");
  pw_deinit();
  return 0;
}
