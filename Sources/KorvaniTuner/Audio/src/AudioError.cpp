/*
 * Turns a platform status code into an exception whose German text names the failed operation and
 * shows the code as characters, where readable, and as a number.
 */
#include "KorvaniTuner/Audio/AudioError.h"

namespace korvani::audio {

namespace {
std::string describe(int32_t status, const std::string& operation) {
  return operation + " fehlgeschlagen (" + AudioError::fourCC(status) + ")";
}
}  // namespace

AudioError::AudioError(int32_t status, std::string operation)
    : std::runtime_error(describe(status, operation)), status_(status), operation_(std::move(operation)) {}

std::string AudioError::fourCC(int32_t status) {
  const auto u = static_cast<uint32_t>(status);
  std::string chars;
  for (int shift = 24; shift >= 0; shift -= 8) {
    const auto c = static_cast<unsigned char>((u >> shift) & 0xFFu);
    // One byte outside printable ASCII drops the characters altogether: 0x6E6F7065 gives 'nope' /
    // 1852797029, while -50 gives just -50.
    if (c < 0x20 || c > 0x7E) return std::to_string(status);
    chars.push_back(static_cast<char>(c));
  }
  return "'" + chars + "' / " + std::to_string(status);
}

void throwIfFailed(int32_t status, std::string_view operation) {
  if (status != 0) throw AudioError(status, std::string(operation));
}

}  // namespace korvani::audio
