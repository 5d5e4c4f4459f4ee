#include "cli/DateiEngine.h"

#include <cmath>
#include <new>

#include "PelmarDSP/PelmarDSP.h"
#include "PelmarStretch/PelmarStretch.h"

namespace korvani::cli {
namespace {

using pelmar::EngineKind;

using pelmar::EngineSettings;

}  // namespace

std::unique_ptr<DateiEngine> DateiEngine::erzeuge(EngineKind kind, int kanaele, double rate, double faktor,
                                                  std::string& fehler) {
  std::unique_ptr<DateiEngine> e(new (std::nothrow) DateiEngine(kanaele));
  if (!e) {
    fehler = "out of memory";
    return nullptr;
  }
  double latenz = 0.0;
  if (kind == EngineKind::lowLatency) {
    e->lowLatency_ = rt_engine_create(EngineSettings::grainFrames, rate);
    // Factor before reset: the file starts at the factor, without a glide.
    if (e->lowLatency_ != nullptr && rt_engine_set_factor(e->lowLatency_, faktor) >= 0) {
      rt_engine_reset(e->lowLatency_);
      latenz = rt_engine_latency_seconds(e->lowLatency_);
    } else {
      rt_engine_destroy(e->lowLatency_);
      e->lowLatency_ = nullptr;
    }
  } else {
    e->stretch_ = rt_stretch_create_custom(static_cast<std::uint32_t>(kanaele), rt_stretch_max_block_for_buffer(kBlockFrames),
                                           rate, EngineSettings::blockMs(kind), EngineSettings::intervalMs);
    if (e->stretch_ != nullptr && rt_stretch_set_factor(e->stretch_, faktor) >= 0) {
      rt_stretch_reset(e->stretch_);
      latenz = rt_stretch_latency_seconds(e->stretch_);
    } else {
      rt_stretch_destroy(e->stretch_);
      e->stretch_ = nullptr;
    }
  }
  if (e->lowLatency_ == nullptr && e->stretch_ == nullptr) {
    fehler = "the " + std::string(pelmar::engineName(kind)) + " engine cannot be made for " +
             std::to_string(kanaele) + " channels at " + std::to_string(static_cast<long>(rate)) + " Hz";
    return nullptr;
  }
  e->latenzFrames_ = std::llround(latenz * rate);
  return e;
}

DateiEngine::~DateiEngine() {
  rt_engine_destroy(lowLatency_);
  rt_stretch_destroy(stretch_);
}

void DateiEngine::verarbeite(const float* ein, float* aus, std::uint32_t frames) noexcept {
  const auto n = static_cast<std::uint32_t>(kanaele_);
  if (lowLatency_ != nullptr) {
    for (std::uint32_t c = 0; c < n; ++c) rt_engine_process_channel(lowLatency_, c, ein + c, n, aus + c, n, frames);
    return;
  }
  for (std::uint32_t c = 0; c < n; ++c) rt_stretch_set_channel(stretch_, c, ein + c, n, aus + c, n);
  rt_stretch_process(stretch_, frames);
}

}  // namespace korvani::cli
