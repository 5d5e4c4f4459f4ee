// The controller's side of the status server: executing a tuning command, the
// status record it answers with, the web player's sign of life and the
// process exclusion. Main thread only, like the rest of the controller.
#include <string>

#include "KorvaniTuner/Controller/PelmarController.h"
#include "PelmarCore/TuningPreset.h"

namespace korvani {

namespace {

bool presetBekannt(const std::string& id) { return TuningPreset::preset(id).has_value(); }

constexpr std::string_view kGrundAusnahme = "Ausnahme vom Abgriff geändert";

}  // namespace

Befehlsantwort PelmarController::fuehreAus(const Stimmungsbefehl& befehl) {
  // Validated again: the executor may be called by more than the server.
  if (auto m = befehl.mangel(presetBekannt)) return Befehlsantwort::unmoeglich(std::move(*m));

  if (befehl.preset) {
    setMode(Mode::preset);
    setSelectedPresetID(TuningPreset::kennung(*befehl.preset));
  }
  if (befehl.freierA4) {
    setMode(Mode::freeA4);
    setFreeA4(*befehl.freierA4);
  }

  if (befehl.an) {
    if (!*befehl.an) {
      // After a give-up the stored wish is still "on"; a program's "off" must
      // replace it, also when the tuner is already off and the switch's
      // reaction therefore does not run.
      const bool warAutomatischAus = automatischAbgeschaltet_;
      automatischAbgeschaltet_ = false;
      setEnabled(false);
      if (warAutomatischAus) persist();
    } else {
      setEnabled(true);
    }
  }

  vertretung_.nimm(befehl, steadyJetzt());
  uebernimmVertretung();

  if (befehl.ausnehmen) nimmAusnahme(*befehl.ausnehmen);

  return Befehlsantwort::gesetzt(statusPayload());
}

void PelmarController::nimmAusnahme(std::int32_t p) {
  const std::optional<std::int32_t> w = u_.tapEngine->ausgenommenePID();  // wanted
  const std::optional<std::int32_t> e = ausgenommen_;                     // in effect
  bool geaendert = false;
  if (p != 0) {
    const bool inKraftOderUnterwegs = w == p && ((e && *e == p) || ausnahmeAufbauOffen_);
    if (!inKraftOderUnterwegs) {
      u_.tapEngine->setAusgenommenePID(p);
      ausnahmeAufbauOffen_ = true;
      merke("Programm " + std::to_string(p) + " vom Abgriff ausgenommen");
      geaendert = true;
    }
  } else if (w || (e && !ausnahmeAufbauOffen_)) {
    u_.tapEngine->setAusgenommenePID(std::nullopt);
    ausnahmeAufbauOffen_ = true;
    merke("Ausnahme vom Abgriff aufgehoben");
    geaendert = true;
  }
  if (!geaendert) return;
  aufsicht_.neustartGeplant();
  scheduleRestart(std::string(kGrundAusnahme));
}

void PelmarController::programmHatGefragt() { vertretung_.programmHatGefragt(steadyJetzt()); }

StatusPayload PelmarController::statusPayload() const {
  StatusPayload p;
  p.version = u_.version.empty() ? "0" : u_.version;
  p.isActive = isEnabled_;
  if (mode_ == Mode::freeA4) {
    p.targetA4 = freeA4_;
  } else {
    const auto gefunden = TuningPreset::preset(selectedPresetID_);
    const TuningPreset& preset = gefunden ? *gefunden : TuningPreset::kammerton();
    p.targetA4 = 440.0 * staticFactor();
    p.presetID = preset.id;
    p.presetHz = preset.targetHz;
  }
  if (isEnabled_) {
    p.sourceA4 = detectedA4_;
    p.confidence = detectionConfidence_;
  }
  p.method = engine_ == EngineKind::lowLatency ? StatusPayload::Method::resampling
                                               : StatusPayload::Method::pitchPreserving;
  p.vertretenVon = vertretenVon_;
  p.gewuenscht = isEnabled_ ? true : (vertretenVon_ ? vertretungGewuenscht_ : false);
  p.ausgenommen = ausgenommen_;
  return p;
}

}  // namespace korvani
