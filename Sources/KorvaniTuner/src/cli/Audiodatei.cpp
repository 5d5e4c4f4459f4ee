#include "cli/Audiodatei.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <utility>

namespace korvani::cli {
namespace {

std::string systemFehler(int fehlernummer) { return std::strerror(fehlernummer); }

std::string endung(const std::string& pfad) {
  std::string e = std::filesystem::path(pfad).extension().string();
  std::transform(e.begin(), e.end(), e.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return e;
}

// The temporary file a signal handler removes; written only outside the
// handler, the flag last, so the handler never sees a half-written path.
char gTempPfad[PATH_MAX];
volatile std::sig_atomic_t gTempAktiv = 0;

void merkeTemp(const std::string& pfad) noexcept {
  gTempAktiv = 0;
  if (pfad.size() >= sizeof gTempPfad) return;
  std::memcpy(gTempPfad, pfad.c_str(), pfad.size() + 1);
  gTempAktiv = 1;
}

extern "C" void beiSignal(int signum) {
  if (gTempAktiv != 0) ::unlink(gTempPfad);
  std::signal(signum, SIG_DFL);
  std::raise(signum);
}

}  // namespace

std::optional<Eingabedatei> Eingabedatei::oeffne(const std::string& pfad, std::string& fehler) {
  struct stat st {};
  if (::stat(pfad.c_str(), &st) != 0) {
    fehler = "cannot read '" + pfad + "': " + systemFehler(errno);
    return std::nullopt;
  }
  if (S_ISDIR(st.st_mode)) {
    fehler = "cannot read '" + pfad + "': it is a directory";
    return std::nullopt;
  }
  // Opened by descriptor so that an unreadable file reports its system error
  // and not libsndfile's guess at a format.
  const int fd = ::open(pfad.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    fehler = "cannot read '" + pfad + "': " + systemFehler(errno);
    return std::nullopt;
  }
  SF_INFO info{};
  SNDFILE* datei = sf_open_fd(fd, SFM_READ, &info, SF_TRUE);
  if (datei == nullptr) {
    fehler = "'" + pfad + "' is not an audio file in a supported format (" + sf_strerror(nullptr) + ")";
    return std::nullopt;
  }
  Eingabedatei e(datei, info);
  if (info.channels < 1 || info.channels > kMaxDateiKanaele) {
    fehler = "'" + pfad + "' has " + std::to_string(info.channels) + " channels; at most " +
             std::to_string(kMaxDateiKanaele) + " are supported";
    return std::nullopt;
  }
  if (info.samplerate <= 0) {
    fehler = "'" + pfad + "' has no valid sample rate";
    return std::nullopt;
  }
  // Integer files come in scaled to [-1, 1]; float files as they are.
  sf_command(datei, SFC_SET_NORM_FLOAT, nullptr, SF_TRUE);
  return e;
}

Eingabedatei::~Eingabedatei() {
  if (datei_ != nullptr) sf_close(datei_);
}

std::int64_t Eingabedatei::lies(float* ziel, std::int64_t frames) noexcept {
  const sf_count_t n = sf_readf_float(datei_, ziel, frames);
  if (n < frames && sf_error(datei_) != SF_ERR_NO_ERROR) return -1;
  return n;
}

std::string Eingabedatei::errorText() const { return sf_strerror(datei_); }

int ausgabeformat(const std::string& pfad, int eingabeformat) noexcept {
  const std::string e = endung(pfad);
  if (e == ".flac") {
    const int sub = eingabeformat & SF_FORMAT_SUBMASK;
    const bool schmal = sub == SF_FORMAT_PCM_16 || sub == SF_FORMAT_PCM_S8 || sub == SF_FORMAT_PCM_U8;
    return SF_FORMAT_FLAC | (schmal ? SF_FORMAT_PCM_16 : SF_FORMAT_PCM_24);
  }
  if (e == ".ogg" || e == ".oga") return SF_FORMAT_OGG | SF_FORMAT_VORBIS;
  return SF_FORMAT_WAV | SF_FORMAT_FLOAT;
}

bool gleicheDatei(const std::string& a, const std::string& b) noexcept {
  struct stat sa {};
  struct stat sb {};
  if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

Ausgabedatei::Ausgabedatei(std::string ziel, std::string temp, int fd, SNDFILE* datei) noexcept
    : ziel_(std::move(ziel)), temp_(std::move(temp)), fd_(fd), datei_(datei) {}

Ausgabedatei::Ausgabedatei(Ausgabedatei&& o) noexcept
    : ziel_(std::move(o.ziel_)), temp_(std::move(o.temp_)), fd_(o.fd_), datei_(o.datei_) {
  o.fd_ = -1;
  o.datei_ = nullptr;
  o.temp_.clear();
}

Ausgabedatei::~Ausgabedatei() { verwirf(); }

void Ausgabedatei::verwirf() noexcept {
  if (datei_ != nullptr) sf_close(datei_);
  datei_ = nullptr;
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!temp_.empty()) {
    gTempAktiv = 0;
    ::unlink(temp_.c_str());
    temp_.clear();
  }
}

std::optional<Ausgabedatei> Ausgabedatei::erzeuge(const std::string& ziel, int format, int kanaele, double rate,
                                                  std::string& fehler) {
  namespace fs = std::filesystem;
  const fs::path zielPfad(ziel);
  std::error_code ec;
  if (fs::is_directory(zielPfad, ec)) {
    fehler = "cannot write '" + ziel + "': it is a directory";
    return std::nullopt;
  }
  // Beside the target, so that the final rename stays on one file system.
  const fs::path ordner = zielPfad.has_parent_path() ? zielPfad.parent_path() : fs::path(".");
  std::string muster = (ordner / ("." + zielPfad.filename().string() + ".XXXXXX")).string();
  const int fd = ::mkstemp(muster.data());
  if (fd < 0) {
    fehler = "cannot write '" + ziel + "': " + systemFehler(errno);
    return std::nullopt;
  }
  merkeTemp(muster);
  // mkstemp makes the file private; give it the mode the target has, or the
  // one a newly created file would get.
  struct stat st {};
  mode_t modus = 0;
  if (::stat(ziel.c_str(), &st) == 0) {
    modus = st.st_mode & 07777;
  } else {
    const mode_t maske = ::umask(0);
    ::umask(maske);
    modus = 0666 & ~maske;
  }
  ::fchmod(fd, modus);

  SF_INFO info{};
  info.samplerate = static_cast<int>(rate);
  info.channels = kanaele;
  info.format = format;
  const bool erlaubt = sf_format_check(&info) != 0;
  SNDFILE* datei = erlaubt ? sf_open_fd(fd, SFM_WRITE, &info, SF_FALSE) : nullptr;
  Ausgabedatei a(ziel, muster, fd, datei);
  if (datei == nullptr) {
    fehler = "cannot write '" + ziel + "' in this format with " + std::to_string(kanaele) +
             (kanaele == 1 ? " channel at " : " channels at ") +
             std::to_string(static_cast<long>(rate)) + " Hz (" +
             (erlaubt ? sf_strerror(nullptr) : "the format does not allow that") + ")";
    return std::nullopt;
  }
  // Retuned audio can peak a little above full scale; integer formats clip
  // it rather than wrap around.
  sf_command(datei, SFC_SET_CLIPPING, nullptr, SF_TRUE);
  return a;
}

bool Ausgabedatei::schreibe(const float* quelle, std::int64_t frames, std::string& fehler) noexcept {
  if (frames <= 0) return true;
  if (sf_writef_float(datei_, quelle, frames) != frames) {
    fehler = "cannot write '" + ziel_ + "': " + sf_strerror(datei_);
    return false;
  }
  return true;
}

bool Ausgabedatei::schliesse(std::string& fehler) {
  const int rc = sf_close(datei_);
  datei_ = nullptr;
  if (rc != 0) {
    fehler = "cannot write '" + ziel_ + "': " + sf_error_number(rc);
    verwirf();
    return false;
  }
  if (::fsync(fd_) != 0 || ::close(fd_) != 0) {
    fd_ = -1;
    fehler = "cannot write '" + ziel_ + "': " + systemFehler(errno);
    verwirf();
    return false;
  }
  fd_ = -1;
  if (::rename(temp_.c_str(), ziel_.c_str()) != 0) {
    fehler = "cannot write '" + ziel_ + "': " + systemFehler(errno);
    verwirf();
    return false;
  }
  gTempAktiv = 0;
  temp_.clear();
  // The rename itself is durable only once the folder is flushed.
  const std::filesystem::path zielPfad(ziel_);
  const std::string ordner = zielPfad.has_parent_path() ? zielPfad.parent_path().string() : ".";
  const int dfd = ::open(ordner.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return true;
}

void raeumeBeiSignalAuf() {
  for (const int s : {SIGINT, SIGTERM, SIGHUP}) std::signal(s, beiSignal);
}

}  // namespace korvani::cli
