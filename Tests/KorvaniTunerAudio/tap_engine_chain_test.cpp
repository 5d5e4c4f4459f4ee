// The tap engine's chain on the simulated platform: what a build makes, every
// way it can fail, rest and wake, engine selection, teardown, the device
// listeners and the removal of leftovers.
#include <gtest/gtest.h>

#include <cctype>
#include <optional>

#include "LogCapture.h"
#include "PelmarCore/Log.h"
#include "TapEngineWelt.h"

using namespace korvani;
using namespace korvani::audio;
using namespace korvani::audio::test;

namespace {

constexpr uint32_t kDelay = 2048;

// Upper-case random UUID: 8-4-4-4-12 hex digits, version 4, RFC 4122 variant.
bool isUUID(const std::string& s) {
  // The length check comes first because the loop and the final line index up to position 35
  // without a bounds check of their own.
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Dashes must stand at exactly these four places: after 8 digits (index 8), then after every
    // further group of 4 (13, 18, 23). The comparison below rejects both a missing dash and a dash
    // anywhere else.
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash != (s[i] == '-')) return false;
    // The cast matters because the character functions are undefined for negative values, which a
    // plain char can hold for bytes above 127.
    if (!dash && !std::isxdigit(static_cast<unsigned char>(s[i]))) return false;
    if (!dash && std::islower(static_cast<unsigned char>(s[i]))) return false;
  }
  // Index 14 opens the third group and carries the version digit. Index 19 opens the fourth, where
  // the variant's top bits 10 leave only 8, 9, A or B.
  return s[14] == '4' && std::string("89AB").find(s[19]) != std::string::npos;
}

// The code "nope" as AudioError prints it, so that expected log lines follow the production
// formatting instead of repeating it.
std::string nope() { return AudioError::fourCC(fourCC("nope")); }

// Compares two views that must agree: what the simulated platform still holds and what the engine
// reports about itself. The listener count is a parameter because the default-device listener
// belongs to the engine, not to the chain, and survives a teardown. The real-time count is global,
// so with several engines all of them must be torn down before the first check.
void expectNothingLeft(const Welt& w, std::size_t listenersBefore, const std::string& what) {
  SCOPED_TRACE(what);
  EXPECT_EQ(w.hal->liveTaps(), 0u);
  EXPECT_EQ(w.hal->liveAggregateDevices(), 0u);
  EXPECT_EQ(w.hal->liveIOProcs(), 0u);
  EXPECT_EQ(w.hal->liveListeners(), listenersBefore);
  EXPECT_EQ(gRt.live.load(), 0);
  EXPECT_FALSE(w.engine->laeuft());
  EXPECT_FALSE(w.engine->runInfo().has_value());
  const auto o = w.engine->objekte();
  EXPECT_EQ(o.tap, kNoObject);
  EXPECT_EQ(o.aggregate, kNoObject);
  EXPECT_FALSE(o.ioProc);
  EXPECT_EQ(o.echtzeitobjekte, 0);
  EXPECT_EQ(o.ausgabegeraet, kNoObject);
  EXPECT_EQ(w.engine->gewaehlteEngine(), std::nullopt);
}

}  // namespace

