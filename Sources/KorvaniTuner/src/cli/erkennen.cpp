// --erkennen <file> [--json]: the A4 a recording was tuned to, second by second.
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "KorvaniTuner/Modes.h"
#include "PelmarCore/TuningMath.h"
#include "cli/Audiodatei.h"
#include "cli/DateiEngine.h"
#include "cli/Erkennung.h"
#include "cli/Fortschritt.h"

namespace korvani::cli {

std::optional<Erkennung> erkenneDatei(const std::string& pfad, const Sekundenmeldung& meldung,
                                      const std::string& fortschrittTitel, std::string& fehler) {
  std::optional<Eingabedatei> datei = Eingabedatei::oeffne(pfad, fehler);
  if (!datei) return std::nullopt;
  const std::unique_ptr<TuningAnalyzer> analyzer = TuningAnalyzer::make(datei->rate());
  if (!analyzer) {
    fehler = "the detector cannot be made for " + std::to_string(static_cast<long>(datei->rate())) + " Hz";
    return std::nullopt;
  }
  const auto kanaele = static_cast<std::size_t>(datei->kanaele());
  const auto rate = static_cast<std::int64_t>(datei->rate());
  std::vector<float> block(DateiEngine::kBlockFrames * kanaele);
  std::vector<float> erster(DateiEngine::kBlockFrames);
  Fortschritt fortschritt(fortschrittTitel, datei->frames());
  std::int64_t gelesen = 0;
  std::int64_t naechsteSekunde = rate;
  for (;;) {
    const std::int64_t n = datei->lies(block.data(), DateiEngine::kBlockFrames);
    if (n < 0) {
      fehler = "cannot read '" + pfad + "': " + datei->errorText();
      return std::nullopt;
    }
    if (n == 0) break;
    for (std::int64_t i = 0; i < n; ++i) erster[static_cast<std::size_t>(i)] = block[static_cast<std::size_t>(i) * kanaele];
    // Split at whole seconds so each report shows exactly that much audio.
    std::int64_t i = 0;
    while (i < n) {
      const std::int64_t stueck = std::min(n - i, naechsteSekunde - gelesen);
      analyzer->append(erster.data() + i, stueck);
      gelesen += stueck;
      i += stueck;
      if (gelesen == naechsteSekunde) {
        if (meldung) {
          fortschritt.loesche();
          meldung(static_cast<double>(gelesen / rate), analyzer->estimate());
        }
        naechsteSekunde += rate;
      }
    }
    fortschritt.melde(gelesen);
  }
  fortschritt.ende();
  return Erkennung{analyzer->estimate(), static_cast<double>(gelesen) / datei->rate()};
}

namespace {

nlohmann::json alsJson(double sekunden, const TuningAnalyzer::Estimate& e) {
  return {{"time", sekunden}, {"a4Hz", e.a4Hz}, {"centsOffset", e.centsOffset}, {"confidence", e.confidence}};
}

std::string alsText(const TuningAnalyzer::Estimate& e) {
  char puffer[160];
  std::snprintf(puffer, sizeof puffer, "A4 = %.2f Hz  %9s  confidence %.2f", e.a4Hz,
                TuningMath::formatCents(e.centsOffset).c_str(), e.confidence);
  return puffer;
}

}  // namespace

int erkennen(int argc, char** argv) {
  std::string pfad;
  bool json = false;
  for (int i = 0; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--json") {
      json = true;
    } else if (a.starts_with("--") || !pfad.empty()) {
      std::fprintf(stderr, "korvani-tuner --erkennen: unexpected argument '%s'\n", argv[i]);
      return usage(2);
    } else {
      pfad = a;
    }
  }
  if (pfad.empty()) {
    std::fprintf(stderr, "korvani-tuner --erkennen: no audio file given\n");
    return usage(2);
  }

  const Sekundenmeldung meldung = [json](double sekunden, const TuningAnalyzer::Estimate& e) {
    if (json) {
      std::printf("%s\n", alsJson(sekunden, e).dump().c_str());
    } else {
      std::printf("%6.1f s  %s\n", sekunden, alsText(e).c_str());
    }
    std::fflush(stdout);
  };
  std::string fehler;
  const std::optional<Erkennung> ergebnis = erkenneDatei(pfad, meldung, "measuring", fehler);
  if (!ergebnis) {
    std::fprintf(stderr, "korvani-tuner: %s\n", fehler.c_str());
    return 1;
  }
  const TuningAnalyzer::Estimate& e = ergebnis->schaetzung;
  if (json) {
    nlohmann::json zeile = alsJson(ergebnis->sekunden, e);
    zeile["final"] = true;
    zeile["confident"] = e.isConfident();
    std::printf("%s\n", zeile.dump().c_str());
  } else {
    std::printf("result: %s (%s)\n", alsText(e).c_str(), e.isConfident() ? "confident" : "not confident");
  }
  return std::fflush(stdout) == 0 ? 0 : 1;
}

}  // namespace korvani::cli
