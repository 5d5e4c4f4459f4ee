// --umstimmen <in> <out> [--preset <id> | --a4 <Hz>] [--engine <name>] [--format <f>] [--automatik]:
// retunes an audio file with one of the pitch engines.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "KorvaniTuner/Modes.h"
#include "PelmarCore/AutoTuningTracker.h"
#include "PelmarCore/TuningMath.h"
#include "PelmarCore/TuningPreset.h"
#include "cli/Audiodatei.h"
#include "cli/DateiEngine.h"
#include "cli/Erkennung.h"
#include "cli/Fortschritt.h"
#include "cli/Texte.h"

namespace korvani::cli {
namespace {

using pelmar::EngineKind;

struct Auftrag {
  std::string eingabe;
  std::string ausgabe;
  std::string presetId = "432";
  std::optional<double> freierA4;  // Hz, instead of the preset
  EngineKind engine = EngineKind::highQuality;
  bool splice = false;  // the splice engine instead of `engine`
  std::optional<int> probenformat;  // --format, libsndfile sample format
  bool automatik = false;
};

int falscherAufruf(const std::string& text) { return cli::falscherAufruf("--umstimmen", text); }

int fehlschlag(const std::string& text) { return meldeFehler(text, 1); }

// The whole string as a finite number, or nothing.
std::optional<double> zahl(const char* text) {
  errno = 0;
  char* ende = nullptr;
  const double v = std::strtod(text, &ende);
  if (ende == text || *ende != '\0' || errno != 0 || !std::isfinite(v)) return std::nullopt;
  return v;
}

// Nothing on a usage error, after printing it and setting `exitCode`.
std::optional<Auftrag> leseAuftrag(int argc, char** argv, int& exitCode) {
  Auftrag a;
  bool mitPreset = false;
  std::vector<std::string> pfade;
  for (int i = 0; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const bool mitWert = arg == "--preset" || arg == "--a4" || arg == "--engine" || arg == "--format";
    if (mitWert && i + 1 >= argc) {
      exitCode = falscherAufruf(tx("cli.error.needsValue", {arg}));
      return std::nullopt;
    }
    if (arg == "--preset") {
      const char* id = argv[++i];
      if (!TuningPreset::preset(id)) {
        exitCode = falscherAufruf(tx("cli.error.unknownPreset", {id}));
        return std::nullopt;
      }
      a.presetId = TuningPreset::kennung(id);
      mitPreset = true;
    } else if (arg == "--a4") {
      const char* text = argv[++i];
      const std::optional<double> hz = zahl(text);
      if (!hz || !TuningMath::freeA4Range.contains(*hz)) {
        exitCode = falscherAufruf(tx("cli.error.a4Range", {zahlText(TuningMath::freeA4Range.lower, 0),
                                                           zahlText(TuningMath::freeA4Range.upper, 0), text}));
        return std::nullopt;
      }
      a.freierA4 = hz;
    } else if (arg == "--engine") {
      const char* name = argv[++i];
      a.splice = istSpliceEngine(name);
      const std::optional<EngineKind> kind = engineAusName(name);
      if (!kind && !a.splice) {
        exitCode = falscherAufruf(tx("cli.error.unknownEngine", {name, engineNamen()}));
        return std::nullopt;
      }
      if (kind) a.engine = *kind;
    } else if (arg == "--format") {
      const char* name = argv[++i];
      a.probenformat = probenformatAusName(name);
      if (!a.probenformat) {
        exitCode = falscherAufruf(tx("cli.error.unknownFormat", {name}));
        return std::nullopt;
      }
    } else if (arg == "--automatik") {
      a.automatik = true;
    } else if (arg.starts_with("-") && arg != "-") {
      exitCode = falscherAufruf(tx("cli.error.unknownOption", {arg}));
      return std::nullopt;
    } else {
      pfade.emplace_back(arg);
    }
  }
  if (mitPreset && a.freierA4) {
    exitCode = falscherAufruf(tx("cli.error.presetAndA4"));
    return std::nullopt;
  }
  if (pfade.size() != 2) {
    exitCode = falscherAufruf(tx("cli.error.inAndOut"));
    return std::nullopt;
  }
  a.eingabe = pfade[0];
  a.ausgabe = pfade[1];
  return a;
}

std::string mitCents(double faktor) {
  char puffer[96];
  std::snprintf(puffer, sizeof puffer, "%.6f (%s)", faktor,
                TuningMath::formatCents(TuningMath::centsForFactor(faktor)).c_str());
  return puffer;
}

// The static factor corrected by the A4 the music was measured at, as the
// automatic mode does once its estimate is confident and fully applied.
std::optional<double> automatikFaktor(const Auftrag& a, double statisch, std::FILE* bericht, std::string& fehler) {
  const std::optional<Erkennung> erkennung = erkenneDatei(a.eingabe, nullptr, tx("cli.progress.measuring"), fehler);
  if (!erkennung) return std::nullopt;
  const std::optional<TuningAnalyzer::Estimate>& e = erkennung->dateiSchaetzung;
  // The file's own answer exists only when the music was confidently measured.
  if (!e) {
    std::fprintf(bericht, "%s\n", tx("cli.automatik.noTone", {mitCents(statisch)}).c_str());
    return statisch;
  }
  AutoTuningTracker tracker;
  tracker.seed(e->centsOffset);
  const double faktor = tracker.factor(statisch);
  std::fprintf(bericht, "%s\n",
               tx("cli.automatik.measured", {zahlText(e->a4Hz, 2), TuningMath::formatCents(e->centsOffset),
                                             zahlText(e->confidence, 2), mitCents(faktor)})
                   .c_str());
  return faktor;
}

// The output's format, settled before any work once the input is known to be
// readable and the output a place it can go. Nothing on failure, after
// reporting it and setting `exitCode`.
std::optional<int> legeAusgabeformatFest(const Auftrag& a, const Eingabedatei& eingabe, int& exitCode) {
  if (eingabe.gekuerzt()) meldeFehler(tx("cli.warning.truncated", {a.eingabe}), 0);
  if (gleicheDatei(a.eingabe, a.ausgabe)) {
    exitCode = fehlschlag(tx("cli.error.sameFile", {a.ausgabe}));
    return std::nullopt;
  }
  if (istOrdner(a.ausgabe)) {
    exitCode = fehlschlag(tx("cli.error.cannotWrite", {a.ausgabe, tx("cli.error.isDirectory")}));
    return std::nullopt;
  }
  std::string fehler;
  const std::optional<int> format = ausgabeformat(a.ausgabe, eingabe.format(), a.probenformat, fehler);
  if (!format) exitCode = falscherAufruf(fehler);
  return format;
}

// The preset's or free A4's factor, measured against the music with --automatik.
std::optional<double> bestimmeFaktor(const Auftrag& a, std::FILE* bericht, std::string& fehler) {
  const double faktor = a.freierA4 ? TuningMath::factorForA4(*a.freierA4) : TuningPreset::preset(a.presetId)->factor;
  if (!a.automatik) return faktor;
  return automatikFaktor(a, faktor, bericht, fehler);
}

std::unique_ptr<DateiEngine> erzeugeEngine(const Auftrag& a, int kanaele, double rate, double faktor,
                                           std::string& fehler) {
  return a.splice ? DateiEngine::erzeugeSplice(kanaele, rate, faktor, fehler)
                  : DateiEngine::erzeuge(a.engine, kanaele, rate, faktor, fehler);
}

// What the retuning wrote, for the final report.
struct Bilanz {
  std::int64_t geschrieben = 0;
  std::int64_t geklippt = 0;
  float spitze = 0.0f;
};

// Counts the samples beyond full scale and the peak: integer formats clip
// them, and the user must know.
void zaehleSpitzen(const float* block, std::int64_t werte, Bilanz& bilanz) {
  for (std::int64_t i = 0; i < werte; ++i) {
    const float b = std::fabs(block[i]);
    bilanz.spitze = std::max(bilanz.spitze, b);
    if (b > 1.0f) ++bilanz.geklippt;
  }
}

// Streams the input through the engine into the output. Nothing on success;
// on failure the exit status, reported while the progress bar is still up.
//
// The engine delays everything by its latency: its first `latenz` output
// frames are dropped and as much silence is fed after the end, so the
// output is exactly as long as the input and lines up with it.
std::optional<int> laufeBloecke(const Auftrag& a, Eingabedatei& eingabe, DateiEngine& engine, Ausgabedatei& ausgabe,
                                Bilanz& bilanz) {
  const int kanaele = eingabe.kanaele();
  const std::size_t werte = DateiEngine::kBlockFrames * static_cast<std::size_t>(kanaele);
  std::vector<float> ein(werte);
  std::vector<float> aus(werte);
  std::int64_t gelesen = 0;
  std::int64_t zuVerwerfen = engine.latenzFrames();
  bool amEnde = false;
  std::string fehler;
  Fortschritt fortschritt(tx("cli.progress.retuning"), eingabe.frames());
  for (;;) {
    std::int64_t n = 0;
    if (!amEnde) {
      n = eingabe.lies(ein.data(), DateiEngine::kBlockFrames);
      if (n < 0) return fehlschlag(tx("cli.error.cannotRead", {a.eingabe, eingabe.errorText()}));
      gelesen += n;
      if (n == 0) {
        amEnde = true;
        std::fill(ein.begin(), ein.end(), 0.0f);
      }
    }
    if (amEnde) {
      if (bilanz.geschrieben >= gelesen) break;
      n = DateiEngine::kBlockFrames;
    }
    engine.verarbeite(ein.data(), aus.data(), static_cast<std::uint32_t>(n));
    const std::int64_t weg = std::min(zuVerwerfen, n);
    zuVerwerfen -= weg;
    const std::int64_t anzahl = std::min(n - weg, gelesen - bilanz.geschrieben);
    const float* block = aus.data() + weg * kanaele;
    zaehleSpitzen(block, anzahl * kanaele, bilanz);
    if (!ausgabe.schreibe(block, anzahl, fehler)) return fehlschlag(fehler);
    bilanz.geschrieben += anzahl;
    fortschritt.melde(bilanz.geschrieben);
  }
  fortschritt.ende();
  return std::nullopt;
}

void berichte(const Auftrag& a, std::FILE* bericht, int kanaele, double rate, double faktor, int format,
              const Bilanz& bilanz) {
  std::fprintf(bericht, "%s\n",
               tx(kanaele == 1 ? "cli.umstimmen.done.one" : "cli.umstimmen.done.many",
                  {a.ausgabe, zahlText(static_cast<double>(bilanz.geschrieben) / rate, 2), std::to_string(kanaele),
                   zahlText(rate, 0), a.splice ? std::string_view(kSpliceEngineName) : pelmar::engineName(a.engine), mitCents(faktor)})
                   .c_str());
  // Only integer formats clip what exceeds full scale; float output keeps it.
  if (istGanzzahlig(format) && bilanz.geklippt > 0) {
    char spitzeDb[32];
    std::snprintf(spitzeDb, sizeof spitzeDb, "%+.2f", 20.0 * std::log10(static_cast<double>(bilanz.spitze)));
    std::fprintf(stderr, "korvani-tuner: %s\n",
                 tx("cli.umstimmen.clipped", {a.ausgabe, std::to_string(bilanz.geklippt), spitzeDb}).c_str());
  }
}

}  // namespace

int umstimmen(int argc, char** argv) {
  int exitCode = 0;
  const std::optional<Auftrag> auftrag = leseAuftrag(argc, argv, exitCode);
  if (!auftrag) return exitCode;
  const Auftrag& a = *auftrag;

  std::string fehler;
  std::optional<Eingabedatei> eingabe = Eingabedatei::oeffne(a.eingabe, fehler);
  if (!eingabe) return fehlschlag(fehler);
  const std::optional<int> format = legeAusgabeformatFest(a, *eingabe, exitCode);
  if (!format) return exitCode;

  // With the audio on standard output, every report goes to standard error.
  std::FILE* bericht = Ausgabedatei::istStandardausgabe(a.ausgabe) ? stderr : stdout;
  const std::optional<double> faktor = bestimmeFaktor(a, bericht, fehler);
  if (!faktor) return fehlschlag(fehler);

  const int kanaele = eingabe->kanaele();
  const double rate = eingabe->rate();
  const std::unique_ptr<DateiEngine> engine = erzeugeEngine(a, kanaele, rate, *faktor, fehler);
  if (!engine) return fehlschlag(fehler);

  raeumeBeiSignalAuf();
  std::optional<Ausgabedatei> ausgabe = Ausgabedatei::erzeuge(a.ausgabe, *format, kanaele, rate, fehler);
  if (!ausgabe) return fehlschlag(fehler);

  Bilanz bilanz;
  if (const std::optional<int> code = laufeBloecke(a, *eingabe, *engine, *ausgabe, bilanz)) return *code;
  if (!ausgabe->schliesse(fehler)) return fehlschlag(fehler);
  berichte(a, bericht, kanaele, rate, *faktor, *format, bilanz);
  return beendeAusgabe();
}

}  // namespace korvani::cli
