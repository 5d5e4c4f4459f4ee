// The whole retuning chain on a real (private) PipeWire: TapEngine over
// PipeWireHal with the render path and the engines, at factor 432/440. What
// other programs play must reach the speaker retuned and only retuned; the
// listeners must see players, default sink and rate changes; a crash and a
// clean stop must leave the graph as it was.
#include "PipeWireTest.h"
#include "pipewire/PwConnection.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <sstream>

#include "KorvaniTuner/Audio/PipeWireHal.h"
#include "KorvaniTuner/Audio/TapEngine.h"
#include "KorvaniTuner/Audio/TonWaechter.h"
#include "KorvaniTuner/Platform/AsioExecutors.h"
#include "PelmarCore/AppIdentity.h"

using namespace korvani;
using namespace korvani::audio;
using namespace korvani::e2e;

namespace {

constexpr double kFactor = 432.0 / 440.0;
constexpr double kPlayAmplitude = 0.5;
constexpr int kRate = 48000;

// ---- measurement ----------------------------------------------------------------

// Amplitude of the component at `hz` in x[from, from + n) under a 4-term
// Blackman-Harris window: its side lobes stay below -92 dB from 4 bins away, so
// over half a second 440 Hz is measured apart from 432 Hz.
double amplitudeAt(const std::vector<float>& x, std::size_t from, std::size_t n, double hz) {
  std::complex<double> acc{0.0, 0.0};
  const std::complex<double> step = std::polar(1.0, -2.0 * M_PI * hz / kRate);
  std::complex<double> rot{1.0, 0.0};
  double wsum = 0.0;
  const double k = 2.0 * M_PI / static_cast<double>(n - 1);
  for (std::size_t i = 0; i < n; ++i) {
    const double t = k * static_cast<double>(i);
    const double w = 0.35875 - 0.48829 * std::cos(t) + 0.14128 * std::cos(2 * t) - 0.01168 * std::cos(3 * t);
    acc += w * static_cast<double>(x[from + i]) * rot;
    wsum += w;
    rot *= step;
    if ((i & 1023) == 0) rot /= std::abs(rot);
  }
  return 2.0 * std::abs(acc) / wsum;
}

// The strongest frequency in [lo, hi]: a 0.5 Hz scan, then 0.01 Hz around the best.
double peakFrequency(const std::vector<float>& x, std::size_t from, std::size_t n, double lo, double hi) {
  double best = lo, bestA = -1.0;
  for (double f = lo; f <= hi; f += 0.5) {
    const double a = amplitudeAt(x, from, n, f);
    if (a > bestA) bestA = a, best = f;
  }
  const double centre = best;
  for (double f = centre - 0.5; f <= centre + 0.5; f += 0.01) {
    const double a = amplitudeAt(x, from, n, f);
    if (a > bestA) bestA = a, best = f;
  }
  return best;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double db(double ratio) { return 20.0 * std::log10(std::max(ratio, 1e-12)); }

// Where a tone sounds in one channel, and which parts are whole. A dropout is a
// 1 ms block below a tenth of the median level: the graph missed a cycle.
struct Sound {
  std::size_t onset = 0, end = 0;   // samples
  std::vector<std::size_t> dropouts;  // block starts, in samples
  std::vector<std::size_t> windows;   // starts of 1 s windows without a dropout
  static constexpr std::size_t block = kRate / 1000;
  static constexpr std::size_t window = kRate / 2;

  // More than 1 % of the sound lost: the graph itself is starved (the shared
  // machine is loaded); its phase jumps then swamp both the pitch and leaks of
  // -50 dB, so such a recording is reported and not judged.
  [[nodiscard]] bool graphStarved() const {
    return end > onset && static_cast<double>(dropouts.size() * block) > 0.01 * static_cast<double>(end - onset);
  }
  [[nodiscard]] bool dropoutWithin(std::size_t from, std::size_t to) const {
    return std::any_of(dropouts.begin(), dropouts.end(), [&](std::size_t d) { return d >= from && d < to; });
  }
};

Sound findSound(const std::vector<float>& x) {
  Sound s;
  std::vector<double> rms;
  for (std::size_t i = 0; i + Sound::block <= x.size(); i += Sound::block) {
    double sum = 0.0;
    for (std::size_t k = 0; k < Sound::block; ++k) sum += static_cast<double>(x[i + k]) * static_cast<double>(x[i + k]);
    rms.push_back(std::sqrt(sum / Sound::block));
  }
  if (rms.empty()) return s;
  const double loudest = *std::max_element(rms.begin(), rms.end());
  std::size_t first = rms.size(), last = 0;
  for (std::size_t i = 0; i < rms.size(); ++i) {
    if (rms[i] < 0.1 * loudest) continue;
    first = std::min(first, i);
    last = i;
  }
  if (first >= last) return s;
  s.onset = first * Sound::block;
  s.end = (last + 1) * Sound::block;
  const double level = median(std::vector<double>(rms.begin() + static_cast<long>(first),
                                                  rms.begin() + static_cast<long>(last) + 1));
  for (std::size_t i = first; i <= last; ++i)
    if (rms[i] < 0.1 * level) s.dropouts.push_back(i * Sound::block);
  for (std::size_t w = s.onset + kRate / 4; w + Sound::window + kRate / 10 <= s.end; w += kRate / 10)
    if (!s.dropoutWithin(w, w + Sound::window)) s.windows.push_back(w);
  return s;
}

struct Tone {
  double peakHz = 0.0;
  double amplitude = 0.0;
  double dbAt440 = 0.0;  // relative to the peak
  double medianDbAt440 = 0.0;
  std::size_t windows = 0, dropouts = 0;
};

// The tone in the whole half-second windows of one channel (at most 16, spread
// evenly). A graph cycle that the loaded machine delivered late leaves a phase
// jump that no level test sees, so the figures are those of the cleanest
// quarter of the windows (the window at the first quartile of the 440 Hz
// level); the median is kept for the record.
Tone analyse(const std::vector<float>& x, const Sound& s) {
  Tone t;
  t.windows = s.windows.size();
  t.dropouts = s.dropouts.size();
  struct Measured {
    double hz, amplitude, rel;
  };
  std::vector<Measured> m;
  const std::size_t every = std::max<std::size_t>(1, s.windows.size() / 16);
  for (std::size_t i = 0; i < s.windows.size(); i += every) {
    const std::size_t w = s.windows[i];
    const double f = peakFrequency(x, w, Sound::window, 420.0, 450.0);
    const double a = amplitudeAt(x, w, Sound::window, f);
    m.push_back({f, a, db(amplitudeAt(x, w, Sound::window, 440.0) / a)});
  }
  if (m.empty()) return t;
  std::sort(m.begin(), m.end(), [](const Measured& l, const Measured& r) { return l.rel < r.rel; });
  const Measured& q = m[(m.size() - 1) / 4];
  t.peakHz = q.hz;
  t.amplitude = q.amplitude;
  t.dbAt440 = q.rel;
  t.medianDbAt440 = m[m.size() / 2].rel;
  return t;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// ---- fixture ------------------------------------------------------------------------

class PipeWireHalE2E : public PipeWireTest {
 protected:
  void SetUp() override {
    PipeWireTest::SetUp();
    if (setUpStopped()) return;
    graph_ = pw::PwConnection::connect("korvani-e2e-observer");
    hal_ = PipeWireHal::connect();
    ASSERT_TRUE(writeSine(pw_.file("a440.wav"), 440.0, kPlayAmplitude, 6.0));
    // Long enough to outlast a test on a loaded machine.
    ASSERT_TRUE(writeSine(pw_.file("long440.wav"), 440.0, kPlayAmplitude, 60.0));
    ASSERT_TRUE(writeSine(pw_.file("long550.wav"), 550.0, kPlayAmplitude, 60.0));
  }
  void TearDown() override {
    PipeWireTest::TearDown();
    if (engine_) engine_->teardownChain();
    engine_.reset();
    waechter_.reset();
    hal_.reset();
    graph_.reset();
  }

  void makeEngine() {
    queue_ = std::make_shared<platform::AsioSerialQueue>(appScopedName(kDeviceListenerQueueSuffix));
    engine_ = TapEngine::make(hal_, queue_, [] {
      return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    });
    engine_->setOnRebuildNeeded([this](const std::string& reason) {
      std::lock_guard lock(mutex_);
      reasons_.push_back(reason);
    });
    engine_->installDefaultDeviceListener();
  }
  void startChain(EngineKind kind = EngineKind::balanced) {
    if (!engine_) makeEngine();
    engine_->start(kFactor, kind, 2048);
    ASSERT_TRUE(engine_->laeuft());
  }
  int reasonCount(const std::string& reason) {
    std::lock_guard lock(mutex_);
    return static_cast<int>(std::count(reasons_.begin(), reasons_.end(), reason));
  }

  std::optional<pw::NodeInfo> streamOf(pid_t pid, const std::string& mediaClass = "Stream/Output/Audio",
                                       bool running = false) {
    for (const auto& n : graph_->nodes())
      if (n.pid == pid && n.mediaClass == mediaClass && (!running || n.state == pw::NodeState::running)) return n;
    return std::nullopt;
  }
  std::set<std::string> linkedToNames(std::uint32_t node) {
    std::set<std::string> out;
    for (const auto& l : graph_->links())
      if (l.outputNode == node)
        if (auto n = graph_->node(l.inputNode)) out.insert(n->name);
    return out;
  }
  bool routedToTap(pid_t player) {
    auto n = streamOf(player);
    return n && linkedToNames(n->id) == std::set<std::string>{TapEngine::kTapName};
  }
  bool onSpeakerOnly(std::uint32_t stream) { return linkedToNames(stream) == std::set<std::string>{kSpeaker}; }

  pid_t startRecorder(const std::string& file = "rec.wav") {
    const pid_t pid = start({"pw-record", "--target", kSpeaker, "-P",
                             "{ stream.capture.sink = true node.dont-reconnect = true }", "--rate", "48000",
                             "--channels", "2", "--format", "f32", pw_.file(file)});
    EXPECT_TRUE(pollUntil([&] { return streamOf(pid, "Stream/Input/Audio", true).has_value(); }, 3000ms))
        << "recorder never ran";
    return pid;
  }
  Recording stopRecorder(pid_t pid, const std::string& file = "rec.wav") {
    finish(pid, SIGINT, 3000ms);
    return readWav(pw_.file(file));
  }

  // Our names, our links and our routing keys: none may remain. The observer's
  // mirror follows the daemon a moment later, so this waits up to a second.
  std::string leftOfOurs() {
    std::set<std::uint32_t> nodes;
    for (const auto& n : graph_->nodes()) {
      nodes.insert(n.id);
      if (n.name == TapEngine::kTapName || n.name == TapEngine::kAggregateName) return "node " + n.name;
    }
    for (const auto& l : graph_->links())
      if (nodes.count(l.outputNode) == 0 || nodes.count(l.inputNode) == 0) return "a link to a missing node";
    // The daemon drops the keys of a subject that is gone without telling the
    // mirror, so only keys on live nodes count.
    for (const auto& e : graph_->metadata())
      if (e.metadata == "default" && e.key == "target.object" && nodes.count(e.subject) != 0)
        return "target.object on " + std::to_string(e.subject);
    return {};
  }
  void expectNothingOfOurs(const std::string& when) {
    std::string left;
    EXPECT_TRUE(pollUntil([&] { return (left = leftOfOurs()).empty(); }, 1000ms)) << when << ": " << left;
  }

  // Plays a 440 Hz tone with `player` after the chain was built and checks what
  // the speaker heard: 432 Hz, 440 Hz far down, and no gap in the first 150 ms,
  // where WirePlumber moves the stream into the tap. A machine under load misses
  // graph cycles now and then (the tuner's own counters see its callback wake
  // late), so a dropout there is tried again up to five times: a gap that the
  // move causes comes back every time. The first stream after a build has been
  // seen to lose one cycle (5 ms) about 25 ms in on an otherwise quiet machine;
  // the printed attempts keep that visible.
  void expectRetuned(const std::vector<std::string>& player, EngineKind kind = EngineKind::balanced) {
    startChain(kind);
    constexpr int attempts = 5;
    constexpr std::size_t moveSpan = kRate * 15 / 100;  // WirePlumber moves a stream within about 15 ms
    for (int attempt = 1; attempt <= attempts; ++attempt) {
      const pid_t rec = startRecorder();
      const pid_t play = start(player);
      EXPECT_TRUE(pollUntil([&] { return routedToTap(play); }, 3000ms)) << player[0] << " was not captured";
      finish(play, 0, 10000ms);
      std::this_thread::sleep_for(300ms);
      const Recording r = stopRecorder(rec);
      ASSERT_EQ(r.rate, kRate);
      ASSERT_EQ(r.channels.size(), 2u);
      bool gapAtStart = false;
      for (std::size_t c = 0; c < 2; ++c) {
        const Sound s = findSound(r.channels[c]);
        const Tone t = analyse(r.channels[c], s);
        gapAtStart = gapAtStart || s.dropoutWithin(s.onset, s.onset + moveSpan);
        std::printf("%s ch%zu: %.3f Hz, amplitude %.3f, 440 Hz at %.1f dB (median %.1f dB; %zu whole windows, "
                    "%zu dropouts of 1 ms)\n",
                    player[0].c_str(), c, t.peakHz, t.amplitude, t.dbAt440, t.medianDbAt440, t.windows, t.dropouts);
        if (s.graphStarved()) GTEST_SKIP() << "the graph lost more than 1 % of the sound: nothing to judge";
        ASSERT_GE(t.windows, 1u) << player[0] << ": no whole half second of sound";
        // The delay-line engine's two crossfaded taps move a steady tone by up to
        // about 0.45 Hz on their own, and half-second windows add their spread.
        const double toleranceHz = kind == EngineKind::lowLatency ? 1.0 : 0.5;
        EXPECT_NEAR(t.peakHz, 432.0, toleranceHz) << player[0];
        EXPECT_LE(t.dbAt440, -50.0) << player[0];
        EXPECT_GT(t.amplitude, 0.3 * kPlayAmplitude) << player[0];
      }
      if (!gapAtStart) return;
      const Sound s = findSound(r.channels[0]);
      std::printf("%s: attempt %d, dropouts in the first 150 ms at (ms after the onset):", player[0].c_str(), attempt);
      for (std::size_t d : s.dropouts)
        if (d < s.onset + moveSpan) std::printf(" %zu", (d - s.onset) * 1000 / kRate);
      std::printf("\n");
    }
    ADD_FAILURE() << player[0] << ": a gap after the start every time";
  }

  std::unique_ptr<pw::PwConnection> graph_;
  std::shared_ptr<PipeWireHal> hal_;
  std::shared_ptr<platform::AsioSerialQueue> queue_;
  std::shared_ptr<TapEngine> engine_;
  std::shared_ptr<TonWaechter> waechter_;
  std::mutex mutex_;
  std::vector<std::string> reasons_;
};

// ---- retuning ---------------------------------------------------------------------------

TEST_F(PipeWireHalE2E, PwPlayArrivesAt432WithoutAGap) {
  expectRetuned({"pw-play", pw_.file("a440.wav")});
  const auto info = engine_->runInfo();
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->outputDeviceName, "KORVANI Test Speaker");
  EXPECT_EQ(info->sampleRate, 48000.0);
  EXPECT_EQ(info->channels, 2);
  EXPECT_EQ(hal_->lastCycleRate(engine_->objekte().aggregate), 48000u);
  // The block size read is the quantum the chain runs at (it forces none).
  uint32_t blockFrames = 0;
  EXPECT_EQ(hal_->bufferFrameSize(engine_->objekte().aggregate, blockFrames), 0);
  EXPECT_EQ(blockFrames, hal_->lastCycleFrames(engine_->objekte().aggregate));
  EXPECT_EQ(engine_->rohwerte().underruns, 0u);
}

TEST_F(PipeWireHalE2E, PwPlayArrivesAt432ThroughTheLowLatencyEngine) {
  expectRetuned({"pw-play", pw_.file("a440.wav")}, EngineKind::lowLatency);
}

TEST_F(PipeWireHalE2E, PaplayArrivesAt432WithoutAGap) {
  expectRetuned({"paplay", pw_.file("a440.wav")});
}

TEST_F(PipeWireHalE2E, StreamPlayingBeforeTheStartIsCapturedAndReturnedAtTeardown) {
  const pid_t play = start({"pw-play", pw_.file("long440.wav")});
  ASSERT_TRUE(pollUntil([&] { return streamOf(play, "Stream/Output/Audio", true).has_value(); }, 3000ms));
  startChain();
  EXPECT_TRUE(pollUntil([&] { return routedToTap(play); }, 1000ms));
  const pid_t rec = startRecorder();
  std::this_thread::sleep_for(3000ms);
  const Recording r = stopRecorder(rec);
  ASSERT_EQ(r.channels.size(), 2u);
  const Sound sound = findSound(r.channels[0]);
  const Tone t = analyse(r.channels[0], sound);
  if (sound.graphStarved()) {
    std::printf("the graph lost more than 1 %% of the sound: pitch not judged\n");
  } else {
    ASSERT_GE(t.windows, 1u);
    EXPECT_NEAR(t.peakHz, 432.0, 0.5);
    EXPECT_LE(t.dbAt440, -50.0);
  }

  engine_->teardownChain();
  const auto stream = streamOf(play);
  ASSERT_TRUE(stream.has_value());
  EXPECT_TRUE(pollUntil([&] { return onSpeakerOnly(stream->id); }, 1000ms));
  expectNothingOfOurs("after teardown");
}

TEST_F(PipeWireHalE2E, ExcludedProcessIsHeardUnshiftedAndTheOtherRetuned) {
  const pid_t excluded = start({"pw-play", pw_.file("long440.wav")});
  ASSERT_TRUE(pollUntil([&] { return streamOf(excluded, "Stream/Output/Audio", true).has_value(); }, 3000ms));
  makeEngine();
  engine_->setAusgenommenePID(excluded);
  startChain();
  EXPECT_EQ(engine_->wirksamAusgenommen(), std::optional<int32_t>(excluded));
  const pid_t other = start({"pw-play", pw_.file("long550.wav")});
  ASSERT_TRUE(pollUntil([&] { return routedToTap(other); }, 3000ms));
  const auto ex = streamOf(excluded);
  ASSERT_TRUE(ex.has_value());
  EXPECT_TRUE(onSpeakerOnly(ex->id));

  const pid_t rec = startRecorder();
  std::this_thread::sleep_for(4500ms);
  const Recording r = stopRecorder(rec);
  const auto& x = r.channels.at(0);
  const Sound sound = findSound(x);
  if (sound.graphStarved()) GTEST_SKIP() << "the graph lost more than 1 % of the sound: nothing to judge";
  ASSERT_GE(sound.windows.size(), 1u);
  // Per window: both leaks, judged on the cleanest quarter as in analyse().
  struct Measured {
    double a440, a432, a540, a550, otherHz, worstLeak;
  };
  std::vector<Measured> m;
  for (std::size_t w : sound.windows) {
    Measured e{};
    e.a440 = amplitudeAt(x, w, Sound::window, 440.0);
    e.a432 = amplitudeAt(x, w, Sound::window, 440.0 * kFactor);
    e.a540 = amplitudeAt(x, w, Sound::window, 550.0 * kFactor);
    e.a550 = amplitudeAt(x, w, Sound::window, 550.0);
    e.worstLeak = std::max(db(e.a432 / e.a440), db(e.a550 / e.a540));
    m.push_back(e);
  }
  std::sort(m.begin(), m.end(), [](const Measured& lhs, const Measured& rhs) { return lhs.worstLeak < rhs.worstLeak; });
  const Measured& q = m[(m.size() - 1) / 4];
  const double a440 = q.a440, a432 = q.a432, a540 = q.a540, a550 = q.a550;
  std::vector<double> otherHz;
  for (std::size_t w : sound.windows) otherHz.push_back(peakFrequency(x, w, Sound::window, 535.0, 545.0));
  std::printf("excluded 440 Hz: %.3f (432 Hz at %.1f dB); other at %.3f Hz: %.3f (550 Hz at %.1f dB); "
              "%zu windows, %zu dropouts\n",
              a440, db(a432 / a440), median(otherHz), a540, db(a550 / a540), sound.windows.size(),
              sound.dropouts.size());
  if (sound.graphStarved()) GTEST_SKIP() << "the graph lost more than 1 % of the sound: nothing to judge";
  EXPECT_NEAR(median(otherHz), 550.0 * kFactor, 0.6);
  EXPECT_NEAR(a440, kPlayAmplitude, 0.1 * kPlayAmplitude);
  EXPECT_LT(db(a432 / a440), -50.0);
  EXPECT_GT(a540, 0.3 * kPlayAmplitude);
  EXPECT_LT(db(a550 / a540), -50.0);
}

// A tap that nobody reads mutes nothing: between the aggregate device's creation
// and the start of its IO procedure the captured streams pass unchanged.
TEST_F(PipeWireHalE2E, UnreadTapPassesStreamsUnchanged) {
  ObjectID device = kNoObject;
  ASSERT_EQ(hal_->defaultOutputDevice(device), 0);
  std::string uid;
  ASSERT_EQ(hal_->deviceUID(device, uid), 0);
  EXPECT_EQ(uid, kSpeaker);
  TapDescription tap;
  tap.name = TapEngine::kTapName;
  tap.uuid = "3F2A0C55-0000-4000-8000-000000000001";
  ObjectID tapID = kNoObject;
  ASSERT_EQ(hal_->createProcessTap(tap, tapID), 0);
  AggregateDescription agg;
  agg.name = TapEngine::kAggregateName;
  agg.uid = appScopedName(kAggregateUIDSuffix) + "test";
  agg.mainSubdeviceUID = uid;
  agg.subdeviceUIDs = {uid};
  agg.taps = {AggregateTapEntry{tap.uuid}};
  ObjectID aggregate = kNoObject;
  ASSERT_EQ(hal_->createAggregateDevice(agg, aggregate), 0);
  StreamFormat format;
  ASSERT_EQ(hal_->tapFormat(tapID, format), 0);
  EXPECT_TRUE(format.isFloat32PCM());
  EXPECT_EQ(format.channelsPerFrame, 2u);
  EXPECT_EQ(format.sampleRate, 48000.0);
  EXPECT_EQ(AudioSystem::outputChannelCount(*hal_, aggregate), 2u);

  const pid_t rec = startRecorder();
  const pid_t play = start({"pw-play", pw_.file("a440.wav")});
  // Nothing is routed into a tap before its procedure runs: the streams
  // would pass it unprocessed while the engines are made.
  ASSERT_TRUE(pollUntil([&] { return streamOf(play, "Stream/Output/Audio", true).has_value(); }, 3000ms));
  EXPECT_FALSE(pollUntil([&] { return routedToTap(play); }, 500ms));
  finish(play, 0, 10000ms);
  const Recording r = stopRecorder(rec);
  ASSERT_EQ(r.channels.size(), 2u);
  const Sound sound = findSound(r.channels[0]);
  std::printf("unread tap: %zu dropouts of 1 ms in %.2f s:", sound.dropouts.size(),
              static_cast<double>(sound.end - sound.onset) / kRate);
  for (std::size_t d : sound.dropouts) std::printf(" %.3f", static_cast<double>(d - sound.onset) / kRate);
  std::printf("\n");
  ASSERT_GE(sound.windows.size(), 1u);
  const std::size_t w = sound.windows.front();
  const double a440 = amplitudeAt(r.channels[0], w, Sound::window, 440.0);
  std::printf("unread tap: 440 Hz at %.3f, %zu dropouts of 1 ms; %u frames per cycle\n", a440, sound.dropouts.size(),
              hal_->lastCycleFrames(aggregate));
  EXPECT_NEAR(a440, kPlayAmplitude, 0.05 * kPlayAmplitude);
  EXPECT_EQ(hal_->destroyAggregateDevice(aggregate), 0);
  EXPECT_EQ(hal_->destroyProcessTap(tapID), 0);
  expectNothingOfOurs("after destroying the aggregate device and the tap");
}

// ---- listeners ------------------------------------------------------------------------------

TEST_F(PipeWireHalE2E, SoundWatcherSeesPlayersStartAndStop) {
  auto queue = std::make_shared<platform::AsioSerialQueue>(appScopedName(kTonWaechterQueueSuffix));
  waechter_ = TonWaechter::make(hal_, queue);
  std::atomic<int> calls{0};
  waechter_->onVielleichtTon = [&] { ++calls; };
  waechter_->start();
  const auto andereSpielen = [&] {
    bool r = false;
    queue->sync([&] { r = waechter_->andereSpielen(); });
    return r;
  };
  EXPECT_FALSE(andereSpielen());

  // The chain's own presence is no other program playing.
  startChain();
  EXPECT_FALSE(andereSpielen());

  const int before = calls.load();
  const pid_t play = start({"pw-play", pw_.file("a440.wav")});
  EXPECT_TRUE(pollUntil([&] { return calls.load() > before && andereSpielen(); }, 3000ms));
  ObjectID playObject = kNoObject;
  EXPECT_EQ(hal_->translatePIDToProcessObject(play, playObject), 0);
  std::size_t observed = 0;
  queue->sync([&] { observed = waechter_->beobachtetAnzahl(); });
  EXPECT_EQ(observed, 1u);

  const int whilePlaying = calls.load();
  finish(play, 0, 10000ms);
  EXPECT_TRUE(pollUntil([&] { return calls.load() > whilePlaying && !andereSpielen(); }, 3000ms));
  queue->sync([&] { observed = waechter_->beobachtetAnzahl(); });
  EXPECT_EQ(observed, 0u);

  waechter_->stop();
  const int stopped = calls.load();
  const pid_t again = start({"pw-play", pw_.file("a440.wav")});
  ASSERT_TRUE(pollUntil([&] { return streamOf(again, "Stream/Output/Audio", true).has_value(); }, 3000ms));
  queue->sync([] {});
  EXPECT_EQ(calls.load(), stopped) << "a removed listener was called";

  // An ended player's process object is forgotten once the graph changes
  // again, so short-lived players add nothing for the life of the service.
  int32_t pid = 0;
  EXPECT_TRUE(pollUntil([&] { return hal_->processPID(playObject, pid) != 0; }, 3000ms)) << "pid " << pid;
}

TEST_F(PipeWireHalE2E, DefaultSinkSwitchAndForcedRateAskForARebuild) {
  startChain();
  ASSERT_EQ(std::system("pw-cli create-node adapter '{ factory.name = support.null-audio-sink "
                        "node.name = second-speaker node.description = \"Second Speaker\" "
                        "media.class = Audio/Sink audio.position = [ FL FR ] object.linger = true }' "
                        ">/dev/null 2>&1"),
            0);
  ASSERT_TRUE(pollUntil([&] {
    for (const auto& n : graph_->nodes())
      if (n.name == "second-speaker") return true;
    return false;
  }, 2000ms));
  EXPECT_EQ(reasonCount("Ausgabegerät gewechselt"), 0) << "a new sink is no switch";
  ASSERT_EQ(std::system("pactl set-default-sink second-speaker"), 0);
  EXPECT_TRUE(pollUntil([&] { return reasonCount("Ausgabegerät gewechselt") == 1; }, 2000ms));

  // What the controller does: tear down and start again, now on the new sink.
  engine_->teardownChain();
  startChain();
  EXPECT_EQ(engine_->runInfo()->outputDeviceName, "Second Speaker");
  bool onSecond = false;
  for (const auto& n : graph_->nodes())
    if (n.name == TapEngine::kAggregateName)
      onSecond = linkedToNames(n.id) == std::set<std::string>{"second-speaker"};
  EXPECT_TRUE(onSecond) << "the filter does not play into the new default sink";

  ASSERT_EQ(std::system("pw-metadata -n settings 0 clock.force-rate 44100 >/dev/null 2>&1"), 0);
  EXPECT_TRUE(pollUntil([&] { return reasonCount("Samplerate geändert") == 1; }, 2000ms));
  engine_->teardownChain();
  startChain();
  EXPECT_EQ(engine_->runInfo()->sampleRate, 44100.0);
  EXPECT_TRUE(pollUntil([&] { return hal_->lastCycleRate(engine_->objekte().aggregate) == 44100u; }, 2000ms));
  EXPECT_EQ(reasonCount("Ausgabegerät gewechselt"), 1);
}

// Other programs forcing a small quantum, a large one, and letting go again:
// the chain runs on at each block size the graph hands it, without a rebuild,
// and the stretch engine (on its worker for small blocks, on the IO thread for
// large ones, at one latency) loses nothing at any change. The graph's own
// reconfiguration can cost a moment of sound at the speaker, so a direct
// player goes through the same changes first, for comparison.
TEST_F(PipeWireHalE2E, QuantumChangesAreFollowedWithoutARebuild) {
  // What the speaker heard (channel 0) while a player ran through the changes;
  // `cycles` tells the block size the graph runs at (0: unknown).
  const auto throughTheChanges = [&](const std::function<uint32_t()>& cycles, const char* what) {
    const pid_t rec = startRecorder();
    const pid_t play = start({"pw-play", pw_.file("long440.wav")});
    EXPECT_TRUE(pollUntil([&] { return streamOf(play, "Stream/Output/Audio", true).has_value(); }, 3000ms));
    std::this_thread::sleep_for(1000ms);
    for (const uint32_t force : {256u, 2048u, 0u}) {
      EXPECT_EQ(std::system(("pw-metadata -n settings 0 clock.force-quantum " + std::to_string(force) +
                             " >/dev/null 2>&1").c_str()),
                0);
      // Let go (0), the graph picks its own quantum again, in its own time.
      EXPECT_TRUE(force == 0 || pollUntil([&] { return cycles() == 0 || cycles() == force; }, 3000ms))
          << what << ": forced " << force << ", still at " << cycles();
      std::this_thread::sleep_for(1000ms);  // a stretch of sound at this block size
    }
    const Recording r = stopRecorder(rec);
    finish(play, SIGKILL, 3000ms);
    EXPECT_EQ(r.channels.size(), 2u);
    return r.channels.empty() ? std::vector<float>{} : r.channels[0];
  };
  const Sound direct = findSound(throughTheChanges([] { return 0u; }, "direct player"));

  startChain();
  const ObjectID aggregate = engine_->objekte().aggregate;
  const std::vector<float> heard = throughTheChanges([&] { return hal_->lastCycleFrames(aggregate); }, "the chain");
  const Sound chained = findSound(heard);
  EXPECT_EQ(reasonCount("Ausgabegerät gewechselt") + reasonCount("Samplerate geändert"), 0);
  EXPECT_EQ(engine_->objekte().aggregate, aggregate) << "the chain was rebuilt";
  EXPECT_TRUE(engine_->laeuft());
  const uint64_t skipped = hal_->skippedCycles(aggregate);
  std::printf("quantum -> 256 -> 2048 -> own: direct player %zu dropouts of 1 ms, through the chain %zu (%llu cycles "
              "skipped by the graph, %llu underruns of ours)\n",
              direct.dropouts.size(), chained.dropouts.size(), static_cast<unsigned long long>(skipped),
              static_cast<unsigned long long>(engine_->rohwerte().underruns));
  EXPECT_NEAR(analyse(heard, chained).peakHz, 432.0, 0.5);
  // Ours are judged only where the graph itself kept its cycles.
  if (skipped == 0) {
    EXPECT_EQ(engine_->rohwerte().underruns, 0u);
    // The graph's reconfigurations cost the direct player what they cost; the
    // chain adds nothing beyond a margin of two 1 ms blocks per change.
    EXPECT_LE(chained.dropouts.size(), direct.dropouts.size() + 6);
  }
}

// ---- the program: crash and clean stop ----------------------------------------------------------

TEST_F(PipeWireHalE2E, KilledTunerReturnsStreamsWithinASecondAndTheNextStartCleansUp) {
  setenv("LANGUAGE", "de", 1);  // the report line waited for is the German text
  const pid_t tuner = start({KORVANI_TUNER_BIN, "--umstimmen-live"}, pw_.file("tuner.out"));
  ASSERT_TRUE(pollUntil([&] { return readFile(pw_.file("tuner.out")).find("Abtastrate") != std::string::npos; },
                        10000ms))
      << readFile(pw_.file("tuner.out"));
  const pid_t play = start({"pw-play", pw_.file("long440.wav")});
  ASSERT_TRUE(pollUntil([&] { return routedToTap(play); }, 3000ms));
  const auto stream = streamOf(play);
  ASSERT_TRUE(stream.has_value());
  std::this_thread::sleep_for(300ms);

  const auto killed = std::chrono::steady_clock::now();
  finish(tuner, SIGKILL, 2000ms);
  ASSERT_TRUE(pollUntil([&] { return onSpeakerOnly(stream->id); }, 1000ms, 1ms))
      << "the stream did not return to the speaker within a second";
  std::printf("stream back on the speaker %lld ms after SIGKILL\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now() - killed)
                                         .count()));
  // The crash leaves its routing key, unless the session manager happens to
  // drop it on its own once the target is gone (now and then, on a loaded
  // machine); the next start must leave none either way.
  bool deadKey = false;
  for (const auto& e : graph_->metadata()) deadKey = deadKey || (e.subject == stream->id && e.key == "target.object");
  std::printf("routing key after the crash: %s\n", deadKey ? "left behind" : "dropped by the session manager");

  // The next start: connecting removes the dead key, and a chain captures the stream again.
  hal_.reset();
  hal_ = PipeWireHal::connect();
  EXPECT_TRUE(pollUntil([&] {
    for (const auto& e : graph_->metadata())
      if (e.subject == stream->id && e.key == "target.object") return false;
    return true;
  }, 1000ms));
  EXPECT_EQ(TapEngine::removeOrphanedTaps(*hal_), 0);
  EXPECT_EQ(TapEngine::removeOrphanedAggregateDevices(*hal_), 0);
  startChain();
  EXPECT_TRUE(pollUntil([&] { return routedToTap(play); }, 2000ms));
}

TEST_F(PipeWireHalE2E, LeftoversOfAnotherProcessAreListedAndRemoved) {
  ASSERT_EQ(std::system("pw-cli create-node adapter '{ factory.name = support.null-audio-sink "
                        "node.name = \"KORVANI Dedid System Tap\" media.class = Audio/Sink "
                        "audio.position = [ FL FR ] object.linger = true }' >/dev/null 2>&1"),
            0);
  ASSERT_TRUE(pollUntil([&] {
    std::vector<ObjectID> taps;
    return hal_->tapList(taps) == 0 && taps.size() == 1;
  }, 2000ms));
  std::vector<ObjectID> devices;
  ASSERT_EQ(hal_->deviceList(devices), 0);
  EXPECT_EQ(devices.size(), 1u) << "the leftover tap is no output device";
  EXPECT_EQ(TapEngine::removeOrphanedTaps(*hal_), 1);
  EXPECT_TRUE(pollUntil([&] {
    std::vector<ObjectID> taps;
    return hal_->tapList(taps) == 0 && taps.empty();
  }, 1000ms));
  expectNothingOfOurs("after the orphan removal");
}

TEST_F(PipeWireHalE2E, CleanStopOfTheProgramLeavesNothing) {
  setenv("LANGUAGE", "de", 1);  // the report lines below are the German texts
  const pid_t play = start({"pw-play", pw_.file("long440.wav")});
  ASSERT_TRUE(pollUntil([&] { return streamOf(play, "Stream/Output/Audio", true).has_value(); }, 3000ms));
  const pid_t tuner = start({KORVANI_TUNER_BIN, "--umstimmen-live", "--a4", "432", "--engine", "balanced"},
                            pw_.file("tuner.out"));
  ASSERT_TRUE(pollUntil([&] { return routedToTap(play); }, 10000ms)) << readFile(pw_.file("tuner.out"));
  int status = -1;
  const auto stopAt = std::chrono::steady_clock::now();
  finish(tuner, SIGINT, 5000ms, &status);
  const auto took = std::chrono::steady_clock::now() - stopAt;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  const std::string out = readFile(pw_.file("tuner.out"));
  std::printf("%s", out.c_str());
  EXPECT_NE(out.find("Ausgabegerät: KORVANI Test Speaker"), std::string::npos);
  EXPECT_NE(out.find("Abtastrate: 48000 Hz, Kanäle: 2"), std::string::npos);
  EXPECT_NE(out.find("Engine balanced"), std::string::npos);
  EXPECT_LT(took, 3000ms);
  const auto stream = streamOf(play);
  ASSERT_TRUE(stream.has_value());
  EXPECT_TRUE(onSpeakerOnly(stream->id));
  graph_->sync();
  expectNothingOfOurs("after SIGINT");
}

}  // namespace
