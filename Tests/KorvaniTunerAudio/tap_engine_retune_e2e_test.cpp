// End to end on the simulated platform: a program plays 440 Hz, the chain at
// 432/440 makes the speaker play 432 Hz with every engine and across switches,
// the analysis worker hears the untuned input at A4 = 440, and an excluded
// program is heard unshifted.
#include <gtest/gtest.h>

#include <complex>
#include <numbers>

#include "KorvaniTuner/Audio/TuningAnalysisWorker.h"
#include "TapEngineWelt.h"

using namespace korvani;
using namespace korvani::audio;
using namespace korvani::audio::test;

namespace {

constexpr double kFactor = 432.0 / 440.0;

// Amplitude of the component at f (Hann-windowed single DFT bin, brute force).
double amplitude(const std::vector<float>& x, double f, double rate) {
  std::complex<double> sum = 0;
  double wsum = 0;
  const double n = double(x.size());
  for (std::size_t i = 0; i < x.size(); ++i) {
    const double w = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * double(i) / n);
    sum += w * double(x[i]) * std::polar(1.0, -2 * std::numbers::pi * f * double(i) / rate);
    wsum += w;
  }
  return 2.0 * std::abs(sum) / wsum;
}

// Cents allowed: the low-latency engine's crossfade gains a fraction of a cycle
// every half delay cycle (about +1.4 cents at this factor); the stretch engines are exact.
double tolerance(EngineKind k) { return k == EngineKind::lowLatency ? 2.0 : 0.5; }

// The engine's own name (a literal, so its data ends in a zero for printf).
const char* name(EngineKind k) { return pelmar::engineName(k).data(); }

struct Analyse {
  std::shared_ptr<TuningAnalysisWorker> worker;
  std::vector<TuningAnalyzer::Estimate> estimates;
  Analyse(Welt& w) : worker(TuningAnalysisWorker::make(w.time.makeQueue(appScopedName(kAnalysisQueueSuffix)),
                                                       w.time.mainLoop())) {
    worker->onEstimate = [this](const TuningAnalyzer::Estimate& e, double) { estimates.push_back(e); };
    worker->start(w.engine, w.engine->runInfo()->sampleRate);
  }
};

// The speaker's first channel over the last `seconds`.
std::vector<float> gehoert(const Welt& w, double seconds) {
  return letzte(kanalAus(w.hal->deviceOutput(w.speaker), 2, 0), static_cast<std::size_t>(seconds * kRate));
}

}  // namespace

TEST(TapEngineRetune, EveryEngineTurns440Into432AndTheWorkerHears440) {
  for (EngineKind kind : {EngineKind::lowLatency, EngineKind::balanced, EngineKind::highQuality}) {
    SCOPED_TRACE(name(kind));
    Welt w;
    w.hal->play(kPlayer, SimSignal::sine(440.0, 0.5f));
    w.engine->start(kFactor, kind, 2048);
    Analyse a(w);
    w.spiele(3.0);

    const auto heard = gehoert(w, 1.5);
    const double f = frequenz(heard, kRate);
    RecordProperty(std::string("hz_") + name(kind), std::to_string(f));
    std::printf("%-12s heard %.4f Hz (%+.3f cents from 432)\n", name(kind), f, cents(f, 432.0));
    EXPECT_NEAR(cents(f, 432.0), 0.0, tolerance(kind));
    // The low-latency engine's two crossfaded delay taps lose about 3 dB on a
    // steady sine (also at factor 1); the stretch engines keep the level.
    if (kind != EngineKind::lowLatency) {
      EXPECT_NEAR(rms(heard), 0.5 / std::sqrt(2.0), 0.03) << "level kept";
    } else {
      EXPECT_GT(rms(heard), 0.2);
    }
    EXPECT_TRUE(w.hal->isMuted(kPlayer)) << "the original is not heard besides";

    ASSERT_GE(a.estimates.size(), 3u);
    const auto& last = a.estimates.back();
    std::printf("%-12s %zu estimates, last A4 %.3f Hz, confidence %.2f\n", name(kind), a.estimates.size(), last.a4Hz,
                last.confidence);
    EXPECT_NEAR(last.a4Hz, 440.0, 0.5);
    EXPECT_TRUE(last.isConfident()) << last.confidence;
    a.worker->stop();
  }
}

