// How short bursts ("clicks") came through an engine: each one looked for in
// the output after the place it was put in. An event is a run above a quarter
// of the burst height (gaps of up to 48 frames, 1 ms, join); a click is lost
// without an event above half its height, doubled with two or more events.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

namespace korvani::testhilfe {

struct Klickzahl {
  int lost = 0;
  int doubled = 0;
};

// `out` holds frames of `stride` samples; channel 0 is judged over `reach`
// frames from each place in `at`. `amp` is the bursts' height.
inline Klickzahl zaehleKlicks(const std::vector<float>& out, std::size_t stride, const std::vector<std::size_t>& at,
                              std::size_t reach, double amp) {
  Klickzahl result;
  const std::size_t frames = out.size() / stride;
  for (const std::size_t c : at) {
    int events = 0;
    double strongest = 0.0, peak = 0.0;
    std::size_t quiet = 0;
    for (std::size_t i = c; i < c + reach && i < frames; ++i) {
      const double y = std::fabs(out[stride * i]);
      if (y > 0.25 * amp) {
        if (peak == 0.0) ++events;
        peak = std::max(peak, y);
        quiet = 0;
      } else if (peak > 0.0 && ++quiet > 48) {
        strongest = std::max(strongest, peak);
        peak = 0.0;
      }
    }
    strongest = std::max(strongest, peak);
    if (strongest < 0.5 * amp) ++result.lost;
    if (events > 1) ++result.doubled;
  }
  return result;
}

}  // namespace korvani::testhilfe
