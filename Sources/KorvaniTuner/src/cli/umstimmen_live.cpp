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
#include "cli/Texte.h"

namespace korvani::cli {
namespace {

using audio::AudioError;
using audio::PipeWireHal;
using audio::TapEngine;
using pelmar::EngineKind;

// Pause between attempts while the chain cannot be started again.
constexpr double kRetrySeconds = 1.0;

// parse() replaces the factor and the label even when no option is given. With `splice` set,
// `engine` stays at lowLatency, since the splice engine takes that slot.
struct Optionen {
  double factor = 1.0;
  std::string stimmung;
  EngineKind engine = EngineKind::lowLatency;
  bool splice = false;  // the splice engine in the low-latency engine's place
};

int fehler(const std::string& text) { return falscherAufruf("--umstimmen-live", text); }

// Empty text: parsed into `o`; otherwise the reason.
std::string parse(int argc, char** argv, Optionen& o) {
  // Should the preset not be found, the ratio 432/440, about 0.9818, stands in for its factor.
  const auto preset432 = TuningPreset::preset("432");
  o.factor = preset432 ? preset432->factor : 432.0 / 440.0;
  o.stimmung = "432";
  // One flag serves both options, so a second --preset is refused just like --preset together with
  // --a4.
  bool tuningGiven = false;
  for (int i = 0; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool mitWert = arg == "--preset" || arg == "--a4" || arg == "--engine";
    // Checked before any branch advances `i`, so each argv[++i] below stays within the arguments.
    if (mitWert && i + 1 >= argc) return tx("cli.error.needsValue", {arg});
    if (arg == "--preset") {
      if (tuningGiven) return tx("cli.error.presetAndA4");
      const auto p = TuningPreset::preset(argv[++i]);
      if (!p) return tx("cli.error.unknownPreset", {argv[i]});
      o.factor = p->factor;
      o.stimmung = p->id;
      tuningGiven = true;
    } else if (arg == "--a4") {
      if (tuningGiven) return tx("cli.error.presetAndA4");
      char* end = nullptr;
      const double a4 = std::strtod(argv[++i], &end);
      // `argv[i]` is already the value here, as the line above advanced `i`. The whole text must
      // be a number: "432Hz" stops at "H" and is refused, as are "nan" and an empty string.
      if (end == argv[i] || *end != '\0' || !std::isfinite(a4) || !TuningMath::freeA4Range.contains(a4)) {
        return tx("cli.error.a4Range", {zahlText(TuningMath::freeA4Range.lower, 0),
                                        zahlText(TuningMath::freeA4Range.upper, 0), argv[i]});
      }
      o.factor = TuningMath::factorForA4(a4);
      o.stimmung = std::string("A4 = ") + argv[i] + " Hz";
      tuningGiven = true;
    } else if (arg == "--engine") {
      // Advances `i`; the next line reads the same name again. Both fields are set anew, so the
      // last --engine wins.
      o.splice = istSpliceEngine(argv[++i]);
      const auto e = o.splice ? std::optional<EngineKind>(EngineKind::lowLatency) : engineAusName(argv[i]);
      if (!e) return tx("cli.error.unknownEngine", {argv[i], engineNamen()});
      o.engine = *e;
    } else if (arg.starts_with("-")) {
      return tx("cli.error.unknownOption", {arg});
    } else {
      return tx("cli.error.unexpectedArgument", {arg});
    }
  }
  return {};
}

// Owns the retuning chain for one run and reports on it. Its callbacks capture `this` and run from
// the main loop, so the object must exist for as long as that loop runs.
class Live {
 public:
  Live(Optionen o, std::shared_ptr<PipeWireHal> hal, platform::AsioMainLoop& main)
      : o_(std::move(o)), hal_(std::move(hal)), main_(main),
        queue_(std::make_shared<platform::AsioSerialQueue>(appScopedName(kDeviceListenerQueueSuffix))) {
    // The clock captures a reference to the loop itself, not to this object.
    engine_ = TapEngine::make(hal_, queue_, [&m = main_] { return m.now(); });
    engine_->setSpliceStattLowLatency(o_.splice);
    // Handed to the main loop because rebuild() tears the chain down, which should not happen
    // inside the engine's own notification.
    engine_->setOnRebuildNeeded([this](const std::string& reason) {
      main_.post([this, reason] { rebuild(reason); });
    });
    engine_->installDefaultDeviceListener();
  }
  ~Live() {
    // Comes first because summary() prints only while the chain still runs; after the teardown the
    // counts would be lost.
    summary();
    engine_->teardownChain();
    engine_->removeDefaultDeviceListener();
  }

