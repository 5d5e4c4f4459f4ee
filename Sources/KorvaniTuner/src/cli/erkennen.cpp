// --erkennen <file> [--json]: the A4 a recording was tuned to, second by second.
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "KorvaniTuner/Modes.h"
#include "PelmarCore/Dateischaetzung.h"
#include "PelmarCore/TuningMath.h"
#include "cli/Audiodatei.h"
#include "cli/DateiEngine.h"
#include "cli/Erkennung.h"
#include "cli/Fortschritt.h"
#include "cli/Texte.h"

namespace korvani::cli {

// Feeds the first channel to the analyzer, takes an estimate at each whole second and lets
// dateiSchaetzung() condense that history into one answer for the file. An empty meldung is
// allowed and only drops the reports. Failure to create the detector or to read a block fills
// fehler and returns nullopt, discarding what was measured so far.
std::optional<Erkennung> erkenneDatei(const std::string& pfad, const Sekundenmeldung& meldung,
                                      const std::string& fortschrittTitel, std::string& fehler) {
  std::optional<Eingabedatei> datei = Eingabedatei::oeffne(pfad, fehler);
  if (!datei) return std::nullopt;
  if (datei->gekuerzt()) meldeFehler(tx("cli.warning.truncated", {pfad}), 0);
  const std::unique_ptr<TuningAnalyzer> analyzer = TuningAnalyzer::make(datei->rate());
  if (!analyzer) {
    fehler = tx("cli.error.detector", {std::to_string(static_cast<long>(datei->rate()))});
    return std::nullopt;
  }
  std::vector<TuningAnalyzer::Estimate> verlauf;
  const auto kanaele = static_cast<std::size_t>(datei->kanaele());
  const auto rate = static_cast<std::int64_t>(datei->rate());
  std::vector<float> block(DateiEngine::kBlockFrames * kanaele);
  std::vector<float> erster(DateiEngine::kBlockFrames);
  Fortschritt fortschritt(fortschrittTitel, datei->frames());
  std::int64_t gelesen = 0;
  // Both counters are in frames. gelesen stays below naechsteSekunde at the top of the inner loop,
  // so with a rate of at least 1 each piece holds at least one frame and the loop advances.
  std::int64_t naechsteSekunde = rate;
  for (;;) {
    const std::int64_t n = datei->lies(block.data(), DateiEngine::kBlockFrames);
    if (n < 0) {
      fehler = tx("cli.error.cannotRead", {pfad, datei->errorText()});
      return std::nullopt;
    }
    if (n == 0) break;
    // Samples are interleaved, so frame i starts at i * kanaele: in stereo, frames 0, 1 and 2 come
    // from samples 0, 2 and 4.
    for (std::int64_t i = 0; i < n; ++i) erster[static_cast<std::size_t>(i)] = block[static_cast<std::size_t>(i) * kanaele];
    // Split at whole seconds so each report shows exactly that much audio.
    std::int64_t i = 0;
    while (i < n) {
      // At 44100 Hz with 44000 frames read, a block of 1000 is split into 100 frames, which
      // complete the second, and then 900.
      const std::int64_t stueck = std::min(n - i, naechsteSekunde - gelesen);
      analyzer->append(erster.data() + i, stueck);
      gelesen += stueck;
      i += stueck;
      if (gelesen == naechsteSekunde) {
        verlauf.push_back(analyzer->estimate());
        if (meldung) {
          // The bar may share the terminal with the report, so it is taken down first; the melde()
          // after this block draws it again.
          fortschritt.loesche();
          meldung(static_cast<double>(gelesen / rate), verlauf.back());
        }
        naechsteSekunde += rate;
      }
    }
    fortschritt.melde(gelesen);
  }
  fortschritt.ende();
  const TuningAnalyzer::Estimate amEnde = analyzer->estimate();
  // Adds the state after a last partial second, unless it equals the last entry. An input without
  // frames still gets one entry here, so the history is never empty below.
  if (verlauf.empty() || verlauf.back() != amEnde) verlauf.push_back(amEnde);
  return Erkennung{amEnde, dateiSchaetzung(verlauf), static_cast<double>(gelesen) / datei->rate()};
}

namespace {

nlohmann::json alsJson(double sekunden, const std::optional<TuningAnalyzer::Estimate>& e) {
  // Without an estimate the keys stay and hold null, so a reader finds the same fields on each
  // line.
  if (!e) return {{"time", sekunden}, {"a4Hz", nullptr}, {"centsOffset", nullptr}, {"confidence", nullptr}};
  return {{"time", sekunden}, {"a4Hz", e->a4Hz}, {"centsOffset", e->centsOffset}, {"confidence", e->confidence}};
}

std::string alsText(const TuningAnalyzer::Estimate& e) {
  return tx("cli.erkennen.estimate",
            {zahlText(e.a4Hz, 2), TuningMath::formatCents(e.centsOffset), zahlText(e.confidence, 2)});
}

}  // namespace

int erkennen(int argc, char** argv) {
  std::string pfad;
  bool json = false;
  for (int i = 0; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--json") {
      // The flag may stand before or after the path. The next branch catches both an unknown
      // option and a second path.
      json = true;
    } else if (a.starts_with("--") || !pfad.empty()) {
      return falscherAufruf("--erkennen", tx("cli.error.unexpectedArgument", {a}));
    } else {
      pfad = a;
    }
  }
  if (pfad.empty()) return falscherAufruf("--erkennen", tx("cli.error.noFile"));

  const Sekundenmeldung meldung = [json](double sekunden, const TuningAnalyzer::Estimate& e) {
    if (json) {
      std::printf("%s\n", alsJson(sekunden, e).dump().c_str());
    } else {
      std::printf("%6.1f s  %s\n", sekunden, alsText(e).c_str());
    }
    // Output to a pipe is usually buffered in full; flushing lets its reader see each second as it
    // is measured.
    std::fflush(stdout);
  };
  std::string fehler;
  const std::optional<Erkennung> ergebnis = erkenneDatei(pfad, meldung, tx("cli.progress.measuring"), fehler);
  if (!ergebnis) return meldeFehler(fehler, 1);
  // The answer for the file is the file's own, not the state after its last
  // second: a fade-out or a silent tail does not undo a clear measurement.
  const std::optional<TuningAnalyzer::Estimate>& e = ergebnis->dateiSchaetzung;
  if (json) {
    // Same fields as the per-second lines, but the time is the whole length read, fractions
    // included; "final" tells this line apart.
    nlohmann::json zeile = alsJson(ergebnis->sekunden, e);
    zeile["final"] = true;
    // Without an estimate the left side is false, so e is not dereferenced and the value is false,
    // not null.
    zeile["confident"] = e && e->isConfident();
    std::printf("%s\n", zeile.dump().c_str());
  } else if (!e) {
    std::printf("%s\n", tx("cli.erkennen.noTone").c_str());
  } else {
    std::printf("%s\n", tx("cli.erkennen.result", {alsText(*e)}).c_str());
  }
  return beendeAusgabe();
}

}  // namespace korvani::cli