TEST(TapEngineChain, BuildsTapAggregateAndRunningProcedureWithTheDescribedFacts) {
  // Declared before the Welt and therefore destroyed after it, so messages from the engine's own
  // destruction still find the capture in place.
  LogCapture log;
  Welt w;
  w.engine->start(432.0 / 440.0, EngineKind::balanced, kDelay);

  ASSERT_TRUE(w.engine->laeuft());
  EXPECT_FALSE(w.engine->ruht());
  EXPECT_EQ(w.hal->liveTaps(), 1u);
  EXPECT_EQ(w.hal->liveAggregateDevices(), 1u);
  EXPECT_EQ(w.hal->liveIOProcs(), 1u);
  // Five real-time objects make up a chain: the low-latency engine, two stretch engines (balanced
  // and high quality), the switcher and the analysis FIFO.
  EXPECT_EQ(gRt.live.load(), 5);
  EXPECT_EQ(w.engine->objekte().echtzeitobjekte, 5);
  EXPECT_EQ(w.engine->objekte().ausgabegeraet, w.speaker);
  EXPECT_EQ(w.engine->listenedDevice(), w.speaker);

  TapDescription tap;
  ASSERT_EQ(w.hal->tapDescription(w.engine->objekte().tap, tap), 0);
  EXPECT_EQ(tap.name, "KORVANI Dedid System Tap");
  EXPECT_TRUE(isUUID(tap.uuid)) << tap.uuid;
  EXPECT_EQ(tap.muteBehavior, TapMuteBehavior::mutedWhenTapped);
  EXPECT_TRUE(tap.mixdown);
  EXPECT_FALSE(tap.mono);
  // The list holds our own process and nothing else. Without that entry the tap would also pick up
  // what this process plays.
  EXPECT_EQ(tap.excludedProcesses, std::vector<ObjectID>{w.hal->processObjectOf(getpid())});

  const auto agg = w.hal->aggregateDescription(w.engine->objekte().aggregate);
  ASSERT_TRUE(agg.has_value());
  std::string tapUID;
  ASSERT_EQ(w.hal->tapUID(w.engine->objekte().tap, tapUID), 0);
  EXPECT_EQ(agg->name, "KORVANI Dedid");
  // A search limited to position 0 is a starts-with test: the result is 0 on a match and npos
  // otherwise.
  EXPECT_EQ(agg->uid.rfind("de.korvani.tuner.aggregate.", 0), 0u) << agg->uid;
  EXPECT_TRUE(isUUID(agg->uid.substr(std::string("de.korvani.tuner.aggregate.").size()))) << agg->uid;
  // The UUID is the last 36 characters of the aggregate's UID, so this compares the bare UUIDs
  // without the prefix.
  EXPECT_NE(agg->uid.substr(agg->uid.size() - 36), tap.uuid) << "each gets its own UUID";
  EXPECT_EQ(agg->mainSubdeviceUID, "sim-speaker");
  EXPECT_EQ(agg->subdeviceUIDs, std::vector<std::string>{"sim-speaker"});
  ASSERT_EQ(agg->taps.size(), 1u);
  EXPECT_EQ(agg->taps[0].uid, tapUID);

  const auto info = *w.engine->runInfo();
  EXPECT_EQ(info.outputDeviceName, "Simulierter Lautsprecher");
  EXPECT_EQ(info.sampleRate, kRate);
  EXPECT_EQ(info.channels, 2);
  // 1024 frames at 48000 Hz are about 21.3 ms. The two stretch latencies below are only required
  // to be positive.
  EXPECT_DOUBLE_EQ(info.lowLatencySeconds, 1024.0 / kRate);
  EXPECT_GT(info.balancedSeconds, 0.0);
  EXPECT_GT(info.highQualitySeconds, 0.0);
  // The selection is reported as a number: 0 for low latency, 1 for high quality, 2 for balanced.
  EXPECT_EQ(w.engine->gewaehlteEngine(), 2);
  // The device name is replaced in the log, although runInfo returns it in full to the caller.
  EXPECT_TRUE(log.contains("Kette laeuft: <private>, 48000.000000 Hz, 2 Kanaele"));

  // A second start changes nothing and does not throw.
  const ObjectID tapBefore = w.engine->objekte().tap;
  // Ratio and kind differ from the first start on purpose: the selection still being 2 below shows
  // that a start on a running chain does not apply its arguments.
  EXPECT_NO_THROW(w.engine->start(1.0, EngineKind::lowLatency, kDelay));
  EXPECT_EQ(w.engine->objekte().tap, tapBefore);
  EXPECT_EQ(w.hal->liveTaps(), 1u);
  EXPECT_EQ(w.engine->gewaehlteEngine(), 2);

  w.engine->teardownChain();
  expectNothingLeft(w, 0, "after teardown");
}

TEST(TapEngineChain, ChannelCountIsTheSmallerOfDeviceAndTapLimitedToOneToEight) {
  // The smaller count wins and is then limited: 6 and 2 give 2, 1 and 2 give 1, while 12 and 12
  // give 12, cut to 8.
  struct Row {
    uint32_t deviceChannels, tapChannels;
    SimHal::Layout layout;
    int expected;
  } rows[] = {
      {2, 2, SimHal::Layout::planar, 2},
      {6, 2, SimHal::Layout::interleaved, 2},
      {12, 12, SimHal::Layout::planar, 8},
      {1, 2, SimHal::Layout::planar, 1},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << r.deviceChannels << " device / " << r.tapChannels << " tap channels");
    Welt w({"dev", "Gerät", kRate, 512, r.deviceChannels}, {r.layout, 1u << 12});
    // The override has to be in place before start, since the build reads the tap format once. Its
    // interleaving follows the row's layout so that the announced format and the delivered buffers
    // match.
    w.hal->setTapFormatOverride(StreamFormat::float32(kRate, r.tapChannels, r.layout == SimHal::Layout::interleaved));
    w.engine->start(1.0, EngineKind::lowLatency, kDelay);
    // Must be an ASSERT: the next line dereferences the optional, which is undefined when it is
    // empty.
    ASSERT_TRUE(w.engine->runInfo().has_value());
    EXPECT_EQ(w.engine->runInfo()->channels, r.expected);
  }
}

