// The simulation is the ground every tap-engine and sound-watcher test stands
// on: it must play what processes play, capture and mute through taps, deliver
// listeners on their queue, and fail exactly where a test asks it to.
#include <gtest/gtest.h>
#include <sndfile.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <future>
#include <numbers>
#include <string>
#include <vector>

#include "AllocCounter.h"
#include "KorvaniTuner/Audio/SimHal.h"
#include "PelmarCore/VirtualTime.h"
#include "Signalmessung.h"

using namespace korvani::audio;
using korvani::VirtualTime;
using korvani::audio::test::frequenz;
using korvani::audio::test::kanalAus;
using korvani::audio::test::rms;

namespace {

// Process IDs, not object IDs: the simulation hands out a separate process object for each, and
// taps exclude processes by that object.
constexpr int32_t kPlayer = 4242;
constexpr int32_t kOther = 5151;

// The render path stand-in: copies (or scales) input channel c to output channel c.
struct Passthrough {
  // At 0 the processed path is silent, so whatever a test still hears reached the device directly.
  float gain = 1.0f;
  // Atomic because the clock thread may run the callback while the test thread reads the count.
  std::atomic<int> calls{0};
  // The shape of the lists in the latest callback. These are plain fields, read only in tests that
  // drive the cycles with runCycles and not with the clock thread.
  uint32_t inBuffers = 0, inChannels0 = 0, outBuffers = 0, outChannels0 = 0, frames = 0;
  // Borrowed from the test, which has to keep the promise alive until the device has stopped.
  std::promise<void>* reached = nullptr;
  // Counting starts at 1, so the default 0 never matches and nothing is signalled.
  int reachAt = 0;

  static void run(void* ctx, const AudioBufferList* in, AudioBufferList* out) {
    auto* self = static_cast<Passthrough*>(ctx);
    self->inBuffers = in->bufferCount;
    self->outBuffers = out->bufferCount;
    // The input list can be empty, as it is once the tap has vanished, so its first buffer is read
    // only if there is one. The output needs at least one buffer with a channel count above zero.
    self->inChannels0 = in->bufferCount ? in->buffers[0].channelCount : 0;
    self->outChannels0 = out->buffers[0].channelCount;
    // Bytes to samples to frames: a planar buffer of 1024 bytes holds 256 floats and, with one
    // channel, 256 frames.
    self->frames = out->buffers[0].dataByteSize / 4 / out->buffers[0].channelCount;
    // Buffers are paired by index and copied up to the shorter of the two. Output beyond that is
    // not written here.
    for (uint32_t b = 0; b < out->bufferCount && b < in->bufferCount; ++b) {
      const uint32_t n = std::min(in->buffers[b].dataByteSize, out->buffers[b].dataByteSize) / 4;
      for (uint32_t i = 0; i < n; ++i) out->buffers[b].data[i] = self->gain * in->buffers[b].data[i];
    }
    // The incremented value equals reachAt in exactly one call, so the promise is fulfilled once;
    // a second set_value would throw. It comes last, when the fields above are already written.
    if (++self->calls == self->reachAt && self->reached) self->reached->set_value();
  }
};

// The IDs needed to take the chain down again, in the order they were created.
struct Chain {
  ObjectID tap = 0, aggregate = 0;
  IOProcID proc = 0;
};

// Builds tap → aggregate → IO procedure the way the tap engine does.
Chain buildChain(SimHal& hal, ObjectID output, Passthrough& pass, std::vector<ObjectID> excluded = {}) {
  // The order matters: the aggregate refers to the tap and the output device by UID, so both must
  // exist and be asked for their UIDs first. The checks are EXPECT because ASSERT cannot be used
  // in a function that returns a value. The procedure keeps a pointer to pass, which must
  // therefore outlive the running device.
  Chain c;
  TapDescription td;
  td.name = "KORVANI Dedid System Tap";
  td.uuid = "00000000-0000-4000-8000-000000000001";
  td.excludedProcesses = std::move(excluded);
  EXPECT_EQ(hal.createProcessTap(td, c.tap), 0);
  std::string tapUID, outUID;
  EXPECT_EQ(hal.tapUID(c.tap, tapUID), 0);
  EXPECT_EQ(hal.deviceUID(output, outUID), 0);
  AggregateDescription ad;
  ad.name = "KORVANI Dedid";
  ad.uid = "de.korvani.tuner.aggregate.1";
  ad.mainSubdeviceUID = outUID;
  ad.subdeviceUIDs = {outUID};
  ad.taps = {{tapUID}};
  EXPECT_EQ(hal.createAggregateDevice(ad, c.aggregate), 0);
  EXPECT_EQ(hal.createIOProc(c.aggregate, &Passthrough::run, &pass, c.proc), 0);
  // From here on the tap is being read, and that is what mutes the captured processes.
  EXPECT_EQ(hal.startDevice(c.aggregate, c.proc), 0);
  return c;
}

// Goes backwards through buildChain. Each step must succeed, so the device has to be running when
// this is called; a test that stopped it starts it again first or cleans up by hand.
void teardown(SimHal& hal, const Chain& c) {
  EXPECT_EQ(hal.stopDevice(c.aggregate, c.proc), 0);
  EXPECT_EQ(hal.destroyIOProc(c.aggregate, c.proc), 0);
  EXPECT_EQ(hal.destroyAggregateDevice(c.aggregate), 0);
  EXPECT_EQ(hal.destroyProcessTap(c.tap), 0);
}

}  // namespace

