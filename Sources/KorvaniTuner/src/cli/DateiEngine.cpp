#include "cli/DateiEngine.h"

#include <cmath>
#include <new>
#include <strings.h>

#include "PelmarDSP/PelmarDSP.h"
#include "PelmarStretch/PelmarStretch.h"

namespace korvani::cli {
namespace {

using pelmar::EngineKind;

// The numbers the capture chain builds its engines with.
constexpr std::uint32_t kGrainFrames = 2048;
constexpr double kBalancedBlockMs = 120.0;
constexpr double kHighQualityBlockMs = 240.0;
constexpr double kIntervalMs = 30.0;

}  // namespace

std::optional<EngineKind> engineAusName(std::string_view name) noexcept {
  if (name == "lowLatency") return EngineKind::lowLatency;
  if (name == "balanced") return EngineKind::balanced;
  if (name == "highQuality") return EngineKind::highQuality;
  return std::nullopt;
}

const char* engineName(EngineKind kind) noexcept {
  switch (kind) {
    case EngineKind::lowLatency: return "lowLatency";
    case EngineKind::balanced: return "balanced";
    case EngineKind::highQuality: return "highQuality";
  }
  return "?";
}

bool istSpliceEngine(std::string_view name) noexcept {
  const std::string_view splice = kSpliceEngineName;
  return name.size() == splice.size() && strncasecmp(name.data(), splice.data(), splice.size()) == 0;
}

std::unique_ptr<DateiEngine> DateiEngine::erzeugeSplice(int kanaele, double rate, double faktor, std::string& fehler) {
  std::unique_ptr<DateiEngine> e(new (std::nothrow) DateiEngine(kanaele));
  if (!e) {
    fehler = "out of memory";
    return nullptr;
  }
  e->splice_ = rt_splice_create(static_cast<std::uint32_t>(kanaele), rate);
  // Factor before reset: the file starts at the factor, without a glide.
  if (e->splice_ == nullptr || rt_splice_set_factor(e->splice_, faktor) < 0) {
    fehler = std::string("the ") + kSpliceEngineName + " engine cannot be made for " + std::to_string(kanaele) +
             " channels at " + std::to_string(static_cast<long>(rate)) + " Hz";
    return nullptr;
  }
  rt_splice_reset(e->splice_);
  e->latenzFrames_ = std::llround(rt_splice_start_delay_seconds(e->splice_) * rate);
  return e;
}

std::unique_ptr<DateiEngine> DateiEngine::erzeuge(EngineKind kind, int kanaele, double rate, double faktor,
                                                  std::string& fehler) {
  std::unique_ptr<DateiEngine> e(new (std::nothrow) DateiEngine(kanaele));
  if (!e) {
    fehler = "out of memory";
    return nullptr;
  }
  double latenz = 0.0;
  if (kind == EngineKind::lowLatency) {
    e->lowLatency_ = rt_engine_create(kGrainFrames, rate);
    // Factor before reset: the file starts at the factor, without a glide.
    if (e->lowLatency_ != nullptr && rt_engine_set_factor(e->lowLatency_, faktor) >= 0) {
      rt_engine_reset(e->lowLatency_);
      latenz = rt_engine_latency_seconds(e->lowLatency_);
    } else {
      rt_engine_destroy(e->lowLatency_);
      e->lowLatency_ = nullptr;
    }
  } else {
    const double blockMs = kind == EngineKind::balanced ? kBalancedBlockMs : kHighQualityBlockMs;
    e->stretch_ = rt_stretch_create_custom(static_cast<std::uint32_t>(kanaele), rt_stretch_max_block_for_buffer(kBlockFrames),
                                           rate, blockMs, kIntervalMs);
    if (e->stretch_ != nullptr && rt_stretch_set_factor(e->stretch_, faktor) >= 0) {
      rt_stretch_reset(e->stretch_);
      latenz = rt_stretch_latency_seconds(e->stretch_);
    } else {
      rt_stretch_destroy(e->stretch_);
      e->stretch_ = nullptr;
    }
  }
  if (e->lowLatency_ == nullptr && e->stretch_ == nullptr) {
    fehler = std::string("the ") + engineName(kind) + " engine cannot be made for " + std::to_string(kanaele) +
             " channels at " + std::to_string(static_cast<long>(rate)) + " Hz";
    return nullptr;
  }
  e->latenzFrames_ = std::llround(latenz * rate);
  return e;
}

DateiEngine::~DateiEngine() {
  rt_engine_destroy(lowLatency_);
  rt_stretch_destroy(stretch_);
  rt_splice_destroy(splice_);
}

void DateiEngine::verarbeite(const float* ein, float* aus, std::uint32_t frames) noexcept {
  const auto n = static_cast<std::uint32_t>(kanaele_);
  if (lowLatency_ != nullptr) {
    for (std::uint32_t c = 0; c < n; ++c) rt_engine_process_channel(lowLatency_, c, ein + c, n, aus + c, n, frames);
    return;
  }
  if (splice_ != nullptr) {
    for (std::uint32_t c = 0; c < n; ++c) rt_splice_set_channel(splice_, c, ein + c, n, aus + c, n);
    rt_splice_process(splice_, frames);
    return;
  }
  for (std::uint32_t c = 0; c < n; ++c) rt_stretch_set_channel(stretch_, c, ein + c, n, aus + c, n);
  rt_stretch_process(stretch_, frames);
}

}  // namespace korvani::cli
