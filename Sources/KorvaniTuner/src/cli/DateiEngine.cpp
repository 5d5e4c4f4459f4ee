/*
 * Wraps three pitch engines with C interfaces behind one object that processes interleaved audio
 * block by block. The two factories create one engine, set its factor, reset it and store its
 * latency in frames; if a step fails they return null with a message. A finished object holds
 * exactly one non-null engine handle, and verarbeite() chooses its path by testing which one it
 * is. The name functions translate between command-line names and engine kinds, with the splice
 * engine handled apart from the table.
 */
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

using pelmar::EngineSettings;

}  // namespace

namespace {
bool gleichOhneGross(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Folds only ASCII letters and does not depend on the locale; other bytes must match exactly.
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

bool istSpliceEngine(std::string_view name) noexcept { return gleichOhneGross(name, kSpliceEngineName); }

std::unique_ptr<DateiEngine> DateiEngine::erzeugeSplice(int kanaele, double rate, double faktor, std::string& fehler) {
  // make_unique cannot reach the private constructor; the nothrow form turns a failed allocation
  // into a message.
  std::unique_ptr<DateiEngine> e(new (std::nothrow) DateiEngine(kanaele));
  if (!e) {
    fehler = "out of memory";
    return nullptr;
  }
  e->splice_ = rt_splice_create(static_cast<std::uint32_t>(kanaele), rate);
  // Factor before reset: the file starts at the factor, without a glide.
  if (e->splice_ == nullptr || rt_splice_set_factor(e->splice_, faktor) < 0) {
    fehler = tx("cli.error.engine", {kSpliceEngineName, std::to_string(kanaele), std::to_string(static_cast<long>(rate))});
    return nullptr;
  }
  rt_splice_reset(e->splice_);
  // Seconds to whole frames: 0.0101 s at 44100 Hz is 445.41 and becomes 445.
  e->latenzFrames_ = std::llround(rt_splice_start_delay_seconds(e->splice_) * rate);
  return e;
}

std::string engineNamen() {
  std::string s;
  for (const EngineName& z : kEngineNamen) s += (s.empty() ? "" : ", ") + std::string(z.name);
  // Added by hand, because the splice engine has no entry in kEngineNamen.
  return s + ", " + kSpliceEngineName;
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
    e->lowLatency_ = rt_engine_create(EngineSettings::grainFrames, rate);
    // Factor before reset: the file starts at the factor, without a glide.
    if (e->lowLatency_ != nullptr && rt_engine_set_factor(e->lowLatency_, faktor) >= 0) {
      rt_engine_reset(e->lowLatency_);
      latenz = rt_engine_latency_seconds(e->lowLatency_);
    } else {
      // A refused factor is brought to the same state as a failed creation, so the single check
      // below covers both for either engine.
      rt_engine_destroy(e->lowLatency_);
      e->lowLatency_ = nullptr;
    }
  } else {
    // The largest block is fixed here from kBlockFrames, which is why verarbeite() must not be
    // given more frames.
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
    fehler = tx("cli.error.engine", {pelmar::engineName(kind), std::to_string(kanaele), std::to_string(static_cast<long>(rate))});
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

// Channel c starts at sample c and advances by the channel count: in stereo, channel 1 uses
// samples 1, 3, 5. The low-latency engine handles one channel per call, the others need all
// channel slots set before one process call. The slots are set for each block because the buffers
// may change between calls.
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