TEST(SimHalWorld, ASinePlaysDirectlyThenOnlyThroughTheTapWhileItIsRead) {
  SimHal hal;
  const ObjectID out = hal.addDevice({"speaker-1", "Lautsprecher", 48000, 256, 2});
  hal.play(kPlayer, SimSignal::sine(440.0, 0.5f));
  // 40 cycles of 256 frames are 10240 frames, about 0.21 s, enough periods to measure pitch and
  // level closely.
  hal.runCycles(40);
  auto heard = kanalAus(hal.deviceOutput(out), 2, 1);
  EXPECT_NEAR(frequenz(heard, 48000), 440.0, 0.5);
  EXPECT_NEAR(rms(heard), 0.5 / std::sqrt(2.0), 0.01);

  Passthrough pass;
  pass.gain = 0.5f;
  const Chain c = buildChain(hal, out, pass);
  EXPECT_TRUE(hal.isMuted(kPlayer));
  // Drops what was recorded while the process was heard directly, so the next measurement contains
  // only the processed path.
  hal.clearDeviceOutput(out);
  hal.runCycles(40);
  EXPECT_EQ(pass.calls, 40);
  EXPECT_EQ(pass.inBuffers, 2u) << "planar: one buffer per tap channel";
  EXPECT_EQ(pass.inChannels0, 1u);
  EXPECT_EQ(pass.outBuffers, 2u);
  EXPECT_EQ(pass.frames, 256u);
  heard = kanalAus(hal.deviceOutput(out), 2, 0);
  ASSERT_EQ(heard.size(), 40u * 256u);
  // Only the processed signal is heard: half the level, same pitch, no unmuted copy on top.
  EXPECT_NEAR(frequenz(heard, 48000), 440.0, 0.5);
  // Expected is 0.25 / 1.414 = 0.177. With the direct signal added in phase the amplitude would be
  // 0.75 and the RMS about 0.53, far outside the tolerance.
  EXPECT_NEAR(rms(heard), 0.25 / std::sqrt(2.0), 0.005);

  // Stopping the device (rest) un-mutes: the process is heard directly again.
  ASSERT_EQ(hal.stopDevice(c.aggregate, c.proc), 0);
  EXPECT_FALSE(hal.isMuted(kPlayer));
  hal.clearDeviceOutput(out);
  hal.runCycles(10);
  EXPECT_EQ(pass.calls, 40);
  EXPECT_NEAR(rms(kanalAus(hal.deviceOutput(out), 2, 0)), 0.5 / std::sqrt(2.0), 0.01);
  // Started again only because teardown expects a running device to stop.
  ASSERT_EQ(hal.startDevice(c.aggregate, c.proc), 0);
  teardown(hal, c);
  // All three counts at zero prove that the chain was released completely.
  EXPECT_EQ(hal.liveTaps(), 0u);
  EXPECT_EQ(hal.liveAggregateDevices(), 0u);
  EXPECT_EQ(hal.liveIOProcs(), 0u);
}

