// The order of a chain's platform and real-time steps: built in the described
// order, torn down in reverse, with the IO procedure stopped and destroyed
// before any real-time object it uses is freed.
#include <gtest/gtest.h>

#include "TapEngineWelt.h"

using namespace korvani;
using namespace korvani::audio;
using namespace korvani::audio::test;

namespace {

// Forwards to a SimHal and notes every call that creates, destroys, starts,
// stops or listens in the same protocol as the real-time objects.
class ProtokollHal final : public AudioHal {
 public:
  // Shares the simulation with the Welt, so whatever the engine does through this wrapper lands in
  // the same platform state.
  explicit ProtokollHal(std::shared_ptr<SimHal> sim) : sim_(std::move(sim)) {}
  // The comma operator notes the step first and then returns the simulation's status. A step
  // therefore appears in the protocol even when the platform refuses it.
  Status defaultOutputDevice(ObjectID& o) override { return n("defaultOutputDevice"), sim_->defaultOutputDevice(o); }
  // Plain lists and state queries like this one are passed on without a note, which keeps the
  // expected sequences down to the steps of a chain.
  Status deviceList(std::vector<ObjectID>& o) override { return sim_->deviceList(o); }
  Status tapList(std::vector<ObjectID>& o) override { return sim_->tapList(o); }
  Status processObjectList(std::vector<ObjectID>& o) override { return sim_->processObjectList(o); }
  Status translatePIDToProcessObject(int32_t p, ObjectID& o) override {
    return n("translatePIDToProcessObject"), sim_->translatePIDToProcessObject(p, o);
  }
  Status deviceUID(ObjectID d, std::string& o) override { return n("deviceUID"), sim_->deviceUID(d, o); }
  Status objectName(ObjectID d, std::string& o) override { return n("objectName"), sim_->objectName(d, o); }
  Status nominalSampleRate(ObjectID d, double& o) override { return n("nominalSampleRate"), sim_->nominalSampleRate(d, o); }
  Status bufferFrameSize(ObjectID d, uint32_t& o) override { return n("bufferFrameSize"), sim_->bufferFrameSize(d, o); }
  Status outputStreamConfiguration(ObjectID d, std::vector<uint32_t>& o) override {
    return n("outputStreamConfiguration"), sim_->outputStreamConfiguration(d, o);
  }
  Status deviceIsRunning(ObjectID d, bool& o) override { return sim_->deviceIsRunning(d, o); }
  Status processPID(ObjectID p, int32_t& o) override { return sim_->processPID(p, o); }
  Status processIsRunningOutput(ObjectID p, uint32_t& o) override { return sim_->processIsRunningOutput(p, o); }
  Status createProcessTap(const TapDescription& d, ObjectID& o) override {
    return n("createProcessTap"), sim_->createProcessTap(d, o);
  }
  Status destroyProcessTap(ObjectID t) override { return n("destroyProcessTap"), sim_->destroyProcessTap(t); }
  Status tapUID(ObjectID t, std::string& o) override { return n("tapUID"), sim_->tapUID(t, o); }
  Status tapDescription(ObjectID t, TapDescription& o) override { return sim_->tapDescription(t, o); }
  Status tapFormat(ObjectID t, StreamFormat& o) override { return n("tapFormat"), sim_->tapFormat(t, o); }
  Status createAggregateDevice(const AggregateDescription& d, ObjectID& o) override {
    return n("createAggregateDevice"), sim_->createAggregateDevice(d, o);
  }
  Status destroyAggregateDevice(ObjectID d) override {
    return n("destroyAggregateDevice"), sim_->destroyAggregateDevice(d);
  }
  Status createIOProc(ObjectID d, IOProc p, void* c, IOProcID& o) override {
    return n("createIOProc"), sim_->createIOProc(d, p, c, o);
  }
  Status destroyIOProc(ObjectID d, IOProcID p) override { return n("destroyIOProc"), sim_->destroyIOProc(d, p); }
  Status startDevice(ObjectID d, IOProcID p) override { return n("startDevice"), sim_->startDevice(d, p); }
  Status stopDevice(ObjectID d, IOProcID p) override { return n("stopDevice"), sim_->stopDevice(d, p); }
  Status addPropertyListener(ObjectID o, Property p, std::shared_ptr<SerialQueue> q, PropertyListener l,
                             ListenerID& out) override {
    return n("addPropertyListener"), sim_->addPropertyListener(o, p, std::move(q), std::move(l), out);
  }
  Status removePropertyListener(ListenerID l) override {
    return n("removePropertyListener"), sim_->removePropertyListener(l);
  }

