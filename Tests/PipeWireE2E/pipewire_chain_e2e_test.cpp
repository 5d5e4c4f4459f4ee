// The chain on a real (private) PipeWire: a 440 Hz sine played by another
// process must reach the speaker only through our process function.
#include "PipeWireTest.h"
#include "pipewire/PwChain.h"

#include <gtest/gtest.h>

#include <atomic>
#include <sched.h>
#include <fstream>
#include <mutex>
#include <set>

using namespace korvani::e2e;
using namespace korvani::pw;

namespace {

constexpr double toneHz = 440.0;
constexpr double playAmplitude = 0.5;
// Halving separates the two paths by level: processed sound peaks at 0.25 and direct sound at 0.5.
// With the 10 % tolerance of expectTone the accepted ranges, 0.225 to 0.275 and 0.45 to 0.55,
// cannot overlap.
constexpr float gain = 0.5f;
constexpr const char* speaker = kSpeaker;

// The data thread's scheduling policy, noted once (a test-only system call).
std::atomic<int> dataThreadPolicy{-1};

// The channel pointers may be null: a missing output is skipped and a missing input gives silence.
extern "C" void halfGain(void* /*user*/, const float* const* in, float* const* out,
                         uint32_t channels, uint32_t frames) {
  // -1 means not noted yet, so later cycles normally cost one relaxed load and no system call.
  // Relaxed order is enough because no other data is published through this value.
  if (dataThreadPolicy.load(std::memory_order_relaxed) == -1)
    dataThreadPolicy.store(sched_getscheduler(0), std::memory_order_relaxed);
  for (uint32_t c = 0; c < channels; ++c) {
    if (out[c] == nullptr) continue;
    for (uint32_t i = 0; i < frames; ++i) out[c][i] = in[c] != nullptr ? gain * in[c][i] : 0.0f;
  }
}

// Fixture that holds a connection for watching the graph and, once a test builds it, the chain.
// Tests start real players and recorders as child processes, follow nodes, links and metadata
// through connection_, and judge the sound by the tone level recorded at the speaker.
class PipeWireChainE2E : public PipeWireTest {
 protected:
  void SetUp() override {
    PipeWireTest::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so this one has
    // to stop by itself.
    if (setUpStopped()) return;
    // events() is virtual and called here rather than in a constructor, so a derived fixture's
    // callbacks are the ones installed.
    connection_ = PwConnection::connect("korvani-e2e", events());
    // The short file suits tests that wait for the player to exit; the long one keeps a stream
    // present while its links are examined.
    ASSERT_TRUE(writeSine(pw_.file("sine.wav"), toneHz, playAmplitude, 1.5));
    ASSERT_TRUE(writeSine(pw_.file("long.wav"), toneHz, playAmplitude, 6.0));
  }
  void TearDown() override {
    PipeWireTest::TearDown();
    // The chain was built on *connection_, so it goes first.
    chain_.reset();
    connection_.reset();
  }

  // Hook for derived fixtures; the base listens to nothing.
  virtual GraphEvents events() { return {}; }

  ChainConfig config() {
    ChainConfig c;
    c.process = halfGain;
    return c;
  }

  pid_t startRecorder() {
    // Records what the speaker sink plays (stream.capture.sink), not a microphone, and
    // node.dont-reconnect keeps the recorder from being moved elsewhere. The file name is fixed,
    // so stop one recorder and read its result before starting the next.
    const pid_t pid = start({"pw-record", "--target", speaker, "-P",
                             "{ stream.capture.sink = true node.dont-reconnect = true }",
                             "--rate", "48000", "--channels", "2", "--format", "f32",
                             pw_.file("rec.wav")});
    // Waiting for the running state keeps the start of the sound from being missed. EXPECT rather
    // than ASSERT, because a function that returns a value cannot use ASSERT.
    EXPECT_TRUE(pollUntil([&] { return streamOf(pid, "Stream/Input/Audio", true).has_value(); }, 3000ms))
        << "recorder never ran";
    return pid;
  }
  Recording stopRecorder(pid_t pid) {
    // SIGINT lets pw-record close its file properly before it is read; a hard kill could leave the
    // WAV header unfinished.
    finish(pid, SIGINT, 3000ms);
    return readWav(pw_.file("rec.wav"));
  }