TEST(SimHalWorld, ExcludedProcessesAreNeitherCapturedNorMuted) {
  SimHal hal;
  const ObjectID out = hal.addDevice({"speaker-1", "Lautsprecher", 48000, 512, 2});
  hal.play(kPlayer, SimSignal::sine(1000.0, 0.4f));
  hal.play(kOther, SimSignal::chord({300.0, 500.0}, 0.4f));
  Passthrough pass;
  pass.gain = 0.0f;  // the processed path is silent: whatever is heard came directly
  // The exclusion list takes the process object, not the process ID.
  const Chain c = buildChain(hal, out, pass, {hal.processObjectOf(kOther)});
  EXPECT_TRUE(hal.isMuted(kPlayer));
  EXPECT_FALSE(hal.isMuted(kOther));
  hal.runCycles(20);
  const auto heard = kanalAus(hal.deviceOutput(out), 2, 0);
  // The chord alone (two sines of 0.2 each: RMS 0.2); with the muted sine on top it would be about 0.35.
  EXPECT_NEAR(rms(heard), std::sqrt(2 * 0.2 * 0.2 / 2.0), 0.01);
  teardown(hal, c);
}

TEST(SimHalWorld, ListenersArriveOnTheirQueueAndNotAfterRemoval) {
  VirtualTime vt;
  auto q = vt.makeQueue("de.korvani.tuner.device-listener");
  SimHal hal;
  const ObjectID a = hal.addDevice({"a", "A", 48000, 512, 2});
  const ObjectID b = hal.addDevice({"b", "B", 44100, 512, 2});
  std::vector<std::string> events;
  ListenerID defaultL = 0, rateL = 0, listL = 0, runL = 0;
  ASSERT_EQ(hal.addPropertyListener(kSystemObject, Property::defaultOutputDevice, q,
                                    [&] { events.push_back("default"); }, defaultL), 0);
  ASSERT_EQ(hal.addPropertyListener(a, Property::nominalSampleRate, q, [&] { events.push_back("rate"); }, rateL), 0);
  ASSERT_EQ(hal.addPropertyListener(kSystemObject, Property::processObjectList, q,
                                    [&] { events.push_back("list"); }, listL), 0);
  // The process is added after the list listener, so it raises a notification of its own. That one
  // is delivered and cleared before the real sequence starts.
  const ObjectID p = hal.addProcess(kPlayer);
  ASSERT_EQ(hal.addPropertyListener(p, Property::processIsRunning, q, [&] { events.push_back("running"); }, runL), 0);
  EXPECT_EQ(hal.liveListeners(), 4u);
  vt.runDue();
  EXPECT_EQ(events, (std::vector<std::string>{"list"})) << "the process added after the list listener";
  events.clear();

  ListenerID bad = 0;
  // Two different errors: 999 is no object at all, while device a exists but lacks this property.
  EXPECT_EQ(hal.addPropertyListener(999, Property::processIsRunning, q, [] {}, bad), status::badObject);
  EXPECT_EQ(hal.addPropertyListener(a, Property::processIsRunning, q, [] {}, bad), status::unknownProperty);

  // Device a was added first and is the default until now, so this is a real change.
  hal.setDefaultOutputDevice(b);
  hal.setNominalSampleRate(a, 96000);
  hal.setNominalSampleRate(a, 96000);  // no change, no notification
  // Even a silent signal counts as running. Starting and stopping give one notification each, and
  // since the process already exists the list does not change.
  hal.play(kPlayer, SimSignal::silence());
  hal.stopPlaying(kPlayer);
  hal.addProcess(kOther);
  EXPECT_TRUE(events.empty()) << "delivered on the queue, not inside the HAL call";
  vt.runDue();
  // Delivered in the order the changes were made; the second, identical sample rate is missing
  // from the list.
  EXPECT_EQ(events, (std::vector<std::string>{"default", "rate", "running", "running", "list"}));

  double rate = 0;
  ASSERT_EQ(hal.nominalSampleRate(a, rate), 0);
  EXPECT_EQ(rate, 96000);
  ObjectID def = 0;
  ASSERT_EQ(hal.defaultOutputDevice(def), 0);
  EXPECT_EQ(def, b);

  // A notification already queued is dropped when its listener goes first.
  events.clear();
  // The change queues a notification for defaultL, and the listener is removed before the queue
  // gets to run.
  hal.setDefaultOutputDevice(a);
  ASSERT_EQ(hal.removePropertyListener(defaultL), 0);
  vt.runDue();
  EXPECT_TRUE(events.empty());
  // Removing the default device makes the remaining one the default.
  hal.removeDevice(a);
  ASSERT_EQ(hal.defaultOutputDevice(def), 0);
  EXPECT_EQ(def, b);

  // rateL was registered on device a, which is gone by now. Removing it must still succeed, while
  // removing the same listener a second time is an error.
  for (ListenerID l : {rateL, listL, runL}) EXPECT_EQ(hal.removePropertyListener(l), 0);
  EXPECT_EQ(hal.removePropertyListener(runL), status::badObject);
  EXPECT_EQ(hal.liveListeners(), 0u);
}

