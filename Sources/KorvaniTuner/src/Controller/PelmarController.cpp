#include "KorvaniTuner/Controller/PelmarController.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <exception>
#include <utility>

#include "Controller/Standarddienste.h"
#include "KorvaniTuner/Platform/Systeminfo.h"
#include "KorvaniTuner/Ressourcen.h"
#include "PelmarCore/Anfragepruefung.h"
#include "PelmarCore/Diagnosebericht.h"
#include "PelmarCore/Fehlermeldung.h"
#include "PelmarCore/TuningPreset.h"

namespace korvani {

namespace {

constexpr int kDelayFrames = 2048;
constexpr double kPollSekunden = 1.0;
constexpr double kVertretungsuhrSekunden = 5.0;
constexpr double kVertretungsuhrToleranz = 2.0;
// The boot-time clock moves past the monotonic one only while suspended; a
// jump above this is a sleep, not reading jitter.
constexpr double kSchlafsprungSekunden = 0.5;

double aufZehntel(double v) { return std::round(v * 10.0) / 10.0; }      // halves away from zero
double aufHundertstel(double v) { return std::round(v * 100.0) / 100.0; }

std::string_view engineName(pelmar::EngineKind k) {
  switch (k) {
    case pelmar::EngineKind::lowLatency: return "lowLatency";
    case pelmar::EngineKind::balanced: return "balanced";
    case pelmar::EngineKind::highQuality: return "highQuality";
  }
  return "lowLatency";
}

const TuningPreset& presetOderKammerton(const std::string& id, std::optional<TuningPreset>& halter) {
  halter = TuningPreset::preset(id);
  return halter ? *halter : TuningPreset::kammerton();
}

}  // namespace

// ---- construction ------------------------------------------------------------

std::shared_ptr<PelmarController> PelmarController::make(Umgebung umgebung) {
  std::shared_ptr<PelmarController> c(new PelmarController(std::move(umgebung)));
  c->konstruiere();
  return c;
}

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

void PelmarController::konstruiere() {
  if (u_.consent) publish(consentEntries_, u_.consent->allEntries());
  restore();

  if (const int n = u_.tapEngine->removeOrphanedTaps(); n > 0)
    u_.logZeile("KORVANI Dedid: " + std::to_string(n) + " verwaiste Taps entfernt.");
  if (const int n = u_.tapEngine->removeOrphanedAggregateDevices(); n > 0)
    u_.logZeile("KORVANI Dedid: " + std::to_string(n) + " verwaiste Aggregate-Devices entfernt.");

  std::weak_ptr<PelmarController> weak = weak_from_this();
  std::weak_ptr<MainLoop> loop = u_.mainLoop;
  u_.tapEngine->setOnRebuildNeeded([weak, loop](std::string reason) {
    auto m = loop.lock();
    if (!m) return;
    m->post([weak, reason = std::move(reason)] {
      auto c = weak.lock();
      if (!c) return;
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
  if (this != &o) {
    this->~Abo();
    c_ = std::move(o.c_);
    id_ = o.id_;
    o.id_ = 0;
  }
  return *this;
}

PelmarController::Abo::~Abo() {
  if (id_ == 0) return;
  if (auto c = c_.lock()) c->beobachter_.erase(id_);
  id_ = 0;
}

PelmarController::Abo PelmarController::beobachte(Beobachter beobachter) {
  const std::uint64_t id = naechstesAbo_++;
  beobachter_.emplace(id, std::move(beobachter));
  return Abo(weak_from_this(), id);
}

void PelmarController::willChange() {
  // A copy: an observer may unsubscribe while being told.
  const auto alle = beobachter_;
  for (const auto& [id, b] : alle)
    if (b) b();
}

// ---- settings ------------------------------------------------------------------

void PelmarController::restore() {
  isRestoring_ = true;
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
  const bool gleich = v == selectedPresetID_;
  publish(selectedPresetID_, std::move(v));
  if (gleich) return;
  persist();
  applyFactor();
}

void PelmarController::setFreeA4(double v) {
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
  const LaunchAtLogin::Schalter jetzt{launchAtLogin_, launchAtLoginNeedsApproval_};
  const LaunchAtLogin::Schalter neu = LaunchAtLogin::schalte(v, jetzt, u_.autostartSetzen, u_.autostartStatus);
  if (neu == jetzt) return;
  publish(launchAtLogin_, neu.launchAtLogin);
  publish(launchAtLoginNeedsApproval_, neu.launchAtLoginNeedsApproval);
}

// ---- reactions -------------------------------------------------------------------

void PelmarController::applyEnabled() {
  if (isEnabled_) {
    automatischAbgeschaltet_ = false;
    if (vertretung_.aktiv()) {
      vertretung_.eingeschaltet();
      uebernimmVertretung();
    }
  }
  persist();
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
  const auto info = u_.tapEngine->laeuft() ? u_.tapEngine->runInfo() : std::nullopt;
  publish(latencySeconds_, info ? info->latencyFor(engine_) : 0.0);
}

void PelmarController::applyAutomatic() {
  tracker_.reset();
  if (automatic_) {
    u_.analysisWorker->reset();
  } else {
    publish(detectedA4_, 440.0);
    publish(detectionConfidence_, 0.0);
    publish(detectionIsConfident_, false);
    publish(appliedCorrectionCents_, 0.0);
  }
  applyFactor();
}

// ---- derived -----------------------------------------------------------------------

double PelmarController::staticFactor() const {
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

std::string PelmarController::latencyText() const { return Einstellungen::latencyText(latencySeconds_); }

// ---- engine lifecycle ----------------------------------------------------------------

void PelmarController::startEngine(bool automatisch) {
  ausnahmeAufbauOffen_ = false;
  publish(errorMessage_, std::nullopt);
  publish(needsPermissionHint_, false);

  try {
    u_.tapEngine->start(effectiveFactor(), engine_, kDelayFrames);
  } catch (const std::exception& e) {
    pollTimer_.cancel();
    pollTimer_ = {};
    const std::string fehler = e.what();
    if (automatisch) {
      if (const auto warte = aufsicht_.startMisslungen()) {
        merke(Neuaufbau::misslungenEintrag(*warte));
        // A retry that comes due after the user switched off is dropped.
        planeNeustartSchritt(*warte, [](PelmarController& c) {
          if (c.isEnabled_) c.startEngine(true);
        });
      } else {
        gibAuf(fehler);
      }
    } else {
      setEnabled(false);
      publish(errorMessage_, fehler);
      publish(needsPermissionHint_, true);
    }
    return;
  }

  publish(ausgenommen_, u_.tapEngine->wirksamAusgenommen());
  const auto info = u_.tapEngine->runInfo();
  if (info) {
    publish(outputDeviceName_, info->outputDeviceName);
    publish(sampleRate_, info->sampleRate);
    publish(latencySeconds_, info->latencyFor(engine_));
  }
  if (const auto cents = Einstellungen::gemerkteCents(*u_.defaults)) {
    tracker_.seed(*cents);
    publish(appliedCorrectionCents_, *cents);
    applyFactor();
  }
  if (info) {
    std::weak_ptr<PelmarController> weak = weak_from_this();
    u_.analysisWorker->setOnEstimate([weak](const TuningAnalyzer::Estimate& e, double elapsed) {
      if (auto c = weak.lock()) c->consume(e, elapsed);
    });
    u_.analysisWorker->start(info->sampleRate);
  }
  startPolling();
  starteTonWaechter();
  if (!nurLesen) u_.defaults->setBool(Einstellungen::key::everStarted, true);
  aufsicht_.startGelungen();
}

void PelmarController::stopEngine() {
  pollTimer_.cancel();
  pollTimer_ = {};
  auto waechter = u_.tonWaechter;
  waechter->queue()->sync([waechter] { waechter->stop(); });
  ruhe_.zuruecksetzen();
  u_.analysisWorker->stop();

  tracker_.reset();
  publish(detectedA4_, 440.0);
  publish(detectionConfidence_, 0.0);
  publish(detectionIsConfident_, false);
  publish(appliedCorrectionCents_, 0.0);

  u_.tapEngine->teardownChain();

  publish(latencySeconds_, 0.0);
  publish(sampleRate_, 0.0);
  publish(underruns_, std::uint64_t{0});
  publish(lateBlocks_, std::uint64_t{0});
  publish(peakLoadPercent_, 0.0);
  publish(lateWakeups_, std::uint64_t{0});
  publish(worstGapMillis_, 0.0);
  kennzahlen_.zuruecksetzen();
  publish(sourceGaps_, std::uint64_t{0});
  aufsicht_.engineGestoppt();
  publish(inputLevel_, 0.0);
  publish(outputLevel_, 0.0);
  publish(rebuilds_, std::int64_t{0});
  publish(lastRebuildReason_, std::nullopt);

  refreshDeviceLabel();
  meldeDiagnose();
}

void PelmarController::startPolling() {
  pollTimer_.cancel();
  aufsicht_.pollingBegonnen();
  letzteSchlafSekunden_ = u_.geschlafeneSekunden();
  std::weak_ptr<PelmarController> weak = weak_from_this();
  pollTimer_ = u_.mainLoop->every(kPollSekunden, 0.1, [weak] {
    if (auto c = weak.lock()) c->pollTick();
  });
}

void PelmarController::pollTick() {
  pruefeSchlaf();
  if (!u_.tapEngine->laeuft()) return;
  // Enumerating processes may take a while: on the watcher's queue, the
  // answer comes back to the main loop.
  std::weak_ptr<PelmarController> weak = weak_from_this();
  std::weak_ptr<MainLoop> loop = u_.mainLoop;
  auto waechter = u_.tonWaechter;
  waechter->queue()->async([weak, loop, waechter] {
    const bool andere = waechter->andereSpielen();
    if (auto m = loop.lock())
      m->post([weak, andere] {
        if (auto c = weak.lock()) c->sekundenblick(andere);
      });
  });
}

void PelmarController::sekundenblick(bool andereSpielen) {
  if (!u_.tapEngine->laeuft()) return;
  publish(underruns_, u_.tapEngine->underruns());
  sammleKennzahlen();
  misseEigenlast();
  checkForStall(andereSpielen);
  // A give-up or a finished teardown above leaves nothing to rest.
  if (isEnabled_ && u_.tapEngine->laeuft()) pruefeRuhe(andereSpielen);
  meldeDiagnose();
}

void PelmarController::checkForStall(bool andereSpielen) {
  Aufsicht::Blick b;
  b.laeuft = u_.tapEngine->laeuft();
  b.tapAntwortet = b.laeuft ? u_.tapEngine->tapLebt() : true;
  b.frames = u_.tapEngine->frames();
  b.ruht = u_.tapEngine->ruht();
  b.andereSpielen = andereSpielen;

  const Aufsicht::Folge f = aufsicht_.blicke(b);
  letzterSchritt_ = f.schritt;
  switch (f.schritt) {
    case Wachhund::Schritt::aufgeben:
      gibAuf(u_.text(Ruhe::wieSekuendlicherBlick));
      return;
    case Wachhund::Schritt::neuAufbauen:
      if (f.geraetBefragen)
        merke(Wachhund::stummEintrag(u_.tapEngine->geraetLaeuft()));
      else if (f.eintrag)
        merke(*f.eintrag);
      if (f.neustartGrund) scheduleRestart(*f.neustartGrund);
      return;
    case Wachhund::Schritt::abwarten:
    case Wachhund::Schritt::weiter:
      if (f.eintrag) merke(*f.eintrag);
      return;
  }
}

void PelmarController::scheduleRestart(const std::string& reason) {
  planeNeustartSchritt(Neustartplan::ersterSchrittSekunden, [reason](PelmarController& c) {
    c.refreshDeviceLabel();
    if (!c.isEnabled_) return;
    if (c.u_.tapEngine->laeuft()) c.sammleKennzahlen();
    c.kennzahlen_.neueKette();
    c.u_.analysisWorker->stop();
    c.u_.tapEngine->teardownChain();
    c.planeNeustartSchritt(Neustartplan::zweiterSchrittSekunden, [reason](PelmarController& c2) {
      if (!c2.isEnabled_) return;
      c2.startEngine(true);
      if (c2.u_.tapEngine->laeuft()) {
        c2.publish(c2.rebuilds_, c2.rebuilds_ + 1);
        c2.publish(c2.lastRebuildReason_, reason);
        c2.merke(std::string(Aufsicht::textNeuaufbauPrefix) + reason);
      }
    });
  });
}

void PelmarController::planeNeustartSchritt(double nach, std::function<void(PelmarController&)> schritt) {
  restartWorkItem_.cancel();
  const std::uint64_t generation = neustartplan_.plane();
  std::weak_ptr<PelmarController> weak = weak_from_this();
  restartWorkItem_ = u_.mainLoop->after(nach, [weak, generation, schritt = std::move(schritt)] {
    auto c = weak.lock();
    if (!c || !c->neustartplan_.giltNoch(generation)) return;
    schritt(*c);
  });
}

void PelmarController::gibAuf(const std::string& grund) {
  merke(Aufsicht::textAufgegeben);
  const double warte = aufsicht_.aufgegeben();
  automatischAbgeschaltet_ = true;
  setEnabled(false);
  publish(errorMessage_, grund);
  merke(Wiederversuch::naechsterEintrag(warte));
  std::weak_ptr<PelmarController> weak = weak_from_this();
  u_.mainLoop->after(warte, [weak] {
    auto c = weak.lock();
    if (!c || !c->automatischAbgeschaltet_ || c->isEnabled_) return;
    c->merke(Aufsicht::textErneuterVersuch);
    c->naechsterStartAutomatisch_ = true;
    c->setEnabled(true);
  });
}

void PelmarController::refreshDeviceLabel() {
  if (vorschauFest) return;
  audio::AudioHal& hal = *u_.hal;
  audio::ObjectID device = audio::kNoObject;
  if (hal.defaultOutputDevice(device) != 0 || device == audio::kNoObject) {
    publish(outputDeviceName_, std::string("Kein Ausgabegeraet"));
    return;
  }
  std::string name;
  publish(outputDeviceName_, hal.objectName(device, name) == 0 ? name : std::string("Unbekannt"));
  if (sampleRate_ == 0) {
    double rate = 0;
    publish(sampleRate_, hal.nominalSampleRate(device, rate) == 0 ? rate : 0.0);
  }
}

void PelmarController::consume(const TuningAnalyzer::Estimate& e, double elapsed) {
  const double a4 = aufZehntel(e.a4Hz);
  if (std::abs(a4 - detectedA4_) > 0.001) publish(detectedA4_, a4);
  const double conf = aufHundertstel(e.confidence);
  if (std::abs(conf - detectionConfidence_) > 0.001) publish(detectionConfidence_, conf);

  const bool confident = e.isConfident(detectionIsConfident_);
  if (confident) {
    const double jetzt = u_.mainLoop->now();
    if (std::abs(e.centsOffset - zuletztGemerkteCents_) >= 1.0 && jetzt - zuletztGemerkt_ >= 10.0) {
      zuletztGemerkteCents_ = e.centsOffset;
      zuletztGemerkt_ = jetzt;
      if (!nurLesen) u_.defaults->setDouble(Einstellungen::key::lastConfidentCents, e.centsOffset);
    }
  }
  if (confident != detectionIsConfident_) publish(detectionIsConfident_, confident);

  if (automatic_) {
    tracker_.update(e, elapsed);
    const double cents = aufZehntel(tracker_.appliedCents());
    if (std::abs(cents - appliedCorrectionCents_) > 0.001) {
      publish(appliedCorrectionCents_, cents);
      applyFactor();
    }
  }
}

// ---- rest and wake ----------------------------------------------------------------------

void PelmarController::starteTonWaechter() {
  ruhe_.zuruecksetzen();
  std::shared_ptr<TapEnginePort> tap = u_.tapEngine;
  std::shared_ptr<TonWaechterPort> waechter = u_.tonWaechter;
  // The watcher keeps this callback: holding it strongly would keep the
  // watcher alive through itself.
  std::weak_ptr<TonWaechterPort> weakWaechter = waechter;
  std::weak_ptr<PelmarController> weak = weak_from_this();
  std::weak_ptr<MainLoop> loop = u_.mainLoop;
  waechter->setOnVielleichtTon([tap, weakWaechter, weak, loop] {
    // On the watcher's queue: aufwachen() takes chainLock itself, so this and
    // the per-second look cannot both wake the chain.
    auto w = weakWaechter.lock();
    if (!w || !tap->ruht() || !w->andereSpielen() || !tap->aufwachen()) return;
    if (auto m = loop.lock())
      m->post([weak] {
        if (auto c = weak.lock()) c->aufgewacht(Ruhe::wieTonErkannt);
      });
  });
  waechter->queue()->sync([waechter] { waechter->start(); });
}

void PelmarController::pruefeRuhe(bool andereSpielen) {
  const bool ruht = u_.tapEngine->ruht();
  switch (ruhe_.pruefe(ruht, andereSpielen, u_.mainLoop->now())) {
    case Ruhe::Schritt::aufwachen:
      if (u_.tapEngine->aufwachen()) aufgewacht(Ruhe::wieSekuendlicherBlick);
      break;
    case Ruhe::Schritt::einschlafen:
      if (u_.tapEngine->ruhen()) merke(Ruhe::textRuht);
      break;
    case Ruhe::Schritt::bleiben:
      break;
  }
}

void PelmarController::aufgewacht(std::string_view wie) {
  ruhe_.zuruecksetzen();
  merke(Ruhe::aufgewachtEintrag(wie));
}

void PelmarController::pruefeSchlaf() {
  const double jetzt = u_.geschlafeneSekunden();
  const double vorher = letzteSchlafSekunden_.value_or(jetzt);
  letzteSchlafSekunden_ = jetzt;
  if (jetzt - vorher > kSchlafsprungSekunden) systemAufgewacht();
}

void PelmarController::systemAufgewacht() {
  // Whichever source reported it, the clock baseline now includes this sleep.
  const double geschlafen = u_.geschlafeneSekunden();
  letzteSchlafSekunden_ = geschlafen;
  // logind and the clock jump both report the same wake: a notice counts
  // only when the computer slept again since the last one that counted.
  if (schlafBeiWeckruf_ && geschlafen - *schlafBeiWeckruf_ <= kSchlafsprungSekunden) return;
  schlafBeiWeckruf_ = geschlafen;
  if (!isEnabled_) return;
  merke(Ruhe::textRechnerAufgewacht);
  aufsicht_.neustartGeplant();
  scheduleRestart(std::string(Ruhe::textRechnerAufgewacht));
}

// ---- metrics ------------------------------------------------------------------------------

void PelmarController::sammleKennzahlen() {
  const Kennzahlen::Geaendert g = kennzahlen_.sammle(u_.tapEngine->rohwerte());
  publish(lateBlocks_, kennzahlen_.lateBlocks);
  publish(sourceGaps_, kennzahlen_.sourceGaps);
  publish(lateWakeups_, kennzahlen_.lateWakeups);
  publish(peakLoadPercent_, kennzahlen_.peakLoadPercent);
  publish(worstGapMillis_, kennzahlen_.worstGapMillis);
  if (g.inputLevel) publish(inputLevel_, kennzahlen_.inputLevel);
  if (g.outputLevel) publish(outputLevel_, kennzahlen_.outputLevel);
}

void PelmarController::misseEigenlast() {
  const auto z = u_.prozessorSekunden();
  if (!z) return;
  const Eigenlast::Messung m = eigenlastMessung_.miss(u_.mainLoop->now(), *z);
  if (!m.last) return;
  publish(eigenlast_, *m.last);
  if (m.anhaltend) {
    merke(Eigenlast::eintrag(*m.last));
    u_.logZeile(Eigenlast::logZeile(*m.last));
  }
}

// ---- takeover and consent -------------------------------------------------------------------

Vertretung::Zeitpunkt PelmarController::steadyJetzt() const {
  return Vertretung::Zeitpunkt(std::chrono::duration_cast<Vertretung::Zeitpunkt::duration>(
      std::chrono::duration<double>(u_.mainLoop->now())));
}

void PelmarController::uebernimmVertretung() {
  if (vertretenVon_ != vertretung_.von) publish(vertretenVon_, vertretung_.von);
  if (vertretungGewuenscht_ != vertretung_.gewuenscht) publish(vertretungGewuenscht_, vertretung_.gewuenscht);
  if (vertretung_.aktiv()) {
    if (!vertretungsuhr_.valid()) {
      std::weak_ptr<PelmarController> weak = weak_from_this();
      vertretungsuhr_ = u_.mainLoop->every(kVertretungsuhrSekunden, kVertretungsuhrToleranz, [weak] {
        if (auto c = weak.lock()) c->vertretungsTick();
      });
    }
  } else if (vertretungsuhr_.valid()) {
    vertretungsuhr_.cancel();
    vertretungsuhr_ = {};
  }
}

void PelmarController::vertretungsTick() {
  switch (vertretung_.verfall(steadyJetzt())) {
    case Vertretung::Verfall::wiederAn:
      merke("Vertretung verfallen — niemand meldet sich mehr, Dedid wieder an");
      setEnabled(true);
      break;
    case Vertretung::Verfall::aus:
      merke("Vertretung verfallen — niemand meldet sich mehr");
      break;
    case Vertretung::Verfall::nichts:
      break;
  }
  uebernimmVertretung();
}

void PelmarController::setSchalterAn(bool v) {
  if (!vertretenVon_) {
    setEnabled(v);
    return;
  }
  vertretung_.wunsch(v);
  uebernimmVertretung();
  merke(v ? "Umstimmen gewuenscht — Klangor stimmt weiter" : "Umstimmen abgeschaltet — Klangor stimmt nicht mehr");
}

void PelmarController::nimmVertretung(const Stimmungsbefehl& befehl) {
  vertretung_.nimm(befehl, steadyJetzt());
  uebernimmVertretung();
}

void PelmarController::programmHatGefragt() { vertretung_.programmHatGefragt(steadyJetzt()); }

void PelmarController::nimmAusnahme(std::int32_t p) {
  const std::optional<std::int32_t> w = u_.tapEngine->ausgenommenePID();
  const std::optional<std::int32_t> e = ausgenommen_;
  bool geaendert = false;
  if (p != 0) {
    if (!w || *w != p || ((!e || *e != p) && !ausnahmeAufbauOffen_)) {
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
  scheduleRestart("Ausnahme vom Abgriff geändert");
}

void PelmarController::askConsent(const std::string& origin) {
  if (pendingConsentOrigin_ == origin) return;
  publish(pendingConsentOrigin_, origin);
  if (onConsentAsked) onConsentAsked(EigeneHerkunft::holtNachVorn(origin));
}

void PelmarController::answerConsent(const std::string& origin, bool allow) {
  if (!pendingConsentOrigin_ || *pendingConsentOrigin_ != origin) return;
  if (u_.consent) u_.consent->resolve(origin, allow ? OriginConsent::Decision::allowed : OriginConsent::Decision::denied);
  publish(pendingConsentOrigin_, std::nullopt);
  if (u_.consent) publish(consentEntries_, u_.consent->allEntries());
}

// ---- event log and diagnostics ----------------------------------------------------------------

void PelmarController::merke(std::string_view text) {
  // The log is part of what observers show (report, diagnose route).
  willChange();
  protokoll_.merke(text, u_.wanduhr());
}

nlohmann::json PelmarController::diagnoseWerte() const {
  Diagnosebericht::Werte w;
  w.aktiv = isEnabled_;
  w.neuaufbauten = rebuilds_;
  w.letzterGrund = lastRebuildReason_;
  w.aussetzer = underruns_;
  w.fristverletzungen = lateBlocks_;
  w.spitzenlastProzent = peakLoadPercent_;
  w.weckverzug = lateWakeups_;
  w.groessteVerspaetungMs = worstGapMillis_;
  w.quellluecken = sourceGaps_;
  w.eigenlast = eigenlast_;
  w.korrekturCent = appliedCorrectionCents_;
  w.sicherheit = detectionConfidence_;
  w.quellstimmung = detectedA4_;
  w.pegelEin = inputLevel_;
  w.pegelAus = outputLevel_;
  w.samplerate = sampleRate_;
  w.ausgabegeraet = outputDeviceName_;
  w.ereignisse = protokoll_.ereignisse();
  return w.woerterbuch();
}

std::string PelmarController::diagnosebericht() const {
  Diagnosebericht::Zustand z;
  z.version = u_.version.empty() ? "?" : u_.version;
  z.bauzahl = u_.bauzahl.empty() ? "?" : u_.bauzahl;
  z.systemversion = u_.systemversion();
  z.modell = u_.modell();
  z.laufzeitSekunden = u_.mainLoop->now() - startzeit_;
  z.aktiv = isEnabled_;
  z.stimmung = menuBarLabel();
  z.faktor = effectiveFactor();
  z.engine = std::string(engineName(engine_));
  z.automatik = automatic_;
  z.ausgabegeraet = outputDeviceName_;
  z.samplerate = sampleRate_;
  z.aussetzer = underruns_;
  z.fristverletzungen = lateBlocks_;
  z.spitzenlastProzent = peakLoadPercent_;
  z.weckverzoegerungen = lateWakeups_;
  z.groessteVerspaetungMillis = worstGapMillis_;
  z.pegelEin = inputLevel_;
  z.pegelAus = outputLevel_;
  z.neuaufbauten = rebuilds_;
  z.letzterGrund = lastRebuildReason_;
  z.fehlermeldung = errorMessage_;
  z.ereignisse = protokoll_.ereignisse();
  return Diagnosebericht::text(z);
}

std::optional<std::string> PelmarController::fehlerLink() const {
  const std::string programm = u_.programmName.empty() ? "KORVANI Dedid" : u_.programmName;
  const std::string version = u_.version.empty() ? "?" : u_.version;
  auto link = Fehlermeldung::adresse(programm, version, diagnosebericht());
  if (!link) return std::nullopt;
  // The mailbox is a setting: swap the built-in one for it.
  const std::string vorn = "mailto:" + std::string(Fehlermeldung::postfach);
  if (link->rfind(vorn, 0) == 0) link->replace(0, vorn.size(), "mailto:" + u_.fehlerPostfach);
  return link;
}

void PelmarController::fehlerMelden() {
  if (const auto link = fehlerLink()) u_.oeffneLink(*link);
}

void PelmarController::meldeDiagnose() {
  if (onDiagnose) onDiagnose(diagnoseWerte());
}

// ---- Drossel ------------------------------------------------------------------------------------

struct Drossel::Zustand {
  std::shared_ptr<MainLoop> loop;
  std::function<void()> melde;
  double abstand = 0.1;
  double zuletzt = -1e300;
  bool geplant = false;
  TimerHandle timer;
};

Drossel::Drossel(PelmarController& controller, std::shared_ptr<MainLoop> mainLoop, std::function<void()> melde,
                 double abstand)
    : z_(std::make_shared<Zustand>()) {
  z_->loop = std::move(mainLoop);
  z_->melde = std::move(melde);
  z_->abstand = abstand;
  std::weak_ptr<Zustand> weak = z_;
  abo_ = controller.beobachte([weak] {
    auto z = weak.lock();
    if (!z || z->geplant) return;
    z->geplant = true;
    // The announcement comes before the change: deliver later, at the
    // earliest when the previous delivery is `abstand` old.
    const double faellig = std::max(0.0, z->zuletzt + z->abstand - z->loop->now());
    z->timer = z->loop->after(faellig, [weak] {
      auto zz = weak.lock();
      if (!zz) return;
      zz->geplant = false;
      zz->zuletzt = zz->loop->now();
      if (zz->melde) zz->melde();
    });
  });
}

Drossel::~Drossel() {
  if (z_) z_->timer.cancel();
}

}  // namespace korvani
