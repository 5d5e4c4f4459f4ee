// Audio files of the command-line modes, over libsndfile: a reader for
// anything libsndfile reads, and a writer that only ever replaces a regular
// target file as a whole (temporary file beside it, flush, rename), follows a
// symlink to the file it names, and writes through to a device, a FIFO or
// standard output ("-") without ever replacing them.
//
// Not thread-safe; each object belongs to the thread that made it.
#pragma once

#include <sndfile.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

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
  // Whether the file is shorter than its header says (cut off in a copy or
  // download); it is read as far as it goes.
  [[nodiscard]] bool gekuerzt() const;

  // Up to `frames` interleaved frames into `ziel`; returns how many were read
  // (0 at the end), or -1 on a read error (message from errorText()).
  [[nodiscard]] std::int64_t lies(float* ziel, std::int64_t frames) noexcept;
  [[nodiscard]] std::string errorText() const;

 private:
  Eingabedatei(SNDFILE* datei, SF_INFO info) noexcept : datei_(datei), info_(info) {}
  SNDFILE* datei_;
  SF_INFO info_;
};

// "16", "24", "32", "float" as a libsndfile sample format (--format).
[[nodiscard]] std::optional<int> probenformatAusName(std::string_view name) noexcept;

// The libsndfile format for an output path, by its extension (any case):
// ".wav", ".aif"/".aiff" keep the input's sample format (decoded lossy audio
// becomes 16 bits), ".flac" 16 bits when the input had at most 16, else 24;
// ".ogg"/".oga" Vorbis, ".opus", ".mp3" where this libsndfile writes them.
// `probenformat` (--format) overrides the sample format of the lossless ones.
// A device, FIFO or "-" without extension gets WAV. Nothing, with the reason
// in `fehler`, for an unknown extension or a format that cannot be written:
// a usage error, found before any work.
[[nodiscard]] std::optional<int> ausgabeformat(const std::string& pfad, int eingabeformat,
                                               std::optional<int> probenformat, std::string& fehler);

// Whether a format stores integers (and so clips what exceeds full scale).
[[nodiscard]] bool istGanzzahlig(int format) noexcept;

// Whether the path names (through symlinks) a directory.
[[nodiscard]] bool istOrdner(const std::string& pfad) noexcept;

// Whether the path is "-" or names (through symlinks) a device, FIFO or socket.
[[nodiscard]] bool istStrom(const std::string& pfad) noexcept;

// Whether both paths name the same existing file (through symlinks, hard
// links and any spelling of the path); "-" as `b` is standard output.
[[nodiscard]] bool gleicheDatei(const std::string& a, const std::string& b) noexcept;

// The path a chain of symlinks ends at (the path itself when it is none, also
// when the last link dangles: the file is made where it points). Nothing, with
// `fehlernummer` set, for a loop or an unreadable link.
[[nodiscard]] std::optional<std::string> folgeLinks(const std::string& pfad, int& fehlernummer);

// A regular (or new) target: writes to a hidden temporary file in the
// target's folder; schliesse() flushes it to disk and renames it onto the
// target. A symlink is followed first, so the link stays and the file it
// names is replaced. Destroyed without a successful schliesse() (an error, an
// exception), it removes the temporary file, so a failed run leaves an
// existing target as it was.
//
// A device, a FIFO or "-" (standard output): opened for writing at once (a
// FIFO waits for its reader), the audio goes to an unlinked temporary file
// (most formats need to seek back to finish their header) and schliesse()
// copies it to the target; a failed copy (a full device, a reader that left)
// is an error with the system's reason.
class Ausgabedatei {
 public:
  [[nodiscard]] static std::optional<Ausgabedatei> erzeuge(const std::string& ziel, int format, int kanaele,
                                                           double rate, std::string& fehler);

  // Whether the target is standard output (reports then go to standard error).
  [[nodiscard]] static bool istStandardausgabe(const std::string& ziel) noexcept { return ziel == "-"; }
  Ausgabedatei(Ausgabedatei&& o) noexcept;
  Ausgabedatei& operator=(Ausgabedatei&&) = delete;
  Ausgabedatei(const Ausgabedatei&) = delete;
  ~Ausgabedatei();

  // Interleaved frames; false (with a message in `fehler`) when writing failed.
  [[nodiscard]] bool schreibe(const float* quelle, std::int64_t frames, std::string& fehler) noexcept;
  // Finishes the file and puts it in place; false with a message on failure.
  [[nodiscard]] bool schliesse(std::string& fehler);

 private:
  Ausgabedatei(std::string ziel, std::string endpfad, std::string temp, int fd, int strom, SNDFILE* datei) noexcept;
  void verwirf() noexcept;
  [[nodiscard]] bool kopiereInStrom(std::string& fehler) noexcept;

  std::string ziel_;     // as the user named it, for messages
  std::string endpfad_;  // the file replaced: ziel_ with its symlinks followed
  std::string temp_;     // the temporary file beside it; empty for a stream
  int fd_ = -1;          // the temporary file
  int strom_ = -1;       // device, FIFO or standard output; -1 for a file
  SNDFILE* datei_ = nullptr;
};

// A signal that ends the program while a temporary output file exists removes
// that file first. Installed once by the mode that writes.
void raeumeBeiSignalAuf();

}  // namespace korvani::cli