TEST(TapEngineRetune, SwitchingEnginesKeeps432AtEveryStep) {
  Welt w;
  w.hal->play(kPlayer, SimSignal::sine(440.0, 0.5f));
  w.engine->start(kFactor, EngineKind::lowLatency, 2048);
  Analyse a(w);
  w.spiele(1.0);
  const EngineKind steps[] = {EngineKind::balanced, EngineKind::highQuality, EngineKind::lowLatency,
                              EngineKind::highQuality, EngineKind::balanced};
  for (EngineKind kind : steps) {
    SCOPED_TRACE(name(kind));
    w.engine->setEngine(kind);
    w.spiele(1.2);
    const double f = frequenz(gehoert(w, 0.8), kRate);
    std::printf("after switch to %-12s %.4f Hz (%+.3f cents)\n", name(kind), f, cents(f, 432.0));
    EXPECT_NEAR(cents(f, 432.0), 0.0, tolerance(kind));
    EXPECT_EQ(w.engine->aktiveEngine(), rawValue(kind));
  }
  EXPECT_NEAR(a.estimates.back().a4Hz, 440.0, 0.5);
  // A factor change reaches the running engine: back to no retuning (the
  // stretch engine settles within about a second).
  w.engine->setFactor(1.0);
  w.spiele(2.5);
  EXPECT_NEAR(cents(frequenz(gehoert(w, 1.0), kRate), 440.0), 0.0, 0.5);
}

TEST(TapEngineRetune, AnExcludedProgramIsHeardUnshiftedBesideTheRetunedOne) {
  constexpr int32_t kBrowser = 777;
  Welt w;
  w.hal->play(kPlayer, SimSignal::sine(440.0, 0.4f));
  w.hal->play(kBrowser, SimSignal::sine(550.0, 0.4f));
  w.engine->setAusgenommenePID(kBrowser);
  w.engine->start(kFactor, EngineKind::balanced, 2048);
  EXPECT_EQ(w.engine->wirksamAusgenommen(), std::optional<int32_t>(kBrowser));
  EXPECT_TRUE(w.hal->isMuted(kPlayer));
  EXPECT_FALSE(w.hal->isMuted(kBrowser));
  w.spiele(2.0);

  const auto heard = gehoert(w, 1.0);
  const double retuned = 550.0 * kFactor;
  EXPECT_NEAR(amplitude(heard, 550.0, kRate), 0.4, 0.02) << "the excluded program, unshifted";
  EXPECT_LT(amplitude(heard, retuned, kRate), 0.01) << "and not retuned";
  EXPECT_NEAR(amplitude(heard, 432.0, kRate), 0.4, 0.02) << "the other program, retuned";
  EXPECT_LT(amplitude(heard, 440.0, kRate), 0.01);
}

// The command-line live mode's splice engine renders in engine 0's place: the
// speaker plays 432 Hz at the full level, through a switch away and back, and
// the engine lives and goes with the chain.
TEST(TapEngineRetune, TheSpliceEngineTakesEngineZerosPlace) {
  Welt w;
  w.hal->play(kPlayer, SimSignal::sine(440.0, 0.5f));
  w.engine->setSpliceStattLowLatency(true);
  w.engine->start(kFactor, EngineKind::lowLatency, 2048);
  EXPECT_EQ(w.engine->objekte().echtzeitobjekte, 6);
  ASSERT_TRUE(w.engine->spliceLatenzSekunden().has_value());
  EXPECT_LE(*w.engine->spliceLatenzSekunden(), 0.025);
  for (EngineKind kind : {EngineKind::lowLatency, EngineKind::balanced, EngineKind::lowLatency}) {
    SCOPED_TRACE(name(kind));
    w.engine->setEngine(kind);
    w.spiele(2.0);
    const auto heard = gehoert(w, 1.0);
    const double f = frequenz(heard, kRate);
    std::printf("splice in engine 0's place, %-10s %.4f Hz (%+.3f cents)\n", name(kind), f, cents(f, 432.0));
    EXPECT_NEAR(cents(f, 432.0), 0.0, kind == EngineKind::lowLatency ? 1.0 : 0.5);
    EXPECT_NEAR(rms(heard), 0.5 / std::sqrt(2.0), 0.01) << "level kept";
  }
  w.engine->teardownChain();
  EXPECT_EQ(w.engine->objekte().echtzeitobjekte, 0);
  EXPECT_FALSE(w.engine->spliceLatenzSekunden().has_value());
}
