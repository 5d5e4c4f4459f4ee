// Bad input to the file modes: a clear message, the right exit status, and
// nothing lost: an existing output file stays as it was, the input is never
// overwritten, and no temporary file is left behind.
#include <sys/inotify.h>
#include <sys/stat.h>

#include <csignal>

#include <algorithm>

#include "CliDateien.h"

namespace cli_test {
namespace {

struct Fehlerfall {
  std::vector<std::string> args;  // "{d}" stands for the test's folder
  int code;
  std::string meldung;            // part of standard error, "{d}" as above
};

std::string ersetze(std::string s, const std::string& ordner) {
  for (std::size_t p; (p = s.find("{d}")) != std::string::npos;) s.replace(p, 3, ordner);
  return s;
}

class UmstimmenFehler : public Arbeitsordner {
 protected:
  void SetUp() override {
    Arbeitsordner::SetUp();
    schreibe(pfad("ton.wav"), ton(440.0, {0}, 0.5, 1, 48000, SF_FORMAT_WAV | SF_FORMAT_PCM_16));
    schreibe(pfad("neun.wav"), ton(440.0, {0}, 0.1, 9, 48000, SF_FORMAT_WAV | SF_FORMAT_PCM_16));
    schreibe(pfad("schnell.wav"), ton(440.0, {0}, 0.1, 1, 768000, SF_FORMAT_WAV | SF_FORMAT_PCM_16));
    std::ofstream(pfad("out.flac")) << "keep";
    std::ofstream(pfad("text.txt")) << "not audio\n";
    std::ofstream(pfad("out.wav")) << "keep";
    fs::create_directory(ordner / "sub");
    fs::create_symlink(ordner / "ton.wav", ordner / "link.wav");
    fs::create_hard_link(ordner / "ton.wav", ordner / "hart.wav");
  }
};

TEST_F(UmstimmenFehler, EveryErrorIsReportedAndLosesNothing) {
  const std::vector<Fehlerfall> faelle = {
      // files
      {{"--umstimmen", "{d}/fehlt.wav", "{d}/out.wav"}, 1, "cannot read '{d}/fehlt.wav': No such file or directory"},
      {{"--umstimmen", "{d}/sub", "{d}/out.wav"}, 1, "cannot read '{d}/sub': it is a directory"},
      {{"--umstimmen", "{d}/text.txt", "{d}/out.wav"}, 1, "'{d}/text.txt' is not an audio file in a supported format"},
      {{"--umstimmen", "{d}/neun.wav", "{d}/out.wav"}, 1, "'{d}/neun.wav' has 9 channels; at most 8 are supported"},
      {{"--umstimmen", "{d}/ton.wav", "{d}/ton.wav"}, 1, "the output '{d}/ton.wav' is the input file"},
      {{"--umstimmen", "{d}/ton.wav", "{d}/link.wav"}, 1, "the output '{d}/link.wav' is the input file"},
      {{"--umstimmen", "{d}/link.wav", "{d}/ton.wav"}, 1, "the output '{d}/ton.wav' is the input file"},
      {{"--umstimmen", "{d}/ton.wav", "{d}/hart.wav"}, 1, "the output '{d}/hart.wav' is the input file"},
      {{"--umstimmen", "{d}/ton.wav", "{d}/sub/../ton.wav"}, 1, "is the input file"},
      {{"--umstimmen", "{d}/ton.wav", "{d}/fehlt/out.wav"}, 1, "cannot write '{d}/fehlt/out.wav': No such file or directory"},
      {{"--umstimmen", "{d}/ton.wav", "{d}/sub"}, 1, "cannot write '{d}/sub': it is a directory"},
      {{"--umstimmen", "{d}/schnell.wav", "{d}/out.flac", "--engine", "lowLatency"}, 1,
       "cannot write '{d}/out.flac' in this format with 1 channel at 768000 Hz"},
      // options
      {{"--umstimmen", "{d}/ton.wav", "{d}/out.wav", "--preset", "435"}, 2, "unknown preset '435'"},
      {{"--umstimmen", "{d}/ton.wav", "{d}/out.wav", "--preset", "OFF"}, 2, "unknown preset 'OFF'"},
      {{"--umstimmen", "{d}/ton.wav", "{d}/out.wav", "--a4", "399.9"}, 2, "--a4 needs a frequency from 400 to 470 Hz, not '399.9'"},
      {{"--umstimmen", "{d}/ton.wav", "{d}/out.wav", "--a4", "470.01"}, 2, "not '470.01'"},
      {{"--umstimmen", "{d}/ton.wav", "{d}/out.wav", "--a4", "432Hz"}, 2, "not '432Hz'"},
      {{"--umstimmen", "{d}/ton.wav", "{d}/out.wav", "--a4", "nan"}, 2, "not 'nan'"},
      {{"--umstimmen", "{d}/ton.wav", "{d}/out.wav", "--engine", "fast"}, 2, "unknown engine 'fast'"},
      {{"--umstimmen", "{d}/ton.wav", "{d}/out.wav", "--preset", "528", "--a4", "432"}, 2, "--preset and --a4 exclude each other"},
      {{"--umstimmen", "{d}/ton.wav", "{d}/out.wav", "--engine"}, 2, "--engine needs a value"},
      {{"--umstimmen", "{d}/ton.wav", "{d}/out.wav", "--schnell"}, 2, "unknown option '--schnell'"},
      {{"--umstimmen", "{d}/ton.wav"}, 2, "needs an input and an output file"},
      {{"--umstimmen", "{d}/ton.wav", "{d}/out.wav", "{d}/noch.wav"}, 2, "needs an input and an output file"},
      // the detector's mode
      {{"--erkennen", "{d}/fehlt.wav"}, 1, "cannot read '{d}/fehlt.wav': No such file or directory"},
      {{"--erkennen", "{d}/text.txt"}, 1, "'{d}/text.txt' is not an audio file in a supported format"},
      {{"--erkennen", "{d}/neun.wav"}, 1, "has 9 channels"},
      {{"--erkennen"}, 2, "no audio file given"},
      {{"--erkennen", "{d}/ton.wav", "{d}/ton.wav"}, 2, "unexpected argument '{d}/ton.wav'"},
      {{"--erkennen", "{d}/ton.wav", "--xml"}, 2, "unexpected argument '--xml'"},
  };
  const std::string d = ordner.string();
  const std::string tonVorher = lies(ordner / "ton.wav");
  const std::vector<std::string> vorher = inhalt();
  for (const Fehlerfall& f : faelle) {
    std::vector<std::string> args;
    for (const std::string& a : f.args) args.push_back(ersetze(a, d));
    SCOPED_TRACE(::testing::PrintToString(args));
    const Lauf lauf = starte(args, ordner);
    EXPECT_EQ(lauf.code, f.code);
    EXPECT_NE(lauf.err.find(ersetze(f.meldung, d)), std::string::npos) << lauf.err;
    EXPECT_EQ(lauf.err.rfind("korvani-tuner", 0), 0u) << lauf.err;  // says who is talking
    EXPECT_EQ(lauf.out, "");
    EXPECT_EQ(lies(ordner / "out.wav"), "keep");
    EXPECT_EQ(lies(ordner / "out.flac"), "keep");
    EXPECT_EQ(lies(ordner / "ton.wav"), tonVorher);
    EXPECT_EQ(inhalt(), vorher);  // no temporary file left over
  }
}

// A successful run replaces an existing output as a whole and keeps its
// permissions; nothing else appears in the folder.
TEST_F(UmstimmenFehler, SuccessReplacesTheOutputInPlace) {
  ASSERT_EQ(chmod(pfad("out.wav").c_str(), 0640), 0);
  const std::vector<std::string> vorher = inhalt();
  const Lauf lauf = starte({"--umstimmen", pfad("link.wav"), pfad("out.wav"), "--engine", "lowLatency", "--a4", "400"}, ordner);
  ASSERT_EQ(lauf.code, 0) << lauf.err;
  EXPECT_NE(lauf.out.find("factor 0.909091"), std::string::npos) << lauf.out;
  const Audio aus = liesAudio(pfad("out.wav"));
  EXPECT_EQ(aus.frames(), 24000u);
  struct stat st {};
  ASSERT_EQ(stat(pfad("out.wav").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(inhalt(), vorher);
}

// Ended by a signal while it writes, the program removes its temporary file
// and the existing output stays. The test waits until the temporary file is
// written to (inotify blocks until then), so the signal arrives mid-write.
TEST_F(UmstimmenFehler, ASignalMidWriteLeavesNoTrace) {
  schreibe(pfad("lang.wav"), ton(440.0, {0}, 30.0, 1, 48000, SF_FORMAT_WAV | SF_FORMAT_PCM_16));
  const std::vector<std::string> vorher = inhalt();
  const int wache = inotify_init1(IN_CLOEXEC);
  ASSERT_GE(wache, 0);
  ASSERT_GE(inotify_add_watch(wache, ordner.c_str(), IN_MODIFY), 0);

  std::vector<std::string> args{KORVANI_PROGRAMM, "--umstimmen", pfad("lang.wav"), pfad("out.wav")};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t aktionen;
  posix_spawn_file_actions_init(&aktionen);
  posix_spawn_file_actions_addopen(&aktionen, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, argv[0], &aktionen, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&aktionen);

  bool tempGesehen = false;
  alignas(inotify_event) char puffer[4096];
  while (!tempGesehen) {
    const ssize_t n = read(wache, puffer, sizeof puffer);
    ASSERT_GT(n, 0);
    for (ssize_t o = 0; o < n;) {
      const auto* ereignis = reinterpret_cast<const inotify_event*>(puffer + o);
      if (ereignis->len > 0 && std::string(ereignis->name).rfind(".out.wav.", 0) == 0) tempGesehen = true;
      o += static_cast<ssize_t>(sizeof(inotify_event) + ereignis->len);
    }
  }
  close(wache);
  ASSERT_EQ(kill(pid, SIGTERM), 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
  EXPECT_EQ(lies(ordner / "out.wav"), "keep");
  EXPECT_EQ(inhalt(), vorher);
}

}  // namespace
}  // namespace cli_test
