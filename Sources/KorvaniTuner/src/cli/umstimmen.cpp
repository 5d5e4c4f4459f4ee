// --umstimmen <in> <out> [--preset <id> | --a4 <Hz>] [--engine <name>] [--automatik]:
// retunes an audio file with one of the pitch engines.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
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
  bool automatik = false;
};

int falscherAufruf(const std::string& text) {
  std::fprintf(stderr, "korvani-tuner --umstimmen: %s\n", text.c_str());
  return usage(2);
}

int fehlschlag(const std::string& text) {
  std::fprintf(stderr, "korvani-tuner: %s\n", text.c_str());
  return 1;
}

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
    const bool mitWert = arg == "--preset" || arg == "--a4" || arg == "--engine";
    if (mitWert && i + 1 >= argc) {
      exitCode = falscherAufruf(std::string(arg) + " needs a value");
      return std::nullopt;
    }
    if (arg == "--preset") {
      const char* id = argv[++i];
      if (!TuningPreset::preset(id)) {
        exitCode = falscherAufruf(std::string("unknown preset '") + id + "' (korvani-tuner --stimmungen lists them)");
        return std::nullopt;
      }
      a.presetId = TuningPreset::kennung(id);
      mitPreset = true;
    } else if (arg == "--a4") {
      const char* text = argv[++i];
      const std::optional<double> hz = zahl(text);
      if (!hz || !TuningMath::freeA4Range.contains(*hz)) {
        char puffer[160];
        std::snprintf(puffer, sizeof puffer, "--a4 needs a frequency from %.0f to %.0f Hz, not '%s'",
                      TuningMath::freeA4Range.lower, TuningMath::freeA4Range.upper, text);
        exitCode = falscherAufruf(puffer);
        return std::nullopt;
      }
      a.freierA4 = hz;
    } else if (arg == "--engine") {
      const char* name = argv[++i];
      a.splice = istSpliceEngine(name);
      const std::optional<EngineKind> kind = engineAusName(name);
      if (!kind && !a.splice) {
        exitCode = falscherAufruf(std::string("unknown engine '") + name +
                                  "' (lowLatency, balanced, highQuality or " + kSpliceEngineName + ")");
        return std::nullopt;
      }
      if (kind) a.engine = *kind;
    } else if (arg == "--automatik") {
      a.automatik = true;
    } else if (arg.starts_with("--")) {
      exitCode = falscherAufruf("unknown option '" + std::string(arg) + "'");
      return std::nullopt;
    } else {
      pfade.emplace_back(arg);
    }
  }
  if (mitPreset && a.freierA4) {
    exitCode = falscherAufruf("--preset and --a4 exclude each other");
    return std::nullopt;
  }
  if (pfade.size() != 2) {
    exitCode = falscherAufruf("needs an input and an output file");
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
std::optional<double> automatikFaktor(const Auftrag& a, double statisch, std::string& fehler) {
  const std::optional<Erkennung> erkennung = erkenneDatei(a.eingabe, nullptr, "measuring", fehler);
  if (!erkennung) return std::nullopt;
  const TuningAnalyzer::Estimate& e = erkennung->schaetzung;
  if (!e.isConfident()) {
    std::printf("automatik: no confident A4 measured (confidence %.2f); using the static factor %s\n", e.confidence,
                mitCents(statisch).c_str());
    return statisch;
  }
  AutoTuningTracker tracker;
  tracker.seed(e.centsOffset);
  const double faktor = tracker.factor(statisch);
  std::printf("automatik: music measured at A4 = %.2f Hz (%s, confidence %.2f); factor %s\n", e.a4Hz,
              TuningMath::formatCents(e.centsOffset).c_str(), e.confidence, mitCents(faktor).c_str());
  return faktor;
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
  if (gleicheDatei(a.eingabe, a.ausgabe)) {
    return fehlschlag("the output '" + a.ausgabe + "' is the input file; choose another output");
  }

  double faktor = a.freierA4 ? TuningMath::factorForA4(*a.freierA4) : TuningPreset::preset(a.presetId)->factor;
  if (a.automatik) {
    const std::optional<double> korrigiert = automatikFaktor(a, faktor, fehler);
    if (!korrigiert) return fehlschlag(fehler);
    faktor = *korrigiert;
  }

  const int kanaele = eingabe->kanaele();
  const double rate = eingabe->rate();
  const std::unique_ptr<DateiEngine> engine = a.splice ? DateiEngine::erzeugeSplice(kanaele, rate, faktor, fehler)
                                                       : DateiEngine::erzeuge(a.engine, kanaele, rate, faktor, fehler);
  if (!engine) return fehlschlag(fehler);

  raeumeBeiSignalAuf();
  std::optional<Ausgabedatei> ausgabe =
      Ausgabedatei::erzeuge(a.ausgabe, ausgabeformat(a.ausgabe, eingabe->format()), kanaele, rate, fehler);
  if (!ausgabe) return fehlschlag(fehler);

  // The engine delays everything by its latency: its first `latenz` output
  // frames are dropped and as much silence is fed after the end, so the
  // output is exactly as long as the input and lines up with it.
  const std::size_t werte = DateiEngine::kBlockFrames * static_cast<std::size_t>(kanaele);
  std::vector<float> ein(werte);
  std::vector<float> aus(werte);
  std::int64_t gelesen = 0;
  std::int64_t geschrieben = 0;
  std::int64_t zuVerwerfen = engine->latenzFrames();
  bool amEnde = false;
  Fortschritt fortschritt("retuning", eingabe->frames());
  for (;;) {
    std::int64_t n = 0;
    if (!amEnde) {
      n = eingabe->lies(ein.data(), DateiEngine::kBlockFrames);
      if (n < 0) return fehlschlag("cannot read '" + a.eingabe + "': " + eingabe->errorText());
      gelesen += n;
      if (n == 0) {
        amEnde = true;
        std::fill(ein.begin(), ein.end(), 0.0f);
      }
    }
    if (amEnde) {
      if (geschrieben >= gelesen) break;
      n = DateiEngine::kBlockFrames;
    }
    engine->verarbeite(ein.data(), aus.data(), static_cast<std::uint32_t>(n));
    const std::int64_t weg = std::min(zuVerwerfen, n);
    zuVerwerfen -= weg;
    const std::int64_t anzahl = std::min(n - weg, gelesen - geschrieben);
    if (!ausgabe->schreibe(aus.data() + weg * kanaele, anzahl, fehler)) return fehlschlag(fehler);
    geschrieben += anzahl;
    fortschritt.melde(geschrieben);
  }
  fortschritt.ende();
  if (!ausgabe->schliesse(fehler)) return fehlschlag(fehler);

  std::printf("%s: %.2f s, %d channel%s at %.0f Hz, %s engine, factor %s\n", a.ausgabe.c_str(),
              static_cast<double>(geschrieben) / rate, kanaele, kanaele == 1 ? "" : "s", rate,
              a.splice ? kSpliceEngineName : engineName(a.engine),
              mitCents(faktor).c_str());
  return std::fflush(stdout) == 0 ? 0 : 1;
}

}  // namespace korvani::cli
