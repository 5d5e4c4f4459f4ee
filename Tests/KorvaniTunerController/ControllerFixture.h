// A controller on virtual time over SimHal: a small tap engine double that
// builds the platform side of a chain (tap, aggregate device, IO procedure,
// listeners) on SimHal and counts frames in its IO procedure, a sound watcher
// that asks SimHal's processes, and an analysis worker the test feeds.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "KorvaniTuner/Audio/SimHal.h"
#include "KorvaniTuner/Controller/PelmarController.h"
#include "PelmarCore/VirtualTime.h"

namespace korvani::testing {

using namespace korvani::audio;

// Handles are zero while their part of the chain does not exist, and teardownChain() relies on
// that to undo a half-built chain. laeuft_ means a chain is complete, while ruht_ means that its
// device is paused with the chain still standing.
class SimTapEngine final : public TapEnginePort {
 public:
  SimTapEngine(std::shared_ptr<SimHal> hal, std::shared_ptr<SerialQueue> listenerQueue)
      : hal_(std::move(hal)), queue_(std::move(listenerQueue)) {}
  // The default-device listener is not part of the chain, so teardownChain() leaves it alone and
  // it has to go here. Its callback captures this and must not outlive the engine.
  ~SimTapEngine() override {
    teardownChain();
    if (defaultListener_) hal_->removePropertyListener(defaultListener_);
  }

  // Does nothing while a chain runs. Otherwise each step stores its handle in a member at once, so
  // that a throw at any point leaves the catch block enough to clean up. starts counts attempts,
  // including those that fail.
  void start(double f, pelmar::EngineKind e, int) override {
    if (laeuft_) return;
    ++starts;
    try {
      ObjectID dev = 0;
      throwIfFailed(hal_->defaultOutputDevice(dev), "Standard-Ausgabegeraet lesen");
      // A successful query can still yield no device, so zero becomes an error of its own.
      if (dev == 0) throw AudioError(status::badDevice, "Kein Standard-Ausgabegeraet vorhanden");
      std::string uid;
      throwIfFailed(hal_->deviceUID(dev, uid), "Geraete-UID lesen");
      std::string name;
      if (hal_->objectName(dev, name) != 0) name = "Unbekannt";
      TapDescription td;
      td.name = "KORVANI Dedid System Tap";
      // The attempt number keeps names distinct between chains: the second attempt gets tap "t2"
      // and an aggregate UID ending in "a2".
      td.uuid = "t" + std::to_string(starts);
      throwIfFailed(hal_->createProcessTap(td, tap_), "Process-Tap erstellen");
      std::string tapUid;
      throwIfFailed(hal_->tapUID(tap_, tapUid), "Tap-UID lesen");
      AggregateDescription ad;
      ad.name = "KORVANI Dedid";
      ad.uid = "de.korvani.tuner.aggregate.a" + std::to_string(starts);
      ad.mainSubdeviceUID = uid;
      ad.subdeviceUIDs = {uid};
      ad.taps = {{tapUid, true}};
      throwIfFailed(hal_->createAggregateDevice(ad, agg_), "Aggregate-Device erstellen");
      double rate = 0;
      // An unreadable or non-positive rate does not stop the start; the run then reports 48000.
      if (hal_->nominalSampleRate(dev, rate) != 0 || rate <= 0) rate = 48000;
      // this travels as the context pointer that io() casts back, so the procedure must be
      // destroyed before the engine is.
      throwIfFailed(hal_->createIOProc(agg_, &SimTapEngine::io, this, proc_), "IOProc erstellen");
      throwIfFailed(hal_->startDevice(agg_, proc_), "Audiogeraet starten");
      // Listens on the output device rather than the aggregate and goes away with the chain, so
      // each start registers it on the device that is then the default.
      hal_->addPropertyListener(dev, Property::nominalSampleRate, queue_, rebuildCallback("Samplerate geändert"),
                                rateListener_);
      frames_ = 0;
      roh = {};
      underrunCount = 0;
      // Only the name and rate come from the device; the other values are the same for every run.
      info = RunInfo{name, rate, 2, 0.0427, 0.12, 0.24};
      factor = f;
      engine = e;
      // Freezes the exclusion for this run. A later setAusgenommenePID() changes only
      // ausgenommen_, so the two differ until the next start, which lets a caller see that a
      // rebuild is due.
      wirksam_ = ausgenommen_;
      laeuft_ = true;
    } catch (...) {
      teardownChain();
      throw;
    }
  }
  // Undoes start() in reverse: listener, IO procedure, aggregate, then the tap it contains. Each
  // handle is zeroed after use, so a repeated call or one on a partial chain skips what is absent.
  // The factor, engine kind, wished exclusion and default-device listener survive.
  void teardownChain() override {
    if (rateListener_) hal_->removePropertyListener(rateListener_);
    rateListener_ = 0;
    if (agg_ && proc_) {
      hal_->stopDevice(agg_, proc_);
      hal_->destroyIOProc(agg_, proc_);
    }
    proc_ = 0;
    if (agg_) hal_->destroyAggregateDevice(agg_);
    agg_ = 0;
    if (tap_) hal_->destroyProcessTap(tap_);
    tap_ = 0;
    laeuft_ = false;
    ruht_ = false;
    info.reset();
    wirksam_.reset();
  }
  void setEngine(pelmar::EngineKind e) override { engine = e; }
  // Stops the device but keeps tap, aggregate and IO procedure, so laeuft() stays true and
  // aufwachen() need only start the device again. Returns false, with the state unchanged, when
  // already resting, without a chain or when the stop fails.
  bool ruhen() override {
    if (ruht_ || !agg_ || !proc_ || hal_->stopDevice(agg_, proc_) != 0) return false;
    ruht_ = true;
    return true;
  }
  bool aufwachen() override {
    if (!ruht_ || !agg_ || !proc_ || hal_->startDevice(agg_, proc_) != 0) return false;
    ruht_ = false;
    return true;
  }
  // Counts every call, but the factor changes only while a chain runs; start() brings its own.
  void setFactor(double f) override {
    if (laeuft_) factor = f;
    ++factorSets;
  }
  bool laeuft() override { return laeuft_; }
  bool ruht() override { return ruht_; }
  // Asks the HAL instead of trusting tap_, so a tap that disappeared underneath the engine counts
  // as dead although the handle is still set.
  bool tapLebt() override {
    std::string uid;
    return tap_ != 0 && hal_->tapUID(tap_, uid) == 0;
  }
  // Empty means there is no aggregate or the query failed, which differs from false, a device that
  // exists but stands still.
  std::optional<bool> geraetLaeuft() override {
    bool r = false;
    if (!agg_ || hal_->deviceIsRunning(agg_, r) != 0) return std::nullopt;
    return r;
  }
  std::uint64_t frames() override { return frames_.load(); }
  std::uint64_t underruns() override { return underrunCount; }
  Rohwerte rohwerte() override { return laeuft_ ? roh : Rohwerte{}; }
  std::optional<RunInfo> runInfo() override { return info; }
  std::optional<std::int32_t> wirksamAusgenommen() override { return wirksam_; }
  std::optional<std::int32_t> ausgenommenePID() override { return ausgenommen_; }
  void setAusgenommenePID(std::optional<std::int32_t> pid) override { ausgenommen_ = pid; }
  void setOnRebuildNeeded(std::function<void(std::string)> cb) override { onRebuild_ = std::move(cb); }
  // Installed at most once and kept across teardowns, so a change of output device is reported
  // even while no chain runs.
  void installDefaultDeviceListener() override {
    if (defaultListener_) return;
    hal_->addPropertyListener(kSystemObject, Property::defaultOutputDevice, queue_,
                              rebuildCallback("Ausgabegerät gewechselt"), defaultListener_);
  }
  // Reports the number the test put in; nothing is removed from SimHal.
  int removeOrphanedTaps() override { return orphanTaps; }
  int removeOrphanedAggregateDevices() override { return orphanAggregates; }

