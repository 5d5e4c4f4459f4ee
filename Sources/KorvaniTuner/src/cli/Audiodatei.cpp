/*
 * Reads audio files as interleaved floats, picks a libsndfile format from an output path, and
 * writes results by way of a temporary file. On the output side ausgabeformat() settles the format
 * before any file is made, erzeuge() resolves the target and opens the temporary file, and
 * schreibe() appends frames. schliesse() has to come last, because only it brings the audio to the
 * target. verwirf() is the clean-up shared by failures and the destructor. The path of the
 * temporary file is also kept in process-wide variables, so the signal handler can remove it
 * without reaching an object.
 */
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

#include "cli/Texte.h"

namespace korvani::cli {
namespace {

// The result keeps its dot: "Lied.WAV" gives ".wav", while "-" and a hidden file named just ".wav"
// give an empty string. The lambda takes unsigned char because std::tolower is undefined for
// negative values, which bytes of UTF-8 names can be.
std::string endung(const std::string& pfad) {
  std::string e = std::filesystem::path(pfad).extension().string();
  std::transform(e.begin(), e.end(), e.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return e;
}

// The temporary file a signal handler removes; written only outside the
// handler, the flag last, so the handler never sees a half-written path.
char gTempPfad[PATH_MAX];
// There is room for one path, so a second file target opened meanwhile takes the place of the
// first.
volatile std::sig_atomic_t gTempAktiv = 0;

// Clears the flag before touching the buffer, so a signal in mid-copy finds nothing to remove. A
// path that does not fit with its terminator stays unregistered; verwirf() still removes that
// file, only the clean-up on a signal is lost.
void merkeTemp(const std::string& pfad) noexcept {
  gTempAktiv = 0;
  if (pfad.size() >= sizeof gTempPfad) return;
  std::memcpy(gTempPfad, pfad.c_str(), pfad.size() + 1);
  gTempAktiv = 1;
}

// Restricted to calls that POSIX allows in a signal handler. Raising the signal again under its
// default action lets the process end by that signal, so a calling shell sees the real cause and
// not a normal exit.
extern "C" void beiSignal(int signum) {
  if (gTempAktiv != 0) ::unlink(gTempPfad);
  std::signal(signum, SIG_DFL);
  std::raise(signum);
}

}  // namespace

std::optional<Eingabedatei> Eingabedatei::oeffne(const std::string& pfad, std::string& fehler) {
  struct stat st {};
  if (::stat(pfad.c_str(), &st) != 0) {
    fehler = tx("cli.error.cannotRead", {pfad, systemText(errno)});
    return std::nullopt;
  }
  // open() with O_RDONLY succeeds on a directory, so without this test it would be reported as a
  // file that is not audio.
  if (S_ISDIR(st.st_mode)) {
    fehler = tx("cli.error.cannotRead", {pfad, tx("cli.error.isDirectory")});
    return std::nullopt;
  }
  // Opened by descriptor so that an unreadable file reports its system error
  // and not libsndfile's guess at a format.
  const int fd = ::open(pfad.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    fehler = tx("cli.error.cannotRead", {pfad, systemText(errno)});
    return std::nullopt;
  }
  SF_INFO info{};
  SNDFILE* datei = sf_open_fd(fd, SFM_READ, &info, SF_TRUE);
  if (datei == nullptr) {
    // No handle exists after a failed open; with a null handle sf_strerror() describes that last
    // failure.
    fehler = tx("cli.error.notAudio", {pfad, sf_strerror(nullptr)});
    return std::nullopt;
  }
  // Takes ownership before the checks below, so that their early returns close the handle through
  // the destructor.
  Eingabedatei e(datei, info);
  if (info.channels < 1 || info.channels > kMaxDateiKanaele) {
    fehler = tx("cli.error.channels", {pfad, std::to_string(info.channels), std::to_string(kMaxDateiKanaele)});
    return std::nullopt;
  }
  if (info.samplerate <= 0) {
    fehler = tx("cli.error.noRate", {pfad});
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
  // A short read alone is the normal end of the file: 300 of 512 frames return 300. Only a short
  // read with an error set gives -1, and the frames read before the error are then not reported.
  if (n < frames && sf_error(datei_) != SF_ERR_NO_ERROR) return -1;
  return n;
}

bool Eingabedatei::gekuerzt() const {
  // libsndfile notes a header that promises more than the file holds as
  // "data : <promised> (should be <there>)" in its log.
  char log[4096] = {};
  sf_command(datei_, SFC_GET_LOG_INFO, log, sizeof log);
  const std::string_view text(log);
  for (std::size_t start = 0; start < text.size();) {
    std::size_t ende = text.find('\n', start);
    if (ende == std::string_view::npos) ende = text.size();
    const std::string_view zeile = text.substr(start, ende - start);
    // "data" is the chunk name in WAV files, "SSND" the one in AIFF. A log line "data : 4000
    // (should be 1200)" matches both conditions; "data : 4000" alone does not.
    if ((zeile.starts_with("data") || zeile.starts_with("SSND")) && zeile.find("(should be") != std::string_view::npos)
      return true;
    start = ende + 1;
  }
  return false;
}

std::string Eingabedatei::errorText() const { return sf_strerror(datei_); }

std::optional<int> probenformatAusName(std::string_view name) noexcept {
  if (name == "16") return SF_FORMAT_PCM_16;
  if (name == "24") return SF_FORMAT_PCM_24;
  if (name == "32") return SF_FORMAT_PCM_32;
  if (name == "float") return SF_FORMAT_FLOAT;
  return std::nullopt;
}

bool istStrom(const std::string& pfad) noexcept {
  if (Ausgabedatei::istStandardausgabe(pfad)) return true;
  struct stat st {};
  // A path that does not exist yet is no stream, so a new file without an extension ends as an
  // unknown extension in ausgabeformat().
  return ::stat(pfad.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode);
}

bool istOrdner(const std::string& pfad) noexcept {
  struct stat st {};
  return !Ausgabedatei::istStandardausgabe(pfad) && ::stat(pfad.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool istGanzzahlig(int format) noexcept {
  const int sub = format & SF_FORMAT_SUBMASK;
  return sub == SF_FORMAT_PCM_S8 || sub == SF_FORMAT_PCM_U8 || sub == SF_FORMAT_PCM_16 || sub == SF_FORMAT_PCM_24 ||
         sub == SF_FORMAT_PCM_32;
}

std::optional<int> ausgabeformat(const std::string& pfad, int eingabeformat, std::optional<int> probenformat,
                                 std::string& fehler) {
  std::string e = endung(pfad);
  // A device, a FIFO or standard output has no name to go by: WAV.
  if (e.empty() && istStrom(pfad)) e = ".wav";
  const int einSub = eingabeformat & SF_FORMAT_SUBMASK;
  const bool verlustfrei = einSub == SF_FORMAT_PCM_S8 || einSub == SF_FORMAT_PCM_U8 || einSub == SF_FORMAT_PCM_16 ||
                           einSub == SF_FORMAT_PCM_24 || einSub == SF_FORMAT_PCM_32 || einSub == SF_FORMAT_FLOAT ||
                           einSub == SF_FORMAT_DOUBLE;
  // The real rate and channel count are not known here, so common values stand in and only the
  // container and sample format are tested. erzeuge() repeats the check with the real ones.
  const auto pruefe = [&](int format, const char* name) -> std::optional<int> {
    SF_INFO info{};
    info.samplerate = 44100;
    info.channels = 2;
    info.format = format;
    if (sf_format_check(&info) == 0) {
      fehler = tx("cli.error.formatUnavailable", {pfad, name});
      return std::nullopt;
    }
    return format;
  };
  if (e == ".wav" || e == ".aif" || e == ".aiff") {
    const int behaelter = e == ".wav" ? SF_FORMAT_WAV : SF_FORMAT_AIFF;
    // The input's sample format where it has one; decoded lossy audio as 16 bits.
    int sub = SF_FORMAT_PCM_16;
    // 24-bit input to ".wav" stays at 24 bits; 8-bit input is not listed and so goes to 16.
    if (einSub == SF_FORMAT_PCM_24 || einSub == SF_FORMAT_PCM_32 || einSub == SF_FORMAT_FLOAT ||
        einSub == SF_FORMAT_DOUBLE)
      sub = einSub;
    if (probenformat) sub = *probenformat;
    return pruefe(behaelter | sub, e == ".wav" ? "WAV" : "AIFF");
  }
  if (e == ".flac") {
    // Integer input of up to 16 bits and lossy input give 16 bits; 32-bit integer and float input
    // are reduced to 24.
    int sub = (verlustfrei && einSub != SF_FORMAT_PCM_S8 && einSub != SF_FORMAT_PCM_U8 && einSub != SF_FORMAT_PCM_16)
                  ? SF_FORMAT_PCM_24
                  : SF_FORMAT_PCM_16;
    if (probenformat) {
      if (*probenformat != SF_FORMAT_PCM_16 && *probenformat != SF_FORMAT_PCM_24) {
        fehler = tx("cli.error.flacBits");
        return std::nullopt;
      }
      sub = *probenformat;
    }
    return pruefe(SF_FORMAT_FLAC | sub, "FLAC");
  }
  // These formats have no sample format to choose, so --format is refused here, not silently
  // ignored. Unknown extensions pass on to their own message below.
  if (probenformat && (e == ".ogg" || e == ".oga" || e == ".opus" || e == ".mp3")) {
    fehler = tx("cli.error.formatLossless");
    return std::nullopt;
  }
  if (e == ".ogg" || e == ".oga") return pruefe(SF_FORMAT_OGG | SF_FORMAT_VORBIS, "Ogg Vorbis");
  if (e == ".opus") return pruefe(SF_FORMAT_OGG | SF_FORMAT_OPUS, "Opus");
  if (e == ".mp3") return pruefe(SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III, "MP3");
  fehler = tx("cli.error.unknownExtension", {pfad, e.empty() ? "—" : e});
  return std::nullopt;
}

// Compares device and inode numbers, which identify a file whatever path leads to it. If either
// side cannot be examined the answer is false, as for an output that does not exist yet.
bool gleicheDatei(const std::string& a, const std::string& b) noexcept {
  struct stat sa {};
  struct stat sb {};
  if (::stat(a.c_str(), &sa) != 0) return false;
  const int rc = Ausgabedatei::istStandardausgabe(b) ? ::fstat(STDOUT_FILENO, &sb) : ::stat(b.c_str(), &sb);
  if (rc != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// Follows links only in the last path component; linked folders on the way are left to the system.
// The step limit ends a loop: 39 links in a row resolve, a 40th gives ELOOP. A failed lstat()
// returns the path as it is, which is how a dangling link yields the name to create.
std::optional<std::string> folgeLinks(const std::string& pfad, int& fehlernummer) {
  namespace fs = std::filesystem;
  fs::path p(pfad);
  for (int schritt = 0; schritt < 40; ++schritt) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return p.string();
    std::string ziel(PATH_MAX, '\0');
    const ssize_t n = ::readlink(p.c_str(), ziel.data(), ziel.size());
    if (n < 0) {
      fehlernummer = errno;
      return std::nullopt;
    }
    ziel.resize(static_cast<std::size_t>(n));
    const fs::path naechster(ziel);
    // A relative link counts from the folder that holds it: "/a/out.wav" pointing to "../b/x.wav"
    // becomes "/a/../b/x.wav".
    p = naechster.is_absolute() ? naechster : p.parent_path() / naechster;
  }
  fehlernummer = ELOOP;
  return std::nullopt;
}

Ausgabedatei::Ausgabedatei(std::string ziel, std::string endpfad, std::string temp, int fd, int strom,
                           SNDFILE* datei) noexcept
    : ziel_(std::move(ziel)), endpfad_(std::move(endpfad)), temp_(std::move(temp)), fd_(fd), strom_(strom),
      datei_(datei) {}

// The source must give up its descriptors, handle and temporary name, or its destructor would
// close and delete what the new object now owns. This happens on each successful return from
// erzeuge().
Ausgabedatei::Ausgabedatei(Ausgabedatei&& o) noexcept
    : ziel_(std::move(o.ziel_)), endpfad_(std::move(o.endpfad_)), temp_(std::move(o.temp_)), fd_(o.fd_),
      strom_(o.strom_), datei_(o.datei_) {
  o.fd_ = -1;
  o.strom_ = -1;
  o.datei_ = nullptr;
  o.temp_.clear();
}

Ausgabedatei::~Ausgabedatei() { verwirf(); }

// Closes the libsndfile handle before the descriptor it writes through. Standard streams are not
// closed, since the program did not open them. Each member is reset once released, so the
// destructor can run this again after schliesse() has.
void Ausgabedatei::verwirf() noexcept {
  if (datei_ != nullptr) sf_close(datei_);
  datei_ = nullptr;
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (strom_ > STDERR_FILENO) ::close(strom_);
  strom_ = -1;
  if (!temp_.empty()) {
    gTempAktiv = 0;
    ::unlink(temp_.c_str());
    temp_.clear();
  }
}

namespace {

// An unlinked temporary file for a stream's audio: nothing to clean up, even
// after a signal.
int unbenannteTempdatei() {
  const std::string ordner = std::filesystem::temp_directory_path().string();
  // Read access is needed because kopiereInStrom() reads the audio back. O_TMPFILE is not
  // supported by every file system, hence the named file below that is unlinked at once.
  int fd = ::open(ordner.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
  std::string muster = ordner + "/korvani-tuner.XXXXXX";
  fd = ::mkostemp(muster.data(), O_CLOEXEC);
  if (fd >= 0) ::unlink(muster.c_str());
  return fd;
}

}  // namespace

std::optional<Ausgabedatei> Ausgabedatei::erzeuge(const std::string& ziel, int format, int kanaele, double rate,
                                                  std::string& fehler) {
  namespace fs = std::filesystem;
  const auto schreibfehler = [&](const std::string& grund) {
    fehler = tx("cli.error.cannotWrite", {ziel, grund});
    return std::nullopt;
  };
  SF_INFO info{};
  info.samplerate = static_cast<int>(rate);
  info.channels = kanaele;
  info.format = format;
  const auto formatfehler = [&](const std::string& grund) {
    fehler = tx(kanaele == 1 ? "cli.error.formatRefused.one" : "cli.error.formatRefused.many",
                {ziel, std::to_string(kanaele), std::to_string(static_cast<long>(rate)), grund});
    return std::nullopt;
  };
  if (sf_format_check(&info) == 0) return formatfehler(tx("cli.error.formatNotAllowed"));

  // Where the bytes go: standard output, a device or FIFO (written through),
  // or a file (replaced as a whole, at the end of its symlinks).
  int strom = -1;
  std::string endpfad;
  if (istStandardausgabe(ziel)) {
    strom = STDOUT_FILENO;
  } else {
    int nummer = 0;
    const std::optional<std::string> aufgeloest = folgeLinks(ziel, nummer);
    if (!aufgeloest) return schreibfehler(systemText(nummer));
    endpfad = *aufgeloest;
    struct stat st {};
    if (::stat(endpfad.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) return schreibfehler(tx("cli.error.isDirectory"));
      if (!S_ISREG(st.st_mode)) {
        // No O_CREAT, no O_TRUNC: the node is used as it is, never replaced.
        strom = ::open(endpfad.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
        if (strom < 0) return schreibfehler(systemText(errno));
      }
    }
  }

  std::string temp;
  int fd = -1;
  if (strom >= 0) {
    fd = unbenannteTempdatei();
    if (fd < 0) {
      // Saved first, because close() may overwrite errno.
      const int nummer = errno;
      if (strom > STDERR_FILENO) ::close(strom);
      return schreibfehler(systemText(nummer));
    }
  } else {
    // Beside the target, so that the final rename stays on one file system.
    const fs::path zielPfad(endpfad);
    const fs::path ordner = zielPfad.has_parent_path() ? zielPfad.parent_path() : fs::path(".");
    // "/m/lied.wav" gives "/m/.lied.wav.XXXXXX", and a bare "lied.wav" gives "./.lied.wav.XXXXXX".
    // mkostemp() replaces the X's in place, so the name may be registered only after that call.
    temp = (ordner / ("." + zielPfad.filename().string() + ".XXXXXX")).string();
    fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) return schreibfehler(systemText(errno));
    merkeTemp(temp);
    // mkstemp makes the file private; give it the mode the target has, or the
    // one a newly created file would get.
    struct stat st {};
    mode_t modus = 0;
    if (::stat(endpfad.c_str(), &st) == 0) {
      modus = st.st_mode & 07777;
    } else {
      // umask() can be read only by setting it, so the old value is put back at once. With a mask
      // of 022 a new file gets 0666 & ~022 = 0644.
      const mode_t maske = ::umask(0);
      ::umask(maske);
      modus = 0666 & ~maske;
    }
    ::fchmod(fd, modus);
  }

  // SF_FALSE leaves the descriptor open after sf_close(), since schliesse() still has to flush it
  // or read it back.
  SNDFILE* datei = sf_open_fd(fd, SFM_WRITE, &info, SF_FALSE);
  // Built before the null check, so that a refused format also closes the descriptors and removes
  // the temporary file.
  Ausgabedatei a(ziel, endpfad, temp, fd, strom, datei);
  if (datei == nullptr) return formatfehler(sf_strerror(nullptr));
  // Retuned audio can peak a little above full scale; integer formats clip
  // it rather than wrap around.
  sf_command(datei, SFC_SET_CLIPPING, nullptr, SF_TRUE);
  return a;
}

bool Ausgabedatei::schreibe(const float* quelle, std::int64_t frames, std::string& fehler) noexcept {
  if (frames <= 0) return true;
  if (sf_writef_float(datei_, quelle, frames) != frames) {
    fehler = tx("cli.error.cannotWrite", {ziel_, sf_strerror(datei_)});
    return false;
  }
  return true;
}

// Runs after sf_close(), when the header is final, and starts from the beginning of the temporary
// file.
bool Ausgabedatei::kopiereInStrom(std::string& fehler) noexcept {
  if (::lseek(fd_, 0, SEEK_SET) != 0) {
    fehler = tx("cli.error.cannotWrite", {ziel_, systemText(errno)});
    return false;
  }
  // A reader that leaves a FIFO or pipe is an error to report, not a signal
  // that ends the program silently.
  std::signal(SIGPIPE, SIG_IGN);
  char puffer[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd_, puffer, sizeof puffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      fehler = tx("cli.error.cannotWrite", {ziel_, systemText(errno)});
      return false;
    }
    if (n == 0) break;
    // Pipes and devices may accept less than offered: if 4096 of 65536 bytes go out, the next
    // write starts at offset 4096.
    for (ssize_t weg = 0; weg < n;) {
      const ssize_t w = ::write(strom_, puffer + weg, static_cast<std::size_t>(n - weg));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        // A write that returns 0 sets no errno, so it is reported as a full device.
        fehler = tx("cli.error.cannotWrite", {ziel_, systemText(w < 0 ? errno : ENOSPC)});
        return false;
      }
      weg += w;
    }
  }
  return true;
}

bool Ausgabedatei::schliesse(std::string& fehler) {
  // The last header data is written here, so this can fail even when each schreibe() succeeded.
  // The handle is gone either way and is cleared to keep verwirf() from closing it twice.
  const int rc = sf_close(datei_);
  datei_ = nullptr;
  if (rc != 0) {
    fehler = tx("cli.error.cannotWrite", {ziel_, sf_error_number(rc)});
    verwirf();
    return false;
  }
  if (strom_ >= 0) {
    const bool gut = kopiereInStrom(fehler);
    // A device reports a failed write only now, on some file systems at close.
    const int strom = strom_;
    // Taken out of the object, so that verwirf() does not close the descriptor a second time.
    strom_ = -1;
    if (gut && strom > STDERR_FILENO && ::close(strom) != 0 && errno != EINTR) {
      fehler = tx("cli.error.cannotWrite", {ziel_, systemText(errno)});
      verwirf();
      return false;
    }
    if (strom > STDERR_FILENO && !gut) ::close(strom);
    verwirf();
    return gut;
  }
  // The data must be on disk before the rename, or a crash could leave the target's name on an
  // incomplete file.
  if (::fsync(fd_) != 0 || ::close(fd_) != 0) {
    fd_ = -1;
    fehler = tx("cli.error.cannotWrite", {ziel_, systemText(errno)});
    verwirf();
    return false;
  }
  fd_ = -1;
  if (::rename(temp_.c_str(), endpfad_.c_str()) != 0) {
    fehler = tx("cli.error.cannotWrite", {ziel_, systemText(errno)});
    verwirf();
    return false;
  }
  // Lowered only after the rename, so that a signal before it still removes the temporary file.
  // Clearing temp_ tells the destructor there is nothing left to delete.
  gTempAktiv = 0;
  temp_.clear();
  // The rename itself is durable only once the folder is flushed.
  const std::filesystem::path zielPfad(endpfad_);
  const std::string ordner = zielPfad.has_parent_path() ? zielPfad.parent_path().string() : ".";
  const int dfd = ::open(ordner.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // The target is already in place, so a folder that cannot be opened is not treated as a failure.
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
