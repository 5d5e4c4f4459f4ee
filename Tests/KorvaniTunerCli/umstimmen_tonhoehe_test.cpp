// --umstimmen through the built program: a file at A4 = 440 Hz comes out at
// the preset's pitch, exactly as long as it went in and lined up with it, in
// every engine, channel count, rate and file format the table names.
#include <algorithm>
#include <cstdio>

#include "CliDateien.h"

namespace cli_test {
namespace {

struct Fall {
  const char* engine;
  int kanaele;
  int rate;
  const char* eingabe;  // file name of the input (its extension picks the format)
  int eingabeformat;
  const char* ausgabe;
  int ausgabeformat;    // what the output file must be
  double toleranzCents;
  friend void PrintTo(const Fall& f, std::ostream* os) {
    *os << f.engine << ' ' << f.kanaele << " ch " << f.rate << " Hz " << f.eingabe << " -> " << f.ausgabe;
  }
};

// The low-latency engine's crossfaded taps move a steady tone by about +1.4
// cents at 432/440; the stretch engines place partials within a tenth of a
// cent, the splice engine within a cent.
const Fall kFaelle[] = {
    {"highQuality", 2, 48000, "in.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, "out.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 0.5},
    {"balanced", 2, 48000, "in.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_24, "out.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_24, 0.5},
    {"balanced", 2, 48000, "in.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, "out.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 0.5},
    {"lowLatency", 2, 48000, "in.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, "out.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 2.0},
    {"highQuality", 1, 44100, "in.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_24, "out.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_24, 0.5},
    {"balanced", 6, 96000, "in.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, "out.FLAC", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 0.5},
    {"lowLatency", 8, 22050, "in.ogg", SF_FORMAT_OGG | SF_FORMAT_VORBIS, "out.ogg", SF_FORMAT_OGG | SF_FORMAT_VORBIS, 2.0},
    {"balanced", 1, 48000, "in.ogg", SF_FORMAT_OGG | SF_FORMAT_VORBIS, "out.AIFF", SF_FORMAT_AIFF | SF_FORMAT_PCM_16, 0.5},
    {"splice", 2, 48000, "in.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, "out.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1.0},
    {"Splice", 6, 44100, "in.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_24, "out.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_24, 1.0},
};

class UmstimmenTonhoehe : public Arbeitsordner, public ::testing::WithParamInterface<Fall> {};

TEST_P(UmstimmenTonhoehe, LandsOnThePresetKeepsLengthAndFormat) {
  const Fall& f = GetParam();
  const Audio ein = ton(440.0, {0}, 3.0, f.kanaele, f.rate, f.eingabeformat);
  schreibe(pfad(f.eingabe), ein);
  const Audio gelesen = liesAudio(pfad(f.eingabe));  // as stored (Vorbis changes the length's tail)

  const Lauf lauf = starte({"--umstimmen", pfad(f.eingabe), pfad(f.ausgabe), "--engine", f.engine}, ordner);
  ASSERT_EQ(lauf.code, 0) << lauf.err;
  EXPECT_EQ(lauf.err, "");  // no terminal: no progress bar
  const Audio aus = liesAudio(pfad(f.ausgabe));
  EXPECT_EQ(aus.format, f.ausgabeformat);
  EXPECT_EQ(aus.kanaele, f.kanaele);
  EXPECT_EQ(aus.rate, f.rate);
  EXPECT_EQ(aus.frames(), gelesen.frames());

  const double ziel = 440.0 * 0.981818;  // the "432" preset's stored factor
  for (const int k : f.kanaele == 1 ? std::vector<int>{0} : std::vector<int>{0, f.kanaele - 1}) {
    const std::vector<float> m = aus.kanal(k);
    const double hz = frequenz(m, f.rate, m.size() / 6, m.size() * 5 / 6, 432.0);
    std::printf("%-11s %d ch %6d Hz %-9s channel %d: %.4f Hz, %+.3f cents\n", f.engine, f.kanaele, f.rate, f.ausgabe,
                k, hz, cents(hz, ziel));
    EXPECT_NEAR(cents(hz, ziel), 0.0, f.toleranzCents) << "channel " << k;
  }
}

INSTANTIATE_TEST_SUITE_P(Engines, UmstimmenTonhoehe, ::testing::ValuesIn(kFaelle));

// Clicks every 100 ms through a whole sweep of the low-latency engine's taps
// must come out where they went in, within a millisecond on average. The
// stretch engines keep a fixed delay, measured at factor 1: each click is
// found by its peak, which the resynthesis moves by a few dozen frames from
// click to click (more at the ends of the A4 range), so single clicks get a
// bound of their own. The low-latency and splice engines' delays sweep by
// design (the splice engine's around its start delay); their clicks are found
// by their amplitude-weighted centre.
struct Ausrichtung {
  const char* engine;
  const char* a4;  // free A4 of the run; the ends of the range move the most
  friend void PrintTo(const Ausrichtung& a, std::ostream* os) { *os << a.engine << " A4 " << a.a4; }
};

class UmstimmenAusrichtung : public Arbeitsordner, public ::testing::WithParamInterface<Ausrichtung> {};

TEST_P(UmstimmenAusrichtung, ClicksStayInPlace) {
  const int rate = 48000;
  const std::size_t abstand = 4800;
  Audio ein{2, rate, SF_FORMAT_WAV | SF_FORMAT_FLOAT, std::vector<float>(2 * 3 * rate, 0.0f)};
  std::vector<std::size_t> klicks;
  for (std::size_t t = abstand; t + abstand <= ein.frames(); t += abstand) {
    klicks.push_back(t);
    ein.werte[2 * t] = ein.werte[2 * t + 1] = 0.8f;
  }
  schreibe(pfad("klick.wav"), ein);
  const Lauf lauf =
      starte({"--umstimmen", pfad("klick.wav"), pfad("aus.wav"), "--engine", GetParam().engine, "--a4", GetParam().a4}, ordner);
  ASSERT_EQ(lauf.code, 0) << lauf.err;
  const Audio aus = liesAudio(pfad("aus.wav"));
  ASSERT_EQ(aus.frames(), ein.frames());

  const bool festeVerzoegerung = std::string(GetParam().engine) != "lowLatency" && std::string(GetParam().engine) != "splice";
  const double ms = rate / 1000.0;
  double summe = 0.0, schlimmste = 0.0;
  for (const int k : {0, 1}) {
    const std::vector<float> m = aus.kanal(k);
    for (const std::size_t t : klicks) {
      const std::size_t von = t - abstand / 2, bis = t + abstand / 2;
      double lage = 0.0;
      if (festeVerzoegerung) {
        lage = static_cast<double>(std::max_element(m.begin() + static_cast<long>(von), m.begin() + static_cast<long>(bis),
                                                    [](float a, float b) { return std::fabs(a) < std::fabs(b); }) - m.begin());
      } else {
        double s = 0.0, g = 0.0;
        for (std::size_t i = von; i < bis; ++i) {
          const double a = std::fabs(static_cast<double>(m[i]));
          s += a * static_cast<double>(i);
          g += a;
        }
        lage = s / g;
      }
      const double abweichung = lage - static_cast<double>(t);
      summe += abweichung;
      schlimmste = std::max(schlimmste, std::fabs(abweichung));
    }
  }
  const double mittel = summe / (2.0 * static_cast<double>(klicks.size()));
  std::printf("%-11s A4 %s: click offset mean %+.1f frames (%+.3f ms), worst %.1f frames (%.3f ms)\n",
              GetParam().engine, GetParam().a4, mittel,
              mittel / ms, schlimmste, schlimmste / ms);
  // The splice engine's jumps wait for the stretch after a click, so a regular
  // click train meets its delay more often just before a jump (at 400 Hz, two
  // clicks per swing): the clicks' mean leans up to 2 ms towards that side of
  // the start delay, while the delay's own mean stays within a millisecond.
  EXPECT_LE(std::fabs(mittel), std::string(GetParam().engine) == "splice" ? 2 * ms : ms);
  if (festeVerzoegerung) {
    EXPECT_LE(schlimmste, std::string(GetParam().a4) == "432" ? ms : 1.5 * ms);
  }
}

INSTANTIATE_TEST_SUITE_P(Engines, UmstimmenAusrichtung,
                         ::testing::Values(Ausrichtung{"highQuality", "432"}, Ausrichtung{"balanced", "432"},
                                           Ausrichtung{"lowLatency", "432"}, Ausrichtung{"highQuality", "400"},
                                           Ausrichtung{"highQuality", "470"}, Ausrichtung{"balanced", "400"},
                                           Ausrichtung{"balanced", "470"}, Ausrichtung{"lowLatency", "400"},
                                           Ausrichtung{"lowLatency", "470"}, Ausrichtung{"splice", "432"},
                                           Ausrichtung{"splice", "400"}, Ausrichtung{"splice", "470"}));

}  // namespace
}  // namespace cli_test
