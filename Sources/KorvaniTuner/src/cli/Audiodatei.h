// Audio files of the command-line modes, over libsndfile: a reader for
// anything libsndfile reads, and a writer that only ever replaces its target
// as a whole (temporary file beside it, flush, rename).
//
// Not thread-safe; each object belongs to the thread that made it.
#pragma once

#include <sndfile.h>

#include <cstdint>
#include <optional>
#include <string>

namespace korvani::cli {

inline constexpr int kMaxDateiKanaele = 8;

class Eingabedatei {
 public:
  // Nothing, with a message for the user in `fehler`, for a missing,
  // unreadable or unrecognised file.
  [[nodiscard]] static std::optional<Eingabedatei> oeffne(const std::string& pfad, std::string& fehler);

  Eingabedatei(Eingabedatei&& o) noexcept : datei_(o.datei_), info_(o.info_) { o.datei_ = nullptr; }
  Eingabedatei& operator=(Eingabedatei&&) = delete;
  Eingabedatei(const Eingabedatei&) = delete;
  ~Eingabedatei();

  [[nodiscard]] int kanaele() const noexcept { return info_.channels; }
  [[nodiscard]] double rate() const noexcept { return info_.samplerate; }
  [[nodiscard]] std::int64_t frames() const noexcept { return info_.frames; }
  [[nodiscard]] int format() const noexcept { return info_.format; }

  // Up to `frames` interleaved frames into `ziel`; returns how many were read
  // (0 at the end), or -1 on a read error (message from errorText()).
  [[nodiscard]] std::int64_t lies(float* ziel, std::int64_t frames) noexcept;
  [[nodiscard]] std::string errorText() const;

 private:
  Eingabedatei(SNDFILE* datei, SF_INFO info) noexcept : datei_(datei), info_(info) {}
  SNDFILE* datei_;
  SF_INFO info_;
};

// The libsndfile format for an output path: FLAC for ".flac" (16 bits when the
// input had at most 16, else 24), Ogg Vorbis for ".ogg", 32-bit float WAV
// for ".wav" and every other name. Extensions compare case-insensitively.
[[nodiscard]] int ausgabeformat(const std::string& pfad, int eingabeformat) noexcept;

// Whether both paths name the same existing file (through symlinks, hard
// links and any spelling of the path).
[[nodiscard]] bool gleicheDatei(const std::string& a, const std::string& b) noexcept;

// Writes to a hidden temporary file in the target's folder; schliesse()
// flushes it to disk and renames it onto the target. Destroyed without a
// successful schliesse() (an error, an exception), it removes the temporary
// file, so a failed run leaves an existing target as it was.
class Ausgabedatei {
 public:
  [[nodiscard]] static std::optional<Ausgabedatei> erzeuge(const std::string& ziel, int format, int kanaele,
                                                           double rate, std::string& fehler);
  Ausgabedatei(Ausgabedatei&& o) noexcept;
  Ausgabedatei& operator=(Ausgabedatei&&) = delete;
  Ausgabedatei(const Ausgabedatei&) = delete;
  ~Ausgabedatei();

  // Interleaved frames; false (with a message in `fehler`) when writing failed.
  [[nodiscard]] bool schreibe(const float* quelle, std::int64_t frames, std::string& fehler) noexcept;
  // Finishes the file and puts it in place; false with a message on failure.
  [[nodiscard]] bool schliesse(std::string& fehler);

 private:
  Ausgabedatei(std::string ziel, std::string temp, int fd, SNDFILE* datei) noexcept;
  void verwirf() noexcept;

  std::string ziel_;
  std::string temp_;
  int fd_ = -1;
  SNDFILE* datei_ = nullptr;
};

// A signal that ends the program while a temporary output file exists removes
// that file first. Installed once by the mode that writes.
void raeumeBeiSignalAuf();

}  // namespace korvani::cli