TEST(TapEngineChain, SampleRateFallsBackToTheTapFormatThenTo48k) {
  // The device's rate wins whenever it is readable and not 0, even against a different tap rate
  // (44100 against 96000). Next comes the tap's rate, and if that is 0 too, 48000.
  struct Row {
    bool nominalFails;
    double deviceRate, tapRate, expected;
  } rows[] = {
      {false, 44100, 96000, 44100},
      {true, 44100, 96000, 96000},
      {true, 44100, 0, 48000},
      {false, 0, 22050, 22050},  // a device reporting 0 Hz counts as unreadable
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << "nominal fails " << r.nominalFails << ", tap " << r.tapRate);
    Welt w({"dev", "Gerät", r.deviceRate, 512, 2});
    w.hal->setTapFormatOverride(StreamFormat::float32(r.tapRate, 2, false));
    if (r.nominalFails) w.hal->failOperation(SimHal::Op::nominalSampleRate, status::unknownProperty);
    w.engine->start(1.0, EngineKind::lowLatency, kDelay);
    ASSERT_TRUE(w.engine->runInfo().has_value());
    EXPECT_EQ(w.engine->runInfo()->sampleRate, r.expected);
  }
}

TEST(TapEngineChain, StretchBlockIsTwiceTheDeviceBlockFrom2049FramesElse4096) {
  // The rule equals the larger of 4096 and twice the block. 512 would give 1024 and is raised to
  // 4096, 2048 meets the limit exactly, and 2049 is the first size whose double, 4098, exceeds it.
  // An unreadable size counts like a small one.
  struct Row {
    std::optional<uint32_t> bufferFrames;  // nothing: the read fails
    uint32_t expected;
  } rows[] = {{512, 4096}, {4096, 8192}, {2048, 4096}, {2049, 4098}, {std::nullopt, 4096}};
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << (r.bufferFrames ? std::to_string(*r.bufferFrames) : "unreadable"));
    EXPECT_EQ(TapEngine::stretchMaxBlock(r.bufferFrames), r.expected);
  }
  // The chain passes it on (creating stretch engines is slow: two rows suffice).
  for (const Row& r : {rows[3], rows[4]}) {
    // The simulated device needs some block size even in the row whose read fails; 512 merely
    // fills that place.
    Welt w({"dev", "Gerät", kRate, r.bufferFrames.value_or(512), 2});
    if (!r.bufferFrames) w.hal->failOperation(SimHal::Op::bufferFrameSize, status::unknownProperty);
    w.engine->start(1.0, EngineKind::lowLatency, kDelay);
    EXPECT_EQ(gRt.lastMaxBlock.load(), r.expected);
  }
}

// Every step that can fail: the error the caller sees, and nothing left behind.
TEST(TapEngineChain, AFailedBuildAtAnyStepThrowsItsErrorAndLeavesNothingBehind) {
  // As a number, 'bang' is its four ASCII bytes 62 61 6E 67 in hexadecimal, big end first:
  // 1650552423. Messages show both forms for such codes, while -50 and -108 appear as plain
  // numbers.
  const Status bang = fourCC("bang");
  // Each row breaks one step, by one of four means: a refused platform call, a failed real-time
  // creation, an absent default device or a tap in the wrong format. The rows follow the order of
  // the build, so each later row leaves more behind for start to undo.
  struct Row {
    const char* step;
    std::optional<SimHal::Op> op;
    RtFehler rt;
    bool noDefaultDevice, int16Tap;
    Status status;
    std::string text;
  } rows[] = {
      {"default device read", SimHal::Op::defaultOutputDevice, RtFehler::none, false, false, bang,
       "Standard-Ausgabegeraet lesen fehlgeschlagen ('bang' / 1650552423)"},
      {"no default device", std::nullopt, RtFehler::none, true, false, status::badDevice,
       "Kein Standard-Ausgabegeraet vorhanden fehlgeschlagen ('!dev' / 560227702)"},
      {"device UID", SimHal::Op::deviceUID, RtFehler::none, false, false, bang,
       "Geraete-UID lesen fehlgeschlagen ('bang' / 1650552423)"},
      {"tap", SimHal::Op::createProcessTap, RtFehler::none, false, false, bang,
       "Process-Tap erstellen fehlgeschlagen ('bang' / 1650552423)"},
      {"tap UID", SimHal::Op::tapUID, RtFehler::none, false, false, bang,
       "Tap-UID lesen fehlgeschlagen ('bang' / 1650552423)"},
      {"aggregate", SimHal::Op::createAggregateDevice, RtFehler::none, false, false, -50,
       "Aggregate-Device erstellen fehlgeschlagen (-50)"},
      {"tap format", SimHal::Op::tapFormat, RtFehler::none, false, false, bang,
       "Tap-Format lesen fehlgeschlagen ('bang' / 1650552423)"},
      {"16-bit tap", std::nullopt, RtFehler::none, false, true, status::unsupportedFormat,
       "Tap liefert kein 32-Bit-Float-PCM fehlgeschlagen ('!dat' / 560226676)"},
      {"low-latency engine", std::nullopt, RtFehler::engine, false, false, -108, "DSP-Engine anlegen fehlgeschlagen (-108)"},
      {"balanced engine", std::nullopt, RtFehler::balanced, false, false, -108,
       "Signalsmith-Engine anlegen fehlgeschlagen (-108)"},
      {"high-quality engine", std::nullopt, RtFehler::highQuality, false, false, -108,
       "Signalsmith-Engine anlegen fehlgeschlagen (-108)"},
      {"switcher", std::nullopt, RtFehler::switcher, false, false, -108, "Umschalter anlegen fehlgeschlagen (-108)"},
      {"analysis FIFO", std::nullopt, RtFehler::fifo, false, false, -108, "Analyse-Puffer anlegen fehlgeschlagen (-108)"},
      {"IO procedure", SimHal::Op::createIOProc, RtFehler::none, false, false, bang,
       "IOProc erstellen fehlgeschlagen ('bang' / 1650552423)"},
      {"device start", SimHal::Op::startDevice, RtFehler::none, false, false, bang,
       "Audiogeraet starten fehlgeschlagen ('bang' / 1650552423)"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.step);
    Welt w;
    w.engine->installDefaultDeviceListener();
    // Taken after the listener is installed and before start: a failed build must remove the
    // listeners of its chain but leave this one alone.
    const std::size_t listeners = w.hal->liveListeners();
    if (r.op) w.hal->failOperation(*r.op, r.status);
    // Here the read itself succeeds and yields no object. Start has to turn that into an error of
    // its own, badDevice, as there is no platform status to pass on.
    if (r.noDefaultDevice) w.hal->setDefaultOutputDevice(kNoObject);
    if (r.int16Tap) w.hal->setTapFormatOverride(StreamFormat::int16(kRate, 2));
    // Assigned in every row, none included, because gRt is shared by all engines and not owned by
    // this row's Welt.
    gRt.fehler = r.rt;
    try {
      w.engine->start(432.0 / 440.0, EngineKind::highQuality, kDelay);
      // ADD_FAILURE rather than FAIL: FAIL would leave the test function, skipping the leftover
      // check and all remaining rows.
      ADD_FAILURE() << "no error";
    } catch (const AudioError& e) {
      EXPECT_EQ(e.status(), r.status);
      EXPECT_EQ(std::string(e.what()), r.text);
    }
    expectNothingLeft(w, listeners, "after the failed start");
    // The restart is tried for the analysis FIFO alone. That fault comes late, when tap,
    // aggregate, engines and switcher already exist, so the engine had much to undo before it
    // could start again.
    if (r.status != status::outOfMemory || r.rt != RtFehler::fifo) continue;

    // The engine is not stuck: once the fault is gone it starts.
    w.hal->clearFailures();
    w.hal->setTapFormatOverride(std::nullopt);
    w.hal->setDefaultOutputDevice(w.speaker);
    gRt.fehler = RtFehler::none;
    EXPECT_NO_THROW(w.engine->start(1.0, EngineKind::lowLatency, kDelay));
    EXPECT_TRUE(w.engine->laeuft());
  }
}