TEST(SimHalWorld, InjectedFailuresHitExactlyTheChosenCalls) {
  SimHal hal;
  const ObjectID out = hal.addDevice({"speaker-1", "Lautsprecher", 48000, 512, 2});
  hal.addProcess(kPlayer);

  // Once: the next call fails with the chosen status, the one after succeeds.
  hal.failOperation(SimHal::Op::defaultOutputDevice, fourCC("!dev"), 1);
  ObjectID dev = 0;
  EXPECT_EQ(hal.defaultOutputDevice(dev), fourCC("!dev"));
  EXPECT_EQ(hal.defaultOutputDevice(dev), 0);
  EXPECT_EQ(dev, out);

  // Until cleared: a process list that cannot be read.
  hal.failOperation(SimHal::Op::processObjectList, fourCC("what"));
  std::vector<ObjectID> list;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(hal.processObjectList(list), fourCC("what"));
  hal.clearFailures();
  EXPECT_EQ(hal.processObjectList(list), 0);
  EXPECT_EQ(list.size(), 1u);

  // For one object only: the name of this device, the PID of one translation.
  const ObjectID other = hal.addDevice({"hdmi", "HDMI", 48000, 512, 2});
  hal.failOperation(SimHal::Op::objectName, fourCC("who?"), SimHal::kForever, other);
  std::string name;
  EXPECT_EQ(hal.objectName(out, name), 0);
  EXPECT_EQ(name, "Lautsprecher");
  EXPECT_EQ(hal.objectName(other, name), fourCC("who?"));
  // For this operation the filter is matched against the process ID, because a process that was
  // never added has no object to name. The single failure is left unused by the call for kPlayer
  // and consumed by the first one for kOther.
  hal.failOperation(SimHal::Op::translatePIDToProcessObject, -50, 1, static_cast<ObjectID>(kOther));
  // A value no lookup returns here, so the final 0 must have been written by the call.
  ObjectID obj = 99;
  EXPECT_EQ(hal.translatePIDToProcessObject(kPlayer, obj), 0);
  EXPECT_NE(obj, 0u);
  EXPECT_EQ(hal.translatePIDToProcessObject(kOther, obj), -50);
  EXPECT_EQ(hal.translatePIDToProcessObject(kOther, obj), 0);
  EXPECT_EQ(obj, 0u) << "an unknown PID is no error, just no object";
  // The name failure above was set to last forever and would otherwise stay in force.
  hal.clearFailures();

  // A failed creation leaves nothing behind; a failed destruction keeps the object (and shows as a leak).
  hal.failOperation(SimHal::Op::createProcessTap, -4, 1);
  ObjectID tap = 0;
  EXPECT_EQ(hal.createProcessTap(TapDescription{}, tap), -4);
  EXPECT_EQ(hal.liveTaps(), 0u);
  ASSERT_EQ(hal.createProcessTap(TapDescription{}, tap), 0);
  // Fails once, so the tap is still alive for the second attempt, which then removes it.
  hal.failOperation(SimHal::Op::destroyProcessTap, fourCC("nope"), 1);
  EXPECT_EQ(hal.destroyProcessTap(tap), fourCC("nope"));
  EXPECT_EQ(hal.liveTaps(), 1u);
  EXPECT_EQ(hal.destroyProcessTap(tap), 0);

  // A 16-bit tap format, and a 12-channel tap.
  hal.setTapFormatOverride(StreamFormat::int16(48000, 2));
  ASSERT_EQ(hal.createProcessTap(TapDescription{}, tap), 0);
  StreamFormat f = AudioTapProperty::streamDescription(hal, tap);
  EXPECT_FALSE(f.isFloat32PCM());
  EXPECT_EQ(f.bitsPerChannel, 16u);
  EXPECT_EQ(hal.destroyProcessTap(tap), 0);
  hal.setTapFormatOverride(StreamFormat::float32(48000, 12, false));
  ASSERT_EQ(hal.createProcessTap(TapDescription{}, tap), 0);
  f = AudioTapProperty::streamDescription(hal, tap);
  EXPECT_TRUE(f.isFloat32PCM());
  EXPECT_EQ(f.channelsPerFrame, 12u);
  // The typed property read turns a failed status into an exception, unlike the channel count
  // below, which answers 0.
  hal.failOperation(SimHal::Op::tapFormat, fourCC("what"), 1);
  EXPECT_THROW(AudioTapProperty::streamDescription(hal, tap), AudioError);
  EXPECT_EQ(hal.destroyProcessTap(tap), 0);
  hal.setTapFormatOverride(std::nullopt);

  // 6- and 12-channel devices.
  const ObjectID six = hal.addDevice({"surround", "5.1", 48000, 512, 6});
  const ObjectID twelve = hal.addDevice({"array", "12", 48000, 512, 12});
  EXPECT_EQ(AudioSystem::outputChannelCount(hal, six), 6u);
  EXPECT_EQ(AudioSystem::outputChannelCount(hal, twelve), 12u);
  // A failed read and an unknown object both give 0 channels, so callers cannot tell either from a
  // device without outputs.
  hal.failOperation(SimHal::Op::outputStreamConfiguration, -1, 1);
  EXPECT_EQ(AudioSystem::outputChannelCount(hal, six), 0u);
  EXPECT_EQ(AudioSystem::outputChannelCount(hal, 777), 0u);
}

