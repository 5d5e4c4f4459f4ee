// bench_live: the retuning chain on a private PipeWire, per engine:
//
//   added latency  a 10 ms burst played by pw-play in the left channel goes
//                  through the chain to the speaker's left channel; a second
//                  link carries the same channel straight to the speaker's
//                  right channel. The two arrivals share one recording and one
//                  graph clock, so their distance is what the chain adds.
//                  Measured at factor 1 (A4 = 440), where the burst keeps its
//                  shape; the engines' pipelines are the same at any factor.
//   process cost   CPU time of this process (the whole tuner: HAL, PipeWire
//                  threads, render path, engines) per second of wall time while
//                  a stereo tone is retuned to 432 Hz at quantum 256, beside the
//                  render path's own cost for the same audio measured offline,
//                  and beside the player's (pw-play: a plain PipeWire client that
//                  does almost nothing per cycle) as the price of taking part in
//                  the graph at all.
//
// Prints a table; goals: low-latency (and the splice engine, which the
// command-line live mode can put in its place) adds at most one quantum + 25 ms, and the
// process costs at most 1 % of one core beyond the engine.
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "KorvaniTuner/Audio/PipeWireHal.h"
#include "KorvaniTuner/Audio/RenderBlock.h"
#include "KorvaniTuner/Audio/TapEngine.h"
#include "KorvaniTuner/Platform/AsioExecutors.h"
#include "PelmarCore/AppIdentity.h"
#include "PrivatePipeWire.h"

using namespace korvani;
using namespace korvani::audio;
using namespace korvani::e2e;

namespace {

constexpr int kRate = 48000;
constexpr uint32_t kQuantum = 256;
constexpr double kFactor = 432.0 / 440.0;

using pelmar::EngineSettings;

struct EngineRow {
  EngineKind kind;
  const char* name;
  bool splice = false;  // the command-line live mode's splice engine in engine 0's place
};
constexpr EngineRow kEngines[] = {{EngineKind::lowLatency, "lowLatency"},
                                  {EngineKind::lowLatency, "splice", true},
                                  {EngineKind::balanced, "balanced"},
                                  {EngineKind::highQuality, "highQuality"}};

double cpuSeconds(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}
double processCpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         1e-6 * static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec);
}
double wallSeconds() { return cpuSeconds(CLOCK_MONOTONIC); }