TEST(TapEngineChain, LookupFailuresFallBackAndTheChainStillRuns) {
  {
    // Each case gets its own Welt in its own block, so a fault set in one cannot reach the next.
    SCOPED_TRACE("name unreadable");
    Welt w;
    w.hal->failOperation(SimHal::Op::objectName, status::unknownProperty);
    w.engine->start(1.0, EngineKind::lowLatency, kDelay);
    EXPECT_EQ(w.engine->runInfo()->outputDeviceName, "Unbekannt");
  }
  {
    SCOPED_TRACE("own process unknown");
    LogCapture log;
    Welt w;
    // Removed before start, because the build looks up our process object just before it creates
    // the tap.
    w.hal->removeProcess(getpid());
    w.engine->start(1.0, EngineKind::lowLatency, kDelay);
    EXPECT_TRUE(log.contains("Eigenes Prozessobjekt nicht ermittelbar — Tap ohne Selbstausschluss."));
    TapDescription tap;
    ASSERT_EQ(w.hal->tapDescription(w.engine->objekte().tap, tap), 0);
    // With no object to name, the exclusion list stays empty instead of holding an invalid ID, and
    // the tap is created all the same.
    EXPECT_TRUE(tap.excludedProcesses.empty());
  }
  {
    SCOPED_TRACE("own process lookup fails");
    LogCapture log;
    Welt w;
    // Unlike the case above, the process exists and the lookup itself returns an error. Both end
    // the same way: a warning and a running chain.
    w.hal->failOperation(SimHal::Op::translatePIDToProcessObject, fourCC("bang"));
    w.engine->start(1.0, EngineKind::lowLatency, kDelay);
    EXPECT_TRUE(log.contains("Tap ohne Selbstausschluss"));
    EXPECT_TRUE(w.engine->laeuft());
  }
}