TEST(SimHalWorld, AVanishedTapGoesSilentAndAStalledDeviceStopsCalling) {
  SimHal hal;
  const ObjectID out = hal.addDevice({"speaker-1", "Lautsprecher", 48000, 128, 2});
  hal.play(kPlayer, SimSignal::sine(440.0, 0.5f));
  Passthrough pass;
  const Chain c = buildChain(hal, out, pass);
  hal.runCycles(5);
  EXPECT_EQ(pass.calls, 5);

  // The stall is set on the output device, yet it also stops the aggregate built on top of it:
  // neither the callback count nor the delivered cycles move.
  hal.setDeviceDelivers(out, false);
  hal.runCycles(5);
  EXPECT_EQ(pass.calls, 5);
  EXPECT_EQ(hal.cyclesDelivered(out), 5u);
  hal.setDeviceDelivers(out, true);

  hal.vanishTap(c.tap);
  std::vector<ObjectID> taps;
  ASSERT_EQ(hal.tapList(taps), 0);
  EXPECT_TRUE(taps.empty());
  EXPECT_FALSE(hal.isMuted(kPlayer)) << "nothing captures the process any more";
  // The aggregate keeps running without its tap. The callback is still called, 5 + 3 = 8 times,
  // but with an empty input list.
  hal.runCycles(3);
  EXPECT_EQ(pass.calls, 8);
  EXPECT_EQ(pass.inBuffers, 0u) << "the aggregate's input is gone";
  // The tap no longer exists, so destroying it is an error. That is why the rest is taken down
  // step by step here: teardown expects every call to succeed.
  EXPECT_EQ(hal.destroyProcessTap(c.tap), status::badObject);
  EXPECT_EQ(hal.stopDevice(c.aggregate, c.proc), 0);
  EXPECT_EQ(hal.destroyIOProc(c.aggregate, c.proc), 0);
  EXPECT_EQ(hal.destroyAggregateDevice(c.aggregate), 0);
  EXPECT_EQ(hal.liveTaps() + hal.liveAggregateDevices() + hal.liveIOProcs(), 0u);
}

