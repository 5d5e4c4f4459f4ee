// The real-time side of PipeWireHal's aggregate device: the filter's process
// callback hands the port buffers to the IO procedure as buffer lists. Shared
// with the tests; no PipeWire type appears here.
#pragma once
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

#include "KorvaniTuner/Audio/AudioHal.h"
#include "pipewire/PwChain.h"

namespace korvani::audio {

// The IO procedure as the real-time side sees it.
struct RtSlot {
  IOProc fn = nullptr;
  void* context = nullptr;
};

// One aggregate device's real-time state. The data thread reads `slot` once per
// cycle inside a `busy` bracket, so stopping can wait until no call is in flight.
struct AggregateRt {
  std::atomic<const RtSlot*> slot{nullptr};
  std::atomic<uint32_t> busy{0};
  RtSlot storage;
  std::array<AudioBuffer, pw::maxChannels> in{};
  std::array<AudioBuffer, pw::maxChannels> out{};

  // Not real-time. After this returns the procedure is not running and is not
  // called again until `slot` is set anew.
  void quiesce() noexcept {
    slot.store(nullptr);
    while (busy.load() != 0) std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
};

}  // namespace korvani::audio

extern "C" {
// The filter's process callback (korvani_pw_process_fn), user = AggregateRt.
// One buffer of one channel per port; a port without a buffer (not linked) is a
// channel without data. Outputs are zeroed before the IO procedure runs; with
// no procedure running the inputs pass through unchanged. Real-time safe.
void korvani_pw_hal_process(void* user, const float* const* inputs, float* const* outputs, uint32_t channels,
                            uint32_t frames);
}
