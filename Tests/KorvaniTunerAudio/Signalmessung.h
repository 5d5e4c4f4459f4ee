// Measurements of captured sound: channels, level and frequency, for every
// test that listens to what the simulation or the chain played.
#pragma once
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace korvani::audio::test {

// Channel c of interleaved frames.
inline std::vector<float> kanalAus(const std::vector<float>& interleaved, uint32_t channels, uint32_t c) {
  std::vector<float> out;
  for (std::size_t i = c; i < interleaved.size(); i += channels) out.push_back(interleaved[i]);
  return out;
}

inline std::vector<float> letzte(const std::vector<float>& x, std::size_t n) {
  return std::vector<float>(x.end() - static_cast<std::ptrdiff_t>(std::min(n, x.size())), x.end());
}

// Mean frequency from the first to the last rising zero crossing, interpolated
// between samples: cycles counted over the time they took.
inline double frequenz(const std::vector<float>& x, double rate) {
  double first = -1, last = -1;
  int cycles = 0;
  for (std::size_t i = 1; i < x.size(); ++i) {
    if (x[i - 1] < 0 && x[i] >= 0) {
      const double t = double(i - 1) + double(-x[i - 1]) / double(x[i] - x[i - 1]);
      if (first < 0) first = t;
      else ++cycles;
      last = t;
    }
  }
  return cycles > 0 ? cycles * rate / (last - first) : 0.0;
}

inline double cents(double f, double ref) { return 1200.0 * std::log2(f / ref); }

inline double rms(const std::vector<float>& x) {
  double s = 0;
  for (float v : x) s += double(v) * double(v);
  return x.empty() ? 0.0 : std::sqrt(s / double(x.size()));
}

}  // namespace korvani::audio::test
