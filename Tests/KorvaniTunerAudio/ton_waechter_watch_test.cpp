// The sound watcher on the simulated platform: who counts as playing, which
// processes carry a listener, and when it says that there may be sound.
#include <gtest/gtest.h>

#include "KorvaniTuner/Audio/SimHal.h"
#include "KorvaniTuner/Audio/TonWaechter.h"
#include "PelmarCore/AppIdentity.h"
#include "PelmarCore/VirtualTime.h"

using namespace korvani;
using namespace korvani::audio;

namespace {

// Runs the watcher against a simulated audio platform and a queue on virtual time, so no real
// sound or waiting is involved. A test changes the simulated processes, lets the due work run, and
// then compares the number of signals, the number of observed processes and the listeners still
// registered. The fixture ties platform, queue and watcher together and records what the watcher
// reports. Injected failures show what the watcher still observes when a list, PID, state or
// listener cannot be had.
constexpr int32_t kSelf = 100;
constexpr int32_t kA = 200;
constexpr int32_t kB = 300;

// Members are built in this order and destroyed in reverse: the queue needs the clock, and the
// watcher needs platform and queue. The callback captures this, so a fixture must stay where it
// was built.
struct Fixture {
  VirtualTime time;
  std::shared_ptr<SimHal> hal = std::make_shared<SimHal>();
  std::shared_ptr<SerialQueue> queue = time.makeQueue(appScopedName(kTonWaechterQueueSuffix));
  // Passing kSelf makes the simulated PID 100 count as our own process.
  std::shared_ptr<TonWaechter> waechter = TonWaechter::make(hal, queue, kSelf);
  int signale = 0;
  std::vector<std::size_t> beobachtetBeimSignal;

  Fixture() {
    hal->addDevice({"spk", "Lautsprecher", 48000, 512, 2});
    waechter->onVielleichtTon = [this] {
      ++signale;
      // Taken inside the callback, so a test can tell whether the map was already up to date when
      // the signal came.
      beobachtetBeimSignal.push_back(waechter->beobachtetAnzahl());
    };
  }
  bool andereSpielen() {
    bool r = false;
    // Reads the state on the watcher's queue. Writing to the local by reference works because sync
    // returns only after the block has run.
    queue->sync([&] { r = waechter->andereSpielen(); });
    return r;
  }
  std::size_t beobachtet() {
    std::size_t n = 0;
    queue->sync([&] { n = waechter->beobachtetAnzahl(); });
    return n;
  }
};

}  // namespace

