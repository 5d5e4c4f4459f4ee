// Which answer should the whole-file A4 detection give? For each recording the
// detector runs, second by second as the command line runs it, over
//   - the middle half alone (the reference: the music at its clearest),
//   - the whole track,
//   - the track faded out over its last 40 % and followed by 15 s of silence,
//   - the track shifted up by exactly 23 cents (the samples relabelled with a
//     higher rate, so no processing touches them),
// and every rule of Dateischaetzung.h answers. Printed per rule: how many
// answers there were and were confident, and the median, 90th percentile and
// worst error in cents against the reference (shift: against whole + 23).
//
//   bench_ganze_datei <audio files...>    (bench/ganzedatei/messe.sh picks real music)
#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "PelmarCore/Dateischaetzung.h"

using korvani::Dateiregel;
using korvani::TuningAnalyzer;

namespace {

constexpr double kVerschiebung = 23.0;  // cents

std::vector<float> liesErstenKanal(const char* pfad, double& rate) {
  SF_INFO info{};
  SNDFILE* f = sf_open(pfad, SFM_READ, &info);
  if (f == nullptr) return {};
  std::vector<float> block(4096 * static_cast<std::size_t>(info.channels));
  std::vector<float> x;
  for (;;) {
    const sf_count_t n = sf_readf_float(f, block.data(), 4096);
    if (n <= 0) break;
    for (sf_count_t i = 0; i < n; ++i) x.push_back(block[static_cast<std::size_t>(i * info.channels)]);
  }
  sf_close(f);
  rate = info.samplerate;
  return x;
}

// One estimate per whole second of `x` and one at the end, as the command line takes them.
std::vector<TuningAnalyzer::Estimate> verlauf(const std::vector<float>& x, double rate, double analyseRate) {
  std::vector<TuningAnalyzer::Estimate> v;
  const auto a = TuningAnalyzer::make(analyseRate);
  const auto sekunde = static_cast<std::size_t>(rate);
  for (std::size_t at = 0; at < x.size(); at += sekunde) {
    const std::size_t n = std::min(sekunde, x.size() - at);
    a->append(x.data() + at, static_cast<std::int64_t>(n));
    v.push_back(a->estimate());
  }
  return v;
}

double kreisfehler(double a, double b) { return std::fabs(std::remainder(a - b, 100.0)); }

struct Statistik {
  int antworten = 0, sicher = 0, faelle = 0;
  std::vector<double> fehler;
  void zaehle(const std::optional<TuningAnalyzer::Estimate>& e, std::optional<double> fehlerWert) {
    ++faelle;
    if (!e) return;
    ++antworten;
    if (e->isConfident()) ++sicher;
    if (fehlerWert) fehler.push_back(*fehlerWert);
  }
  std::string zeile() const {
    std::vector<double> f = fehler;
    std::sort(f.begin(), f.end());
    const auto q = [&](double p) { return f.empty() ? std::nan("") : f[std::min(f.size() - 1, static_cast<std::size_t>(p * static_cast<double>(f.size())))]; };
    char b[160];
    std::snprintf(b, sizeof b, "%3d/%-3d %3d/%-3d  %6.2f %6.2f %6.2f", antworten, faelle, sicher, faelle, q(0.5), q(0.9),
                  f.empty() ? std::nan("") : f.back());
    return b;
  }
};

const char* regelName(Dateiregel r) {
  switch (r) {
    case Dateiregel::amEnde: return "state at the end";
    case Dateiregel::sichersteStelle: return "most confident second";
    case Dateiregel::gewichtetesMittel: return "confidence-weighted mean";
  }
  return "?";
}

}  // namespace

