// A simulated world for the tap engine: one speaker, the tuner's own process,
// virtual time, and real-time objects that are counted (and can be made to fail).
#pragma once
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "KorvaniTuner/Audio/SimHal.h"
#include "KorvaniTuner/Audio/TapEngine.h"
#include "PelmarCore/AppIdentity.h"
#include "PelmarCore/VirtualTime.h"
#include "Signalmessung.h"

namespace korvani::audio::test {

// Which real-time creation fails (none: all succeed).
enum class RtFehler { none, engine, balanced, highQuality, switcher, fifo };

struct RtZaehler {
  // Creation and destruction of real-time objects, in order, while `protokolliere` is set.
  std::mutex mutex;
  bool protokolliere = false;
  std::vector<std::string> protokoll;
  void notiere(const char* was) {
    std::lock_guard lock(mutex);
    if (protokolliere) protokoll.emplace_back(was);
  }
  std::atomic<int> live{0};
  std::atomic<int> engineResets{0};
  std::atomic<int> stretchResets{0};  // both stretch engines
  std::atomic<uint32_t> lastMaxBlock{0};
  std::atomic<int> stretchesMade{0};
  RtFehler fehler = RtFehler::none;
};
inline RtZaehler gRt;

// A real-time object just made: counted when there is one, the call noted.
template <class T>
T* gezaehlt(T* made, const char* was) {
  if (made) ++gRt.live;
  gRt.notiere(was);
  return made;
}

// A real-time object freed: uncounted and noted when there is one.
template <class T>
void freigegeben(T* object, void (*destroy)(T*), const char* was) {
  if (object) {
    --gRt.live;
    gRt.notiere(was);
  }
  destroy(object);
}

inline TapEngine::RealtimeOps countingOps() {
  TapEngine::RealtimeOps ops;
  ops.createEngine = [](uint32_t grain, double rate) -> rt_engine* {
    if (gRt.fehler == RtFehler::engine) return nullptr;
    return gezaehlt(rt_engine_create(grain, rate), "rt_engine_create");
  };
  ops.resetEngine = [](rt_engine* e) {
    ++gRt.engineResets;
    rt_engine_reset(e);
  };
  ops.destroyEngine = [](rt_engine* e) { freigegeben(e, rt_engine_destroy, "rt_engine_destroy"); };
  ops.createStretch = [](uint32_t ch, uint32_t maxBlock, double rate, double blockMs, double intervalMs) -> rt_stretch* {
    const int n = gRt.stretchesMade++;
    gRt.lastMaxBlock = maxBlock;
    if ((gRt.fehler == RtFehler::balanced && n % 2 == 0) || (gRt.fehler == RtFehler::highQuality && n % 2 == 1))
      return nullptr;
    return gezaehlt(rt_stretch_create_custom(ch, maxBlock, rate, blockMs, intervalMs), "rt_stretch_create");
  };
  ops.resetStretch = [](rt_stretch* s) {
    ++gRt.stretchResets;
    rt_stretch_reset(s);
  };
  ops.destroyStretch = [](rt_stretch* s) { freigegeben(s, rt_stretch_destroy, "rt_stretch_destroy"); };
  ops.createSwitch = [](double rate) -> rt_switch* {
    if (gRt.fehler == RtFehler::switcher) return nullptr;
    return gezaehlt(rt_switch_create(rate), "rt_switch_create");
  };
  ops.destroySwitch = [](rt_switch* s) { freigegeben(s, rt_switch_destroy, "rt_switch_destroy"); };
  ops.createFifo = [](uint32_t n) -> rt_fifo* {
    if (gRt.fehler == RtFehler::fifo) return nullptr;
    return gezaehlt(rt_fifo_create(n), "rt_fifo_create");
  };
  ops.destroyFifo = [](rt_fifo* f) { freigegeben(f, rt_fifo_destroy, "rt_fifo_destroy"); };
  return ops;
}

inline constexpr double kRate = 48000.0;
inline constexpr int32_t kPlayer = 4242;  // a program that plays

struct Welt {
  VirtualTime time;
  std::shared_ptr<SimHal> hal;
  ObjectID speaker = kNoObject;
  std::shared_ptr<SerialQueue> listenerQueue;
  std::shared_ptr<TapEngine> engine;
  std::vector<std::string> rebuilds;  // reasons, as they arrived on the listener queue

  explicit Welt(SimHal::DeviceConfig device = {"sim-speaker", "Simulierter Lautsprecher", kRate, 512, 2},
                SimHal::Options options = {})
      : hal(std::make_shared<SimHal>(options)) {
    gRt.fehler = RtFehler::none;
    speaker = hal->addDevice(std::move(device));
    hal->addProcess(static_cast<int32_t>(getpid()));
    listenerQueue = time.makeQueue(appScopedName(kDeviceListenerQueueSuffix));
    engine = TapEngine::make(hal, listenerQueue, [this] { return time.now(); }, countingOps());
    engine->setOnRebuildNeeded([this](const std::string& reason) { rebuilds.push_back(reason); });
  }
  ~Welt() {
    engine.reset();
    gRt.fehler = RtFehler::none;
  }

  // Runs audio cycles and virtual time together.
  void spiele(double seconds) { hal->runAlongside(time, seconds); }
};

}  // namespace korvani::audio::test