  // The node of a process's stream of the given class, optionally only once it runs.
  std::optional<NodeInfo> streamOf(pid_t pid, const std::string& mediaClass, bool running = false) {
    // The first match wins. An empty result also covers a process that has not created its stream
    // yet, so callers poll.
    for (const auto& n : connection_->nodes())
      if (n.pid == pid && n.mediaClass == mediaClass && (!running || n.state == NodeState::running))
        return n;
    return std::nullopt;
  }
  std::optional<NodeInfo> playbackOf(pid_t pid) { return streamOf(pid, "Stream/Output/Audio"); }

  // Starts a long player and waits until `ready` holds for its stream, whose
  // node id is left in `stream` as soon as it appears.
  template <class Ready>
  bool playLongUntil(std::uint32_t& stream, Ready ready, std::chrono::milliseconds timeout,
                     std::chrono::milliseconds step = 10ms) {
    const pid_t play = start({"pw-play", pw_.file("long.wav")});
    return pollUntil([&] {
      auto n = playbackOf(play);
      if (!n) return false;
      // Stored before ready runs, so a caller's failure message can use the id even when the
      // condition is never met. The player is left running either way.
      stream = n->id;
      return ready(stream);
    }, timeout, step);
  }

  // Nodes a node's outputs are linked to.
  std::set<std::uint32_t> linkedTo(std::uint32_t node) {
    // A set folds the links of both channels into one node id. Comparing it with a single id
    // therefore means linked there and nowhere else, and an unlinked node gives an empty set.
    std::set<std::uint32_t> out;
    for (const auto& l : connection_->links())
      if (l.outputNode == node) out.insert(l.inputNode);
    return out;
  }
  std::uint32_t speakerId() {
    for (const auto& n : connection_->nodes())
      if (n.name == speaker) return n.id;
    // 0 stands for not found.
    return 0;
  }
  std::optional<std::string> targetOf(std::uint32_t node) {
    // The value is the target's object serial as text, not its node id, so compare it with
    // tapSerial() and not with tapNodeId().
    for (const auto& e : connection_->metadata())
      if (e.metadata == "default" && e.subject == node && e.key == "target.object") return e.value;
    return std::nullopt;
  }

  // The strongest 0.1 s window of the tone in the recording, both channels.
  static void expectTone(const Recording& r, double expected, const char* what) {
    ASSERT_EQ(r.rate, 48000) << what;
    ASSERT_EQ(r.channels.size(), 2u) << what;
    for (const auto& ch : r.channels) {
      const auto w = windowAmplitudes(ch, toneHz, r.rate);
      ASSERT_FALSE(w.empty()) << what << ": empty recording";
      // Taking the strongest window ignores silence before and after the tone. It also exposes a
      // leak: one full window of direct sound would raise the peak to 0.5 where 0.25 is expected.
      const double peak = *std::max_element(w.begin(), w.end());
      EXPECT_NEAR(peak, expected, 0.1 * expected) << what;
    }
  }