 private:
  // Writes into gRt, where the real-time operations note themselves as well. One common list is
  // what makes the order between platform and real-time steps visible.
  static int n(const char* what) {
    gRt.notiere(what);
    return 0;
  }
  std::shared_ptr<SimHal> sim_;
};

// Hands over the steps noted so far and empties the protocol, so each phase of the test is
// compared by itself.
std::vector<std::string> nimmProtokoll() {
  std::lock_guard lock(gRt.mutex);
  auto p = std::move(gRt.protokoll);
  // A moved-from vector is valid but its content is unspecified, hence the explicit clear.
  gRt.protokoll.clear();
  return p;
}

}  // namespace

TEST(TapEngineOrder, BuildInOrderTeardownInReverseWithTheProcedureGoneFirst) {
  Welt w;
  auto hal = std::make_shared<ProtokollHal>(w.hal);
  // A second engine beside the Welt's own, because that one does not go through the wrapper. The
  // clock captures w by reference, which holds since w is declared first and destroyed last.
  auto engine = TapEngine::make(hal, w.listenerQueue, [&w] { return w.time.now(); }, countingOps());
  {
    std::lock_guard lock(gRt.mutex);
    // Drops whatever was noted before, so the protocol begins with the start below.
    gRt.protokoll.clear();
    gRt.protokolliere = true;
  }
  engine->start(1.0, EngineKind::lowLatency, 2048);
  const std::vector<std::string> build = nimmProtokoll();
  // Several places are fixed by need: the aggregate takes the tap's UID, the block size is read
  // before the stretch engines that are sized by it, and the IO procedure comes after all five
  // real-time objects because its callback uses them.
  const std::vector<std::string> expectedBuild = {
      "defaultOutputDevice", "deviceUID", "objectName",
      "translatePIDToProcessObject",  // ourselves (no further process to exclude)
      "createProcessTap", "tapUID", "createAggregateDevice", "tapFormat", "nominalSampleRate",
      "outputStreamConfiguration", "rt_engine_create", "bufferFrameSize", "rt_stretch_create", "rt_stretch_create",
      "rt_switch_create", "rt_fifo_create", "createIOProc", "startDevice",
      "addPropertyListener",   // the output device's rate
      "addPropertyListener"};  // the aggregate's block size, which the simulation never changes
  EXPECT_EQ(build, expectedBuild);

  engine->teardownChain();
  const std::vector<std::string> teardown = nimmProtokoll();
  // Platform objects go in reverse, the aggregate before the tap it contains. The real-time
  // objects follow in the order of their creation, which is possible because no callback uses them
  // any more.
  const std::vector<std::string> expectedTeardown = {
      "removePropertyListener", "stopDevice", "destroyIOProc", "destroyAggregateDevice", "destroyProcessTap",
      "rt_engine_destroy", "rt_stretch_destroy", "rt_stretch_destroy", "rt_switch_destroy", "rt_fifo_destroy"};
  EXPECT_EQ(teardown, expectedTeardown);

  // shutdownAll and a failed build follow the same order.
  engine->start(1.0, EngineKind::lowLatency, 2048);
  // Throws away the steps of this second build, leaving only those of the shutdown for the
  // comparison.
  nimmProtokoll();
  TapEngine::shutdownAll();
  EXPECT_EQ(nimmProtokoll(), expectedTeardown);

  // The FIFO is the last real-time object, so the build stops before createIOProc. The undo list
  // therefore has no stopDevice, no destroyIOProc, no listener removal and no rt_fifo_destroy.
  gRt.fehler = RtFehler::fifo;
  EXPECT_THROW(engine->start(1.0, EngineKind::lowLatency, 2048), AudioError);
  const std::vector<std::string> failed = nimmProtokoll();
  const std::vector<std::string> expectedAfterFailure = {
      "destroyAggregateDevice", "destroyProcessTap", "rt_engine_destroy", "rt_stretch_destroy", "rt_stretch_destroy",
      "rt_switch_destroy"};
  // Guards the iterator arithmetic below: going back 6 entries from the end of a shorter list
  // would be undefined.
  ASSERT_GE(failed.size(), expectedAfterFailure.size());
  // Only the tail is compared, because the failed start also noted its build steps in front of the
  // undo steps.
  EXPECT_EQ(std::vector<std::string>(failed.end() - static_cast<std::ptrdiff_t>(expectedAfterFailure.size()), failed.end()),
            expectedAfterFailure);
  {
    std::lock_guard lock(gRt.mutex);
    // gRt outlives this test, so the recording is switched off again to keep later tests from
    // filling the protocol.
    gRt.protokolliere = false;
  }
}