// CPU seconds of another process so far (user + system), 0 if unreadable.
double childCpuSeconds(pid_t pid) {
  std::FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
  if (f == nullptr) return 0.0;
  char buf[1024] = {};
  const std::size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  const std::string stat(buf, n);
  const std::size_t close = stat.rfind(')');  // the command name may hold spaces
  if (close == std::string::npos) return 0.0;
  std::istringstream rest(stat.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Bursts of 1 kHz under a Hann envelope, 10 ms long, one per second, left only.
bool writeBursts(const std::string& path, int count) {
  SF_INFO info{};
  info.samplerate = kRate;
  info.channels = 2;
  info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  if (f == nullptr) return false;
  std::vector<float> data(static_cast<std::size_t>(count + 1) * kRate * 2, 0.0f);
  constexpr int len = kRate / 100;
  for (int b = 0; b < count; ++b) {
    const std::size_t start = static_cast<std::size_t>(b + 1) * kRate - kRate / 2;
    for (int i = 0; i < len; ++i) {
      const double env = 0.5 - 0.5 * std::cos(2.0 * M_PI * i / (len - 1));
      data[(start + static_cast<std::size_t>(i)) * 2] =
          static_cast<float>(0.8 * env * std::sin(2.0 * M_PI * 1000.0 * i / kRate));
    }
  }
  sf_writef_float(f, data.data(), static_cast<sf_count_t>(data.size() / 2));
  sf_close(f);
  return true;
}

// Arrival of each burst: the first sample above half the burst's own peak, per
// 1 s slot of the recording.
std::vector<double> arrivals(const std::vector<float>& x) {
  std::vector<double> out;
  for (std::size_t slot = 0; slot + kRate <= x.size(); slot += kRate) {
    float peak = 0.0f;
    for (std::size_t i = slot; i < slot + kRate; ++i) peak = std::max(peak, std::fabs(x[i]));
    if (peak < 0.05f) {
      out.push_back(-1.0);
      continue;
    }
    std::size_t i = slot;
    while (std::fabs(x[i]) < 0.5f * peak) ++i;
    out.push_back(static_cast<double>(i));
  }
  return out;
}

double median(std::vector<double> v) {
  if (v.empty()) return -1.0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

class Bench {
 public:
  bool setUp() {
    if (const std::string missing = missingPrograms(); !missing.empty()) {
      std::printf("bench_live: skipped, programs missing: %s\n", missing.c_str());
      return false;
    }
    if (const std::string error = pw_.start(); !error.empty()) {
      std::printf("bench_live: the private PipeWire did not start:\n%s\n", error.c_str());
      return false;
    }
    if (std::system(("pw-metadata -n settings 0 clock.force-quantum " + std::to_string(kQuantum) +
                     " >/dev/null 2>&1").c_str()) != 0)
      return false;
    hal_ = PipeWireHal::connect();
    queue_ = std::make_shared<platform::AsioSerialQueue>(appScopedName(kDeviceListenerQueueSuffix));
    return writeBursts(pw_.file("bursts.wav"), 8) && writeSine(pw_.file("tone.wav"), 440.0, 0.5, 12.0);
  }
  ~Bench() {
    for (pid_t p : children_) stopChild(p, SIGKILL);
  }

  // Median added latency in ms, or a negative value when it could not be measured.
  double latencyMs(const EngineRow& row, double* spreadMs) {
    auto engine = makeEngine();
    engine->setSpliceStattLowLatency(row.splice);
    engine->start(1.0, row.kind, EngineSettings::grainFrames);
    const pid_t play = child({"pw-play", pw_.file("bursts.wav")});
    const bool routed = pollUntil([&] { return linkedToTap("pw-play"); }, 3000ms);
    // The left channel once more, straight to the speaker's right channel.
    const bool linked = routed && std::system(("pw-link pw-play:output_FL " + std::string(kSpeaker) +
                                               ":playback_FR >/dev/null 2>&1").c_str()) == 0;
    const pid_t rec = child({"pw-record", "--target", kSpeaker, "-P",
                             "{ stream.capture.sink = true node.dont-reconnect = true }", "--rate", "48000",
                             "--channels", "2", "--format", "f32", pw_.file("lat.wav")});
    waitExit(play, 15000ms);
    std::this_thread::sleep_for(300ms);
    stopChild(rec);
    stopChild(play, SIGKILL);
    engine->teardownChain();
    if (!linked) return -1.0;
    const Recording r = readWav(pw_.file("lat.wav"));
    if (r.channels.size() != 2) return -1.0;
    const auto chain = arrivals(r.channels[0]);
    const auto direct = arrivals(r.channels[1]);
    std::vector<double> d;
    for (std::size_t i = 0; i < std::min(chain.size(), direct.size()); ++i)
      if (chain[i] >= 0.0 && direct[i] >= 0.0) d.push_back(1000.0 * (chain[i] - direct[i]) / kRate);
    if (d.empty()) return -1.0;
    std::sort(d.begin(), d.end());
    *spreadMs = d.back() - d.front();
    return median(d);
  }

  struct Cost {
    double process, render, player;
  };
  // Shares of one core: this whole process while retuning, the render path
  // offline, and the player process.
  Cost cost(const EngineRow& row) {
    auto engine = makeEngine();
    engine->setSpliceStattLowLatency(row.splice);
    engine->start(kFactor, row.kind, EngineSettings::grainFrames);
    const pid_t play = child({"pw-play", pw_.file("tone.wav")});
    pollUntil([&] { return linkedToTap("pw-play"); }, 3000ms);
    std::this_thread::sleep_for(1000ms);  // past the start-up
    const double c0 = processCpuSeconds(), p0 = childCpuSeconds(play), w0 = wallSeconds();
    std::this_thread::sleep_for(8000ms);
    const double wall = wallSeconds() - w0;
    const double process = (processCpuSeconds() - c0) / wall;
    const double player = (childCpuSeconds(play) - p0) / wall;
    stopChild(play, SIGKILL);
    engine->teardownChain();
    return {process, offlineRenderShare(row), player};
  }

 private:
  std::shared_ptr<TapEngine> makeEngine() {
    return TapEngine::make(hal_, queue_, [] { return wallSeconds(); });
  }

  pid_t child(const std::vector<std::string>& args) {
    const pid_t pid = spawn(args);
    children_.push_back(pid);
    return pid;
  }

  bool linkedToTap(const std::string& nodeName) {
    const std::string out = capture("pw-link -l 2>/dev/null");
    return out.find(nodeName + ":output_FL\n  |-> " + TapEngine::kTapName + ":playback_FL") != std::string::npos;
  }

  // The render path with the chain's engines on 10 s of a stereo 440 Hz tone in
  // blocks of one quantum, on this thread: CPU seconds per second of audio.
  static double offlineRenderShare(const EngineRow& row) {
    constexpr uint32_t channels = 2;
    rt_splice* splice = row.splice ? rt_splice_create(channels, kRate) : nullptr;
    rt_splice_set_factor(splice, kFactor);
    rt_splice_reset(splice);
    rt_engine* dsp = rt_engine_create(EngineSettings::grainFrames, kRate);
    rt_stretch* balanced = rt_stretch_create_custom(channels, 4096, kRate, 120.0, 30.0);
    rt_stretch* hq = rt_stretch_create_custom(channels, 4096, kRate, 240.0, 30.0);
    rt_switch* sw = rt_switch_create(kRate);
    rt_fifo* fifo = rt_fifo_create(65536);
    rt_engine_set_factor(dsp, kFactor);
    rt_stretch_set_factor(balanced, kFactor);
    rt_stretch_set_factor(hq, kFactor);
    rt_switch_select(sw, pelmar::rawValue(row.kind));
    RenderContext ctx;
    ctx.analysisFifo = fifo;
    ctx.switcher = sw;
    ctx.channelCount = channels;
    ctx.lowLatency = dsp;
    ctx.balanced = balanced;
    ctx.highQuality = hq;
    ctx.splice = splice;
    ctx.sampleRate = kRate;
    std::vector<float> in[channels], out[channels];
    AudioBuffer inBuf[channels], outBuf[channels];
    for (uint32_t c = 0; c < channels; ++c) {
      in[c].resize(kQuantum);
      out[c].resize(kQuantum);
      inBuf[c] = AudioBuffer{1, kQuantum * 4, in[c].data()};
      outBuf[c] = AudioBuffer{1, kQuantum * 4, out[c].data()};
    }
    AudioBufferList inList{channels, inBuf}, outList{channels, outBuf};
    constexpr int seconds = 10;
    const int blocks = seconds * kRate / static_cast<int>(kQuantum);
    double phase = 0.0;
    const double t0 = cpuSeconds(CLOCK_THREAD_CPUTIME_ID);
    for (int b = 0; b < blocks; ++b) {
      for (uint32_t i = 0; i < kQuantum; ++i) {
        const auto v = static_cast<float>(0.5 * std::sin(phase));
        phase += 2.0 * M_PI * 440.0 / kRate;
        in[0][i] = v;
        in[1][i] = v;
      }
      renderBlock(&ctx, &inList, &outList);
    }
    const double share = (cpuSeconds(CLOCK_THREAD_CPUTIME_ID) - t0) / seconds;
    rt_fifo_destroy(fifo);
    rt_switch_destroy(sw);
    rt_stretch_destroy(hq);
    rt_stretch_destroy(balanced);
    rt_engine_destroy(dsp);
    rt_splice_destroy(splice);
    return share;
  }

  PrivatePipeWire pw_;
  std::shared_ptr<PipeWireHal> hal_;
  std::shared_ptr<platform::AsioSerialQueue> queue_;
  std::vector<pid_t> children_;
};

}  // namespace

int main() {
  Bench bench;
  if (!bench.setUp()) return 0;
  const double quantumMs = 1000.0 * kQuantum / kRate;
  std::printf("bench_live: private PipeWire, 48 kHz, quantum %u (%.2f ms), stereo\n\n", kQuantum, quantumMs);
  std::printf("%-12s %14s %11s %14s %14s %12s %14s\n", "engine", "added latency", "(spread)", "process CPU",
              "render CPU", "beyond", "pw-play CPU");
  bool goalsMet = true;
  for (const EngineRow& e : kEngines) {
    double spread = 0.0;
    const double latency = bench.latencyMs(e, &spread);
    const auto c = bench.cost(e);
    const double beyond = c.process - c.render;
    const std::string name(e.name);
    std::printf("%-12s %11.1f ms %8.1f ms %12.2f %% %12.2f %% %10.2f %% %12.2f %%\n", name.c_str(), latency, spread,
                100.0 * c.process, 100.0 * c.render, 100.0 * beyond, 100.0 * c.player);
    std::fflush(stdout);
    if (e.kind == EngineKind::lowLatency && !(latency >= 0.0 && latency <= quantumMs + 25.0)) goalsMet = false;  // splice too
    if (beyond > 0.01) goalsMet = false;
  }
  std::printf("\ngoals: low-latency adds at most %.1f ms (one quantum + 25 ms); the process costs at most 1 %% of "
              "one core beyond the render path: %s\n",
              quantumMs + 25.0, goalsMet ? "met" : "NOT met");
  return 0;
}
