// What a simulated process plays.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace korvani::audio {

// A signal as a function of the frame index since the process started playing.
// Copies share sample data. Recorded samples play at the device rate as they are
// (no resampling); a mono source plays on every channel, a multi-channel source
// maps its channel c to output channel c (and repeats them cyclically beyond).
class SimSignal {
 public:
  static SimSignal sine(double hz, float amplitude = 0.5f);
  // Sum of sines, each at amplitude / number of notes, so the peak stays within amplitude.
  static SimSignal chord(std::vector<double> hz, float amplitude = 0.5f);
  static SimSignal silence();
  static SimSignal samples(std::vector<float> interleaved, uint32_t channels = 1, bool loop = true);
  // Reads an audio file (any format libsndfile knows); throws std::runtime_error
  // naming the file and the reason when it cannot be read.
  static SimSignal fromFile(const std::string& path, bool loop = true);

  // Writes `frames` interleaved frames of `channels` channels into out,
  // starting at `startFrame`. Allocates nothing.
  void render(uint64_t startFrame, uint32_t frames, double sampleRate, uint32_t channels, float* out) const noexcept;

 private:
  enum class Kind { silence, tones, samples };
  Kind kind_ = Kind::silence;
  std::vector<double> hz_;
  float amplitude_ = 0.0f;
  std::shared_ptr<const std::vector<float>> data_;
  uint32_t channels_ = 1;
  bool loop_ = true;
};

}  // namespace korvani::audio
