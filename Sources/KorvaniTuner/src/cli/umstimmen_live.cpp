// --umstimmen-live: retunes everything the computer plays until SIGINT or
// SIGTERM, on the default output device of the running PipeWire. Rebuilds the
// chain when the output device or the sample rate changes.
#include <pthread.h>
#include <signal.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "KorvaniTuner/Audio/PipeWireHal.h"
#include "KorvaniTuner/Audio/TapEngine.h"
#include "KorvaniTuner/Platform/AsioExecutors.h"
#include "PelmarCore/AppIdentity.h"
#include "PelmarCore/TuningMath.h"
#include "PelmarCore/TuningPreset.h"
#include "cli/DateiEngine.h"

namespace korvani::cli {
namespace {

using audio::AudioError;
using audio::PipeWireHal;
using audio::TapEngine;
using pelmar::EngineKind;

constexpr uint32_t kDelayFrames = 2048;  // the low-latency engine's grain, as the controller uses it
constexpr double kRetrySeconds = 1.0;

struct Optionen {
  double factor = 1.0;
  std::string stimmung;
  EngineKind engine = EngineKind::lowLatency;
  bool splice = false;  // the splice engine in the low-latency engine's place
};

int fehler(const std::string& text) {
  std::fprintf(stderr, "korvani-tuner: %s\n", text.c_str());
  return 2;
}

std::optional<EngineKind> engineNamed(const std::string& name) {
  if (name == "lowLatency") return EngineKind::lowLatency;
  if (name == "balanced") return EngineKind::balanced;
  if (name == "highQuality") return EngineKind::highQuality;
  return std::nullopt;
}

const char* engineName(EngineKind e) {
  switch (e) {
    case EngineKind::lowLatency: return "lowLatency";
    case EngineKind::balanced: return "balanced";
    case EngineKind::highQuality: return "highQuality";
  }
  return "?";
}

// Empty text: parsed into `o`; otherwise the reason.
std::string parse(int argc, char** argv, Optionen& o) {
  const auto preset432 = TuningPreset::preset("432");
  o.factor = preset432 ? preset432->factor : 432.0 / 440.0;
  o.stimmung = "432";
  bool tuningGiven = false;
  for (int i = 0; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool hasValue = i + 1 < argc;
    if (arg == "--preset" && hasValue) {
      if (tuningGiven) return "--preset and --a4 exclude each other";
      const auto p = TuningPreset::preset(argv[++i]);
      if (!p) return std::string("unknown preset '") + argv[i] + "' (see --stimmungen)";
      o.factor = p->factor;
      o.stimmung = p->id;
      tuningGiven = true;
    } else if (arg == "--a4" && hasValue) {
      if (tuningGiven) return "--preset and --a4 exclude each other";
      char* end = nullptr;
      const double a4 = std::strtod(argv[++i], &end);
      if (end == argv[i] || *end != '\0' || !std::isfinite(a4) || !TuningMath::freeA4Range.contains(a4)) {
        char buf[96];
        std::snprintf(buf, sizeof buf, "--a4 needs a frequency from %.0f to %.0f Hz", TuningMath::freeA4Range.lower,
                      TuningMath::freeA4Range.upper);
        return buf;
      }
      o.factor = TuningMath::factorForA4(a4);
      o.stimmung = std::string("A4 = ") + argv[i] + " Hz";
      tuningGiven = true;
    } else if (arg == "--engine" && hasValue) {
      o.splice = istSpliceEngine(argv[++i]);
      const auto e = o.splice ? std::optional<EngineKind>(EngineKind::lowLatency) : engineNamed(argv[i]);
      if (!e) return std::string("unknown engine '") + argv[i] + "' (lowLatency, balanced, highQuality, splice)";
      o.engine = *e;
    } else {
      return "unexpected argument '" + arg + "'";
    }
  }
  return {};
}

class Live {
 public:
  Live(Optionen o, std::shared_ptr<PipeWireHal> hal, platform::AsioMainLoop& main)
      : o_(std::move(o)), hal_(std::move(hal)), main_(main),
        queue_(std::make_shared<platform::AsioSerialQueue>(appScopedName(kDeviceListenerQueueSuffix))) {
    engine_ = TapEngine::make(hal_, queue_, [&m = main_] { return m.now(); });
    engine_->setSpliceStattLowLatency(o_.splice);
    engine_->setOnRebuildNeeded([this](const std::string& reason) {
      main_.post([this, reason] { rebuild(reason); });
    });
    engine_->installDefaultDeviceListener();
  }
  ~Live() {
    summary();
    engine_->teardownChain();
    engine_->removeDefaultDeviceListener();
  }

