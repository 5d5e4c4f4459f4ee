// The error of a failed audio platform step: what was attempted and the status.
//
// How errors travel in the audio layer:
//   - Every AudioHal call returns a Status and never throws: 0 is success; a
//     four-character code (below) names a condition the program acts on or
//     reports; any other negative value is the sound server's negative errno,
//     passed through unchanged. -108 (out of memory, the one number the reports
//     have always shown for a real-time object that could not be made) is the
//     only negative status the program makes itself.
//   - The tap engine turns the first failed step of a build into an AudioError
//     (throwIfFailed) and tears down what was built; rest, wake and teardown log
//     a failure and report it as false or carry on, since there is nothing to
//     undo.
//   - The controller catches the exception of a start and shows what().
//   - A status is shown with AudioError::fourCC: "'!dev' / 560227702", or the
//     plain number when it is not four printable characters.
#pragma once
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace korvani::audio {

// A status from four characters, most significant byte first: fourCC("!dev").
constexpr int32_t fourCC(const char (&c)[5]) noexcept {
  return static_cast<int32_t>((static_cast<uint32_t>(static_cast<unsigned char>(c[0])) << 24) |
                              (static_cast<uint32_t>(static_cast<unsigned char>(c[1])) << 16) |
                              (static_cast<uint32_t>(static_cast<unsigned char>(c[2])) << 8) |
                              static_cast<uint32_t>(static_cast<unsigned char>(c[3])));
}

// Status values. 0 is success; the four-character ones keep the meanings the
// rest of the program (and its diagnostics) know them by.
namespace status {
inline constexpr int32_t ok = 0;
inline constexpr int32_t badDevice = fourCC("!dev");          // no such device / no default device
inline constexpr int32_t unsupportedFormat = fourCC("!dat");  // tap format is not 32-bit float PCM
inline constexpr int32_t badObject = fourCC("!obj");          // no such object
inline constexpr int32_t unknownProperty = fourCC("who?");    // the object has no such property
inline constexpr int32_t unspecified = fourCC("what");        // a read produced nothing
inline constexpr int32_t illegalOperation = fourCC("nope");
inline constexpr int32_t outOfMemory = -108;                  // a real-time object was not created
}  // namespace status

class AudioError : public std::runtime_error {
 public:
  AudioError(int32_t status, std::string operation);

  [[nodiscard]] int32_t status() const noexcept { return status_; }
  [[nodiscard]] const std::string& operation() const noexcept { return operation_; }
  // operation + " fehlgeschlagen (" + fourCC(status) + ")", also what().
  [[nodiscard]] std::string errorDescription() const { return what(); }

  // "'!dev' / 560227702" when all four bytes are printable ASCII, else "-108".
  static std::string fourCC(int32_t status);

 private:
  int32_t status_;
  std::string operation_;
};

// Throws AudioError(status, operation) unless status is 0.
void throwIfFailed(int32_t status, std::string_view operation);

}  // namespace korvani::audio
