// The controller: construction, settings, the user's choices and their
// reactions, and the derived values.
#include "KorvaniTuner/Controller/PelmarController.h"

#include <utility>

#include "Controller/Standarddienste.h"
#include "KorvaniTuner/Platform/Systeminfo.h"
#include "KorvaniTuner/Ressourcen.h"
#include "PelmarCore/Fehlermeldung.h"
#include "PelmarCore/TuningPreset.h"

namespace korvani {

namespace {

// A preset that is found lives in `halter`, so the returned reference is good only while the
// caller keeps `halter` alive and unchanged.
const TuningPreset& presetOderKammerton(const std::string& id, std::optional<TuningPreset>& halter) {
  halter = TuningPreset::preset(id);
  return halter ? *halter : TuningPreset::kammerton();
}

}  // namespace

// ---- construction ------------------------------------------------------------

std::shared_ptr<PelmarController> PelmarController::make(Umgebung umgebung) {
  // Two steps, because weak_from_this() yields an empty pointer until a shared_ptr owns the
  // object. Callbacks registered in the constructor would hold that empty pointer and never reach
  // the controller.
  std::shared_ptr<PelmarController> c(new PelmarController(std::move(umgebung)));
  c->konstruiere();
  return c;
}

// Fills the empty hooks with the real implementations, so the other methods call them without
// checking. The main loop, the HAL and the audio parts get no substitute and must be supplied; the
// consent store may be missing and is checked at each use. The event log is built from u_, so u_
// has to be declared before it in the class.
PelmarController::PelmarController(Umgebung u) : u_(std::move(u)), protokoll_(u_.zeitformat ? u_.zeitformat : Ereignisprotokoll::Zeitformat(Ereignisprotokoll::mittlereUhrzeit)) {
  if (!u_.autostartStatus) u_.autostartStatus = [] { return LaunchAtLogin::status(); };
  if (!u_.autostartSetzen) u_.autostartSetzen = [](bool v) { return LaunchAtLogin::set(v); };
  if (!u_.oeffneLink) u_.oeffneLink = standarddienste::oeffneLink;
  if (!u_.logZeile) u_.logZeile = standarddienste::logZeile;
  if (!u_.prozessorSekunden) u_.prozessorSekunden = standarddienste::prozessorSekunden;
  if (!u_.geschlafeneSekunden) u_.geschlafeneSekunden = standarddienste::geschlafeneSekunden;
  if (!u_.wanduhr) u_.wanduhr = [] { return std::chrono::system_clock::now(); };
  if (!u_.systemversion) u_.systemversion = [] { return Systeminfo::systemversion(); };
  if (!u_.modell) u_.modell = [] { return Systeminfo::modell(); };
  if (!u_.text) u_.text = [](std::string_view k) { return appText(k); };
  if (u_.fehlerPostfach.empty()) u_.fehlerPostfach = std::string(Fehlermeldung::postfach);
  if (!u_.defaults) u_.defaults = std::make_shared<MemorySettingsStore>();

  startzeit_ = u_.mainLoop->now();
  launchAtLogin_ = u_.autostartStatus() == LaunchAtLogin::Status::enabled;
}

// Order matters: the stored choices are restored before the rebuild callback and the device
// listener are installed, so an early notice meets the user's settings and not the defaults. No
// chain is started here; a wish to resume is only remembered.
void PelmarController::konstruiere() {
  if (u_.consent) publish(vertretungsstand_.consentEntries, u_.consent->allEntries());
  restore();

  if (const int n = u_.tapEngine->removeOrphanedTaps(); n > 0)
    u_.logZeile("KORVANI Dedid: " + std::to_string(n) + " verwaiste Taps entfernt.");
  if (const int n = u_.tapEngine->removeOrphanedAggregateDevices(); n > 0)
    u_.logZeile("KORVANI Dedid: " + std::to_string(n) + " verwaiste Aggregate-Devices entfernt.");

  // The controller holds the engine, and the engine holds this callback. A strong pointer here
  // would close a cycle and neither would be freed.
  std::weak_ptr<PelmarController> weak = weak_from_this();
  std::weak_ptr<MainLoop> loop = u_.mainLoop;
  u_.tapEngine->setOnRebuildNeeded([weak, loop](std::string reason) {
    auto m = loop.lock();
    if (!m) return;
    // The handling is posted to the main loop because the controller may be touched on that thread
    // only. The controller is looked up again when the task runs, as it may be gone by then.
    m->post([weak, reason = std::move(reason)] {
      auto c = weak.lock();
      if (!c) return;
      // Given up (the sound server was away, say) and now an output device is
      // there again: no reason to wait out the back-off.
      if (c->automatischAbgeschaltet_ && !c->isEnabled_) {
        // A result of 0 means the query succeeded. Without a usable device the notice is dropped
        // and the back-off goes on as planned.
        audio::ObjectID device = audio::kNoObject;
        if (c->u_.hal->defaultOutputDevice(device) == 0 && device != audio::kNoObject) c->versucheErneut();
        return;
      }
      c->aufsicht_.neustartGeplant();
      c->scheduleRestart(reason);
    });
  });
  u_.tapEngine->installDefaultDeviceListener();

  // Wake from sleep: the program forwards logind's notice to systemAufgewacht();
  // the boot-time clock is the fallback, read on every poll tick.
  letzteSchlafSekunden_ = u_.geschlafeneSekunden();

  refreshDeviceLabel();
}

PelmarController::~PelmarController() {
  pollTimer_.cancel();
  restartWorkItem_.cancel();
  vertretungsuhr_.cancel();
}

// ---- observation -------------------------------------------------------------

PelmarController::Abo& PelmarController::Abo::operator=(Abo&& o) noexcept {
  // Drops its own subscription before taking over the other one. The source's id is set to 0, the
  // mark for "no subscription"; otherwise its destructor would remove the observer that has just
  // been moved.
  if (this != &o) {
    loese();
    c_ = std::move(o.c_);
    id_ = o.id_;
    o.id_ = 0;
  }
  return *this;
}

PelmarController::Abo::~Abo() { loese(); }

// May be called repeatedly and after the controller is gone: the id is cleared on the first call,
// and a dead weak pointer leaves nothing to erase.
void PelmarController::Abo::loese() noexcept {
  if (id_ == 0) return;
  if (auto c = c_.lock()) c->beobachter_.erase(id_);
  id_ = 0;
}

PelmarController::Abo PelmarController::beobachte(Beobachter beobachter) {
  // Ids only count upwards and are not reused. The counter must start above 0, since 0 marks an
  // empty Abo.
  const std::uint64_t id = naechstesAbo_++;
  beobachter_.emplace(id, std::move(beobachter));
  return Abo(weak_from_this(), id);
}

void PelmarController::willChange() {
  // A copy: an observer may unsubscribe while being told.
  const auto alle = beobachter_;
  // Because the round runs over the copy, an observer that is removed meanwhile is still called
  // once more, and one that is added waits for the next round.
  for (const auto& [id, b] : alle)
    if (b) b();
}

// ---- settings ------------------------------------------------------------------

void PelmarController::restore() {
  // Blocks persist() while the setters run. Without it the first setter would write its own value
  // together with the others' not yet restored ones, overwriting the stored settings.
  isRestoring_ = true;
  // Turns a stored id into the one kennung() gives for it; an id without a preset yields nullopt
  // and counts as not stored, so the current choice stays.
  const auto kennung = [](std::string_view id) -> std::optional<std::string> {
    if (!TuningPreset::preset(id)) return std::nullopt;
    return TuningPreset::kennung(id);
  };
  const Einstellungen::Gelesen g = Einstellungen::lies(*u_.defaults, kennung);
  if (g.mode) setMode(*g.mode);
  if (g.presetID) setSelectedPresetID(*g.presetID);
  if (g.engine)
    if (auto k = pelmar::engineKindFromRaw(*g.engine)) setEngine(*k);
  setAutomatic(g.automatic);
  if (g.fernsteuerung) setFernsteuerungEnabled(*g.fernsteuerung);
  if (g.statusServer) setStatusServerEnabled(*g.statusServer);
  if (g.freeA4) setFreeA4(*g.freeA4);
  shouldResume_ = g.shouldResume;
  isRestoring_ = false;
}

// The complete set of choices as they stand now. persist() writes all of them each time and passes
// the give-up separately, so that "off" after a give-up can be told from "off" by the user.
Einstellungen::Wahl PelmarController::wahl() const {
  Einstellungen::Wahl w;
  w.mode = mode_;
  w.presetID = selectedPresetID_;
  w.freeA4 = freeA4_;
  w.enabled = isEnabled_;
  w.engine = pelmar::rawValue(engine_);
  w.automatic = automatic_;
  w.statusServer = statusServerEnabled_;
  w.fernsteuerung = fernsteuerungEnabled_;
  return w;
}

void PelmarController::persist() {
  if (isRestoring_ || nurLesen) return;
  Einstellungen::schreibe(*u_.defaults, wahl(), automatischAbgeschaltet_);
}

// ---- the user's choices -----------------------------------------------------------

void PelmarController::setEnabled(bool v) {
  // publish() runs even for an equal value, but the reaction only on a real change: switching on
  // twice starts the engine once. This also means that a repeated "off" stores nothing, which
  // fuehreAus() has to allow for.
  const bool alt = isEnabled_;
  publish(isEnabled_, v);
  if (alt != v) applyEnabled();
}

void PelmarController::setMode(Mode v) {
  const Mode alt = mode_;
  publish(mode_, v);
  if (alt == v) return;
  persist();
  applyFactor();
}

void PelmarController::setSelectedPresetID(std::string v) {
  // Compared before the move, because `v` no longer holds a dependable value afterwards.
  const bool gleich = v == selectedPresetID_;
  publish(selectedPresetID_, std::move(v));
  if (gleich) return;
  persist();
  applyFactor();
}

void PelmarController::setFreeA4(double v) {
  // A command may ask for 380 … 500 Hz; what is kept, applied, stored and
  // reported is what the factor can follow, so a restart restores it as is.
  v = Einstellungen::freeA4Angewandt(v);
  const double alt = freeA4_;
  publish(freeA4_, v);
  if (alt == v) return;
  persist();
  applyFactor();
}

void PelmarController::setEngine(EngineKind v) {
  const EngineKind alt = engine_;
  publish(engine_, v);
  if (alt == v) return;
  persist();
  applyEngine();
}

void PelmarController::setAutomatic(bool v) {
  const bool alt = automatic_;
  publish(automatic_, v);
  if (alt == v) return;
  persist();
  applyAutomatic();
}

void PelmarController::setStatusServerEnabled(bool v) {
  const bool alt = statusServerEnabled_;
  publish(statusServerEnabled_, v);
  if (alt == v) return;
  persist();
  // Called after storing, so the listener finds the new value both in the controller and in the
  // settings.
  if (onStatusServerToggled) onStatusServerToggled(v);
}

void PelmarController::setFernsteuerungEnabled(bool v) {
  const bool alt = fernsteuerungEnabled_;
  publish(fernsteuerungEnabled_, v);
  if (alt == v) return;
  persist();
  if (onFernsteuerungToggled) onFernsteuerungToggled(v);
}

void PelmarController::setLaunchAtLogin(bool v) {
  // The request may not take effect as asked. What is shown afterwards is the state schalte()
  // returns, not `v`, and an unchanged state is not announced.
  const LaunchAtLogin::Schalter jetzt{launchAtLogin_, launchAtLoginNeedsApproval_};
  const LaunchAtLogin::Schalter neu = LaunchAtLogin::schalte(v, jetzt, u_.autostartSetzen, u_.autostartStatus);
  if (neu == jetzt) return;
  publish(launchAtLogin_, neu.launchAtLogin);
  publish(launchAtLoginNeedsApproval_, neu.launchAtLoginNeedsApproval);
}

// ---- reactions -------------------------------------------------------------------

void PelmarController::applyEnabled() {
  if (isEnabled_) {
    // Cleared before persist(), which stores this flag together with the choice. Switching on also
    // ends a running takeover, so that two programs do not retune at once.
    automatischAbgeschaltet_ = false;
    if (vertretung_.aktiv()) {
      vertretung_.eingeschaltet();
      uebernimmVertretung();
    }
  }
  persist();
  // A one-time mark: it is read and cleared here even when switching off, so it cannot label a
  // later start by the user as automatic.
  const bool automatisch = naechsterStartAutomatisch_;
  naechsterStartAutomatisch_ = false;
  if (isEnabled_)
    startEngine(automatisch);
  else
    stopEngine();
}

void PelmarController::applyFactor() { u_.tapEngine->setFactor(effectiveFactor()); }

void PelmarController::applyEngine() {
  u_.tapEngine->setEngine(engine_);
  // Run data is asked for only while the chain runs; otherwise the latency is published as 0.
  const auto info = u_.tapEngine->laeuft() ? u_.tapEngine->runInfo() : std::nullopt;
  publish(messwerte_.latencySeconds, info ? info->latencyFor(engine_) : 0.0);
}

void PelmarController::applyAutomatic() {
  // The tracker starts afresh in both directions, so a correction learned earlier does not carry
  // over. applyFactor() comes last because effectiveFactor() reads both the switch and the
  // tracker.
  tracker_.reset();
  if (automatic_) {
    u_.analysisWorker->reset();
  } else {
    publish(erkennung_, Erkennung{});
  }
  applyFactor();
}

// ---- derived -----------------------------------------------------------------------

double PelmarController::staticFactor() const {
  // An unknown id is passed on as nullopt, together with the standard pitch's factor as the
  // fallback, so a factor always comes out.
  const auto p = TuningPreset::preset(selectedPresetID_);
  return Einstellungen::staticFactor(mode_, freeA4_, p ? std::optional<double>(p->factor) : std::nullopt,
                                     TuningPreset::kammerton().factor);
}

double PelmarController::effectiveFactor() const {
  const double s = staticFactor();
  return automatic_ ? tracker_.factor(s) : s;
}

std::string PelmarController::menuBarLabel() const {
  std::optional<TuningPreset> halter;
  const TuningPreset& p = presetOderKammerton(selectedPresetID_, halter);
  return Einstellungen::menuBarLabel(mode_, freeA4_, p.targetHz);
}

PelmarController::Betrieb PelmarController::betrieb() const {
  Betrieb b;
  // Copies only the base part of Betrieb, which is all that stoerung_ holds; the remaining fields
  // are filled one by one below.
  static_cast<Stoerung&>(b) = stoerung_;
  // Derived from the timer handle, so a handle that stays set after its restart would keep reading
  // as pending.
  b.restartPending = restartWorkItem_.valid();
  b.automatischAbgeschaltet = automatischAbgeschaltet_;
  b.ruht = u_.tapEngine->ruht();
  b.letzterSchritt = letzterSchritt_;
  b.vergeblicheVersuche = aufsicht_.vergeblicheVersuche;
  return b;
}

std::string PelmarController::latencyText() const { return Einstellungen::latencyText(messwerte_.latencySeconds); }

}  // namespace korvani