  [[nodiscard]] ObjectID tap() const { return tap_; }

  // What the test sets or reads.
  int starts = 0;
  int factorSets = 0;
  double factor = 0;
  pelmar::EngineKind engine = pelmar::EngineKind::lowLatency;
  Rohwerte roh;
  std::uint64_t underrunCount = 0;
  std::optional<RunInfo> info;
  int orphanTaps = 0;
  int orphanAggregates = 0;

 private:
  // Ignores the buffers and adds a fixed 512 frames per call, so four calls move the count by
  // 2048.
  static void io(void* ctx, const AudioBufferList*, AudioBufferList*) {
    static_cast<SimTapEngine*>(ctx)->frames_.fetch_add(512);
  }
  // Reads onRebuild_ when the listener fires, not when it is registered, so the callback may be
  // set or replaced afterwards.
  PropertyListener rebuildCallback(std::string reason) {
    return [this, reason] {
      if (onRebuild_) onRebuild_(reason);
    };
  }

  std::shared_ptr<SimHal> hal_;
  std::shared_ptr<SerialQueue> queue_;
  ObjectID tap_ = 0;
  ObjectID agg_ = 0;
  IOProcID proc_ = 0;
  ListenerID rateListener_ = 0;
  ListenerID defaultListener_ = 0;
  bool laeuft_ = false;
  bool ruht_ = false;
  std::atomic<std::uint64_t> frames_{0};
  std::optional<std::int32_t> ausgenommen_;
  std::optional<std::int32_t> wirksam_;
  std::function<void(std::string)> onRebuild_;
};

// Asks SimHal's processes; fires its notice on every change of a process's
// output state unless the test makes it deaf.
class SimTonWaechter final : public TonWaechterPort {
 public:
  // The fixture registers a process with this PID, and andereSpielen() skips it so that the app's
  // own output never counts as someone else's.
  static constexpr std::int32_t eigenePID = 100;

