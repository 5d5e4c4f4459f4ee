// The controller's engine lifecycle and supervision: start, stop, the
// per-second look, the watchdog, the two-step restart, back-off and give-up,
// estimates, rest and wake, and the readouts.
#include "KorvaniTuner/Controller/PelmarController.h"

#include <cmath>
#include <exception>
#include <utility>

namespace korvani {

namespace {

constexpr int kDelayFrames = 2048;
constexpr double kPollSekunden = 1.0;
// The boot-time clock moves past the monotonic one only while suspended; a
// jump above this is a sleep, not reading jitter.
constexpr double kSchlafsprungSekunden = 0.5;

double aufZehntel(double v) { return std::round(v * 10.0) / 10.0; }  // halves away from zero
double aufHundertstel(double v) { return std::round(v * 100.0) / 100.0; }

}  // namespace

// ---- engine lifecycle ----------------------------------------------------------------

void PelmarController::startEngine(bool automatisch) {
  // Cleared before the attempt, so a message from an earlier failure does not outlive a start that
  // succeeds. The failure branches below set it again where needed.
  ausnahmeAufbauOffen_ = false;
  aendere(stoerung_, [](Stoerung& s) {
    s.errorMessage.reset();
    s.needsPermissionHint = false;
  });

  try {
    u_.tapEngine->start(effectiveFactor(), engine_, kDelayFrames);
  } catch (const std::exception& e) {
    // Without a chain there is nothing to look at each second, so a timer left over from the
    // previous chain goes too.
    pollTimer_.cancel();
    pollTimer_ = {};
    const std::string fehler = e.what();
    if (automatisch) {
      // An automatic start that fails gets a waiting time from the supervision and tries again
      // after it; when no time comes back, the controller gives up. A start by hand never retries:
      // it switches off at once and shows the error with the permission hint.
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
      aendere(stoerung_, [&](Stoerung& s) {
        s.errorMessage = fehler;
        s.needsPermissionHint = true;
      });
    }
    return;
  }

  // Read back from the running chain, because the exclusions in effect are known only once the
  // start has succeeded.
  publish(vertretungsstand_.ausgenommen, u_.tapEngine->wirksamAusgenommen());
  const auto info = u_.tapEngine->runInfo();
  if (info)
    aendere(messwerte_, [&](Messwerte& m) {
      m.outputDeviceName = info->outputDeviceName;
      m.sampleRate = info->sampleRate;
      m.latencySeconds = info->latencyFor(engine_);
    });
  // The last confident correction is applied straight away, so playback need not wait uncorrected
  // for the first new estimate.
  if (const auto cents = Einstellungen::gemerkteCents(*u_.defaults)) {
    tracker_.seed(*cents);
    publish(erkennung_.appliedCorrectionCents, *cents);
    applyFactor();
  }
  // The analysis needs the chain's sample rate. Without run info the chain still plays and is
  // polled, but no estimates arrive.
  if (info) {
    std::weak_ptr<PelmarController> weak = weak_from_this();
    u_.analysisWorker->setOnEstimate([weak](const TuningAnalyzer::Estimate& e, double elapsed) {
      if (auto c = weak.lock()) c->consume(e, elapsed);
    });
    u_.analysisWorker->start(info->sampleRate);
  }
  startPolling();
  starteTonWaechter();
  // In read-only mode nothing is written to the stored settings.
  if (!nurLesen) u_.defaults->setBool(Einstellungen::key::everStarted, true);
  aufsicht_.startGelungen();
}

void PelmarController::stopEngine() {
  pollTimer_.cancel();
  pollTimer_ = {};
  auto waechter = u_.tonWaechter;
  // Stopped on the watcher's own queue, where its queries also run, and waited for, so that the
  // teardown below starts only after the watcher has stopped.
  waechter->queue()->sync([waechter] { waechter->stop(); });
  ruhe_.zuruecksetzen();
  u_.analysisWorker->stop();

  tracker_.reset();
  publish(erkennung_, Erkennung{});

  u_.tapEngine->teardownChain();

  kennzahlen_.zuruecksetzen();
  aufsicht_.engineGestoppt();
  // Everything but the device name (refreshed below) and the own load.
  aendere(messwerte_, [](Messwerte& m) {
    // Starting from an empty value resets every reading not named here, including fields added to
    // Messwerte later. What must survive a stop has to be carried over by hand.
    Messwerte leer;
    leer.outputDeviceName = std::move(m.outputDeviceName);
    leer.eigenlast = m.eigenlast;
    m = std::move(leer);
  });
  aendere(stoerung_, [](Stoerung& s) {
    s.rebuilds = 0;
    s.lastRebuildReason.reset();
  });

  refreshDeviceLabel();
  meldeDiagnose();
}

void PelmarController::startPolling() {
  pollTimer_.cancel();
  aufsicht_.pollingBegonnen();
  // A fresh baseline: sleep from before polling began must not look like a wake at the first tick.
  letzteSchlafSekunden_ = u_.geschlafeneSekunden();
  std::weak_ptr<PelmarController> weak = weak_from_this();
  pollTimer_ = u_.mainLoop->every(kPollSekunden, 0.1, [weak] {
    if (auto c = weak.lock()) c->pollTick();
  });
}

void PelmarController::pollTick() {
  // Checked before the early return, so a wake is noticed even while the chain is down, for
  // instance between the two restart steps.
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
  // The answer took a detour over the watcher's queue, and the chain may have been torn down
  // meanwhile.
  if (!u_.tapEngine->laeuft()) return;
  publish(messwerte_.underruns, u_.tapEngine->underruns());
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
  // A stopped chain counts as answering, so that its silence is not taken for a dead tap.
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
      // This entry depends on whether the device is running, which is asked only now that it is
      // needed; otherwise the supervision has worded the entry itself.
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
  // Step one tears the chain down, step two builds the new one after a further pause. Each step
  // checks isEnabled_ again, since the user may switch off during either wait.
  planeNeustartSchritt(Neustartplan::ersterSchrittSekunden, [reason](PelmarController& c) {
    c.refreshDeviceLabel();
    if (!c.isEnabled_) return;
    // The old chain's counters are read one last time before teardown; only then are the metrics
    // told that a new chain begins.
    if (c.u_.tapEngine->laeuft()) c.sammleKennzahlen();
    c.kennzahlen_.neueKette();
    c.u_.analysisWorker->stop();
    c.u_.tapEngine->teardownChain();
    c.planeNeustartSchritt(Neustartplan::zweiterSchrittSekunden, [reason](PelmarController& c2) {
      if (!c2.isEnabled_) return;
      c2.startEngine(true);
      // startEngine() handles its own failures and returns normally, so only a running chain shows
      // that the rebuild worked. Failed attempts do not raise the count.
      if (c2.u_.tapEngine->laeuft()) {
        c2.aendere(c2.stoerung_, [&](Stoerung& s) {
          s.rebuilds += 1;
          s.lastRebuildReason = reason;
        });
        c2.merke(std::string(Aufsicht::textNeuaufbauPrefix) + reason);
      }
    });
  });
}

void PelmarController::planeNeustartSchritt(double nach, std::function<void(PelmarController&)> schritt) {
  // There is a single slot for a pending step: planning a new one replaces the old. The generation
  // number backs up the cancel, since a callback also has to pass giltNoch() before it may act.
  restartWorkItem_.cancel();
  const std::uint64_t generation = neustartplan_.plane();
  std::weak_ptr<PelmarController> weak = weak_from_this();
  restartWorkItem_ = u_.mainLoop->after(nach, [weak, generation, schritt = std::move(schritt)] {
    auto c = weak.lock();
    if (!c || !c->neustartplan_.giltNoch(generation)) return;
    // Must come before the step runs: the first restart step plans the second, and clearing
    // afterwards would wipe out that new entry.
    c->restartWorkItem_ = {};  // due now: nothing is pending any more
    schritt(*c);
  });
}

void PelmarController::gibAuf(const std::string& grund) {
  merke(Aufsicht::textAufgegeben);
  const double warte = aufsicht_.aufgegeben();
  automatischAbgeschaltet_ = true;
  setEnabled(false);
  // Published after switching off, so the reason is the last thing written to the message.
  publish(stoerung_.errorMessage, grund);
  merke(Wiederversuch::naechsterEintrag(warte));
  std::weak_ptr<PelmarController> weak = weak_from_this();
  // This timer is not kept and cannot be cancelled; versucheErneut() decides when it fires whether
  // the retry still applies.
  u_.mainLoop->after(warte, [weak] {
    if (auto c = weak.lock()) c->versucheErneut();
  });
}

void PelmarController::versucheErneut() {
  // Only a controller that switched itself off and is still off tries again. If the flag has been
  // cleared or the controller is on again, the late timer does nothing.
  if (!automatischAbgeschaltet_ || isEnabled_) return;
  merke(Aufsicht::textErneuterVersuch);
  naechsterStartAutomatisch_ = true;
  setEnabled(true);
}

void PelmarController::schalteBeimStartEin() {
  naechsterStartAutomatisch_ = true;
  setEnabled(true);
  naechsterStartAutomatisch_ = false;  // when it was on already, nothing started
}

void PelmarController::refreshDeviceLabel() {
  if (vorschauFest) return;
  audio::AudioHal& hal = *u_.hal;
  audio::ObjectID device = audio::kNoObject;
  if (hal.defaultOutputDevice(device) != 0 || device == audio::kNoObject) {
    publish(messwerte_.outputDeviceName, std::string("Kein Ausgabegeraet"));
    return;
  }
  std::string name;
  publish(messwerte_.outputDeviceName, hal.objectName(device, name) == 0 ? name : std::string("Unbekannt"));
  // Fills in the device's nominal rate only while none is known; a rate reported by the running
  // chain is left alone.
  if (messwerte_.sampleRate == 0) {
    double rate = 0;
    publish(messwerte_.sampleRate, hal.nominalSampleRate(device, rate) == 0 ? rate : 0.0);
  }
}

void PelmarController::consume(const TuningAnalyzer::Estimate& e, double elapsed) {
  const double a4 = aufZehntel(e.a4Hz);
  // Both values are rounded to tenths, so the tolerance only absorbs floating-point error. With
  // 440.0 shown, 440.04 rounds to 440.0 and publishes nothing, while 440.06 gives 440.1 and does.
  if (std::abs(a4 - erkennung_.detectedA4) > 0.001) publish(erkennung_.detectedA4, a4);
  const double conf = aufHundertstel(e.confidence);
  if (std::abs(conf - erkennung_.detectionConfidence) > 0.001) publish(erkennung_.detectionConfidence, conf);

  // The previous verdict goes in, so the test can treat staying confident differently from
  // becoming confident.
  const bool confident = e.isConfident(erkennung_.detectionIsConfident);
  if (confident) {
    const double jetzt = u_.mainLoop->now();
    // Saving needs both a change of at least 1 cent and 10 seconds since the last save. After 12.0
    // saved at second 100, 13.2 at second 105 is too early and 12.6 at second 130 too close; 13.2
    // at second 110 is saved.
    if (std::abs(e.centsOffset - zuletztGemerkteCents_) >= 1.0 && jetzt - zuletztGemerkt_ >= 10.0) {
      zuletztGemerkteCents_ = e.centsOffset;
      zuletztGemerkt_ = jetzt;
      if (!nurLesen) u_.defaults->setDouble(Einstellungen::key::lastConfidentCents, e.centsOffset);
    }
  }
  if (confident != erkennung_.detectionIsConfident) publish(erkennung_.detectionIsConfident, confident);

  if (automatic_) {
    tracker_.update(e, elapsed);
    const double cents = aufZehntel(tracker_.appliedCents());
    // The factor is applied again only when the rounded correction moves: from 3.14 to 3.16 cents
    // it goes from 3.1 to 3.2, from 3.11 to 3.14 it stays.
    if (std::abs(cents - erkennung_.appliedCorrectionCents) > 0.001) {
      publish(erkennung_.appliedCorrectionCents, cents);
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
    // On the watcher's queue: aufwachen() takes the chain lock itself, so this and
    // the per-second look cannot both wake the chain.
    auto w = weakWaechter.lock();
    // Cheap checks come first, so the processes are queried only while the chain rests.
    // aufwachen() returning false means this call did not wake it, and nothing is reported.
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
      // Logged only when this call did the waking; if the watcher's callback was faster, that path
      // writes the entry.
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
  // Without a baseline the difference is zero, so a first look never counts as a wake. From 120.0
  // to 120.3 is jitter, from 120.0 to 165.0 a sleep.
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
  aendere(messwerte_, [&](Messwerte& m) {
    m.lateBlocks = kennzahlen_.lateBlocks;
    m.sourceGaps = kennzahlen_.sourceGaps;
    m.lateWakeups = kennzahlen_.lateWakeups;
    m.peakLoadPercent = kennzahlen_.peakLoadPercent;
    m.worstGapMillis = kennzahlen_.worstGapMillis;
    // The levels are copied only when the collector marks them as changed; the other readings are
    // copied every time.
    if (g.inputLevel) m.inputLevel = kennzahlen_.inputLevel;
    if (g.outputLevel) m.outputLevel = kennzahlen_.outputLevel;
  });
}

void PelmarController::misseEigenlast() {
  const auto z = u_.prozessorSekunden();
  if (!z) return;
  const Eigenlast::Messung m = eigenlastMessung_.miss(u_.mainLoop->now(), *z);
  // No load value came out of this measurement, so the last published one stays.
  if (!m.last) return;
  publish(messwerte_.eigenlast, *m.last);
  if (m.anhaltend) {
    merke(Eigenlast::eintrag(*m.last));
    u_.logZeile(Eigenlast::logZeile(*m.last));
  }
}

}  // namespace korvani
