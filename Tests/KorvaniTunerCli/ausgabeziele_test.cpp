// Where --umstimmen writes: a FIFO, a device and standard output are written
// through and never replaced; a symlink is followed and the file it names
// replaced; a write that fails (a full device) is an error with the reason.
// The output's name picks the format, and integer formats report clipping.
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <thread>

#include "CliDateien.h"

namespace cli_test {
namespace {

class Ausgabeziele : public Arbeitsordner {
 protected:
  void SetUp() override {
    Arbeitsordner::SetUp();
    schreibe(pfad("ton.wav"), ton(440.0, {0}, 0.5, 2, 48000, SF_FORMAT_WAV | SF_FORMAT_PCM_16));
  }
  // The device nodes are the test's own, so a fault can never touch /dev.
  void geraete() {
    if (geteuid() != 0) GTEST_SKIP() << "device nodes need root";
    ASSERT_EQ(mknod(pfad("nul").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
    ASSERT_EQ(mknod(pfad("voll").c_str(), S_IFCHR | 0666, makedev(1, 7)), 0);
  }
  static bool istGeraet(const fs::path& p, unsigned minor) {
    struct stat st {};
    return lstat(p.c_str(), &st) == 0 && S_ISCHR(st.st_mode) && major(st.st_rdev) == 1 && minor(st.st_rdev) == minor;
  }
};

TEST_F(Ausgabeziele, AFifoGetsTheWholeFileAndStaysAFifo) {
  ASSERT_EQ(mkfifo(pfad("rohr").c_str(), 0600), 0);
  std::string gelesen;
  std::thread leser([&] { gelesen = lies(ordner / "rohr"); });
  const Lauf lauf = starte({"--umstimmen", pfad("ton.wav"), pfad("rohr"), "--engine", "lowLatency"}, ordner);
  leser.join();
  ASSERT_EQ(lauf.code, 0) << lauf.err;
  struct stat st {};
  ASSERT_EQ(lstat(pfad("rohr").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  std::ofstream(pfad("kopie.wav"), std::ios::binary) << gelesen;
  const Audio a = liesAudio(pfad("kopie.wav"));
  EXPECT_EQ(a.frames(), 24000u);
  EXPECT_EQ(a.format, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
}

TEST_F(Ausgabeziele, ASymlinkStaysAndTheFileItNamesIsReplaced) {
  fs::create_directory(ordner / "ziel");
  std::ofstream(pfad("ziel/echt.wav")) << "old";
  fs::create_symlink("ziel/echt.wav", ordner / "link.wav");      // relative, as users make them
  fs::create_symlink(ordner / "ziel/neu.flac", ordner / "offen.flac");  // dangling: the file is made there
  for (const auto& [link, ziel] : {std::pair{"link.wav", "ziel/echt.wav"}, std::pair{"offen.flac", "ziel/neu.flac"}}) {
    SCOPED_TRACE(link);
    const Lauf lauf = starte({"--umstimmen", pfad("ton.wav"), pfad(link), "--engine", "lowLatency"}, ordner);
    ASSERT_EQ(lauf.code, 0) << lauf.err;
    EXPECT_TRUE(fs::is_symlink(ordner / link));
    EXPECT_EQ(liesAudio(pfad(ziel)).frames(), 24000u);
  }
  std::vector<std::string> imZiel;
  for (const auto& e : fs::directory_iterator(ordner / "ziel")) imZiel.push_back(e.path().filename().string());
  std::sort(imZiel.begin(), imZiel.end());
  EXPECT_EQ(imZiel, (std::vector<std::string>{"echt.wav", "neu.flac"}));  // no temporary file left
}

TEST_F(Ausgabeziele, DevicesAreWrittenThroughAndAFullOneFails) {
  geraete();
  Lauf lauf = starte({"--umstimmen", pfad("ton.wav"), pfad("nul"), "--engine", "lowLatency"}, ordner);
  EXPECT_EQ(lauf.code, 0) << lauf.err;
  EXPECT_TRUE(istGeraet(ordner / "nul", 3));

  struct Fall {
    std::vector<std::string> args;
    std::string ausgabe;  // standard output goes here ("" captured)
    std::string sprache;
    std::string meldung;
  };
  const std::vector<Fall> faelle = {
      {{"--umstimmen", pfad("ton.wav"), pfad("voll")}, "", "", "korvani-tuner: cannot write '" + pfad("voll") + "': No space left on device"},
      {{"--umstimmen", pfad("ton.wav"), pfad("voll")}, "", "de", "„" + pfad("voll") + "“ lässt sich nicht schreiben: Auf dem Gerät ist kein Speicherplatz mehr verfügbar"},
      {{"--umstimmen", pfad("ton.wav"), "-"}, pfad("voll"), "", "cannot write '-': No space left on device"},
      {{"--stimmungen"}, pfad("voll"), "", "korvani-tuner: write error on standard output: No space left on device"},
      {{"--erkennen", pfad("ton.wav")}, pfad("voll"), "de", "Schreibfehler auf der Standardausgabe"},
      {{"--help"}, pfad("voll"), "", "write error on standard output"},
  };
  for (const Fall& f : faelle) {
    SCOPED_TRACE(::testing::PrintToString(f.args) + " > " + f.ausgabe);
    lauf = starte(f.args, ordner, f.sprache, false, f.ausgabe);
    EXPECT_EQ(lauf.code, 1);
    EXPECT_NE(lauf.err.find(f.meldung), std::string::npos) << lauf.err;
    EXPECT_TRUE(istGeraet(ordner / "voll", 7));
  }
}

// "-" is standard output: the audio alone goes there, the report to standard
// error. (Engine names are taken in any case.)
TEST_F(Ausgabeziele, DashIsStandardOutput) {
  const Lauf lauf = starte({"--umstimmen", pfad("ton.wav"), "-", "--engine", "LOWLATENCY"}, ordner, "", false, pfad("strom.wav"));
  ASSERT_EQ(lauf.code, 0) << lauf.err;
  EXPECT_NE(lauf.err.find("-: 0.50 s, 2 channels at 48000 Hz, lowLatency engine"), std::string::npos) << lauf.err;
  EXPECT_EQ(liesAudio(pfad("strom.wav")).frames(), 24000u);
  EXPECT_FALSE(fs::exists(ordner / "-"));
}

// The name's format or a refusal before any work; MP3 where libsndfile writes it.
TEST_F(Ausgabeziele, TheNamePicksTheFormatAndIntegerOutputReportsClipping) {
  SF_INFO mp3{};
  mp3.samplerate = 48000;
  mp3.channels = 2;
  mp3.format = SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III;
  Lauf lauf = starte({"--umstimmen", pfad("ton.wav"), pfad("out.mp3"), "--engine", "lowLatency"}, ordner);
  if (sf_format_check(&mp3) != 0) {
    ASSERT_EQ(lauf.code, 0) << lauf.err;
    EXPECT_EQ(liesAudio(pfad("out.mp3")).format & SF_FORMAT_TYPEMASK, SF_FORMAT_MPEG);
  } else {
    EXPECT_EQ(lauf.code, 2);
    EXPECT_NE(lauf.err.find("the installed libsndfile cannot write MP3"), std::string::npos) << lauf.err;
  }

  // A full-scale square wave overshoots once retuned: 16 bits clip and say so,
  // float keeps it all.
  Audio laut{1, 48000, SF_FORMAT_WAV | SF_FORMAT_PCM_16, {}};
  for (int i = 0; i < 48000; ++i) laut.werte.push_back((i / 55) % 2 == 0 ? 0.999f : -0.999f);
  schreibe(pfad("laut.wav"), laut);
  lauf = starte({"--umstimmen", pfad("laut.wav"), pfad("aus.wav"), "--engine", "highQuality"}, ordner);
  ASSERT_EQ(lauf.code, 0) << lauf.err;
  EXPECT_EQ(liesAudio(pfad("aus.wav")).format, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
  EXPECT_NE(lauf.err.find("samples clipped (peak +"), std::string::npos) << lauf.err;
  lauf = starte({"--umstimmen", pfad("laut.wav"), pfad("aus.wav"), "--format", "float"}, ordner);
  ASSERT_EQ(lauf.code, 0) << lauf.err;
  EXPECT_EQ(liesAudio(pfad("aus.wav")).format, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
  EXPECT_EQ(lauf.err, "");
}

}  // namespace
}  // namespace cli_test