TEST(TapEngineChain, ExcludedProcessIsExcludedOnlyWhenItExists) {
  // The last row separates existence from lookup: the process is there, but its object cannot be
  // determined, which must count as not excluded.
  struct Row {
    bool exists;
    bool lookupFails;
  } rows[] = {{true, false}, {false, false}, {true, true}};
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << "exists " << r.exists << ", lookup fails " << r.lookupFails);
    LogCapture log;
    Welt w;
    constexpr int32_t kBrowser = 777;
    if (r.exists) w.hal->addProcess(kBrowser);
    // The last argument narrows the fault to this PID. Our own lookup still works, so the list
    // below keeps one entry instead of none.
    if (r.lookupFails)
      w.hal->failOperation(SimHal::Op::translatePIDToProcessObject, status::badObject, SimHal::kForever,
                           static_cast<ObjectID>(kBrowser));
    // Only noted here; the lookup happens when start builds the tap, so the call has to come
    // first.
    w.engine->setAusgenommenePID(kBrowser);
    w.engine->start(1.0, EngineKind::lowLatency, kDelay);
    ASSERT_TRUE(w.engine->laeuft());
    TapDescription tap;
    ASSERT_EQ(w.hal->tapDescription(w.engine->objekte().tap, tap), 0);
    const bool excluded = r.exists && !r.lookupFails;
    EXPECT_EQ(w.engine->wirksamAusgenommen(), excluded ? std::optional<int32_t>(kBrowser) : std::nullopt);
    // Two entries are our own process and the browser; one is our own process alone.
    EXPECT_EQ(tap.excludedProcesses.size(), excluded ? 2u : 1u);
    EXPECT_EQ(log.contains("Prozessobjekt für 777 nicht ermittelbar — nicht ausgenommen."), !excluded);

    // Only the first row goes on, the one where an exclusion took effect and can be forgotten.
    if (!excluded || r.lookupFails) continue;
    // A later chain without the exclusion forgets it.
    w.engine->teardownChain();
    w.engine->setAusgenommenePID(std::nullopt);
    w.engine->start(1.0, EngineKind::lowLatency, kDelay);
    EXPECT_EQ(w.engine->wirksamAusgenommen(), std::nullopt);
  }
}

TEST(TapEngineChain, EngineSelectionResetsOnlyEnginesNotHeardRecently) {
  Welt w;
  // Without a chain the kind only matters for the next start.
  const int before = gRt.stretchResets.load();
  w.engine->setEngine(EngineKind::balanced);
  EXPECT_EQ(gRt.stretchResets.load(), before);

  w.engine->start(1.0, EngineKind::lowLatency, kDelay);
  // The device is told the selected engine's latency (players keep their
  // picture in sync by it), at the start and at every selection.
  const auto told = [&] { return w.hal->processingLatency(w.engine->objekte().aggregate); };
  EXPECT_EQ(told(), w.engine->runInfo()->latencyFor(EngineKind::lowLatency));
  // This half second is part of the table: low latency was selected at the start, so at 1.0 it is
  // 1.5 s old.
  w.spiele(0.5);
  // A reset clears old audio from an engine that has been out of use, while quick switching back
  // must not interrupt one still in use. The rows only bracket the limit: 0.15 s since the last
  // selection keeps the state, 1.5 s does not. Both stretch engines share one counter, so high
  // quality at 0.1 raises it from 1 to 2.
  struct Row {
    double at;  // seconds after the start of this table
    EngineKind kind;
    int engineResets, stretchResets;  // cumulative, after the call
    int32_t selected;
  } rows[] = {
      {0.0, EngineKind::balanced, 0, 1, 2},      // never selected: reset
      {0.1, EngineKind::highQuality, 0, 2, 1},   // never selected: reset
      {0.15, EngineKind::balanced, 0, 2, 2},     // selected 0.15 s ago: no reset
      {0.2, EngineKind::balanced, 0, 2, 2},      // already selected
      {1.0, EngineKind::lowLatency, 1, 2, 0},    // selected at the start, 1.5 s ago: reset
      {1.1, EngineKind::lowLatency, 1, 2, 0},    // already selected
      {2.0, EngineKind::highQuality, 1, 3, 1},   // last selected 1.9 s ago: reset
  };
  // Resets made before the table are subtracted, so the rows hold only what the selections
  // themselves cause.
  const int engineBase = gRt.engineResets.load();
  const int stretchBase = gRt.stretchResets.load();
  const double t0 = w.time.now();
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << "at " << r.at);
    // Plays the distance from the present time to the row's time, for example 0.05 s from 0.1 to
    // 0.15. Measuring from t0 keeps rounding from adding up over the rows.
    w.spiele(t0 + r.at - w.time.now());
    w.engine->setEngine(r.kind);
    EXPECT_EQ(gRt.engineResets.load() - engineBase, r.engineResets);
    EXPECT_EQ(gRt.stretchResets.load() - stretchBase, r.stretchResets);
    EXPECT_EQ(w.engine->gewaehlteEngine(), r.selected);
    // Exact equality holds because simulated time stands still between the call and the check.
    // Selecting the engine that is already selected also renews its time.
    EXPECT_EQ(w.engine->zuletztGewaehlt(r.kind), w.time.now());
    ASSERT_TRUE(told().has_value());
    EXPECT_DOUBLE_EQ(*told(), w.engine->runInfo()->latencyFor(r.kind));
    EXPECT_GT(*told(), 0.0);
  }
}