TEST(SimHalWorld, AggregateReadsFollowTheOutputDevice) {
  // Interleaved buffers, and at most 4096 frames of device output are kept.
  SimHal hal(SimHal::Options{SimHal::Layout::interleaved, 4096});
  const ObjectID out = hal.addDevice({"surround", "5.1", 44100, 1024, 6});
  hal.play(kPlayer, SimSignal::sine(440.0));
  Passthrough pass;
  const Chain c = buildChain(hal, out, pass);
  double rate = 0;
  uint32_t frames = 0;
  std::string uid, name;
  ASSERT_EQ(hal.nominalSampleRate(c.aggregate, rate), 0);
  ASSERT_EQ(hal.bufferFrameSize(c.aggregate, frames), 0);
  ASSERT_EQ(hal.deviceUID(c.aggregate, uid), 0);
  ASSERT_EQ(hal.objectName(c.aggregate, name), 0);
  // Rate, buffer size and channel count come from the output device, whereas UID and name come
  // from the aggregate's own description.
  EXPECT_EQ(rate, 44100);
  EXPECT_EQ(frames, 1024u);
  EXPECT_EQ(uid, "de.korvani.tuner.aggregate.1");
  EXPECT_EQ(name, "KORVANI Dedid");
  EXPECT_EQ(AudioSystem::outputChannelCount(hal, c.aggregate), 6u);
  bool running = false;
  ASSERT_EQ(hal.deviceIsRunning(c.aggregate, running), 0);
  EXPECT_TRUE(running);

  hal.runCycles(2);
  EXPECT_EQ(pass.inBuffers, 1u) << "interleaved: one buffer";
  // The tap delivers two channels even though the device has six.
  EXPECT_EQ(pass.inChannels0, 2u);
  EXPECT_EQ(pass.outBuffers, 1u);
  EXPECT_EQ(pass.outChannels0, 6u);
  // Only 4096 frames are kept for inspection.
  hal.runCycles(10);
  // 12 cycles of 1024 frames make 12288 frames, three times the limit. The 4096 kept frames hold 6
  // samples each.
  EXPECT_EQ(hal.deviceOutput(out).size(), 4096u * 6u);

  std::vector<ObjectID> devices;
  ASSERT_EQ(hal.deviceList(devices), 0);
  EXPECT_EQ(devices, (std::vector<ObjectID>{out, c.aggregate}));
  AggregateDescription bad;
  // The main device is looked up by UID, and an unknown one makes the creation fail.
  bad.mainSubdeviceUID = "nowhere";
  ObjectID none = 0;
  EXPECT_EQ(hal.createAggregateDevice(bad, none), status::badDevice);
  teardown(hal, c);
}

TEST(SimHalWorld, SignalsFromVectorsAndFiles) {
  SimHal hal;
  // Four frames per cycle and one channel, so two cycles give exactly eight samples: the three of
  // the signal, then zeros, because this signal does not repeat.
  const ObjectID out = hal.addDevice({"speaker-1", "Lautsprecher", 48000, 4, 1});
  hal.play(kPlayer, SimSignal::samples({0.1f, 0.2f, 0.3f}, 1, false));
  hal.runCycles(2);
  EXPECT_EQ(hal.deviceOutput(out), (std::vector<float>{0.1f, 0.2f, 0.3f, 0, 0, 0, 0, 0}));

  // The process ID in the name keeps test runs in parallel from overwriting each other's file.
  const auto path = std::filesystem::temp_directory_path() / ("sim_hal_signal_" + std::to_string(getpid()) + ".wav");
  {
    SF_INFO info{};
    info.samplerate = 48000;
    info.channels = 2;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_NE(f, nullptr);
    const float frames[] = {0.5f, -0.5f, 0.25f, -0.25f};
    ASSERT_EQ(sf_writef_float(f, frames, 2), 2);
    // Closed before reading, since the header is only complete once the file is closed.
    sf_close(f);
  }
  const SimSignal fromFile = SimSignal::fromFile(path.string());
  // Deleted before rendering, so the signal must have taken its samples from the file already.
  std::filesystem::remove(path);
  std::vector<float> rendered(6);
  // Three frames are asked of a file with two, so the third is the first one again.
  fromFile.render(0, 3, 48000, 2, rendered.data());
  EXPECT_EQ(rendered, (std::vector<float>{0.5f, -0.5f, 0.25f, -0.25f, 0.5f, -0.5f})) << "loops";
  EXPECT_THROW(SimSignal::fromFile("/nonexistent/file.wav"), std::runtime_error);
}