TEST(TonWaechterWatch, OtherProgramsPlayingFollowsTheRunningOutputOfEveryoneButUs) {
  struct Row {
    const char* what;
    bool selfPlays, aExists, aPlays, bPlays;
    std::optional<SimHal::Op> fails;  // fails for every object
    bool expected;
  } rows[] = {
      {"nobody", false, false, false, false, std::nullopt, false},
      {"only we play", true, false, false, false, std::nullopt, false},
      {"another exists, silent", true, true, false, false, std::nullopt, false},
      {"another plays", false, true, true, false, std::nullopt, true},
      {"the second of two plays", true, true, false, true, std::nullopt, true},
      {"list unreadable", false, true, true, false, SimHal::Op::processObjectList, false},
      {"PID unreadable counts as 0, not as us", false, true, true, false, SimHal::Op::processPID, true},
      {"PID unreadable, and we play", true, false, false, false, SimHal::Op::processPID, true},
      {"running state unreadable counts as silent", false, true, true, false, SimHal::Op::processIsRunningOutput, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    // A fresh fixture for each row, so processes and injected failures do not carry over.
    Fixture f;
    f.hal->addProcess(kSelf);
    if (r.selfPlays) f.hal->play(kSelf, SimSignal::sine(440));
    if (r.aExists) f.hal->addProcess(kA);
    if (r.aPlays) f.hal->play(kA, SimSignal::sine(440));
    if (r.bPlays) f.hal->play(kB, SimSignal::sine(440));
    if (r.fails) f.hal->failOperation(*r.fails, fourCC("nope"));
    // The watcher was never started, so the answer must not depend on its listeners. With the PID
    // unreadable, our own process reads as 0, which differs from 100, and our own playing then
    // counts as another's: hence true in that row.
    EXPECT_EQ(f.andereSpielen(), r.expected);
  }
}

TEST(TonWaechterWatch, ObservesEveryOtherProcessAndFollowsTheList) {
  Fixture f;
  f.hal->addProcess(kSelf);
  f.hal->addProcess(kA);
  f.waechter->start();
  f.waechter->start();  // once
  EXPECT_EQ(f.beobachtet(), 1u) << "not ourselves";
  EXPECT_EQ(f.hal->liveListeners(), 2u) << "the list and one process";
  f.time.runDue();
  EXPECT_EQ(f.signale, 0) << "starting is no change";

  // A running-state change: one signal per notification.
  f.hal->play(kA, SimSignal::sine(440));
  f.time.runDue();
  EXPECT_EQ(f.signale, 1);
  f.hal->stopPlaying(kA);
  f.time.runDue();
  EXPECT_EQ(f.signale, 2);
  f.hal->play(kSelf, SimSignal::sine(440));
  f.time.runDue();
  EXPECT_EQ(f.signale, 2) << "our own playing is not watched";

  // A new process: the signal comes after the map has taken it in.
  f.hal->addProcess(kB);
  f.time.runDue();
  EXPECT_EQ(f.signale, 3);
  EXPECT_EQ(f.beobachtetBeimSignal.back(), 2u);
  f.hal->play(kB, SimSignal::sine(440));
  f.time.runDue();
  EXPECT_EQ(f.signale, 4);

  // A process that goes loses its listener and entry.
  f.hal->removeProcess(kA);
  f.time.runDue();
  EXPECT_EQ(f.signale, 5);
  EXPECT_EQ(f.beobachtet(), 1u);
  // Still two: the list and B, since A's listener went with its process.
  EXPECT_EQ(f.hal->liveListeners(), 2u);

  f.waechter->stop();
  EXPECT_EQ(f.hal->liveListeners(), 0u);
  EXPECT_EQ(f.beobachtet(), 0u);
  // A was removed above, so playing brings it back as a process. The restart below therefore finds
  // A and B: two entries, and three listeners with the list's.
  f.hal->play(kA, SimSignal::sine(440));
  f.time.runDue();
  EXPECT_EQ(f.signale, 5) << "stopped";

  // Started again, it observes the current processes afresh.
  f.waechter->start();
  EXPECT_EQ(f.beobachtet(), 2u);
  EXPECT_EQ(f.hal->liveListeners(), 3u);
}

TEST(TonWaechterWatch, FailuresLeaveGapsThatTheNextListChangeFills) {
  Fixture f;
  f.hal->addProcess(kA);
  {
    SCOPED_TRACE("list unreadable at start");
    // The last argument limits the failure to one call. The list listener is still registered, so
    // a later list change can fill the gap.
    f.hal->failOperation(SimHal::Op::processObjectList, fourCC("nope"), 1);
    f.waechter->start();
    EXPECT_TRUE(f.waechter->hatListenBlock());
    EXPECT_EQ(f.beobachtet(), 0u);
  }
  {
    SCOPED_TRACE("a process listener refused");
    f.hal->failOperation(SimHal::Op::addPropertyListener, fourCC("nope"), 1);
    f.hal->addProcess(kB);  // the list change observes A and (refused) B
    f.time.runDue();
    // Only the count is checked, so this holds whichever of the two registrations was refused.
    EXPECT_EQ(f.beobachtet(), 1u);
    // Our own process is never observed; adding it serves only as a list change. The count can
    // thus rise from 1 to 2 only through the retry.
    f.hal->addProcess(kSelf);  // the next change tries B again
    f.time.runDue();
    EXPECT_EQ(f.beobachtet(), 2u);
  }
  {
    SCOPED_TRACE("list listener refused");
    Fixture g;
    g.hal->addProcess(kA);
    // Restricted to the system object, so the listener on process A is not affected.
    g.hal->failOperation(SimHal::Op::addPropertyListener, fourCC("nope"), 1, kSystemObject);
    g.waechter->start();
    EXPECT_FALSE(g.waechter->hatListenBlock());
    EXPECT_EQ(g.beobachtet(), 1u) << "observes even so";
    g.waechter->start();  // not started: tries again
    EXPECT_TRUE(g.waechter->hatListenBlock());
  }
}

TEST(TonWaechterWatch, AGoneWatcherRemovesItsListenersAndIgnoresLateNotifications) {
  Fixture f;
  f.hal->addProcess(kA);
  f.waechter->start();
  f.hal->play(kA, SimSignal::sine(440));  // queued, not yet delivered
  auto weak = std::weak_ptr<TonWaechter>(f.waechter);
  f.waechter->onVielleichtTon = [] { ADD_FAILURE() << "called after the watcher went"; };
  f.waechter.reset();
  // Neither the registered listeners nor the queued notification may keep the watcher alive; a
  // strong reference in either would show here.
  EXPECT_TRUE(weak.expired());
  // stop() was not called, so the destructor alone has to remove the listeners.
  EXPECT_EQ(f.hal->liveListeners(), 0u);
  // Delivers the notification queued before the reset; it must find the watcher gone and do
  // nothing.
  f.time.runDue();
}
