/*
 * Builds test signals as either silence, a sum of sine tones or stored samples, and writes them
 * out as interleaved float blocks. The factory functions settle the kind and its data up front,
 * falling back to silence when there is nothing to play. Rendering then depends only on that data
 * and the absolute start frame, so consecutive blocks join without any playback position being
 * kept.
 */
#include "KorvaniTuner/Audio/SimSignal.h"

#include <sndfile.h>

#include <cmath>
#include <numbers>
#include <stdexcept>

namespace korvani::audio {

SimSignal SimSignal::sine(double hz, float amplitude) { return chord({hz}, amplitude); }

SimSignal SimSignal::chord(std::vector<double> hz, float amplitude) {
  SimSignal s;
  s.kind_ = hz.empty() ? Kind::silence : Kind::tones;
  // Dividing by the tone count bounds the sum by the requested amplitude: two tones at 0.8 get 0.4
  // each. The size must be read before hz is moved away.
  s.amplitude_ = hz.empty() ? 0.0f : amplitude / static_cast<float>(hz.size());
  s.hz_ = std::move(hz);
  return s;
}

SimSignal SimSignal::silence() { return SimSignal{}; }

SimSignal SimSignal::samples(std::vector<float> interleaved, uint32_t channels, bool loop) {
  SimSignal s;
  s.channels_ = channels == 0 ? 1 : channels;
  s.loop_ = loop;
  // Drops a trailing partial frame; 7 values in 2 channels keep 6.
  const std::size_t whole = interleaved.size() / s.channels_ * s.channels_;
  interleaved.resize(whole);
  s.kind_ = whole == 0 ? Kind::silence : Kind::samples;
  s.data_ = std::make_shared<const std::vector<float>>(std::move(interleaved));
  return s;
}

SimSignal SimSignal::fromFile(const std::string& path, bool loop) {
  SF_INFO info{};
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
  if (f == nullptr) throw std::runtime_error("Audiodatei " + path + " nicht lesbar: " + sf_strerror(nullptr));
  std::vector<float> data(static_cast<std::size_t>(info.frames) * static_cast<std::size_t>(info.channels));
  const sf_count_t got = sf_readf_float(f, data.data(), info.frames);
  sf_close(f);
  if (got < 0) throw std::runtime_error("Audiodatei " + path + " nicht lesbar");
  // A short read leaves fewer frames than the header announced, so the unread tail is cut off.
  data.resize(static_cast<std::size_t>(got) * static_cast<std::size_t>(info.channels));
  return samples(std::move(data), static_cast<uint32_t>(info.channels), loop);
}

void SimSignal::render(uint64_t startFrame, uint32_t frames, double sampleRate, uint32_t channels,
                       float* out) const noexcept {
  const std::size_t n = static_cast<std::size_t>(frames) * channels;
  switch (kind_) {
    case Kind::silence:
      for (std::size_t i = 0; i < n; ++i) out[i] = 0.0f;
      return;
    case Kind::tones:
      for (uint32_t f = 0; f < frames; ++f) {
        const double t = static_cast<double>(startFrame + f) / sampleRate;
        double v = 0.0;
        for (double hz : hz_) v += std::sin(2.0 * std::numbers::pi * hz * t);
        const float s = amplitude_ * static_cast<float>(v);
        for (uint32_t c = 0; c < channels; ++c) out[static_cast<std::size_t>(f) * channels + c] = s;
      }
      return;
    case Kind::samples: {
      const std::size_t total = data_->size() / channels_;
      for (uint32_t f = 0; f < frames; ++f) {
        uint64_t idx = startFrame + f;
        const bool past = idx >= total;
        // total is nonzero here because empty data became silence. With 4 frames, frame 9 wraps to
        // 1.
        if (past && loop_) idx %= total;
        // Source channels repeat across the output: mono fills both stereo sides, while stereo
        // into mono keeps only channel 0. Frames are copied one to one, without resampling to
        // sampleRate.
        for (uint32_t c = 0; c < channels; ++c)
          out[static_cast<std::size_t>(f) * channels + c] =
              (past && !loop_) ? 0.0f : (*data_)[static_cast<std::size_t>(idx) * channels_ + c % channels_];
      }
      return;
    }
  }
}

}  // namespace korvani::audio