  // Plays with `player` while the chain runs; checks the stream reached only
  // the tap and the speaker heard it processed.
  void playThroughChain(const std::vector<std::string>& player) {
    // The order matters: the chain stands before the player starts, and the recorder already runs,
    // so even the first moments of the stream are judged.
    chain_ = PwChain::build(*connection_, config());
    const pid_t rec = startRecorder();
    const pid_t play = start(player);
    const std::uint32_t spk = speakerId();
    // WirePlumber may link a new stream to the default sink for a moment
    // before our key reaches it; what matters is that nothing is heard of it,
    // which the level check below catches. The moment is printed.
    bool routed = false;
    int directSightings = 0;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // waitExit serves as both the exit test and the 10 ms pause between polls. Links have to be
    // sampled while the player lives, because they disappear with its stream.
    while (!waitExit(play, 10ms)) {
      if (auto n = playbackOf(play)) {
        const auto to = linkedTo(n->id);
        if (to.count(spk) != 0) ++directSightings;
        if (to.count(chain_->tapNodeId()) != 0) routed = true;
      }
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << player[0] << " did not finish";
    }
    // The player has already exited, so its pid must not stay among the children still to be
    // ended.
    std::erase(children_, play);
    // Gives the last buffers time to pass through the chain and reach the recorder.
    std::this_thread::sleep_for(200ms);
    const Recording r = stopRecorder(rec);
    EXPECT_TRUE(routed) << "the stream was never linked to the tap";
    std::printf("%s: linked directly to the speaker in %d of the 10 ms polls\n", player[0].c_str(),
                directSightings);
    expectTone(r, static_cast<double>(gain) * playAmplitude, player[0].c_str());
    EXPECT_EQ(chain_->cycleRate(), 48000u);
    EXPECT_GT(chain_->cycleFrames(), 0u);
    // The kernel may report the policy with SCHED_RESET_ON_FORK or-ed in; without the mask a
    // real-time thread would then not compare equal to SCHED_FIFO. This is printed, not checked,
    // since real-time rights depend on the machine.
    std::printf("cycle: %u frames at %u Hz; data thread %s\n", chain_->cycleFrames(), chain_->cycleRate(),
                (dataThreadPolicy.load() & ~SCHED_RESET_ON_FORK) == SCHED_FIFO ? "SCHED_FIFO" : "not real-time");
  }

