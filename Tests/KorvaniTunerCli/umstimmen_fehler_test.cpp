// Bad input to the file modes: a clear message, the right exit status, and
// nothing lost: an existing output file stays as it was, the input is never
// overwritten, and no temporary file is left behind.
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <csignal>

#include <algorithm>

#include "CliDateien.h"

namespace cli_test {
namespace {

// One row of the error table. Rows are filled by position, so the first three fields must be given
// and the rest fall back to their defaults. The folder's name is new for each test, which is why
// paths are templates until the row runs.
struct Fehlerfall {
  std::vector<std::string> args;  // "{d}" stands for the test's folder
  // Also fixes how many lines standard error must have: two for 2, one for any other value.
  int code;
  std::string meldung;            // part of standard error, "{d}" as above
  std::string sprache = "";       // LANGUAGE of the run; empty: none set (English)
  // Takes effect only when the tests run as root. Otherwise SetUp takes the read permission from
  // the test's own user instead.
  bool nobody = false;            // run as an unprivileged user (the unreadable file)
  // Such a row is skipped without root, because SetUp makes the nodes only then.
  bool geraet = false;            // needs the test's own device nodes (root)
};

// Replaces every "{d}" in its own copy of the text, so "{d}/out.wav" becomes
// "/tmp/korvani-cli-Ab12Cd/out.wav" for that folder. The search starts again from the front each
// time, so the folder's path must not contain "{d}" itself, or the loop would not end.
std::string ersetze(std::string s, const std::string& ordner) {
  for (std::size_t p; (p = s.find("{d}")) != std::string::npos;) s.replace(p, 3, ordner);
  return s;
}

// Fills the folder with one sample of each bad input, two existing outputs to be preserved, and
// several names for the same input file. Both the error table and the single runs below rely on
// these names and contents.
class UmstimmenFehler : public Arbeitsordner {
 protected:
  void SetUp() override {
    // Must come first: it creates the folder that pfad and ordner refer to.
    Arbeitsordner::SetUp();
    // 0.5 s at 48000 Hz gives 24000 frames, the count the success test expects back.
    schreibe(pfad("ton.wav"), ton(440.0, {0}, 0.5, 1, 48000, SF_FORMAT_WAV | SF_FORMAT_PCM_16));
    // Nine channels, one more than the limit of eight that the expected message names.
    schreibe(pfad("neun.wav"), ton(440.0, {0}, 0.1, 9, 48000, SF_FORMAT_WAV | SF_FORMAT_PCM_16));
    // A rate that is fine for a WAV input but that the table expects to be refused for a FLAC
    // output, so the error comes from the output side.
    schreibe(pfad("schnell.wav"), ton(440.0, {0}, 0.1, 1, 768000, SF_FORMAT_WAV | SF_FORMAT_PCM_16));
    // Two seconds, so that a third of the file still holds the FLAC header and some audio: it is
    // recognised as audio and fails only while being read.
    schreibe(pfad("lang.flac"), ton(440.0, {0}, 2.0, 2, 44100, SF_FORMAT_FLAC | SF_FORMAT_PCM_16));
    // A FLAC file cut off in a copy: its decoder loses sync.
    fs::resize_file(ordner / "lang.flac", fs::file_size(ordner / "lang.flac") / 3);
    fs::rename(ordner / "lang.flac", ordner / "kurz.flac");
    // Four bytes that are no audio: a truncated, replaced or partly written output can't be
    // mistaken for the untouched one.
    std::ofstream(pfad("out.flac")) << "keep";
    std::ofstream(pfad("text.txt")) << "not audio\n";
    std::ofstream(pfad("out.wav")) << "keep";
    // The temporary stream creates the file and closes it at once, leaving it with zero bytes.
    // That is a different case from text.txt, which has content of the wrong kind.
    std::ofstream(pfad("leer.wav"));
    // A copy of a readable, valid file, so only its permissions can make it fail.
    fs::copy_file(ordner / "ton.wav", ordner / "geheim.wav");
    fs::permissions(ordner / "geheim.wav", fs::perms::owner_read | fs::perms::owner_write);
    // Root reads a file whatever its mode, so under root the program runs as nobody against a file
    // only its owner may read. mkdtemp creates the folder with mode 0700, which would stop nobody
    // at the folder, before the file is even reached.
    if (geteuid() == 0) {
      // nobody may look into the folder, but not read geheim.wav.
      fs::permissions(ordner, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
      // On Linux, character device 1:3 is the null device and 1:7 the full device. Read as input,
      // the first ends at once and the second gives endless zero bytes.
      ASSERT_EQ(mknod(pfad("nul").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
      ASSERT_EQ(mknod(pfad("voll").c_str(), S_IFCHR | 0666, makedev(1, 7)), 0);
    } else {
      // Without any permission bits even the owner can't open the file. It can still be deleted
      // afterwards, since that depends on the folder's permissions.
      fs::permissions(ordner / "geheim.wav", fs::perms::none);
    }
    // Serves as a directory given in place of a file, and as a detour in "sub/../ton.wav", which
    // names the input by another spelling.
    fs::create_directory(ordner / "sub");
    fs::create_symlink(ordner / "ton.wav", ordner / "link.wav");
    // A hard link has its own path and is no symlink, so comparing resolved paths doesn't reveal
    // that it is the input; only the file's identity does.
    fs::create_hard_link(ordner / "ton.wav", ordner / "hart.wav");
  }
};

// Every mode, every kind of bad input: the message in the run's language, the
// exit status (1 failed, 2 wrong call), nothing on standard output, and
// nothing lost or left over.
TEST_F(UmstimmenFehler, EveryErrorIsReportedAndLosesNothing) {
  // The message may be any fragment of standard error. A row that sets nobody or geraet has to
  // spell out the fields before it. All rows share one folder, so a row whose run succeeded and
  // wrote out.wav would also make the rows after it fail.
  const std::vector<Fehlerfall> faelle = {
      // --umstimmen: the input
      {{"--umstimmen", "{d}/fehlt.wav", "{d}/out.wav"}, 1, "cannot read '{d}/fehlt.wav': No such file or directory"},
      {{"--umstimmen", "{d}/fehlt.wav", "{d}/out.wav"}, 1, "„{d}/fehlt.wav“ lässt sich nicht lesen: Datei oder Verzeichnis nicht gefunden", "de"},
      {{"--umstimmen", "{d}/geheim.wav", "{d}/out.wav"}, 1, "cannot read '{d}/geheim.wav': Permission denied", "", true},
      {{"--umstimmen", "{d}/geheim.wav", "{d}/out.wav"}, 1, "lässt sich nicht lesen: Keine Berechtigung", "de", true},
      {{"--umstimmen", "{d}/sub", "{d}/out.wav"}, 1, "cannot read '{d}/sub': it is a directory"},
      {{"--umstimmen", "{d}/leer.wav", "{d}/out.wav"}, 1, "'{d}/leer.wav' is not an audio file in a supported format"},
      {{"--umstimmen", "{d}/leer.wav", "{d}/out.wav"}, 1, "„{d}/leer.wav“ ist keine Audiodatei in einem unterstützten Format", "de"},
      {{"--umstimmen", "{d}/kurz.flac", "{d}/out.wav"}, 1, "cannot read '{d}/kurz.flac': "},
      {{"--umstimmen", "{d}/text.txt", "{d}/out.wav"}, 1, "'{d}/text.txt' is not an audio file in a supported format"},
      {{"--umstimmen", "{d}/neun.wav", "{d}/out.wav"}, 1, "'{d}/neun.wav' has 9 channels; at most 8 are supported"},
      {{"--umstimmen", "{d}/nul", "{d}/out.wav"}, 1, "'{d}/nul' is not an audio file", "", false, true},
      {{"--umstimmen", "{d}/voll", "{d}/out.wav"}, 1, "'{d}/voll' is not an audio file", "", false, true},
      // --umstimmen: the output
      {{"--umstimmen", "{d}/ton.wav", "{d}/ton.wav"}, 1, "the output '{d}/ton.wav' is the input file"},
      {{"--umstimmen", "{d}/ton.wav", "{d}/ton.wav"}, 1, "die Ausgabe „{d}/ton.wav“ ist die Eingabedatei", "de"},
      {{"--umstimmen", "{d}/ton.wav", "{d}/link.wav"}, 1, "the output '{d}/link.wav' is the input file"},
      {{"--umstimmen", "{d}/link.wav", "{d}/ton.wav"}, 1, "the output '{d}/ton.wav' is the input file"},
      {{"--umstimmen", "{d}/ton.wav", "{d}/hart.wav"}, 1, "the output '{d}/hart.wav' is the input file"},
      {{"--umstimmen", "{d}/ton.wav", "{d}/sub/../ton.wav"}, 1, "is the input file"},
      {{"--umstimmen", "{d}/ton.wav", "{d}/fehlt/out.wav"}, 1, "cannot write '{d}/fehlt/out.wav': No such file or directory"},
      {{"--umstimmen", "{d}/ton.wav", "{d}/sub"}, 1, "cannot write '{d}/sub': it is a directory"},
      {{"--umstimmen", "{d}/ton.wav", "{d}/sub"}, 1, "„{d}/sub“ lässt sich nicht schreiben: es ist ein Ordner", "de"},
      {{"--umstimmen", "{d}/schnell.wav", "{d}/out.flac", "--engine", "lowLatency"}, 1,
       "cannot write '{d}/out.flac' in this format with 1 channel at 768000 Hz"},
      {{"--umstimmen", "{d}/ton.wav", "{d}/out.xyz"}, 2, "cannot write '{d}/out.xyz': unknown output format '.xyz'"},
      {{"--umstimmen", "{d}/ton.wav", "{d}/out"}, 2, "cannot write '{d}/out': unknown output format"},
      {{"--umstimmen", "{d}/ton.wav", "{d}/out.xyz"}, 2, "unbekanntes Ausgabeformat „.xyz“", "de"},
      {{"--umstimmen", "{d}/ton.wav", "{d}/out.ogg", "--format", "24"}, 2, "--format applies to WAV, AIFF and FLAC only"},
      {{"--umstimmen", "{d}/ton.wav", "{d}/out.flac", "--format", "float"}, 2, "--format for FLAC is 16 or 24"},
      // --umstimmen: options and numbers
      {{"--umstimmen", "{d}/ton.wav", "{d}/out.wav", "--preset", "435"}, 2, "unknown preset '435'"},
      {{"--umstimmen", "{d}/ton.wav", "{d}/out.wav", "--preset", "OFF"}, 2, "unknown preset 'OFF'"},
      {{"--umstimmen", "{d}/ton.wav", "{d}/out.wav", "--preset", "435"}, 2, "unbekannte Stimmung „435“", "de"},
      {{"--umstimmen", "{d}/ton.wav", "{d}/out.wav", "--a4", "399.9"}, 2, "--a4 needs a frequency from 400 to 470 Hz, not '399.9'"},
      {{"--umstimmen", "{d}/ton.wav", "{d}/out.wav", "--a4", "470.01"}, 2, "not '470.01'"},
      {{"--umstimmen", "{d}/ton.wav", "{d}/out.wav", "--a4", "432Hz"}, 2, "not '432Hz'"},
      {{"--umstimmen", "{d}/ton.wav", "{d}/out.wav", "--a4", "nan"}, 2, "not 'nan'"},
      {{"--umstimmen", "{d}/ton.wav", "{d}/out.wav", "--a4", "1e999"}, 2, "not '1e999'"},
      {{"--umstimmen", "{d}/ton.wav", "{d}/out.wav", "--a4", "399.9"}, 2, "--a4 braucht eine Frequenz von 400 bis 470 Hz, nicht „399.9“", "de"},
      {{"--umstimmen", "{d}/ton.wav", "{d}/out.wav", "--format", "12"}, 2, "unknown sample format '12'"},
      {{"--umstimmen", "{d}/ton.wav", "{d}/out.wav", "--engine", "fast"}, 2, "unknown engine 'fast' (one of lowLatency, balanced, highQuality, splice)"},
      {{"--umstimmen", "{d}/ton.wav", "{d}/out.wav", "--preset", "528", "--a4", "432"}, 2, "--preset and --a4 exclude each other"},
      {{"--umstimmen", "{d}/ton.wav", "{d}/out.wav", "--engine"}, 2, "--engine needs a value"},
      {{"--umstimmen", "{d}/ton.wav", "{d}/out.wav", "--schnell"}, 2, "unknown option '--schnell'"},
      {{"--umstimmen", "{d}/ton.wav"}, 2, "needs an input and an output file"},
      {{"--umstimmen", "{d}/ton.wav"}, 2, "braucht eine Eingabe- und eine Ausgabedatei", "de"},
      {{"--umstimmen", "{d}/ton.wav", "{d}/out.wav", "{d}/noch.wav"}, 2, "needs an input and an output file"},
      // --erkennen
      {{"--erkennen", "{d}/fehlt.wav"}, 1, "cannot read '{d}/fehlt.wav': No such file or directory"},
      {{"--erkennen", "{d}/fehlt.wav"}, 1, "„{d}/fehlt.wav“ lässt sich nicht lesen", "de"},
      {{"--erkennen", "{d}/geheim.wav"}, 1, "cannot read '{d}/geheim.wav': Permission denied", "", true},
      {{"--erkennen", "{d}/sub"}, 1, "cannot read '{d}/sub': it is a directory"},
      {{"--erkennen", "{d}/leer.wav"}, 1, "'{d}/leer.wav' is not an audio file in a supported format"},
      {{"--erkennen", "{d}/kurz.flac"}, 1, "cannot read '{d}/kurz.flac': "},
      {{"--erkennen", "{d}/text.txt"}, 1, "'{d}/text.txt' is not an audio file in a supported format"},
      {{"--erkennen", "{d}/neun.wav"}, 1, "has 9 channels"},
      {{"--erkennen", "{d}/voll"}, 1, "'{d}/voll' is not an audio file", "", false, true},
      {{"--erkennen"}, 2, "no audio file given"},
      {{"--erkennen"}, 2, "keine Audiodatei angegeben", "de"},
      {{"--erkennen", "{d}/ton.wav", "{d}/ton.wav"}, 2, "unexpected argument '{d}/ton.wav'"},
      {{"--erkennen", "{d}/ton.wav", "--xml"}, 2, "unexpected argument '--xml'"},
      // the other modes: a wrong call is named in one line
      {{"--umstimmen-live", "--a4", "480"}, 2, "korvani-tuner --umstimmen-live: --a4 needs a frequency from 400 to 470 Hz, not '480'"},
      {{"--umstimmen-live", "--engine", "x"}, 2, "unbekannte Engine „x“", "de"},
      {{"--umstimmen-live", "--preset"}, 2, "--preset needs a value"},
      {{"--dienst", "--aus"}, 2, "korvani-tuner --dienst: unknown option '--aus'"},
      {{"--stimmungen", "extra"}, 2, "korvani-tuner --stimmungen: unexpected argument 'extra'"},
      {{"--status", "--xml"}, 2, "korvani-tuner --status: unexpected argument '--xml'"},
      {{"--schalte", "umstimmen"}, 2, "korvani-tuner --schalte: needs a switch and a value"},
      {{"--schalte", "licht", "an"}, 2, "unknown switch 'licht'"},
      {{"--schalte", "umstimmen", "vielleicht"}, 2, "unbekannter Wert „vielleicht“", "de"},
      {{"--erlauben"}, 2, "korvani-tuner --erlauben: needs one origin"},
      {{"--ablehnen", "https://a.example/pfad"}, 2, "is not a web origin a page can send"},
      {{"--lauter"}, 2, "korvani-tuner: unknown mode '--lauter'"},
      {{"--lauter"}, 2, "korvani-tuner: unbekannte Betriebsart „--lauter“", "de"},
  };
  const std::string d = ordner.string();
  const std::string tonVorher = lies(ordner / "ton.wav");
  // Taken after SetUp and before the first run. The capture files of starte don't show up in later
  // listings, because it removes them before it returns.
  const std::vector<std::string> vorher = inhalt();
  for (const Fehlerfall& f : faelle) {
    if (f.geraet && geteuid() != 0) continue;  // device nodes need root
    std::vector<std::string> args;
    for (const std::string& a : f.args) args.push_back(ersetze(a, d));
    SCOPED_TRACE(::testing::PrintToString(args) + " LANGUAGE=" + f.sprache);
    // Without root, switching to nobody would fail in the child and end it with 126 before the
    // program starts. With root, starte opens the capture files before it switches user, so nobody
    // needs no write access to the folder.
    const Lauf lauf = starte(args, ordner, f.sprache, f.nobody && geteuid() == 0);
    // A crash can't pass for a reported error: starte turns death by signal into 128 plus its
    // number, for example 139 for signal 11.
    EXPECT_EQ(lauf.code, f.code);
    EXPECT_NE(lauf.err.find(ersetze(f.meldung, d)), std::string::npos) << lauf.err;
    // Searching backwards from position 0 can match only at the very start, so this tests the
    // prefix.
    EXPECT_EQ(lauf.err.rfind("korvani-tuner", 0), 0u) << lauf.err;  // says who is talking
    // One line names what is wrong; a wrong call adds where to read more.
    const auto zeilen = std::count(lauf.err.begin(), lauf.err.end(), '\n');
    // Counts newline characters, so the last line must be terminated as well.
    EXPECT_EQ(zeilen, f.code == 2 ? 2 : 1) << lauf.err;
    EXPECT_EQ(lauf.out, "");
    // Opening the output for writing too early would already show here, as an empty file.
    EXPECT_EQ(lies(ordner / "out.wav"), "keep");
    EXPECT_EQ(lies(ordner / "out.flac"), "keep");
    // Matters most for the rows whose output is the input under another name, where a write would
    // destroy the source.
    EXPECT_EQ(lies(ordner / "ton.wav"), tonVorher);
    // Compares names only, not contents, and does not look inside sub. Hidden files are listed
    // too, so a leftover temporary file with a leading dot is noticed.
    EXPECT_EQ(inhalt(), vorher);  // no temporary file left over
  }
}

// A successful run replaces an existing output as a whole and keeps its
// permissions; nothing else appears in the folder.
TEST_F(UmstimmenFehler, SuccessReplacesTheOutputInPlace) {
  // Differs from 0600 and 0644, the usual modes of a newly made file, so finding it afterwards
  // shows that the old mode was carried over.
  ASSERT_EQ(chmod(pfad("out.wav").c_str(), 0640), 0);
  const std::vector<std::string> vorher = inhalt();
  // Reads through the symlink, and uses 400, the lowest A4 accepted; the table has 399.9 refused.
  const Lauf lauf = starte({"--umstimmen", pfad("link.wav"), pfad("out.wav"), "--engine", "lowLatency", "--a4", "400"}, ordner);
  ASSERT_EQ(lauf.code, 0) << lauf.err;
  // 400 / 440 = 0.909091.
  EXPECT_NE(lauf.out.find("factor 0.909091"), std::string::npos) << lauf.out;
  const Audio aus = liesAudio(pfad("out.wav"));
  // The length stays that of the input although the pitch drops. Merely playing the samples slower
  // by this factor would give 24000 / 0.909091 = 26400 frames.
  EXPECT_EQ(aus.frames(), 24000u);
  struct stat st {};
  ASSERT_EQ(stat(pfad("out.wav").c_str(), &st), 0);
  // The mask strips the file type bits, which st_mode holds as well.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(inhalt(), vorher);
}

// Ended by a signal while it writes, the program removes its temporary file
// and the existing output stays. The test waits until the temporary file is
// written to (inotify blocks until then), so the signal arrives mid-write.
TEST_F(UmstimmenFehler, ASignalMidWriteLeavesNoTrace) {
  // 1,440,000 samples, to keep the program writing long enough for the signal to arrive.
  schreibe(pfad("lang.wav"), ton(440.0, {0}, 30.0, 1, 48000, SF_FORMAT_WAV | SF_FORMAT_PCM_16));
  const std::vector<std::string> vorher = inhalt();
  const int wache = inotify_init1(IN_CLOEXEC);
  ASSERT_GE(wache, 0);
  // The watch starts after lang.wav is written, so that file causes no events, and before the
  // program starts, so its first write can't be missed. Watching the folder makes each event carry
  // the file's name.
  ASSERT_GE(inotify_add_watch(wache, ordner.c_str(), IN_MODIFY), 0);

  // starte returns only once the program has ended, but here the process id is needed while it
  // runs. The strings must outlive argv, which only points into them.
  std::vector<std::string> args{KORVANI_PROGRAMM, "--umstimmen", pfad("lang.wav"), pfad("out.wav")};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t aktionen;
  posix_spawn_file_actions_init(&aktionen);
  // Standard error goes to /dev/null rather than a capture file, which would add a name to the
  // watched folder.
  posix_spawn_file_actions_addopen(&aktionen, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, argv[0], &aktionen, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&aktionen);

  bool tempGesehen = false;
  // The buffer is read as inotify_event structures and needs their alignment. It also has to hold
  // at least one whole event with its name, or read fails.
  alignas(inotify_event) char puffer[4096];
  while (!tempGesehen) {
    const ssize_t n = read(wache, puffer, sizeof puffer);
    ASSERT_GT(n, 0);
    // One read can return several events of different length. Each is a fixed header followed by
    // len bytes of padded name: a 16-byte header with len 16 moves the offset on by 32.
    for (ssize_t o = 0; o < n;) {
      const auto* ereignis = reinterpret_cast<const inotify_event*>(puffer + o);
      // The prefix matches the temporary file, named after the output with a dot before and after,
      // and not out.wav itself. len is zero when an event carries no name.
      if (ereignis->len > 0 && std::string(ereignis->name).rfind(".out.wav.", 0) == 0) tempGesehen = true;
      o += static_cast<ssize_t>(sizeof(inotify_event) + ereignis->len);
    }
  }
  close(wache);
  // If the program had already finished, the signal would still be accepted, as the process is not
  // yet waited for. The status check below would then fail, so a run that was too fast can't pass
  // unnoticed.
  ASSERT_EQ(kill(pid, SIGTERM), 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // The process must die of the signal itself. Cleaning up and then exiting normally, even with
  // 143 (128 + 15), would not satisfy this.
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
  EXPECT_EQ(lies(ordner / "out.wav"), "keep");
  // The list was taken with lang.wav already there, so equality means the temporary file seen
  // above is gone again.
  EXPECT_EQ(inhalt(), vorher);
}

}  // namespace
}  // namespace cli_test