TEST(TapEngineChain, RestAndWakeStopAndStartOnlyTheDevice) {
  LogCapture log;
  Welt w;
  EXPECT_FALSE(w.engine->ruhen()) << "no chain";
  EXPECT_FALSE(w.engine->aufwachen()) << "no chain";
  w.hal->play(kPlayer, SimSignal::sine(440.0));
  w.engine->start(1.0, EngineKind::lowLatency, kDelay);
  EXPECT_TRUE(w.hal->isMuted(kPlayer));

  EXPECT_FALSE(w.engine->aufwachen()) << "not resting";
  EXPECT_TRUE(w.engine->ruhen());
  EXPECT_FALSE(w.engine->ruhen()) << "already resting";
  EXPECT_TRUE(w.engine->ruht());
  EXPECT_TRUE(w.engine->laeuft());
  EXPECT_FALSE(w.hal->isMuted(kPlayer)) << "a resting tap mutes nothing";
  EXPECT_EQ(w.hal->liveTaps(), 1u);
  EXPECT_EQ(gRt.live.load(), 5);
  // Starts as true so that a call which leaves the output untouched cannot pass for a stopped
  // device.
  bool running = true;
  ASSERT_EQ(w.hal->deviceIsRunning(w.engine->objekte().aggregate, running), 0);
  EXPECT_FALSE(running);
  // Read after the stop, so the count must stay exactly equal while time passes and grow again
  // after waking.
  const uint64_t frames = w.engine->rohwerte().frames;
  w.spiele(0.2);
  EXPECT_EQ(w.engine->rohwerte().frames, frames) << "no cycles while resting";

  EXPECT_TRUE(w.engine->aufwachen());
  EXPECT_FALSE(w.engine->ruht());
  w.spiele(0.2);
  EXPECT_GT(w.engine->rohwerte().frames, frames);

  // Platform refusals are logged and reported as false; the state stays.
  w.hal->failOperation(SimHal::Op::stopDevice, fourCC("nope"), 1);
  EXPECT_FALSE(w.engine->ruhen());
  EXPECT_FALSE(w.engine->ruht());
  EXPECT_TRUE(log.contains("Anhalten gescheitert: " + nope()));
  EXPECT_TRUE(w.engine->ruhen());
  // A refused start leaves the chain resting rather than torn down, so another attempt to wake it
  // remains possible.
  w.hal->failOperation(SimHal::Op::startDevice, -66, 1);
  EXPECT_FALSE(w.engine->aufwachen());
  EXPECT_TRUE(w.engine->ruht());
  EXPECT_TRUE(log.contains("Aufwachen gescheitert: -66"));

  // Teardown of a resting chain clears the rest.
  w.engine->teardownChain();
  EXPECT_FALSE(w.engine->ruht());
  expectNothingLeft(w, 0, "after teardown while resting");
}

// A cycle the platform skipped is a dropout the listener hears: it is counted
// beside the engine's underruns, for this chain only.
TEST(TapEngineChain, SkippedPlatformCyclesAreCountedForTheChain) {
  Welt w;
  w.hal->play(kPlayer, SimSignal::sine(440.0));
  w.engine->start(1.0, EngineKind::balanced, kDelay);
  w.spiele(0.1);
  EXPECT_EQ(w.engine->rohwerte().skippedCycles, 0u);
  // Skipped cycles are kept by the platform per aggregate device, and the engine reads them
  // through the ID of its current one.
  w.hal->addSkippedCycles(w.engine->objekte().aggregate, 3);
  EXPECT_EQ(w.engine->rohwerte().skippedCycles, 3u);
  EXPECT_EQ(w.engine->rohwerte().underruns, 0u) << "the engine's own stay apart";
  w.engine->teardownChain();
  // Without a chain there is no device to ask, and the count reads 0 instead of keeping the last
  // value.
  EXPECT_EQ(w.engine->rohwerte().skippedCycles, 0u);
  w.engine->start(1.0, EngineKind::balanced, kDelay);
  EXPECT_EQ(w.engine->rohwerte().skippedCycles, 0u) << "a new chain starts from 0";
}

TEST(TapEngineChain, TeardownFailuresAreLoggedAndTheEngineIsIdleAnyway) {
  LogCapture log;
  Welt w;
  w.engine->start(1.0, EngineKind::lowLatency, kDelay);
  // Both faults last for one call only, so the removal of leftovers at the end can destroy what
  // teardown could not.
  w.hal->failOperation(SimHal::Op::destroyAggregateDevice, fourCC("nope"), 1);
  w.hal->failOperation(SimHal::Op::destroyProcessTap, fourCC("nope"), 1);
  w.engine->teardownChain();
  EXPECT_TRUE(log.contains("Aggregate-Device nicht entfernt: " + nope()));
  EXPECT_TRUE(log.contains("Tap nicht entfernt: " + nope()));
  EXPECT_FALSE(w.engine->laeuft());
  // The engine drops the ID although the platform kept the tap. From here on the object can only
  // be found through the platform's lists.
  EXPECT_EQ(w.engine->objekte().tap, kNoObject);
  EXPECT_EQ(gRt.live.load(), 0) << "the procedure is gone, so the real-time objects go";
  // What the platform kept is what the next start's orphan removal is for.
  EXPECT_EQ(TapEngine::removeOrphanedTaps(*w.hal), 1);
  EXPECT_EQ(TapEngine::removeOrphanedAggregateDevices(*w.hal), 1);
}

