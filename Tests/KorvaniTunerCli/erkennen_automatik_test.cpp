// --erkennen on files of known tuning, and --umstimmen --automatik: the music's
// own A4 is measured first and the output lands on the target all the same.
#include <nlohmann/json.hpp>

#include "CliDateien.h"

namespace cli_test {
namespace {

constexpr int kRate = 48000;
const std::vector<int> kDurDreiklang = {0, 4, 7};  // A, C#, E

std::vector<std::string> zeilen(const std::string& text) {
  std::vector<std::string> z;
  std::istringstream s(text);
  for (std::string zeile; std::getline(s, zeile);) z.push_back(zeile);
  return z;
}

class ErkennenDatei : public Arbeitsordner {};

// Channel 0 carries a chord at A4 = 435 Hz, channel 1 one at 450 Hz: only the
// first channel is measured, as in the capture chain. Fundamentals and
// octaves only, so that every partial sits exactly on the grid of 435 Hz.
TEST_F(ErkennenDatei, ReportsEachSecondAndTheFirstChannelsTuning) {
  const Audio links = ton(435.0, kDurDreiklang, 5.5, 1, kRate, 0, 2);
  const Audio rechts = ton(450.0, kDurDreiklang, 5.5, 1, kRate, 0, 2);
  Audio stereo{2, kRate, SF_FORMAT_WAV | SF_FORMAT_PCM_24, {}};
  for (std::size_t i = 0; i < links.frames(); ++i) {
    stereo.werte.push_back(links.werte[i]);
    stereo.werte.push_back(rechts.werte[i]);
  }
  schreibe(pfad("a435.wav"), stereo);
  const double erwartetCents = cents(435.0, 440.0);  // -19.79

  const Lauf text = starte({"--erkennen", pfad("a435.wav")}, ordner);
  ASSERT_EQ(text.code, 0) << text.err;
  EXPECT_EQ(text.err, "");
  const std::vector<std::string> z = zeilen(text.out);
  ASSERT_EQ(z.size(), 6u) << text.out;
  for (int s = 1; s <= 5; ++s) EXPECT_EQ(z[static_cast<std::size_t>(s - 1)].rfind("   " + std::to_string(s) + ".0 s  A4 = ", 0), 0u) << z[static_cast<std::size_t>(s - 1)];
  EXPECT_EQ(z[5].rfind("result: A4 = 435.", 0), 0u) << z[5];
  EXPECT_NE(z[5].find("\u221219.8 ct"), std::string::npos) << z[5];
  EXPECT_NE(z[5].find("(confident)"), std::string::npos) << z[5];

  const Lauf json = starte({"--erkennen", pfad("a435.wav"), "--json"}, ordner);
  ASSERT_EQ(json.code, 0) << json.err;
  const std::vector<std::string> j = zeilen(json.out);
  ASSERT_EQ(j.size(), 6u) << json.out;
  double vorigeKonfidenz = -1.0;
  for (std::size_t s = 0; s < 5; ++s) {
    const nlohmann::json e = nlohmann::json::parse(j[s]);
    EXPECT_DOUBLE_EQ(e.at("time").get<double>(), static_cast<double>(s + 1));
    EXPECT_FALSE(e.contains("final"));
    EXPECT_GE(e.at("confidence").get<double>(), vorigeKonfidenz);  // evidence grows while the chord holds
    vorigeKonfidenz = e.at("confidence").get<double>();
  }
  const nlohmann::json ende = nlohmann::json::parse(j[5]);
  std::printf("435 Hz chord: A4 %.3f Hz, %+.3f cents (expected %+.3f), confidence %.3f\n", ende.at("a4Hz").get<double>(),
              ende.at("centsOffset").get<double>(), erwartetCents, ende.at("confidence").get<double>());
  EXPECT_TRUE(ende.at("final").get<bool>());
  EXPECT_TRUE(ende.at("confident").get<bool>());
  EXPECT_DOUBLE_EQ(ende.at("time").get<double>(), 5.5);
  EXPECT_NEAR(ende.at("centsOffset").get<double>(), erwartetCents, 0.3);
  EXPECT_NEAR(ende.at("a4Hz").get<double>(), 435.0, 0.1);
  EXPECT_GE(ende.at("confidence").get<double>(), 0.35);
}

// A recording that fades out into a silent tail: the detector's state after
// the last second is no longer confident, but the file's own answer is, and
// it is what the middle of the file says. --automatik corrects by it.
TEST_F(ErkennenDatei, AFadedRecordingIsConfidentAndMatchesItsMiddle) {
  Audio musik = ton(435.0, kDurDreiklang, 34.0, 1, kRate, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2);
  const std::size_t fadeAb = 10 * kRate, stilleAb = 18 * kRate;
  for (std::size_t i = fadeAb; i < musik.werte.size(); ++i)
    musik.werte[i] *= i >= stilleAb ? 0.0f : static_cast<float>(static_cast<double>(stilleAb - i) / static_cast<double>(stilleAb - fadeAb));
  schreibe(pfad("blende.wav"), musik);
  Audio mitte = musik;
  mitte.werte.assign(musik.werte.begin() + 2 * kRate, musik.werte.begin() + 10 * kRate);
  schreibe(pfad("mitte.wav"), mitte);

  const auto ergebnis = [&](const std::string& datei) {
    const Lauf l = starte({"--erkennen", pfad(datei), "--json"}, ordner);
    EXPECT_EQ(l.code, 0) << l.err;
    const std::vector<std::string> j = zeilen(l.out);
    return std::pair{nlohmann::json::parse(j.at(j.size() - 2)), nlohmann::json::parse(j.back())};
  };
  const auto [letzteSekunde, ganz] = ergebnis("blende.wav");
  const auto [_, nurMitte] = ergebnis("mitte.wav");
  std::printf("faded: last second confidence %.2f; file %.3f cents (confidence %.2f); middle %.3f cents\n",
              letzteSekunde.at("confidence").get<double>(), ganz.at("centsOffset").get<double>(),
              ganz.at("confidence").get<double>(), nurMitte.at("centsOffset").get<double>());
  EXPECT_LT(letzteSekunde.at("confidence").get<double>(), 0.35);  // the tail alone would say "not confident"
  EXPECT_TRUE(ganz.at("confident").get<bool>());
  EXPECT_NEAR(ganz.at("centsOffset").get<double>(), nurMitte.at("centsOffset").get<double>(), 0.5);
  EXPECT_NEAR(ganz.at("a4Hz").get<double>(), 435.0, 0.2);

  const Lauf automatik = starte({"--umstimmen", pfad("blende.wav"), pfad("aus.wav"), "--automatik", "--engine", "lowLatency"}, ordner);
  ASSERT_EQ(automatik.code, 0) << automatik.err;
  EXPECT_NE(automatik.out.find("automatik: music measured at A4 = 435.0"), std::string::npos) << automatik.out;
}

// Silence and noise have no tuning: "no tone", exit 0, nulls in JSON, in the run's language.
TEST_F(ErkennenDatei, SilenceAndNoiseSayNoTone) {
  Audio stille{1, kRate, SF_FORMAT_WAV | SF_FORMAT_PCM_16, std::vector<float>(8 * kRate, 0.0f)};
  schreibe(pfad("stille.wav"), stille);
  Audio rauschen{1, kRate, SF_FORMAT_WAV | SF_FORMAT_PCM_16, {}};
  std::uint32_t zufall = 12345;
  for (int i = 0; i < 20 * kRate; ++i) {
    zufall = zufall * 1664525u + 1013904223u;
    rauschen.werte.push_back(0.3f * (static_cast<float>(zufall >> 8) / 8388608.0f - 1.0f));
  }
  schreibe(pfad("rauschen.wav"), rauschen);
  for (const char* datei : {"stille.wav", "rauschen.wav"}) {
    SCOPED_TRACE(datei);
    Lauf l = starte({"--erkennen", pfad(datei)}, ordner);
    EXPECT_EQ(l.code, 0) << l.err;
    EXPECT_EQ(zeilen(l.out).back(), "result: no tone (silence, noise, or too short to measure)");
    l = starte({"--erkennen", pfad(datei)}, ordner, "de");
    EXPECT_EQ(zeilen(l.out).back(), "Ergebnis: kein Ton (Stille, Rauschen oder zu kurz zum Messen)");
    l = starte({"--erkennen", pfad(datei), "--json"}, ordner);
    const nlohmann::json ende = nlohmann::json::parse(zeilen(l.out).back());
    EXPECT_TRUE(ende.at("a4Hz").is_null());
    EXPECT_TRUE(ende.at("centsOffset").is_null());
    EXPECT_FALSE(ende.at("confident").get<bool>());
  }
}

struct AutomatikFall {
  const char* preset;
  double zielA4;  // where A4 of the music must land
  friend void PrintTo(const AutomatikFall& f, std::ostream* os) { *os << "preset " << f.preset; }
};

class UmstimmenAutomatik : public Arbeitsordner, public ::testing::WithParamInterface<AutomatikFall> {};

// Music tuned 20 cents flat: the measured offset is removed as well, so the
// music's A4 lands on the preset's A4, not 20 cents below it. The chord's
// third harmonics (two cents sharp of the grid) pull the measurement a little.
TEST_P(UmstimmenAutomatik, MusicTunedFlatLandsOnTheTarget) {
  const double a4Musik = 440.0 * std::pow(2.0, -20.0 / 1200.0);
  schreibe(pfad("flach.wav"), ton(a4Musik, kDurDreiklang, 6.0, 2, kRate, SF_FORMAT_WAV | SF_FORMAT_FLOAT));
  const Lauf lauf = starte({"--umstimmen", pfad("flach.wav"), pfad("aus.wav"), "--automatik", "--engine", "balanced",
                            "--preset", GetParam().preset},
                           ordner);
  ASSERT_EQ(lauf.code, 0) << lauf.err;
  EXPECT_EQ(lauf.out.rfind("automatik: music measured at A4 = 43", 0), 0u) << lauf.out;
  const Audio aus = liesAudio(pfad("aus.wav"));
  ASSERT_EQ(aus.frames(), static_cast<std::size_t>(6 * kRate));
  const std::vector<float> m = aus.kanal(0);
  const double hz = frequenz(m, kRate, m.size() / 6, m.size() * 5 / 6, GetParam().zielA4);
  std::printf("automatik, preset %s: A4 of the music at %.4f Hz, %+.3f cents from %.3f Hz\n", GetParam().preset, hz,
              cents(hz, GetParam().zielA4), GetParam().zielA4);
  EXPECT_NEAR(cents(hz, GetParam().zielA4), 0.0, 1.0);
}

INSTANTIATE_TEST_SUITE_P(Presets, UmstimmenAutomatik,
                         ::testing::Values(AutomatikFall{"432", 440.0 * 0.981818}, AutomatikFall{"528", 440.0 * 1.009074}));

// Too short for a confident estimate: it says so and retunes by the preset alone.
TEST_F(UmstimmenAutomatik, WithoutAConfidentEstimateUsesTheStaticFactor) {
  const double a4Musik = 440.0 * std::pow(2.0, -20.0 / 1200.0);
  schreibe(pfad("kurz.wav"), ton(a4Musik, {0}, 0.8, 1, kRate, SF_FORMAT_WAV | SF_FORMAT_FLOAT));
  const Lauf lauf = starte({"--umstimmen", pfad("kurz.wav"), pfad("aus.wav"), "--automatik", "--engine", "balanced"}, ordner);
  ASSERT_EQ(lauf.code, 0) << lauf.err;
  EXPECT_NE(lauf.out.find("automatik: no confident A4 measured"), std::string::npos) << lauf.out;
  EXPECT_NE(lauf.out.find("using the static factor 0.981818"), std::string::npos) << lauf.out;
  const std::vector<float> m = liesAudio(pfad("aus.wav")).kanal(0);
  const double hz = frequenz(m, kRate, m.size() / 6, m.size() * 5 / 6, a4Musik * 0.981818);
  EXPECT_NEAR(cents(hz, a4Musik * 0.981818), 0.0, 0.5);
}

}  // namespace
}  // namespace cli_test