  // True when the chain runs.
  bool start() {
    // An AudioError is reported and becomes false. The caller decides what follows:
    // umstimmenLive() gives up on the first start, rebuild() tries again later.
    try {
      engine_->start(o_.factor, o_.engine, pelmar::EngineSettings::grainFrames);
    } catch (const AudioError& e) {
      meldeFehler(e.what());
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
    std::printf("%s\n", tx("cli.live.summary", {std::to_string(r.frames), std::to_string(r.lateBlocks),
                                               std::to_string(r.lateWakeups), std::to_string(r.sourceGaps),
                                               zahlText(r.peakLoadPermille, 0), zahlText(r.worstGapMicros, 0),
                                               std::to_string(r.underruns)})
                             .c_str());
    // Standard output is block-buffered when it is a pipe or a file; flushing makes the lines
    // appear there at once.
    std::fflush(stdout);
  }

  void report() {
    const std::optional<TapEngine::RunInfo> info = engine_->runInfo();
    const audio::ObjectID aggregate = engine_->objekte().aggregate;
    if (!info) return;
    // The run info knows latencies by EngineKind only, so the splice engine's value is asked of
    // the engine itself, with 0 when it has none.
    const double engineSeconds =
        o_.splice ? engine_->spliceLatenzSekunden().value_or(0.0) : info->latencyFor(o_.engine);
    std::printf("%s\n", tx("cli.live.tuning", {o_.stimmung, zahlText(o_.factor, 6),
                                              TuningMath::formatCents(TuningMath::centsForFactor(o_.factor)),
                                              o_.splice ? std::string_view(kSpliceEngineName) : pelmar::engineName(o_.engine)})
                             .c_str());
    std::printf("%s\n", tx("cli.live.device", {info->outputDeviceName}).c_str());
    std::printf("%s\n", tx("cli.live.format", {zahlText(info->sampleRate, 0), std::to_string(info->channels)}).c_str());
    std::printf("%s\n", tx("cli.live.latency", {zahlText(engineSeconds * 1000.0, 1),
                                               zahlText(info->lowLatencySeconds * 1000.0, 1),
                                               zahlText(info->balancedSeconds * 1000.0, 1),
                                               zahlText(info->highQualitySeconds * 1000.0, 1)})
                             .c_str());
    std::fflush(stdout);
    // The graph's block size is known once the filter has run a cycle.
    main_.after(1.0, [this, aggregate] {
      // `aggregate` was copied when report() ran, so the query concerns the chain reported then.
      // Zero means there is nothing to show yet and must not reach the division; 1024 frames at
      // 48000 Hz give 21.3 ms.
      const uint32_t frames = hal_->lastCycleFrames(aggregate);
      const uint32_t rate = hal_->lastCycleRate(aggregate);
      if (frames == 0 || rate == 0) return;
      std::printf("%s\n", tx("cli.live.block", {std::to_string(frames), zahlText(1000.0 * frames / rate, 1)}).c_str());
      std::fflush(stdout);
    });
  }

  void rebuild(const std::string& reason) {
    std::printf("%s\n", tx("cli.live.rebuild", {reason}).c_str());
    std::fflush(stdout);
    // The old chain goes before the new one is built. If the start fails, this method schedules
    // itself again and keeps trying until it succeeds or the loop stops, so a vanished device does
    // not end the program.
    engine_->teardownChain();
    if (!start()) main_.after(kRetrySeconds, [this] { rebuild(tx("cli.live.retry")); });
  }

  // The order matters: members are initialised from top to bottom and released in reverse, so
  // `engine_` lets go before the queue and the connection it was made with.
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
  // A new thread inherits the mask of its creator, so this must come before connect(). sigwait()
  // also needs the signals blocked, or their default action would end the process.
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  std::shared_ptr<PipeWireHal> hal;
  try {
    hal = PipeWireHal::connect();
  } catch (const AudioError& e) {
    // A negative status is the system's error number: named, not only counted.
    std::string grund = e.what();
    // Linux error numbers lie between 1 and 4095, so only a status from -4095 to -1 is looked up:
    // -2 becomes error 2.
    if (e.status() < 0 && e.status() > -4096) grund += ": " + systemText(-e.status());
    return meldeFehler(tx("cli.error.soundServer", {grund}) + "\n" + pipewireHinweis(), 1);
  }
  // Done before this run creates its own objects, so only those left by an earlier run can be
  // found.
  const int taps = TapEngine::removeOrphanedTaps(*hal);
  const int devices = TapEngine::removeOrphanedAggregateDevices(*hal);
  if (taps + devices > 0) std::printf("%s\n", tx("cli.live.leftovers", {std::to_string(taps + devices)}).c_str());

  platform::AsioMainLoop main;
  int exitCode = 0;
  {
    // The inner scope ends Live, and with it the chain, while the loop and the connection still
    // exist.
    Live live(o, hal, main);
    if (!live.start()) {
      exitCode = 1;
    } else {
      // Started only after a successful start; otherwise join() would wait for a signal although
      // there is nothing to stop.
      std::thread waiter([&main, stopSignals] {
        int sig = 0;
        sigwait(&stopSignals, &sig);
        main.stop();
      });
      // Blocks until the waiter calls stop(). Rebuilds, retries and the delayed block-size line
      // all run inside this call.
      main.run();
      std::printf("%s\n", tx("cli.live.stopping").c_str());
      std::fflush(stdout);
      waiter.join();  // only the waiter stops the loop, so it has finished
    }
  }
  hal.reset();
  return exitCode;
}

}  // namespace korvani::cli