// When the platform refuses to stop or destroy the procedure and its device, the
// callback may still run: its objects must not be freed under it.
TEST(TapEngineChain, AProcedureThatCannotBeRemovedKeepsItsObjectsAlive) {
  LogCapture log;
  Welt w;
  w.hal->play(kPlayer, SimSignal::sine(440.0));
  w.engine->start(1.0, EngineKind::balanced, kDelay);
  // All three refusals are needed and are set without a count. In the test above the aggregate
  // also stays, but there the procedure is gone and the objects are freed; here nothing confirms
  // that the callback has ended.
  w.hal->failOperation(SimHal::Op::stopDevice, fourCC("nope"));
  w.hal->failOperation(SimHal::Op::destroyIOProc, fourCC("nope"));
  w.hal->failOperation(SimHal::Op::destroyAggregateDevice, fourCC("nope"));
  w.engine->teardownChain();
  EXPECT_TRUE(log.contains("IOProc nicht entfernt"));
  EXPECT_TRUE(log.contains("Echtzeitobjekte nicht freigegeben"));
  EXPECT_EQ(gRt.live.load(), 5);
  w.hal->runCycles(20);  // the stray procedure still renders (the sanitizer build would catch a use after free)
  EXPECT_FALSE(w.engine->laeuft());
  // Later tests compare this global count with 0 or 5, so the five retained objects must not show
  // up in it.
  gRt.live = 0;  // they stay, on purpose, for the rest of the process
}

TEST(TapEngineChain, ShutdownAllTearsDownEveryRunningChain) {
  Welt a;
  Welt b({"other", "Anderes Gerät", 44100, 256, 2});
  a.engine->start(1.0, EngineKind::lowLatency, kDelay);
  b.engine->start(1.0, EngineKind::highQuality, kDelay);
  // An engine without a chain, alive during the shutdown, which must pass over it.
  auto idle = TapEngine::make(a.hal, a.listenerQueue, [] { return 0.0; });
  TapEngine::shutdownAll();
  // Checked only after both chains are down, since the real-time count covers both engines
  // together.
  for (Welt* w : {&a, &b}) expectNothingLeft(*w, 0, "after shutdownAll");
  TapEngine::shutdownAll();  // nothing left to do
  a.engine->start(1.0, EngineKind::lowLatency, kDelay);
  EXPECT_TRUE(a.engine->laeuft());
  a.engine.reset();  // the destructor tears down and unregisters
  EXPECT_EQ(a.hal->liveTaps(), 0u);
  // After the destructor has run, a pointer still registered would be followed here into freed
  // memory.
  TapEngine::shutdownAll();
}

TEST(TapEngineChain, ListenersCallForARebuildOnTheListenerQueueAndHoldTheEngineWeakly) {
  Welt w;
  w.engine->installDefaultDeviceListener();
  w.engine->installDefaultDeviceListener();  // once
  EXPECT_EQ(w.hal->liveListeners(), 1u);
  w.engine->start(1.0, EngineKind::lowLatency, kDelay);
  // One listener for the default device, which stays with the engine, and one for the output
  // device's sample rate, which comes and goes with the chain.
  EXPECT_EQ(w.hal->liveListeners(), 2u);
  const ObjectID other = w.hal->addDevice({"usb", "USB-Kopfhörer", kRate, 512, 2});

  w.hal->setNominalSampleRate(w.speaker, 44100);
  EXPECT_TRUE(w.rebuilds.empty()) << "delivered on the listener queue, not inline";
  // Runs the work waiting on the listener queue. Until then a change is only queued, which the
  // check above relies on.
  w.time.runDue();
  w.hal->setDefaultOutputDevice(other);
  w.time.runDue();
  EXPECT_EQ(w.rebuilds, (std::vector<std::string>{"Samplerate geändert", "Ausgabegerät gewechselt"}));
  EXPECT_TRUE(w.engine->laeuft()) << "a change only asks for a rebuild";

  // The controller rebuilds: the new chain listens on the new device only.
  w.engine->teardownChain();
  EXPECT_EQ(w.engine->listenedDevice(), kNoObject);
  EXPECT_EQ(w.hal->liveListeners(), 1u);
  w.engine->start(1.0, EngineKind::lowLatency, kDelay);
  EXPECT_EQ(w.engine->listenedDevice(), other);
  // Emptied so that the check below sees only what the old device causes.
  w.rebuilds.clear();
  w.hal->setNominalSampleRate(w.speaker, 48000);
  w.time.runDue();
  EXPECT_TRUE(w.rebuilds.empty()) << "the old device is no longer watched";

  // A change that arrives after the engine is gone does nothing.
  w.hal->setDefaultOutputDevice(w.speaker);
  w.engine.reset();
  EXPECT_EQ(w.hal->liveListeners(), 0u);
  w.time.runDue();
  EXPECT_TRUE(w.rebuilds.empty());
}

