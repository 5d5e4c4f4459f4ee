// One of the pitch engines driven over a file, block by block, through its C
// API exactly as the render path drives it: the low-latency engine per channel,
// a stretch engine or the splice engine through its channel slots.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "PelmarCore/EngineKind.h"

struct rt_engine;
struct rt_splice;
struct rt_stretch;

namespace korvani::cli {

// The engines' names on the command line: "lowLatency", "balanced",
// "highQuality", accepted in any case. Every mode parses them here.
[[nodiscard]] std::optional<pelmar::EngineKind> engineAusName(std::string_view name) noexcept;
// All names, comma-separated, for messages and help.
[[nodiscard]] std::string engineNamen();

// The command-line modes' fourth engine: not an EngineKind, so neither the
// settings nor the panel offer it. Its name in any case.
inline constexpr const char* kSpliceEngineName = "splice";
[[nodiscard]] bool istSpliceEngine(std::string_view name) noexcept;

class DateiEngine {
 public:
  // The block size the file modes use, as an audio device would.
  static constexpr std::uint32_t kBlockFrames = 512;

  // Nothing (with a message) when the engine cannot be made for this format.
  [[nodiscard]] static std::unique_ptr<DateiEngine> erzeuge(pelmar::EngineKind kind, int kanaele, double rate,
                                                            double faktor, std::string& fehler);
  [[nodiscard]] static std::unique_ptr<DateiEngine> erzeugeSplice(int kanaele, double rate, double faktor,
                                                                  std::string& fehler);
  ~DateiEngine();
  DateiEngine(const DateiEngine&) = delete;
  DateiEngine& operator=(const DateiEngine&) = delete;

  // The engine's own latency, rounded to whole frames (the splice engine's
  // start delay, around which its delay swings).
  [[nodiscard]] std::int64_t latenzFrames() const noexcept { return latenzFrames_; }

  // `frames` (at most kBlockFrames) interleaved frames in, as many out.
  void verarbeite(const float* ein, float* aus, std::uint32_t frames) noexcept;

 private:
  DateiEngine(int kanaele) noexcept : kanaele_(kanaele) {}

  int kanaele_;
  rt_engine* lowLatency_ = nullptr;
  rt_stretch* stretch_ = nullptr;
  rt_splice* splice_ = nullptr;
  std::int64_t latenzFrames_ = 0;
};

}  // namespace korvani::cli