  // True when the chain runs.
  bool start() {
    try {
      engine_->start(o_.factor, o_.engine, kDelayFrames);
    } catch (const AudioError& e) {
      std::fprintf(stderr, "korvani-tuner: %s\n", e.what());
      return false;
    }
    report();
    return true;
  }

 private:
  // What the real-time side counted, printed once at the end.
  void summary() {
    if (!engine_->laeuft()) return;
    const Rohwerte r = engine_->rohwerte();
    std::printf("Bloecke: %llu Frames, verspaetet %llu, spaete Weckrufe %llu, Luecken %llu, "
                "Spitzenlast %.0f Promille, groesste Luecke %.0f us, Unterlaeufe %llu\n",
                static_cast<unsigned long long>(r.frames), static_cast<unsigned long long>(r.lateBlocks),
                static_cast<unsigned long long>(r.lateWakeups), static_cast<unsigned long long>(r.sourceGaps),
                r.peakLoadPermille, r.worstGapMicros, static_cast<unsigned long long>(r.underruns));
    std::fflush(stdout);
  }

  void report() {
    const std::optional<TapEngine::RunInfo> info = engine_->runInfo();
    const audio::ObjectID aggregate = engine_->objekte().aggregate;
    if (!info) return;
    const double engineSeconds =
        o_.splice ? engine_->spliceLatenzSekunden().value_or(0.0) : info->latencyFor(o_.engine);
    std::printf("Umstimmen: %s (Faktor %.6f, %s), Engine %s\n", o_.stimmung.c_str(), o_.factor,
                TuningMath::formatCents(TuningMath::centsForFactor(o_.factor)).c_str(),
                o_.splice ? kSpliceEngineName : engineName(o_.engine));
    std::printf("Ausgabegeraet: %s\n", info->outputDeviceName.c_str());
    std::printf("Samplerate: %.0f Hz, Kanaele: %d\n", info->sampleRate, info->channels);
    std::printf("Latenz der Engine: %.1f ms (lowLatency %.1f ms, balanced %.1f ms, highQuality %.1f ms)\n",
                engineSeconds * 1000.0, info->lowLatencySeconds * 1000.0, info->balancedSeconds * 1000.0,
                info->highQualitySeconds * 1000.0);
    std::fflush(stdout);
    // The graph's block size is known once the filter has run a cycle.
    main_.after(1.0, [this, aggregate] {
      const uint32_t frames = hal_->lastCycleFrames(aggregate);
      const uint32_t rate = hal_->lastCycleRate(aggregate);
      if (frames == 0 || rate == 0) return;
      std::printf("Block: %u Frames (%.1f ms)\n", frames, 1000.0 * frames / rate);
      std::fflush(stdout);
    });
  }

  void rebuild(const std::string& reason) {
    std::printf("Neuaufbau: %s\n", reason.c_str());
    std::fflush(stdout);
    engine_->teardownChain();
    if (!start()) main_.after(kRetrySeconds, [this] { rebuild("erneuter Versuch"); });
  }

  Optionen o_;
  std::shared_ptr<PipeWireHal> hal_;
  platform::AsioMainLoop& main_;
  std::shared_ptr<platform::AsioSerialQueue> queue_;
  std::shared_ptr<TapEngine> engine_;
};

}  // namespace

int umstimmenLive(int argc, char** argv) {
  Optionen o;
  if (const std::string why = parse(argc, argv, o); !why.empty()) return fehler(why);

  // Every thread created from here on (PipeWire's, the queues') leaves the two
  // signals to the waiter below, so a Ctrl-C always ends in a clean teardown.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  std::shared_ptr<PipeWireHal> hal;
  try {
    hal = PipeWireHal::connect();
  } catch (const AudioError& e) {
    std::fprintf(stderr, "korvani-tuner: %s (laeuft ein PipeWire?)\n", e.what());
    return 1;
  }
  const int taps = TapEngine::removeOrphanedTaps(*hal);
  const int devices = TapEngine::removeOrphanedAggregateDevices(*hal);
  if (taps + devices > 0) std::printf("Reste eines frueheren Laufs entfernt: %d\n", taps + devices);

  platform::AsioMainLoop main;
  int exitCode = 0;
  {
    Live live(o, hal, main);
    if (!live.start()) {
      exitCode = 1;
    } else {
      std::thread waiter([&main, stopSignals] {
        int sig = 0;
        sigwait(&stopSignals, &sig);
        main.stop();
      });
      main.run();
      std::printf("Beende: Kette wird abgebaut\n");
      std::fflush(stdout);
      waiter.join();  // only the waiter stops the loop, so it has finished
    }
  }
  hal.reset();
  return exitCode;
}

}  // namespace korvani::cli
