#include "cli/DateiEngine.h"

#include <cmath>
#include <new>

#include "KorvaniTuner/Modusbeschreibung.h"
#include "PelmarDSP/PelmarDSP.h"
#include "cli/Texte.h"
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

namespace {
bool gleichOhneGross(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto klein = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (klein(a[i]) != klein(b[i])) return false;
  }
  return true;
}
}  // namespace

std::optional<EngineKind> engineAusName(std::string_view name) noexcept {
  for (const EngineName& z : kEngineNamen)
    if (gleichOhneGross(name, z.name)) return z.kind;
  return std::nullopt;
}

const char* engineName(EngineKind kind) noexcept {
  for (const EngineName& z : kEngineNamen)
    if (z.kind == kind) return z.name.data();
  return "?";
}

std::string engineNamen() {
  std::string s;
  for (const EngineName& z : kEngineNamen) s += (s.empty() ? "" : ", ") + std::string(z.name);
  return s;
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
    fehler = tx("cli.error.engine", {engineName(kind), std::to_string(kanaele), std::to_string(static_cast<long>(rate))});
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
