// The controller's side of the status server: executing a tuning command and
// the status record it answers with. Main thread only, like the rest of the
// controller.
#include <string>

#include "KorvaniTuner/Controller/PelmarController.h"
#include "PelmarCore/TuningPreset.h"

namespace korvani {

namespace {

bool presetBekannt(const std::string& id) { return TuningPreset::preset(id).has_value(); }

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

  nimmVertretung(befehl);

  if (befehl.ausnehmen) nimmAusnahme(*befehl.ausnehmen);

  return Befehlsantwort::gesetzt(statusPayload());
}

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