int main(int argc, char** argv) {
  const Dateiregel regeln[] = {Dateiregel::amEnde, Dateiregel::sichersteStelle, Dateiregel::gewichtetesMittel};
  Statistik ganz[3], blende[3], schub[3];
  int ohneReferenz = 0;
  std::printf("%-28s %7s | %-26s | %-26s | %-26s\n", "track (reference cents)", "s", "end: whole fade shift",
              "max: whole fade shift", "mean: whole fade shift");
  for (int i = 1; i < argc; ++i) {
    double rate = 0;
    const std::vector<float> x = liesErstenKanal(argv[i], rate);
    if (x.empty()) {
      std::fprintf(stderr, "cannot read %s\n", argv[i]);
      continue;
    }
    const std::vector<float> mitte(x.begin() + static_cast<std::ptrdiff_t>(x.size() / 4),
                                   x.begin() + static_cast<std::ptrdiff_t>(x.size() * 3 / 4));
    std::vector<float> ausgeblendet = x;
    const std::size_t ab = x.size() * 6 / 10;
    for (std::size_t k = ab; k < x.size(); ++k)
      ausgeblendet[k] *= static_cast<float>(1.0 - static_cast<double>(k - ab) / static_cast<double>(x.size() - ab));
    ausgeblendet.resize(x.size() + static_cast<std::size_t>(15 * rate), 0.0f);

    const auto vMitte = verlauf(mitte, rate, rate);
    const auto vGanz = verlauf(x, rate, rate);
    const auto vBlende = verlauf(ausgeblendet, rate, rate);
    const auto vSchub = verlauf(x, rate, rate * std::pow(2.0, kVerschiebung / 1200.0));

    std::string name = argv[i];
    name = name.substr(name.find_last_of('/') + 1);
    // The reference is the middle half by the weighted mean, the steadiest
    // of the rules there; a track without one counts only in the answers.
    const auto ref = korvani::dateiSchaetzung(vMitte, Dateiregel::gewichtetesMittel);
    if (!ref) ++ohneReferenz;
    char kopf[64];
    std::snprintf(kopf, sizeof kopf, "%.20s (%s)", name.c_str(), ref ? std::to_string(static_cast<int>(std::lround(ref->centsOffset))).c_str() : "none");
    std::printf("%-28s %7.0f", kopf, static_cast<double>(x.size()) / rate);
    for (int r = 0; r < 3; ++r) {
      const auto g = korvani::dateiSchaetzung(vGanz, regeln[r]);
      const auto b = korvani::dateiSchaetzung(vBlende, regeln[r]);
      const auto s = korvani::dateiSchaetzung(vSchub, regeln[r]);
      const auto gegenRef = [&](const auto& e) -> std::optional<double> {
        if (!e || !ref) return std::nullopt;
        return kreisfehler(e->centsOffset, ref->centsOffset);
      };
      std::optional<double> schubFehler;
      if (s && g) schubFehler = kreisfehler(s->centsOffset, g->centsOffset + kVerschiebung);
      ganz[r].zaehle(g, gegenRef(g));
      blende[r].zaehle(b, gegenRef(b));
      schub[r].zaehle(s, schubFehler);
      const auto feld = [](const std::optional<TuningAnalyzer::Estimate>& e, std::optional<double> f) {
        char t[16];
        if (!e) std::snprintf(t, sizeof t, "   none");
        else std::snprintf(t, sizeof t, "%6.1f%s", f.value_or(std::nan("")), e->isConfident() ? " " : "?");
        return std::string(t);
      };
      std::printf(" | %s %s %s", feld(g, gegenRef(g)).c_str(), feld(b, gegenRef(b)).c_str(),
                  feld(s, schubFehler).c_str());
    }
    std::printf("\n");
    std::fflush(stdout);
  }
  std::printf("\n(cells: error in cents against the reference; '?' not confident; shift: against whole + %.0f)\n",
              kVerschiebung);
  std::printf("tracks without a reference (no tone in the middle half): %d\n\n", ohneReferenz);
  std::printf("%-26s %-9s %-11s %-22s   %-42s\n", "rule", "variant", "answers", "confident", "error cents: median  p90  worst");
  for (int r = 0; r < 3; ++r) {
    std::printf("%-26s %-9s %s\n", regelName(regeln[r]), "whole", ganz[r].zeile().c_str());
    std::printf("%-26s %-9s %s\n", "", "faded", blende[r].zeile().c_str());
    std::printf("%-26s %-9s %s\n", "", "shifted", schub[r].zeile().c_str());
  }
  return 0;
}