  // Members are destroyed in reverse order, so with this order the chain would go before the
  // connection even without TearDown.
  std::unique_ptr<PwConnection> connection_;
  std::unique_ptr<PwChain> chain_;
};

TEST_F(PipeWireChainE2E, PwPlayStartedAfterBuildIsHeardOnlyProcessed) {
  playThroughChain({"pw-play", pw_.file("sine.wav")});
}

// paplay speaks the PulseAudio protocol, so its stream enters the graph by another route than that
// of pw-play. It must still be found under the player's pid, or routed stays false.
TEST_F(PipeWireChainE2E, PaplayIsHeardOnlyProcessed) {
  playThroughChain({"paplay", pw_.file("sine.wav")});
}

TEST_F(PipeWireChainE2E, StreamPlayingBeforeBuildIsMovedIntoTheChain) {
  std::uint32_t stream = 0;
  // Waits for a real link to the speaker first; otherwise the stream could be captured as a new
  // one and no move would be tested.
  ASSERT_TRUE(playLongUntil(stream, [&](std::uint32_t s) { return linkedTo(s).count(speakerId()) != 0; }, 3000ms));
  chain_ = PwChain::build(*connection_, config());
  // Equality, not membership: the old link to the speaker must be gone as well.
  ASSERT_TRUE(pollUntil([&] { return linkedTo(stream) == std::set<std::uint32_t>{chain_->tapNodeId()}; }, 1000ms))
      << "the running stream was not moved into the tap";
  EXPECT_EQ(targetOf(stream), std::to_string(chain_->tapSerial()));
  const pid_t rec = startRecorder();
  std::this_thread::sleep_for(1000ms);
  expectTone(stopRecorder(rec), static_cast<double>(gain) * playAmplitude, "moved stream");
}

// The chain asks for no quantum of its own: the graph runs at what its
// players ask for, and the filter at the same.
TEST_F(PipeWireChainE2E, ChainFollowsTheQuantumThePlayersAskFor) {
  chain_ = PwChain::build(*connection_, config());
  for (const char* latency : {"256", "2048"}) {
    const pid_t play = start({"pw-play", "--latency", latency, pw_.file("long.wav")});
    const auto frames = static_cast<std::uint32_t>(std::stoul(latency));
    EXPECT_TRUE(pollUntil([&] { return chain_->cycleFrames() == frames; }, 3000ms))
        << "asked " << latency << ", ran " << chain_->cycleFrames();
    // The first player has to end before the second asks for 2048, because PipeWire runs the graph
    // at the smallest latency requested and would stay at 256.
    finish(play, SIGKILL, 2000ms);
  }
}

// Liveness comes from the graph: every node and link of ours is destroyed by
// another program in turn. A link is made again at once; a destroyed tap or
// filter is reported gone.
TEST_F(PipeWireChainE2E, DestroyedLinksAreMadeAgainAndDestroyedNodesAreReported) {
  chain_ = PwChain::build(*connection_, config());
  std::uint32_t stream = 0;
  ASSERT_TRUE(playLongUntil(stream, [&](std::uint32_t s) { return linkedTo(s).count(chain_->tapNodeId()) != 0; },
                            3000ms));
  // Links that touch the filter on either side. The player's own links into the tap are left out,
  // so the count does not depend on who is playing.
  const auto ours = [&] {
    std::vector<LinkInfo> out;
    for (const auto& l : connection_->links())
      if (l.outputNode == chain_->filterNodeId() || l.inputNode == chain_->filterNodeId()) out.push_back(l);
    return out;
  };
  const auto before = ours();
  ASSERT_EQ(before.size(), 4u) << "two channels: tap -> filter and filter -> speaker";
  std::uint32_t destroyed = 0;
  // Links are destroyed one at a time. Waiting for both the relink counter and four links matters:
  // the link count alone could still be four because the destruction had not been noticed yet.
  for (const auto& l : before) {
    ASSERT_EQ(std::system(("pw-cli destroy " + std::to_string(l.id) + " >/dev/null 2>&1").c_str()), 0);
    ++destroyed;
    // Global ids are reused, so the new link may carry the old one's id.
    EXPECT_TRUE(pollUntil([&] { return chain_->relinks() == destroyed && ours().size() == 4u; }, 2000ms))
        << "link " << l.outputPort << " -> " << l.inputPort << " was not made again; links of ours "
        << ours().size();
  }
  EXPECT_EQ(chain_->relinks(), destroyed);
  const pid_t rec = startRecorder();
  std::this_thread::sleep_for(600ms);
  // A full link count does not prove that audio flows, so the level is checked as well.
  expectTone(stopRecorder(rec), static_cast<double>(gain) * playAmplitude, "after the links were made again");

  EXPECT_TRUE(chain_->tapAlive());
  // Makes sure there is a state to lose: filterState() turns empty once the node is gone, which
  // would prove nothing if it had been empty before.
  ASSERT_EQ(chain_->filterState(), NodeState::running);
  ASSERT_EQ(std::system(("pw-cli destroy " + std::to_string(chain_->filterNodeId()) + " >/dev/null 2>&1").c_str()), 0);
  EXPECT_TRUE(pollUntil([&] { return !chain_->filterState().has_value(); }, 2000ms)) << "a destroyed filter still reads";
  ASSERT_EQ(std::system(("pw-cli destroy " + std::to_string(chain_->tapNodeId()) + " >/dev/null 2>&1").c_str()), 0);
  EXPECT_TRUE(pollUntil([&] { return !chain_->tapAlive(); }, 2000ms)) << "a destroyed tap still lives";
}

TEST_F(PipeWireChainE2E, ExcludedProcessKeepsPlayingDirectly) {
  // The player starts before the chain because its pid has to be in the configuration given to
  // build.
  const pid_t play = start({"pw-play", pw_.file("long.wav")});
  ASSERT_TRUE(pollUntil([&] { return playbackOf(play).has_value(); }, 3000ms));
  ChainConfig c = config();
  c.excludedPid = play;
  chain_ = PwChain::build(*connection_, c);
  const pid_t rec = startRecorder();
  std::this_thread::sleep_for(1000ms);
  const Recording r = stopRecorder(rec);
  const auto stream = playbackOf(play);
  ASSERT_TRUE(stream.has_value());
  EXPECT_FALSE(targetOf(stream->id).has_value());
  EXPECT_EQ(linkedTo(stream->id), std::set<std::uint32_t>{speakerId()});
  // The unhalved amplitude shows the sound bypassed the process function.
  expectTone(r, playAmplitude, "excluded stream");
  EXPECT_TRUE(chain_->routedStreams().empty());
}

TEST_F(PipeWireChainE2E, TeardownLeavesNothingAndReturnsStreamsToTheSpeaker) {
  chain_ = PwChain::build(*connection_, config());
  // Kept from before the teardown, so the links can be checked against the ids of nodes that no
  // longer exist.
  const std::uint32_t tap = chain_->tapNodeId(), filter = chain_->filterNodeId();
  std::uint32_t stream = 0;
  ASSERT_TRUE(playLongUntil(stream, [&](std::uint32_t s) { return linkedTo(s).count(tap) != 0; }, 3000ms));

  const auto t0 = std::chrono::steady_clock::now();
  chain_->teardown();
  std::printf("teardown took %lld ms\n", static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                              std::chrono::steady_clock::now() - t0).count()));
  // A round trip to the server, so that the lists read below include the removals.
  ASSERT_TRUE(connection_->sync());
  for (const auto& n : connection_->nodes()) {
    EXPECT_NE(n.name, tapNodeName);
    EXPECT_NE(n.name, filterNodeName);
  }
  for (const auto& l : connection_->links()) {
    EXPECT_NE(l.outputNode, tap);
    EXPECT_NE(l.inputNode, tap);
    EXPECT_NE(l.outputNode, filter);
    EXPECT_NE(l.inputNode, filter);
  }
  for (const auto& e : connection_->metadata()) EXPECT_NE(e.key, "target.object") << e.subject;
  // Relinking the stream is the session manager's work and comes after the teardown, so it is
  // polled for rather than expected at once.
  EXPECT_TRUE(pollUntil([&] { return linkedTo(stream) == std::set<std::uint32_t>{speakerId()}; }, 1000ms));
  const pid_t rec = startRecorder();
  std::this_thread::sleep_for(600ms);
  expectTone(stopRecorder(rec), playAmplitude, "after teardown");
}