TEST(TapEngineChain, ListenerRegistrationFailuresAreLoggedAndTheChainRuns) {
  LogCapture log;
  Welt w;
  // Set without a count, so it meets the engine's listener and the chain's listener alike until it
  // is cleared below.
  w.hal->failOperation(SimHal::Op::addPropertyListener, fourCC("nope"));
  w.engine->installDefaultDeviceListener();
  EXPECT_FALSE(w.engine->hasDefaultDeviceListener());
  EXPECT_TRUE(log.contains("Geraete-Listener nicht registriert: " + nope()));
  w.engine->start(1.0, EngineKind::lowLatency, kDelay);
  EXPECT_TRUE(w.engine->laeuft());
  EXPECT_EQ(w.engine->listenedDevice(), kNoObject);
  EXPECT_TRUE(log.contains("Sampleraten-Listener nicht registriert: " + nope()));
  w.hal->clearFailures();
  // The earlier failure must not count as installed, or the rule of installing only once would
  // block this attempt.
  w.engine->installDefaultDeviceListener();  // a later attempt may succeed
  EXPECT_TRUE(w.engine->hasDefaultDeviceListener());
}

TEST(TapEngineChain, OrphanRemovalTakesOnlyOurOwnLeftovers) {
  Welt w;
  SimHal& hal = *w.hal;
  // Created directly on the platform, so no engine knows these taps, just like leftovers of a
  // process that has ended.
  auto makeTap = [&](const std::string& name) {
    TapDescription d;
    d.name = name;
    ObjectID id = 0;
    EXPECT_EQ(hal.createProcessTap(d, id), 0);
    return id;
  };
  auto makeAggregate = [&](const std::string& uid) {
    AggregateDescription d;
    d.name = "x";
    d.uid = uid;
    d.mainSubdeviceUID = "sim-speaker";
    d.subdeviceUIDs = {"sim-speaker"};
    ObjectID id = 0;
    EXPECT_EQ(hal.createAggregateDevice(d, id), 0);
    return id;
  };
  // Taps are recognised by their exact name. The copy with a suffix shows that a matching
  // beginning is not enough.
  makeTap("KORVANI Dedid System Tap");
  makeTap("KORVANI Dedid System Tap");
  makeTap("Bildschirmaufnahme");
  makeTap("KORVANI Dedid System Tap (Kopie)");
  // Aggregates are recognised by the beginning of their UID instead, as the rest differs for each.
  // The current and the legacy prefix both count, while "aggregat.x" misses the current one by a
  // single letter.
  makeAggregate("de.korvani.tuner.aggregate.1234");
  makeAggregate(std::string(TapEngine::kLegacyAggregateUIDPrefix) + "99");
  makeAggregate("de.korvani.tuner.aggregat.x");
  makeAggregate("com.other.aggregate.1");

  {
    SCOPED_TRACE("lists unreadable");
    // An unreadable list means nothing is removed and 0 is returned, without an exception.
    hal.failOperation(SimHal::Op::tapList, fourCC("nope"), 1);
    hal.failOperation(SimHal::Op::deviceList, fourCC("nope"), 1);
    EXPECT_EQ(TapEngine::removeOrphanedTaps(hal), 0);
    EXPECT_EQ(TapEngine::removeOrphanedAggregateDevices(hal), 0);
  }
  {
    SCOPED_TRACE("one destruction refused: not counted");
    hal.failOperation(SimHal::Op::destroyProcessTap, fourCC("nope"), 1);
    LogCapture log;
    // Two of our taps are present and the first destruction is refused. The loop carries on to the
    // second, so the result is 1, and the refused tap is left for the next call.
    EXPECT_EQ(TapEngine::removeOrphanedTaps(hal), 1);
    EXPECT_TRUE(log.contains("KORVANI Dedid: "));
  }
  EXPECT_EQ(TapEngine::removeOrphanedTaps(hal), 1);
  EXPECT_EQ(TapEngine::removeOrphanedTaps(hal), 0);
  // What remains are the two foreign taps, the screen recording and the copy.
  EXPECT_EQ(hal.liveTaps(), 2u);
  EXPECT_EQ(TapEngine::removeOrphanedAggregateDevices(hal), 2);
  EXPECT_EQ(hal.liveAggregateDevices(), 2u);
  EXPECT_EQ(TapEngine::removeOrphanedAggregateDevices(hal), 0);
}