TEST(SimHalWorld, SteadyCyclesAllocateNothing) {
  KORVANI_REQUIRE_ALLOC_COUNTING();
  SimHal hal;
  const ObjectID out = hal.addDevice({"speaker-1", "Lautsprecher", 48000, 256, 2});
  hal.play(kPlayer, SimSignal::chord({220.0, 330.0}));
  Passthrough pass;
  const Chain c = buildChain(hal, out, pass);
  hal.runCycles(3);  // buffers reach their size
  // Counting starts only after the warm-up cycles, whose buffer growth would otherwise show up as
  // allocations.
  korvani::test::AllocScope scope;
  hal.runCycles(200);
  EXPECT_EQ(scope.allocations(), 0u) << "tests may count allocations of an IO procedure around runCycles";
  teardown(hal, c);
}

TEST(SimHalWorld, TheClockThreadRunsCyclesUntilStopped) {
  SimHal hal;
  hal.addDevice({"speaker-1", "Lautsprecher", 48000, 64, 2});
  hal.play(kPlayer, SimSignal::sine(440.0));
  Passthrough pass;
  std::promise<void> reached;
  // Both fields are set before the clock thread starts, since they are not atomic and the callback
  // reads them there.
  pass.reached = &reached;
  pass.reachAt = 50;
  ObjectID out = 0;
  ASSERT_EQ(hal.defaultOutputDevice(out), 0);
  const Chain c = buildChain(hal, out, pass);
  hal.startClockThread(0.0);
  // Waits for the 50th callback instead of sleeping. The limit of 10 s turns a clock that never
  // runs into a failure rather than a hang.
  ASSERT_EQ(reached.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // stopDevice returns only when no cycle runs: afterwards the count stands still.
  ASSERT_EQ(hal.stopDevice(c.aggregate, c.proc), 0);
  // Read while the clock thread is still alive: the count may not change although cycles could go
  // on. Stopping the thread first would prove nothing about stopDevice.
  const int calls = pass.calls;
  hal.stopClockThread();
  EXPECT_EQ(pass.calls, calls);
  // The device is already stopped, so the remaining steps are done directly instead of through
  // teardown.
  EXPECT_EQ(hal.destroyIOProc(c.aggregate, c.proc), 0);
  EXPECT_EQ(hal.destroyAggregateDevice(c.aggregate), 0);
  EXPECT_EQ(hal.destroyProcessTap(c.tap), 0);
}

TEST(SimHalWorld, AudioAndVirtualTimeRunAlongside) {
  VirtualTime vt;
  auto q = vt.makeQueue("de.korvani.tuner.ton-waechter");
  SimHal hal;
  const ObjectID out = hal.addDevice({"speaker-1", "Lautsprecher", 48000, 480, 2});  // 10 ms cycles
  Passthrough pass;
  hal.play(kPlayer, SimSignal::sine(440.0));
  const Chain c = buildChain(hal, out, pass);
  // A supervisor ticking every 0.1 s sees the cycles that happened in between.
  std::vector<int> callsAtTick;
  auto tick = vt.mainLoop()->every(0.1, 0.0, [&] { callsAtTick.push_back(pass.calls); });
  // 0.35 s at 10 ms per cycle gives 35 callbacks. The tick at 0.1 s already sees 10, so the cycle
  // due at the same moment has run before it.
  hal.runAlongside(vt, 0.35);
  EXPECT_DOUBLE_EQ(vt.now(), 0.35);
  EXPECT_EQ(pass.calls, 35);
  EXPECT_EQ(callsAtTick, (std::vector<int>{10, 20, 30}));
  // A stalled device: time goes on, cycles do not.
  hal.setDeviceDelivers(out, false);
  // Time moves on to 0.55 s, so the supervisor ticks at 0.4 and 0.5 s and reads 35 both times.
  hal.runAlongside(vt, 0.2);
  EXPECT_EQ(pass.calls, 35);
  EXPECT_EQ(callsAtTick, (std::vector<int>{10, 20, 30, 35, 35}));
  // The tick refers to local variables of this test, so it must not fire after they are gone.
  tick.cancel();
  teardown(hal, c);
}