  SimTonWaechter(std::shared_ptr<SimHal> hal, std::shared_ptr<SerialQueue> queue)
      : hal_(std::move(hal)), queue_(std::move(queue)) {}
  ~SimTonWaechter() override { stop(); }

  std::shared_ptr<SerialQueue> queue() override { return queue_; }
  void setOnVielleichtTon(std::function<void()> cb) override { cb_ = std::move(cb); }
  void start() override {
    ++startsCount;
    if (listListener_) return;
    // New processes get their listener before the notice goes out, so a change that follows the
    // notice is not missed.
    hal_->addPropertyListener(kSystemObject, Property::processObjectList, queue_, [this] { beobachte(); melde(); },
                              listListener_);
    beobachte();
  }
  // Clears both the list listener and the per-process ones, so a later start() subscribes afresh.
  // The callback stays set.
  void stop() override {
    if (listListener_) hal_->removePropertyListener(listListener_);
    listListener_ = 0;
    for (auto& [obj, id] : beobachtet_) hal_->removePropertyListener(id);
    beobachtet_.clear();
  }
  // Looks at the current state on each call and needs neither start() nor notices, so it still
  // answers correctly while taub is set. An unreadable process list counts as silence.
  bool andereSpielen() override {
    std::vector<ObjectID> list;
    if (hal_->processObjectList(list) != 0) return false;
    for (ObjectID p : list) {
      std::int32_t pid = 0;
      hal_->processPID(p, pid);
      std::uint32_t running = 0;
      if (pid != eigenePID && hal_->processIsRunningOutput(p, running) == 0 && running != 0) return true;
    }
    return false;
  }

  bool taub = false;  // misses notices
  int startsCount = 0;

 private:
  void melde() {
    if (!taub && cb_) cb_();
  }
  // Can run repeatedly: processes already in the map are skipped, and only successful
  // registrations are entered, so a failed one is tried again at the next list change.
  void beobachte() {
    std::vector<ObjectID> list;
    hal_->processObjectList(list);
    for (ObjectID p : list) {
      if (beobachtet_.count(p)) continue;
      ListenerID id = 0;
      if (hal_->addPropertyListener(p, Property::processIsRunning, queue_, [this] { melde(); }, id) == 0)
        beobachtet_[p] = id;
    }
  }

  std::shared_ptr<SimHal> hal_;
  std::shared_ptr<SerialQueue> queue_;
  ListenerID listListener_ = 0;
  std::map<ObjectID, ListenerID> beobachtet_;
  std::function<void()> cb_;
};

// Computes nothing: start(), stop() and reset() leave traces for the test to check, and estimates
// come only from liefere(), which works whether or not the worker is started.
class FakeAnalysisWorker final : public AnalysisWorkerPort {
 public:
  explicit FakeAnalysisWorker(std::shared_ptr<MainLoop> loop) : loop_(std::move(loop)) {}
  void setOnEstimate(OnEstimate cb) override { cb_ = std::move(cb); }
  void start(double rate) override {
    laeuft = true;
    sampleRate = rate;
  }
  void stop() override { laeuft = false; }
  void reset() override { ++resets; }
  // Delivers on the main loop, as the real worker does.
  void liefere(TuningAnalyzer::Estimate e, double elapsed) {
    // The copy keeps the posted task independent of this object. A callback replaced before the
    // loop runs therefore still receives the estimate posted earlier.
    auto cb = cb_;
    loop_->post([cb, e, elapsed] {
      if (cb) cb(e, elapsed);
    });
  }

  bool laeuft = false;
  double sampleRate = 0;
  int resets = 0;

 private:
  std::shared_ptr<MainLoop> loop_;
  OnEstimate cb_;
};

// The fixture: one output device "Lautsprecher", event log times as virtual seconds.
class ControllerTest : public ::testing::Test {
 protected:
  ControllerTest() {
    sim = std::make_shared<SimHal>();
    lautsprecher = sim->addDevice({"speaker", "Lautsprecher", 48000.0, 512, 2});
    sim->addProcess(SimTonWaechter::eigenePID);
    loop = vt.mainLoop();
    tap = std::make_shared<SimTapEngine>(sim, vt.makeQueue("de.korvani.tuner.device-listener"));
    waechter = std::make_shared<SimTonWaechter>(sim, vt.makeQueue("de.korvani.tuner.ton-waechter"));
    worker = std::make_shared<FakeAnalysisWorker>(loop);
    store = std::make_shared<MemorySettingsStore>();
  }
  // The controller goes first because the environment's lambdas capture this and use members
  // declared after it, which would otherwise be destroyed before it. nurLesen is static and would
  // carry over into the next test.
  ~ControllerTest() override {
    controller.reset();
    PelmarController::nurLesen = false;
  }