TEST_F(PipeWireChainE2E, KilledHolderReturnsStreamsAndNextStartCleansUp) {
  // The chain lives in a separate process, so SIGKILL ends it with no chance to clean up. Its
  // standard output goes to a file, from which the tap's serial is read.
  const pid_t holder = start({KORVANI_CHAIN_HOLDER}, pw_.file("holder.out"));
  std::string serial;
  ASSERT_TRUE(pollUntil([&] {
    // Opened anew on each poll, since the file may be missing or still empty; only the word serial
    // followed by a value counts as ready.
    std::ifstream in(pw_.file("holder.out"));
    std::string word;
    return static_cast<bool>(in >> word >> serial) && word == "serial";
  }, 5000ms)) << "the holder did not build its chain";

  std::uint32_t stream = 0;
  ASSERT_TRUE(playLongUntil(stream, [&](std::uint32_t s) {
    if (targetOf(s) != serial) return false;
    // The holder reports a serial but no node id, so its tap is recognised by name.
    for (const auto id : linkedTo(s))
      if (auto t = connection_->node(id); t && t->name == tapNodeName) return true;
    return false;
  }, 15000ms)) << "the holder's chain did not capture the stream";  // the holder's routing, as below
  std::this_thread::sleep_for(300ms);  // let the move settle: a crash mid-move is another case

  const auto killed = std::chrono::steady_clock::now();
  ::kill(holder, SIGKILL);
  // The signal has been sent already; 0 adds none and this only waits for the process to end.
  finish(holder, 0, 2000ms);
  ASSERT_TRUE(pollUntil([&] { return linkedTo(stream) == std::set<std::uint32_t>{speakerId()}; }, 2000ms))
      << "the stream did not return to the speaker; linked to " << [&] {
           std::string s;
           for (auto id : linkedTo(stream)) s += std::to_string(id) + " ";
           for (const auto& n : connection_->nodes()) if (n.id == stream) s += " state " + std::to_string(int(n.state));
           return s + " speaker " + std::to_string(speakerId()) + " target " + targetOf(stream).value_or("-");
         }();
  std::printf("stream back on the speaker %lld ms after SIGKILL\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::steady_clock::now() - killed).count()));
  // The server drops a client's nodes when the client dies, but the metadata entry is not tied to
  // it. That is why the node is gone while the key is still there.
  for (const auto& n : connection_->nodes()) EXPECT_NE(n.name, tapNodeName);
  EXPECT_EQ(targetOf(stream), serial) << "the dead key is expected to stay until removed";

  // A lingering node of our name, as a crashed older release could leave.
  ASSERT_EQ(std::system("pw-cli create-node adapter '{ factory.name = support.null-audio-sink "
                        "node.name = \"KORVANI Dedid System Tap\" media.class = Audio/Sink "
                        "audio.position = [ FL FR ] object.linger = true }' >/dev/null 2>&1"), 0);
  // The new node must be visible on this connection before removeOrphans is asked to count it.
  ASSERT_TRUE(pollUntil([&] {
    for (const auto& n : connection_->nodes())
      if (n.name == tapNodeName) return true;
    return false;
  }, 2000ms));

  // One node is the lingering tap made above, one key is the one left behind by the killed holder.
  const OrphanCount removed = removeOrphans(*connection_);
  EXPECT_EQ(removed.nodes, 1u);
  EXPECT_EQ(removed.keys, 1u);
  ASSERT_TRUE(pollUntil([&] { return !targetOf(stream).has_value(); }, 1000ms));
  for (const auto& n : connection_->nodes()) EXPECT_NE(n.name, tapNodeName);

  // The stream is still playing and has no key now, so a key with the new tap's serial can only
  // come from this build.
  chain_ = PwChain::build(*connection_, config());
  EXPECT_TRUE(pollUntil([&] { return targetOf(stream) == std::to_string(chain_->tapSerial()); }, 1000ms));
}

TEST_F(PipeWireChainE2E, PauseReturnsStreamsAndResumeCapturesThemAgain) {
  chain_ = PwChain::build(*connection_, config());
  std::uint32_t stream = 0;
  ASSERT_TRUE(playLongUntil(stream, [&](std::uint32_t s) {
    return linkedTo(s) == std::set<std::uint32_t>{chain_->tapNodeId()};
  }, 3000ms));

  // pause and resume return whether they changed anything, so a repeated call gives false.
  EXPECT_TRUE(chain_->pause());
  EXPECT_FALSE(chain_->pause());
  // Metadata echoes arrive later than a round trip: wait for ours.
  EXPECT_TRUE(pollUntil([&] { return !targetOf(stream).has_value(); }, 1000ms));
  ASSERT_TRUE(pollUntil([&] { return linkedTo(stream) == std::set<std::uint32_t>{speakerId()}; }, 1000ms));
  pid_t rec = startRecorder();
  std::this_thread::sleep_for(600ms);
  expectTone(stopRecorder(rec), playAmplitude, "paused");

  EXPECT_TRUE(chain_->resume());
  EXPECT_FALSE(chain_->resume());
  // The same stream is captured again without restarting its player.
  ASSERT_TRUE(pollUntil([&] { return linkedTo(stream) == std::set<std::uint32_t>{chain_->tapNodeId()}; }, 1000ms));
  rec = startRecorder();
  std::this_thread::sleep_for(600ms);
  expectTone(stopRecorder(rec), static_cast<double>(gain) * playAmplitude, "resumed");
}

TEST_F(PipeWireChainE2E, LostDaemonFailsFastAndTearsDownCleanly) {
  chain_ = PwChain::build(*connection_, config());
  pw_.stop();
  // The loss is noticed asynchronously. The calls below are meant to run on a connection already
  // known to be dead.
  ASSERT_TRUE(pollUntil([&] { return !connection_->connected(); }, 3000ms));
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(connection_->sync());
  EXPECT_THROW(PwChain::build(*connection_, config()), Failure);
  chain_->teardown();
  chain_.reset();
  // One limit covers sync, the failed build, teardown and destruction, so none of them may sit out
  // a long timeout waiting for a server that is gone.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 500ms);
  EXPECT_THROW(PwConnection::connect("korvani-e2e-late"), Failure);
}

// A tuner killed while WirePlumber is still moving a stream into its tap can
// leave the stream unlinked (silent) behind its dead key; removing dead keys at
// the next start must bring it back to the speaker.
TEST_F(PipeWireChainE2E, StreamStrandedByACrashMidMoveReturnsAtTheNextStart) {
  const pid_t holder = start({KORVANI_CHAIN_HOLDER}, pw_.file("holder.out"));
  // The first letter of the serial line is enough here: the test needs to know that the chain is
  // up, not its serial.
  ASSERT_TRUE(pollUntil([&] { return std::ifstream(pw_.file("holder.out")).peek() == 's'; }, 5000ms));
  // A stream that starts while the chain is up; killed while it is being moved.
  std::uint32_t stream = 0;
  // Catches the move half done: the key is set and the links are no longer just the speaker's,
  // which includes no links at all. The 1 ms step keeps the kill close to that moment.
  ASSERT_TRUE(playLongUntil(stream, [&](std::uint32_t s) {
    return targetOf(s).has_value() && linkedTo(s) != std::set<std::uint32_t>{speakerId()};
  }, 15000ms, 1ms));  // generous: on a loaded machine the holder's routing can take seconds
  ::kill(holder, SIGKILL);
  finish(holder, 0, 2000ms);
  std::this_thread::sleep_for(500ms);
  // Either outcome is allowed, as it depends on where the kill fell. It is remembered because it
  // decides the relink count expected below.
  const bool back = linkedTo(stream) == std::set<std::uint32_t>{speakerId()};
  std::printf("500 ms after the crash the stream is %s\n", back ? "back on the speaker" : "stranded");

  const OrphanCount removed = removeOrphans(*connection_);
  EXPECT_EQ(removed.keys, 1u);
  EXPECT_TRUE(pollUntil([&] { return linkedTo(stream) == std::set<std::uint32_t>{speakerId()}; }, 1000ms))
      << "the stream did not return to the speaker after the dead key was removed";
  // A stream that returned by itself needs no help; a stranded one must have been relinked by
  // removeOrphans, exactly once.
  EXPECT_EQ(removed.relinked, back ? 0u : 1u);
  const pid_t rec = startRecorder();
  std::this_thread::sleep_for(600ms);
  expectTone(stopRecorder(rec), playAmplitude, "recovered stream");
}

// ---- listeners -------------------------------------------------------------------

class PipeWireListenersE2E : public PipeWireChainE2E {
 protected:
  // Turns each event into a line of text that the test can wait for. The callbacks capture this
  // and use mutex_ and log_, which are destroyed before the base class's connection_, so the reset
  // of connection_ in TearDown must stay.
  GraphEvents events() override {
    GraphEvents e;
    e.defaultSinkChanged = [this](const std::string& name) { note("sink " + name); };
    e.rateChanged = [this](std::uint32_t rate) { note("rate " + std::to_string(rate)); };
    e.streamAdded = [this](const NodeInfo& n) { note("added " + std::to_string(n.pid)); };
    e.streamRemoved = [this](std::uint32_t) { note("removed"); };
    e.streamStateChanged = [this](const NodeInfo& n) {
      // States other than running are all logged as stopped.
      note((n.state == NodeState::running ? "running " : "stopped ") + std::to_string(n.pid));
    };
    return e;
  }
  void note(std::string s) {
    // Events may arrive on another thread than the test's, so the log is written and searched
    // under the lock.
    std::lock_guard<std::mutex> l(mutex_);
    log_.push_back(std::move(s));
  }
  bool seen(const std::string& s) {
    std::lock_guard<std::mutex> l(mutex_);
    // Matches whole entries in the full history, which is not cleared. A hit means the event
    // happened at some point, not that it was the latest.
    return std::find(log_.begin(), log_.end(), s) != log_.end();
  }
  std::mutex mutex_;
  std::vector<std::string> log_;
};

TEST_F(PipeWireListenersE2E, ReportStreamsDefaultSinkAndRate) {
  EXPECT_EQ(connection_->defaultSinkName(), speaker);
  EXPECT_EQ(connection_->graphRate(), 48000u);

  const pid_t play = start({"pw-play", pw_.file("sine.wav")});
  const std::string p = std::to_string(play);
  EXPECT_TRUE(pollUntil([&] { return seen("added " + p) && seen("running " + p); }, 3000ms));
  // Sends no signal: the short file has to play to its end, so that the removal comes from a
  // normal exit.
  finish(play, 0, 5000ms);
  EXPECT_TRUE(pollUntil([&] { return seen("removed"); }, 2000ms));

  ASSERT_EQ(std::system("pw-cli create-node adapter '{ factory.name = support.null-audio-sink "
                        "node.name = other-speaker media.class = Audio/Sink "
                        "audio.position = [ FL FR ] object.linger = true }' >/dev/null 2>&1"), 0);
  ASSERT_TRUE(pollUntil([&] {
    for (const auto& n : connection_->nodes())
      if (n.name == "other-speaker") return true;
    return false;
  }, 2000ms));
  ASSERT_EQ(std::system("pactl set-default-sink other-speaker"), 0);
  EXPECT_TRUE(pollUntil([&] { return seen("sink other-speaker"); }, 2000ms));
  EXPECT_EQ(connection_->defaultSinkName(), "other-speaker");

  // The default sink vanishing is a change too; WirePlumber then names the next one.
  std::uint32_t other = 0;
  for (const auto& n : connection_->nodes())
    if (n.name == "other-speaker") other = n.id;
  ASSERT_EQ(std::system(("pw-cli destroy " + std::to_string(other) + " >/dev/null").c_str()), 0);
  // The entry with an empty name records the moment without a default sink. The getter is polled
  // along with it because the next sink is named only afterwards.
  EXPECT_TRUE(pollUntil([&] { return seen("sink ") && connection_->defaultSinkName() == speaker; }, 2000ms));
  EXPECT_TRUE(pollUntil([&] { return seen(std::string("sink ") + speaker); }, 2000ms));

  // The server's settings metadata forces the rate of the whole graph, so both the listener and
  // the chain built afterwards have to show 44100.
  ASSERT_EQ(std::system("pw-metadata -n settings 0 clock.force-rate 44100 >/dev/null"), 0);
  EXPECT_TRUE(pollUntil([&] { return seen("rate 44100"); }, 2000ms));
  EXPECT_EQ(connection_->graphRate(), 44100u);
  // The chain's cycles run at the forced rate too.
  chain_ = PwChain::build(*connection_, config());
  EXPECT_TRUE(pollUntil([&] { return chain_->cycleRate() == 44100u; }, 2000ms)) << chain_->cycleRate();
  std::printf("at a forced 44100 Hz: %u frames per cycle\n", chain_->cycleFrames());
}

}  // namespace
