/*
 * Builds the two sample formats and wraps three HAL reads, with two ways of reporting failure: the
 * process object and the tap format throw AudioError, while the channel count falls back to 0.
 */
#include "KorvaniTuner/Audio/AudioHal.h"

namespace korvani::audio {

StreamFormat StreamFormat::float32(double sampleRate, uint32_t channels, bool interleaved) {
  StreamFormat f;
  f.sampleRate = sampleRate;
  f.formatFlags = kFormatFlagIsFloat | kFormatFlagIsPacked | (interleaved ? 0u : kFormatFlagIsNonInterleaved);
  f.channelsPerFrame = channels;
  f.bitsPerChannel = 32;
  return f;
}

StreamFormat StreamFormat::int16(double sampleRate, uint32_t channels) {
  StreamFormat f;
  f.sampleRate = sampleRate;
  f.formatFlags = kFormatFlagIsSignedInteger | kFormatFlagIsPacked;
  f.channelsPerFrame = channels;
  f.bitsPerChannel = 16;
  return f;
}

namespace AudioSystem {

ObjectID processObject(AudioHal& hal, int32_t pid) {
  ObjectID obj = kNoObject;
  // Only a failed status throws: SimHal reports success with kNoObject for an unknown PID, so the
  // caller must check the result.
  throwIfFailed(hal.translatePIDToProcessObject(pid, obj), "Eigenes Prozessobjekt ermitteln");
  return obj;
}

uint32_t outputChannelCount(AudioHal& hal, ObjectID device) noexcept {
  try {
    std::vector<uint32_t> buffers;
    if (hal.outputStreamConfiguration(device, buffers) != 0) return 0;
    // Summing makes both layouts agree: stereo is {1, 1} planar or {2} interleaved, and either
    // gives 2.
    uint32_t sum = 0;
    for (uint32_t c : buffers) sum += c;
    return sum;
  } catch (...) {
    return 0;
  }
}

}  // namespace AudioSystem

namespace AudioTapProperty {

StreamFormat streamDescription(AudioHal& hal, ObjectID tap) {
  StreamFormat f;
  throwIfFailed(hal.tapFormat(tap, f), "Tap-Format lesen");
  return f;
}

}  // namespace AudioTapProperty

}  // namespace korvani::audio
