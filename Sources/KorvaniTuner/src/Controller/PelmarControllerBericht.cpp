// The controller's takeover, consent and command handling, the event log,
// the diagnostics and the change throttle.
#include "KorvaniTuner/Controller/PelmarController.h"

#include <algorithm>
#include <utility>

#include "PelmarCore/Anfragepruefung.h"
#include "PelmarCore/Diagnosebericht.h"
#include "PelmarCore/Fehlermeldung.h"
#include "PelmarCore/TuningPreset.h"

namespace korvani {

namespace {

// Interval and tolerance of the check for an expired takeover. Expiry is therefore noticed at the
// next tick, some seconds late, not at the moment it happens.
constexpr double kVertretungsuhrSekunden = 5.0;
constexpr double kVertretungsuhrToleranz = 2.0;

std::string_view engineName(pelmar::EngineKind k) {
  switch (k) {
    case pelmar::EngineKind::lowLatency: return "lowLatency";
    case pelmar::EngineKind::balanced: return "balanced";
    case pelmar::EngineKind::highQuality: return "highQuality";
  }
  // Reached only by a value outside the enumeration, which the switch does not cover.
  return "lowLatency";
}

}  // namespace

// ---- takeover and consent -------------------------------------------------------------------

Vertretung::Zeitpunkt PelmarController::steadyJetzt() const {
  // Counts from the main loop's own zero, so these time points may be compared only with each
  // other. The takeover's methods must get their time from here, never from the wall clock.
  return Vertretung::Zeitpunkt(std::chrono::duration_cast<Vertretung::Zeitpunkt::duration>(
      std::chrono::duration<double>(u_.mainLoop->now())));
}

// Copies the takeover's state into what observers see and runs the expiry timer just while a
// takeover is active. It has to follow changes to vertretung_ that should become visible.
// Comparing first spares observers a notice when nothing changed, as on most quiet ticks.
void PelmarController::uebernimmVertretung() {
  auto& v = vertretungsstand_;
  if (v.vertretenVon != vertretung_.von) publish(v.vertretenVon, vertretung_.von);
  if (v.vertretungGewuenscht != vertretung_.gewuenscht) publish(v.vertretungGewuenscht, vertretung_.gewuenscht);
  if (vertretung_.aktiv()) {
    if (!vertretungsuhr_.valid()) {
      std::weak_ptr<PelmarController> weak = weak_from_this();
      vertretungsuhr_ = u_.mainLoop->every(kVertretungsuhrSekunden, kVertretungsuhrToleranz, [weak] {
        if (auto c = weak.lock()) c->vertretungsTick();
      });
    }
  } else if (vertretungsuhr_.valid()) {
    // The handle is also emptied, because valid() decides above whether the next takeover needs a
    // new timer.
    vertretungsuhr_.cancel();
    vertretungsuhr_ = {};
  }
}

void PelmarController::vertretungsTick() {
  // verfall() both judges and reports. When the tuner is to come back on, setEnabled() runs the
  // full switch-on path; the call at the end then mirrors the ended takeover and stops this timer
  // from within its own tick.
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
  // Without a takeover the switch acts directly. During one it only records the wish: the own
  // tuner stays off, and the other program can read the wish from the status record as
  // `gewuenscht`.
  if (!vertretungsstand_.vertretenVon) {
    setEnabled(v);
    return;
  }
  vertretung_.wunsch(v);
  uebernimmVertretung();
  merke(v ? "Umstimmen gewuenscht — Klangor stimmt weiter" : "Umstimmen abgeschaltet — Klangor stimmt nicht mehr");
}

Befehlsantwort PelmarController::fuehreAus(const Stimmungsbefehl& b) {
  const Presetsuche bekannt = [](const std::string& id) { return TuningPreset::preset(id).has_value(); };
  // Checked before anything is touched, so a rejected command leaves the controller unchanged. The
  // pitch is then set before the switch, so a start already uses the new factor, and the answer is
  // built last, from the resulting state.
  if (auto mangel = b.mangel(bekannt)) return Befehlsantwort::unmoeglich(*mangel);
  if (b.preset) {
    setMode(Mode::preset);
    setSelectedPresetID(TuningPreset::kennung(*b.preset));
  }
  if (b.freierA4) {
    setMode(Mode::freeA4);
    setFreeA4(*b.freierA4);
  }
  if (b.an) {
    // A switch-off by command is the user's wish, stored as such.
    const bool nachAufgabe = !*b.an && automatischAbgeschaltet_;
    // Must come after nachAufgabe has been read. Example: given up, so isEnabled_ is false and the
    // flag true; an "off" arrives. setEnabled(false) sees no change and stores nothing, so without
    // the persist() below the old "on" would survive and the next run would resume.
    if (!*b.an) automatischAbgeschaltet_ = false;
    setEnabled(*b.an);
    // Already off after a give-up, the switch's reaction did not run: store here.
    if (nachAufgabe) persist();
  }
  nimmVertretung(b);
  if (b.ausnehmen) nimmAusnahme(*b.ausnehmen);
  return Befehlsantwort::gesetzt(statusPayload());
}

StatusPayload PelmarController::statusPayload() const {
  StatusPayload p;
  p.version = u_.version.empty() ? "0" : u_.version;
  std::optional<TuningPreset> preset;
  if (mode_ == Mode::preset) {
    preset = TuningPreset::preset(selectedPresetID_);
    if (!preset) preset = TuningPreset::kammerton();
  }
  // The nominal target, without the automatic correction: a static factor of 0.98 gives 431.2 Hz.
  // In free mode the chosen value is reported directly.
  p.targetA4 = mode_ == Mode::freeA4 ? freeA4_ : 440.0 * staticFactor();
  p.isActive = isEnabled_;
  // Detected pitch and confidence are reported only while the tuner is on; readings left over from
  // an earlier run would mislead.
  if (isEnabled_) {
    p.sourceA4 = erkennung_.detectedA4;
    p.confidence = erkennung_.detectionConfidence;
  }
  p.method = engine_ == EngineKind::lowLatency ? StatusPayload::Method::resampling
                                                 : StatusPayload::Method::pitchPreserving;
  if (preset) {
    p.presetID = preset->id;
    p.presetHz = preset->targetHz;
  }
  p.vertretenVon = vertretungsstand_.vertretenVon;
  // True also while the own tuner is off, if another program has taken over and the user still
  // wants retuning. Without a takeover the stored wish does not count.
  p.gewuenscht = isEnabled_ || (vertretungsstand_.vertretenVon && vertretungsstand_.vertretungGewuenscht);
  p.ausgenommen = vertretungsstand_.ausgenommen;
  return p;
}

void PelmarController::nimmVertretung(const Stimmungsbefehl& befehl) {
  vertretung_.nimm(befehl, steadyJetzt());
  uebernimmVertretung();
}

void PelmarController::programmHatGefragt() { vertretung_.programmHatGefragt(steadyJetzt()); }

void PelmarController::nimmAusnahme(std::int32_t p) {
  // `w` is what the engine was last told to exempt, `e` what the published state reports; the two
  // differ until a rebuild has applied the change. ausnahmeAufbauOffen_ marks that such a rebuild
  // has already been requested.
  const std::optional<std::int32_t> w = u_.tapEngine->ausgenommenePID();
  const std::optional<std::int32_t> e = vertretungsstand_.ausgenommen;
  bool geaendert = false;
  if (p != 0) {
    // Example: 812 arrives first, `w` is empty, so it is set and a rebuild requested. 812 again
    // while that is open changes nothing. Once the flag is cleared and `e` is still not 812, the
    // next command tries again.
    if (!w || *w != p || ((!e || *e != p) && !ausnahmeAufbauOffen_)) {
      u_.tapEngine->setAusgenommenePID(p);
      ausnahmeAufbauOffen_ = true;
      merke("Programm " + std::to_string(p) + " vom Abgriff ausgenommen");
      geaendert = true;
    }
  } else if (w || (e && !ausnahmeAufbauOffen_)) {
    // A pid of 0 lifts the exemption. This also applies when only `e` still names a program and no
    // rebuild is open to remove it.
    u_.tapEngine->setAusgenommenePID(std::nullopt);
    ausnahmeAufbauOffen_ = true;
    merke("Ausnahme vom Abgriff aufgehoben");
    geaendert = true;
  }
  // Programs may repeat the same command; without this return each repetition would rebuild the
  // chain and interrupt the sound.
  if (!geaendert) return;
  aufsicht_.neustartGeplant();
  scheduleRestart("Ausnahme vom Abgriff geändert");
}

void PelmarController::askConsent(const std::string& origin) {
  // A repeated request for the same origin does not ask again. A different origin replaces the
  // open question, and the earlier one is then no longer answerable.
  if (vertretungsstand_.pendingConsentOrigin == origin) return;
  publish(vertretungsstand_.pendingConsentOrigin, origin);
  if (onConsentAsked) onConsentAsked(EigeneHerkunft::holtNachVorn(origin));
}

void PelmarController::answerConsent(const std::string& origin, bool allow) {
  // Only the question now open can be answered. If A was replaced by B in the meantime, a late
  // answer for A is dropped instead of being stored or closing B's question.
  if (!vertretungsstand_.pendingConsentOrigin || *vertretungsstand_.pendingConsentOrigin != origin) return;
  // Stored before the question is cleared, since `origin` may refer to the very string that
  // clearing destroys. The entries are read again afterwards so that the list includes this
  // decision.
  if (u_.consent) u_.consent->resolve(origin, allow ? OriginConsent::Decision::allowed : OriginConsent::Decision::denied);
  publish(vertretungsstand_.pendingConsentOrigin, std::nullopt);
  if (u_.consent) publish(vertretungsstand_.consentEntries, u_.consent->allEntries());
}

// ---- event log and diagnostics ----------------------------------------------------------------

void PelmarController::merke(std::string_view text) {
  // The log is part of what observers show (report, diagnose route).
  willChange();
  protokoll_.merke(text, u_.wanduhr());
  // The served log follows every event, also while no chain runs (failed
  // starts, their retries, a give-up), when no per-second look hands it over.
  meldeDiagnose();
}

// Draws on the same members as diagnosebericht() but fills a separate structure, so a new reading
// has to be added to both to appear in both.
nlohmann::json PelmarController::diagnoseWerte() const {
  Diagnosebericht::Werte w;
  w.aktiv = isEnabled_;
  w.neuaufbauten = stoerung_.rebuilds;
  w.letzterGrund = stoerung_.lastRebuildReason;
  w.aussetzer = messwerte_.underruns;
  w.fristverletzungen = messwerte_.lateBlocks;
  w.spitzenlastProzent = messwerte_.peakLoadPercent;
  w.weckverzug = messwerte_.lateWakeups;
  w.groessteVerspaetungMs = messwerte_.worstGapMillis;
  w.quellluecken = messwerte_.sourceGaps;
  w.eigenlast = messwerte_.eigenlast;
  w.korrekturCent = erkennung_.appliedCorrectionCents;
  w.sicherheit = erkennung_.detectionConfidence;
  w.quellstimmung = erkennung_.detectedA4;
  w.pegelEin = messwerte_.inputLevel;
  w.pegelAus = messwerte_.outputLevel;
  w.samplerate = messwerte_.sampleRate;
  w.ausgabegeraet = messwerte_.outputDeviceName;
  w.ereignisse = protokoll_.ereignisse();
  return w.woerterbuch();
}

std::string PelmarController::diagnosebericht() const {
  Diagnosebericht::Zustand z;
  z.version = u_.version.empty() ? "?" : u_.version;
  z.bauzahl = u_.bauzahl.empty() ? "?" : u_.bauzahl;
  z.systemversion = u_.systemversion();
  z.modell = u_.modell();
  // Time on the main loop's clock since the controller was constructed, not since the chain last
  // started.
  z.laufzeitSekunden = u_.mainLoop->now() - startzeit_;
  z.aktiv = isEnabled_;
  z.stimmung = menuBarLabel();
  // The factor really applied, including the automatic correction; the label above names only the
  // chosen pitch, so the two may disagree.
  z.faktor = effectiveFactor();
  z.engine = std::string(engineName(engine_));
  z.automatik = automatic_;
  z.ausgabegeraet = messwerte_.outputDeviceName;
  z.samplerate = messwerte_.sampleRate;
  z.aussetzer = messwerte_.underruns;
  z.fristverletzungen = messwerte_.lateBlocks;
  z.spitzenlastProzent = messwerte_.peakLoadPercent;
  z.weckverzoegerungen = messwerte_.lateWakeups;
  z.groessteVerspaetungMillis = messwerte_.worstGapMillis;
  z.pegelEin = messwerte_.inputLevel;
  z.pegelAus = messwerte_.outputLevel;
  z.neuaufbauten = stoerung_.rebuilds;
  z.letzterGrund = stoerung_.lastRebuildReason;
  z.fehlermeldung = stoerung_.errorMessage;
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
  // rfind() with position 0 tests for a prefix only. A link that does not begin with the built-in
  // mailbox is left as it is.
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
  // So far in the past that the first delivery is due at once.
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
  // Subscription and timer hold only weak pointers to the shared state, so a callback arriving
  // after the Drossel is gone finds nothing and returns.
  std::weak_ptr<Zustand> weak = z_;
  abo_ = controller.beobachte([weak] {
    auto z = weak.lock();
    if (!z || z->geplant) return;
    // Further changes until the delivery are swallowed by the check above; the one delivery covers
    // them all, since it runs after them.
    z->geplant = true;
    // The announcement comes before the change: deliver later, at the
    // earliest when the previous delivery is `abstand` old.
    const double faellig = std::max(0.0, z->zuletzt + z->abstand - z->loop->now());
    // With abstand 0.1 and the last delivery at 10.00, a change at 10.03 waits 0.07 s; one at
    // 10.50 gets 0, but still goes through the loop so that the change is complete by then.
    z->timer = z->loop->after(faellig, [weak] {
      auto zz = weak.lock();
      if (!zz) return;
      // Reset before calling out: a change made inside `melde` then schedules the next delivery
      // instead of being lost.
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
