// Shared helpers of the file-mode tests: run the built program, write and read
// audio files, measure a partial's frequency.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sndfile.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

extern char** environ;

namespace cli_test {

namespace fs = std::filesystem;

struct Lauf {
  int code = -1;
  std::string out;
  std::string err;
};

inline std::string lies(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Runs korvani-tuner with `args`; standard output and error are captured
// through files in `ordner` (which the caller's test removes). The language
// variables are cleared (English) unless `sprache` sets LANGUAGE; `alsNobody`
// runs it as the unprivileged user nobody (for root, to whom every file is
// readable). `ausgabe` replaces the capture file of standard output.
inline Lauf starte(const std::vector<std::string>& args, const fs::path& ordner, const std::string& sprache = "",
                   bool alsNobody = false, const std::string& ausgabe = "") {
  const fs::path outPfad = ordner / ".stdout";
  const fs::path errPfad = ordner / ".stderr";
  std::vector<std::string> alle{KORVANI_PROGRAMM};
  alle.insert(alle.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : alle) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> umgebung;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view v(*e);
    if (v.starts_with("LANGUAGE=") || v.starts_with("LC_ALL=") || v.starts_with("LC_MESSAGES=") || v.starts_with("LANG="))
      continue;
    umgebung.emplace_back(v);
  }
  if (!sprache.empty()) umgebung.push_back("LANGUAGE=" + sprache);
  std::vector<char*> envp;
  for (std::string& u : umgebung) envp.push_back(u.data());
  envp.push_back(nullptr);
  const std::string aus = ausgabe.empty() ? outPfad.string() : ausgabe;
  Lauf lauf;
  const pid_t pid = fork();
  if (pid == 0) {
    const int ein = open("/dev/null", O_RDONLY);
    const int o = open(aus.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int e = open(errPfad.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (ein < 0 || o < 0 || e < 0 || dup2(ein, 0) < 0 || dup2(o, 1) < 0 || dup2(e, 2) < 0) _exit(126);
    if (alsNobody && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(126);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  if (pid > 0) {
    int status = 0;
    waitpid(pid, &status, 0);
    lauf.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  lauf.out = ausgabe.empty() ? lies(outPfad) : "";
  lauf.err = lies(errPfad);
  fs::remove(outPfad);
  fs::remove(errPfad);
  return lauf;
}

// A fresh folder per test, removed afterwards.
class Arbeitsordner : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string muster = (fs::temp_directory_path() / "korvani-cli-XXXXXX").string();
    ASSERT_NE(mkdtemp(muster.data()), nullptr);
    ordner = muster;
  }
  void TearDown() override { fs::remove_all(ordner); }
  [[nodiscard]] std::string pfad(const std::string& name) const { return (ordner / name).string(); }
  // Every file in the folder, sorted.
  [[nodiscard]] std::vector<std::string> inhalt() const {
    std::vector<std::string> namen;
    for (const auto& e : fs::directory_iterator(ordner)) namen.push_back(e.path().filename().string());
    std::sort(namen.begin(), namen.end());
    return namen;
  }
  fs::path ordner;
};

struct Audio {
  int kanaele = 0;
  int rate = 0;
  int format = 0;
  std::vector<float> werte;  // interleaved
  [[nodiscard]] std::size_t frames() const { return kanaele == 0 ? 0 : werte.size() / static_cast<std::size_t>(kanaele); }
  [[nodiscard]] std::vector<float> kanal(int k) const {
    std::vector<float> m(frames());
    for (std::size_t i = 0; i < m.size(); ++i) m[i] = werte[i * static_cast<std::size_t>(kanaele) + static_cast<std::size_t>(k)];
    return m;
  }
};

inline void schreibe(const std::string& pfad, const Audio& a) {
  SF_INFO info{};
  info.samplerate = a.rate;
  info.channels = a.kanaele;
  info.format = a.format;
  SNDFILE* f = sf_open(pfad.c_str(), SFM_WRITE, &info);
  ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
  EXPECT_EQ(sf_writef_float(f, a.werte.data(), static_cast<sf_count_t>(a.frames())), static_cast<sf_count_t>(a.frames()));
  sf_close(f);
}

inline Audio liesAudio(const std::string& pfad) {
  SF_INFO info{};
  SNDFILE* f = sf_open(pfad.c_str(), SFM_READ, &info);
  Audio a;
  if (f == nullptr) {
    ADD_FAILURE() << "cannot read " << pfad << ": " << sf_strerror(nullptr);
    return a;
  }
  a.kanaele = info.channels;
  a.rate = info.samplerate;
  a.format = info.format;
  a.werte.resize(static_cast<std::size_t>(info.frames * info.channels));
  a.werte.resize(static_cast<std::size_t>(sf_readf_float(f, a.werte.data(), info.frames) * info.channels));
  sf_close(f);
  return a;
}

// Equal-tempered notes at A4 = a4Hz, `halbtoene` semitones from A4, each with
// `teile` harmonics, all channels alike (slightly different levels per
// channel). Harmonics beyond the octave do not sit on the equal-tempered grid.
inline Audio ton(double a4Hz, std::vector<int> halbtoene, double sekunden, int kanaele, int rate, int format,
                 int teile = 3) {
  Audio a{kanaele, rate, format, {}};
  const auto n = static_cast<std::size_t>(sekunden * rate);
  a.werte.assign(n * static_cast<std::size_t>(kanaele), 0.0f);
  const double pegel = 0.25 / static_cast<double>(halbtoene.size());
  for (const int h : halbtoene) {
    const double f0 = a4Hz * std::pow(2.0, h / 12.0);
    for (int teil = 1; teil <= teile; ++teil) {
      const double w = 2.0 * std::numbers::pi * f0 * teil / rate;
      for (std::size_t i = 0; i < n; ++i) {
        const double s = pegel / teil * std::sin(w * static_cast<double>(i));
        for (int c = 0; c < kanaele; ++c)
          a.werte[i * static_cast<std::size_t>(kanaele) + static_cast<std::size_t>(c)] += static_cast<float>(s * (1.0 - 0.05 * c));
      }
    }
  }
  return a;
}

// The frequency of the strongest partial within `halbbreite` Hz of `ungefaehr`,
// from the Hann-windowed spectrum of samples [von, bis) evaluated at any
// frequency: a coarse scan, then a golden-section search of the peak.
inline double frequenz(const std::vector<float>& x, int rate, std::size_t von, std::size_t bis, double ungefaehr,
                       double halbbreite = 4.0) {
  const std::size_t n = bis - von;
  std::vector<double> fenster(n);
  for (std::size_t i = 0; i < n; ++i)
    fenster[i] = static_cast<double>(x[von + i]) * (0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(i) / static_cast<double>(n - 1)));
  const auto betrag = [&](double f) {
    const double w = 2.0 * std::numbers::pi * f / rate;
    double re = 0.0;
    double im = 0.0;
    // Phasor recurrence, renormalised now and then against drift.
    double c = 1.0, s = 0.0;
    const double cw = std::cos(w), sw = std::sin(w);
    for (std::size_t i = 0; i < n; ++i) {
      re += fenster[i] * c;
      im -= fenster[i] * s;
      const double c2 = c * cw - s * sw;
      s = s * cw + c * sw;
      c = c2;
      if ((i & 1023) == 1023) {
        const double r = std::hypot(c, s);
        c /= r;
        s /= r;
      }
    }
    return std::hypot(re, im);
  };
  double best = ungefaehr - halbbreite;
  double bestWert = -1.0;
  const double schritt = 0.1;
  for (double f = ungefaehr - halbbreite; f <= ungefaehr + halbbreite; f += schritt) {
    const double v = betrag(f);
    if (v > bestWert) {
      bestWert = v;
      best = f;
    }
  }
  double a = best - schritt, b = best + schritt;
  const double g = (std::sqrt(5.0) - 1.0) / 2.0;
  double c1 = b - g * (b - a), c2 = a + g * (b - a);
  double v1 = betrag(c1), v2 = betrag(c2);
  while (b - a > 1e-4) {
    if (v1 > v2) {
      b = c2; c2 = c1; v2 = v1; c1 = b - g * (b - a); v1 = betrag(c1);
    } else {
      a = c1; c1 = c2; v1 = v2; c2 = a + g * (b - a); v2 = betrag(c2);
    }
  }
  return (a + b) / 2.0;
}

inline double cents(double f, double bezug) { return 1200.0 * std::log2(f / bezug); }

}  // namespace cli_test