  // The lambdas read the fixture's fields at call time, so a test can change autostart,
  // prozessorSekunden or geschlafen after baue() and the controller sees the new value.
  Umgebung umgebung() {
    Umgebung u;
    u.mainLoop = loop;
    u.hal = sim;
    u.tapEngine = tap;
    u.tonWaechter = waechter;
    u.analysisWorker = worker;
    u.defaults = store;
    u.autostartStatus = [this] { return autostart; };
    u.autostartSetzen = [this](bool v) {
      ++autostartCalls;
      autostart = v ? LaunchAtLogin::Status::enabled : LaunchAtLogin::Status::notRegistered;
      return true;
    };
    u.oeffneLink = [this](const std::string& l) { links.push_back(l); };
    u.logZeile = [this](std::string_view l) { logZeilen.emplace_back(l); };
    u.prozessorSekunden = [this] { return std::optional<double>(prozessorSekunden); };
    u.geschlafeneSekunden = [this] { return geschlafen; };
    VirtualTime* v = &vt;
    u.wanduhr = [v] {
      return std::chrono::system_clock::time_point(
          std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::duration<double>(v->now())));
    };
    // Prints plain seconds, such as "1000.0" at the start of virtual time, which zeiten() turns
    // back into a number.
    u.zeitformat = [](std::chrono::system_clock::time_point t) {
      char b[32];
      std::snprintf(b, sizeof b, "%.1f", std::chrono::duration<double>(t.time_since_epoch()).count());
      return std::string(b);
    };
    u.systemversion = [] { return std::string("Linux Test"); };
    u.modell = [] { return std::string("Testrechner"); };
    // Returns the key itself, so texts looked up this way appear as their keys.
    u.text = [](std::string_view k) { return std::string(k); };
    u.version = "1.2";
    u.bauzahl = "7";
    return u;
  }
  // Separate from the constructor so that a test can first prepare the devices, processes and
  // stored settings the controller will find.
  void baue() { controller = PelmarController::make(umgebung()); }

  // n seconds of audio and time: each second runs the device's cycles first,
  // so the per-second look sees the frames move.
  void sekunden(int n, double load = 0.0) {
    for (int i = 0; i < n; ++i) {
      sim->runCycles(4);
      // Added before the clock moves, so timers firing in that second already see it; sekunden(3,
      // 0.5) adds 1.5 processor seconds in total.
      prozessorSekunden += load;
      vt.advance(1.0);
    }
  }

  // The event log without its times.
  std::vector<std::string> texte() const {
    std::vector<std::string> r;
    // Entries hold a time, two spaces and the text. In "1000.0  Start" the gap is at index 6, so
    // the text begins at 8.
    for (const auto& e : controller->ereignisse()) r.push_back(e.substr(e.find("  ") + 2));
    return r;
  }
  // Virtual time of each entry whose text starts with `prefix`.
  std::vector<double> zeiten(std::string_view prefix) const {
    std::vector<double> r;
    for (const auto& e : controller->ereignisse()) {
      const auto pos = e.find("  ");
      // Compares only at the start of the text, then parses what stands before the gap as the
      // time.
      if (e.compare(pos + 2, prefix.size(), prefix) == 0) r.push_back(std::stod(e.substr(0, pos)));
    }
    return r;
  }
  int anzahl(std::string_view prefix) const { return static_cast<int>(zeiten(prefix).size()); }

  // Declared first and so destroyed last, after the loop, queues and controller that were built on
  // it.
  VirtualTime vt{1000.0};
  std::shared_ptr<MainLoop> loop;
  std::shared_ptr<SimHal> sim;
  ObjectID lautsprecher = 0;
  std::shared_ptr<SimTapEngine> tap;
  std::shared_ptr<SimTonWaechter> waechter;
  std::shared_ptr<FakeAnalysisWorker> worker;
  std::shared_ptr<MemorySettingsStore> store;
  std::shared_ptr<PelmarController> controller;
  LaunchAtLogin::Status autostart = LaunchAtLogin::Status::notRegistered;
  int autostartCalls = 0;
  std::vector<std::string> links;
  std::vector<std::string> logZeilen;
  double prozessorSekunden = 0;
  double geschlafen = 0;
};

}  // namespace korvani::testing
