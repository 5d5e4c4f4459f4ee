// The one central object: the user's choices and their settings, the retune
// factor, the engine's start, stop and supervision (per-second look, watchdog,
// two-step rebuild, back-off), rest and wake, the readouts, the event log and
// the diagnostics.
//
// Thread safety: main thread only (the thread of the MainLoop given to make()).
// Callbacks that arrive on other queues hand over to the main loop and hold
// the controller weakly, so it is always owned by a shared_ptr.
//
// How a UI observes it: beobachte() registers one callback for the whole
// object; it runs on the main thread *before* any published value changes
// (also when the new value equals the old one) and carries no payload. A
// window wraps it in a Drossel (below), which calls it after the change has
// landed, at most every 100 ms, and then reads what it shows. The published
// state comes in a handful of values, each read as a whole:
//   - the user's choices, one getter and setter each (isEnabled, mode,
//     selectedPresetID, freeA4, engine, automatic, launchAtLogin,
//     statusServerEnabled, fernsteuerungEnabled) and schalterAn, the main
//     switch as the panel shows it;
//   - messwerte(): the readouts of the sound path (device, rate, latency,
//     counters, levels, own load);
//   - erkennung(): the A4 measured in the music and the applied correction;
//   - betrieb(): supervision as the user sees it (error, permission hint,
//     rebuilds) and its live state (restart pending, resting, given up);
//   - vertretungsstand(): takeover by a web player, the excluded process and
//     the consent question with the stored answers;
//   - diagnostics on demand: ereignisse(), diagnoseWerte(), diagnosebericht().
// Each group type compares with ==, so a view can redraw only what changed.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "KorvaniTuner/Audio/AudioHal.h"
#include "KorvaniTuner/Controller/Bausteine.h"
#include "KorvaniTuner/Platform/LaunchAtLogin.h"
#include "PelmarCore/AutoTuningTracker.h"
#include "PelmarCore/Einstellungen.h"
#include "PelmarCore/EngineKind.h"
#include "PelmarCore/Ereignisprotokoll.h"
#include "PelmarCore/Executors.h"
#include "PelmarCore/Kennzahlen.h"
#include "PelmarCore/OriginConsent.h"
#include "PelmarCore/Ruhe.h"
#include "PelmarCore/SettingsStore.h"
#include "PelmarCore/StatusPayload.h"
#include "PelmarCore/Stimmungsbefehl.h"
#include "PelmarCore/Vertretung.h"
#include "PelmarCore/Wachhund.h"

namespace korvani {

// Everything of the platform the controller reaches; tests replace each part.
struct Umgebung {
  std::shared_ptr<MainLoop> mainLoop;
  std::shared_ptr<audio::AudioHal> hal;  // device label reads
  std::shared_ptr<TapEnginePort> tapEngine;
  std::shared_ptr<TonWaechterPort> tonWaechter;
  std::shared_ptr<AnalysisWorkerPort> analysisWorker;
  std::shared_ptr<SettingsStore> defaults;
  std::shared_ptr<OriginConsent> consent;  // may be null (no status server)

  // Launch at login; defaults: LaunchAtLogin::status() and set().
  std::function<LaunchAtLogin::Status()> autostartStatus;
  std::function<bool(bool)> autostartSetzen;
  // Opens a "mailto:" link; default: xdg-open, detached.
  std::function<void(const std::string&)> oeffneLink;
  // Plain lines for rare events ("KORVANI Dedid: …"); default: the system log.
  std::function<void(std::string_view)> logZeile;
  // User + system processor seconds of the process; default: getrusage.
  std::function<std::optional<double>()> prozessorSekunden;
  // Seconds the computer slept since boot (CLOCK_BOOTTIME − CLOCK_MONOTONIC);
  // a jump means it woke from sleep. Default: the two clocks.
  std::function<double()> geschlafeneSekunden;
  // Wall clock and time style of the event log.
  std::function<std::chrono::system_clock::time_point()> wanduhr;
  Ereignisprotokoll::Zeitformat zeitformat;
  // For the report; defaults: Systeminfo.
  std::function<std::string()> systemversion;
  std::function<std::string()> modell;
  // Text for the key "beim sekündlichen Blick"; default: appText.
  std::function<std::string(std::string_view)> text;
  std::string programmName = "KORVANI Dedid";
  std::string version = "?";
  std::string bauzahl = "?";
  // Where the error-report mail goes.
  std::string fehlerPostfach;
};

class PelmarController : public std::enable_shared_from_this<PelmarController> {
 public:
  using Mode = Einstellungen::Mode;
  using EngineKind = pelmar::EngineKind;
  using Beobachter = std::function<void()>;

  // Set by the preview modes before a controller is made: nothing is written
  // to the settings store while it is set.
  static inline bool nurLesen = false;

  // Runs the start-up sequence (restore, orphan removal, rebuild callback,
  // device listener, device label). Does not start the engine.
  [[nodiscard]] static std::shared_ptr<PelmarController> make(Umgebung umgebung);
  ~PelmarController();
  PelmarController(const PelmarController&) = delete;
  PelmarController& operator=(const PelmarController&) = delete;

  // ---- observation ----
  // An Abo unsubscribes when it is destroyed.
  class Abo {
   public:
    Abo() = default;
    Abo(std::weak_ptr<PelmarController> c, std::uint64_t id) : c_(std::move(c)), id_(id) {}
    Abo(Abo&& o) noexcept : c_(std::move(o.c_)), id_(o.id_) { o.id_ = 0; }
    Abo& operator=(Abo&& o) noexcept;
    ~Abo();
    Abo(const Abo&) = delete;
    Abo& operator=(const Abo&) = delete;

   private:
    void loese() noexcept;
    std::weak_ptr<PelmarController> c_;
    std::uint64_t id_ = 0;
  };
  [[nodiscard]] Abo beobachte(Beobachter beobachter);

  // ---- the user's choices (setting one runs its reaction when it changed) ----
  [[nodiscard]] bool isEnabled() const noexcept { return isEnabled_; }
  void setEnabled(bool v);
  // Switches on at the program's launch (the stored wish, or --an). The sound
  // server may not be there yet: a start that fails is retried like a
  // rebuild, then backs off, and the stored wish stays.
  void schalteBeimStartEin();
  [[nodiscard]] Mode mode() const noexcept { return mode_; }
  void setMode(Mode v);
  [[nodiscard]] const std::string& selectedPresetID() const noexcept { return selectedPresetID_; }
  void setSelectedPresetID(std::string v);
  [[nodiscard]] double freeA4() const noexcept { return freeA4_; }
  void setFreeA4(double v);
  [[nodiscard]] EngineKind engine() const noexcept { return engine_; }
  void setEngine(EngineKind v);
  [[nodiscard]] bool automatic() const noexcept { return automatic_; }
  void setAutomatic(bool v);
  [[nodiscard]] bool launchAtLogin() const noexcept { return launchAtLogin_; }
  void setLaunchAtLogin(bool v);
  [[nodiscard]] bool launchAtLoginNeedsApproval() const noexcept { return launchAtLoginNeedsApproval_; }
  [[nodiscard]] bool statusServerEnabled() const noexcept { return statusServerEnabled_; }
  void setStatusServerEnabled(bool v);
  [[nodiscard]] bool fernsteuerungEnabled() const noexcept { return fernsteuerungEnabled_; }
  void setFernsteuerungEnabled(bool v);

  // ---- takeover and consent ----
  struct Vertretungsstand {
    std::optional<std::string> vertretenVon;        // the web player that has taken over
    std::optional<std::int32_t> ausgenommen;         // the process the running tap leaves out
    bool vertretungGewuenscht = true;                // during a takeover: the user wants retuning
    std::optional<std::string> pendingConsentOrigin; // the web origin waiting for an answer
    std::vector<OriginConsent::Entry> consentEntries;
    friend bool operator==(const Vertretungsstand&, const Vertretungsstand&) = default;
  };
  [[nodiscard]] const Vertretungsstand& vertretungsstand() const noexcept { return vertretungsstand_; }
  // The popover's main switch: the user's wish during a takeover, else isEnabled.
  [[nodiscard]] bool schalterAn() const noexcept {
    return vertretungsstand_.vertretenVon ? vertretungsstand_.vertretungGewuenscht : isEnabled_;
  }
  void setSchalterAn(bool v);
  // A tuning command from the status server, applied like the user's own
  // choices in the command's field order; the answer carries the status after it.
  [[nodiscard]] Befehlsantwort fuehreAus(const Stimmungsbefehl& befehl);
  // What "/status" serves and every command answers with.
  [[nodiscard]] StatusPayload statusPayload() const;
  // A tuning command's takeover fields (`an`, `vertreten`, `gewuenscht`),
  // recorded with the current time; the caller applies `an` itself.
  void nimmVertretung(const Stimmungsbefehl& befehl);
  // A request that carries the program marker: a sign of life.
  void programmHatGefragt();
  // A command's `ausnehmen`: leave process `pid` out of the tap (0 lifts it);
  // schedules the rebuild when the wish is not yet in effect.
  void nimmAusnahme(std::int32_t pid);
  void askConsent(const std::string& origin);
  void answerConsent(const std::string& origin, bool allow);

  // ---- readouts of the sound path; all but eigenlast back to 0 when the engine stops ----
  struct Messwerte {
    std::string outputDeviceName = "—";
    double sampleRate = 0;          // Hz, of the running chain or the output device
    double latencySeconds = 0;      // of the selected engine in the running chain
    std::uint64_t underruns = 0;    // dropouts of the current chain: the low-latency engine's
                                    // underruns and the cycles the sound server skipped
    std::uint64_t lateBlocks = 0;   // the counters below are totals over rebuilds
    double peakLoadPercent = 0;     // running maximum
    std::uint64_t lateWakeups = 0;
    double worstGapMillis = 0;      // running maximum
    std::uint64_t sourceGaps = 0;
    double inputLevel = 0;          // 0 … 1, two decimals
    double outputLevel = 0;
    double eigenlast = 0;           // the process's own load, fraction of one core
    friend bool operator==(const Messwerte&, const Messwerte&) = default;
  };
  [[nodiscard]] const Messwerte& messwerte() const noexcept { return messwerte_; }

  // ---- the A4 measured in the music; back to 440 Hz when the engine stops ----
  struct Erkennung {
    double detectedA4 = 440.0;            // Hz, rounded to 0.1
    double detectionConfidence = 0;       // 0 … 1, rounded to 0.01
    bool detectionIsConfident = false;    // passes the threshold with hysteresis
    double appliedCorrectionCents = 0;    // in automatic mode, rounded to 0.1
    friend bool operator==(const Erkennung&, const Erkennung&) = default;
  };
  [[nodiscard]] const Erkennung& erkennung() const noexcept { return erkennung_; }

  // ---- supervision ----
  // What the panel shows: the last start failure or give-up reason, the
  // permission hint after a failed manual start, the rebuilds since the start.
  struct Stoerung {
    std::optional<std::string> errorMessage;
    bool needsPermissionHint = false;
    std::int64_t rebuilds = 0;
    std::optional<std::string> lastRebuildReason;
    friend bool operator==(const Stoerung&, const Stoerung&) = default;
  };
  // The above and the live state of the supervision (the status line, tests).
  struct Betrieb : Stoerung {
    bool restartPending = false;           // a restart step or a retry of a failed start is planned
    bool automatischAbgeschaltet = false;  // given up; a later retry follows
    bool ruht = false;                     // the chain rests
    std::optional<Wachhund::Schritt> letzterSchritt;  // of the watchdog's last look
    int vergeblicheVersuche = 0;
    friend bool operator==(const Betrieb&, const Betrieb&) = default;
  };
  [[nodiscard]] Betrieb betrieb() const;

  // ---- derived ----
  [[nodiscard]] double staticFactor() const;
  // automatic ? tracker.factor(staticFactor) : staticFactor
  [[nodiscard]] double effectiveFactor() const;
  [[nodiscard]] std::string menuBarLabel() const;
  [[nodiscard]] std::string latencyText() const;

  // ---- launch ----
  [[nodiscard]] bool shouldResume() const noexcept { return shouldResume_; }
  void setShouldResume(bool v) noexcept { shouldResume_ = v; }

  // ---- diagnostics ----
  [[nodiscard]] const std::vector<std::string>& ereignisse() const noexcept { return protokoll_.ereignisse(); }
  [[nodiscard]] nlohmann::json diagnoseWerte() const;
  [[nodiscard]] std::string diagnosebericht() const;
  // The "mailto:" link fehlerMelden() opens; none when it cannot be built.
  [[nodiscard]] std::optional<std::string> fehlerLink() const;
  void fehlerMelden();

  // ---- the engine ----
  // Tears the chain down and clears the readouts; the user's choices stay
  // (the panel's quit button calls it before the program ends).
  void stopEngine();

  // ---- platform notices ----
  // The computer woke from sleep (logind's PrepareForSleep(false) or the
  // boot-time clock jump seen by the per-second look).
  void systemAufgewacht();

  // Wired by the application.
  std::function<void(bool)> onStatusServerToggled;
  std::function<void(bool)> onFernsteuerungToggled;
  std::function<void(bool)> onConsentAsked;
  std::function<void(const nlohmann::json&)> onDiagnose;

  // When true the device label is frozen (preview renderer).
  bool vorschauFest = false;

 private:
  explicit PelmarController(Umgebung umgebung);
  void konstruiere();

  // Announces a change, then stores.
  void willChange();
  template <class T, class U>
  void publish(T& member, U&& value) {
    willChange();
    member = std::forward<U>(value);
  }
  // Announces a change of a group, then changes it.
  template <class Gruppe, class Aenderung>
  void aendere(Gruppe& gruppe, Aenderung&& aenderung) {
    willChange();
    aenderung(gruppe);
  }

  // settings
  void restore();
  void persist();

  // reactions
  void applyEnabled();
  void applyFactor();
  void applyEngine();
  void applyAutomatic();

  // engine lifecycle and supervision
  void startEngine(bool automatisch);
  void startPolling();
  void pollTick();
  void sekundenblick(bool andereSpielen);
  void checkForStall(bool andereSpielen);
  void scheduleRestart(const std::string& reason);
  void planeNeustartSchritt(double nach, std::function<void(PelmarController&)> schritt);
  void gibAuf(const std::string& grund);
  // After a give-up: try again now (the back-off's task, or an output device
  // that appeared, as when the sound server returns).
  void versucheErneut();
  void refreshDeviceLabel();
  void consume(const TuningAnalyzer::Estimate& estimate, double elapsed);

  // rest and wake
  void pruefeRuhe(bool andereSpielen);
  void starteTonWaechter();
  void aufgewacht(std::string_view wie);
  void pruefeSchlaf();

  // metrics
  void sammleKennzahlen();
  void misseEigenlast();

  // takeover
  void uebernimmVertretung();
  void vertretungsTick();
  [[nodiscard]] Vertretung::Zeitpunkt steadyJetzt() const;

  void merke(std::string_view text);
  void meldeDiagnose();
  [[nodiscard]] Einstellungen::Wahl wahl() const;

  Umgebung u_;

  // ---- published, in declaration order ----
  bool isEnabled_ = false;
  Mode mode_ = Mode::preset;
  std::string selectedPresetID_ = "432";
  double freeA4_ = 440.0;
  EngineKind engine_ = EngineKind::lowLatency;
  bool automatic_ = false;
  bool launchAtLogin_ = false;
  bool launchAtLoginNeedsApproval_ = false;
  bool statusServerEnabled_ = true;
  bool fernsteuerungEnabled_ = false;
  Vertretungsstand vertretungsstand_;
  Messwerte messwerte_;
  Stoerung stoerung_;
  Erkennung erkennung_;

  // ---- plain members ----
  bool ausnahmeAufbauOffen_ = false;
  Vertretung vertretung_;
  TimerHandle vertretungsuhr_;
  Ruhe::Uhr ruhe_;  // stillSeit
  AutoTuningTracker tracker_;
  TimerHandle pollTimer_;
  TimerHandle restartWorkItem_;
  Neustartplan neustartplan_;  // neustartGeneration
  // verloreneTaps, stallNeuaufbauten, stummeTicks, stilleGemeldet,
  // neuaufbauFehlversuche, vergeblicheVersuche, lastFrameCount
  Aufsicht aufsicht_;
  Ereignisprotokoll protokoll_;  // ereignisse, ereignisseMax
  double startzeit_ = 0;
  Kennzahlen kennzahlen_;  // letzteRohFrist, letzteRohWeck, letzteRohLuecken
  bool shouldResume_ = false;
  bool isRestoring_ = false;
  bool naechsterStartAutomatisch_ = false;
  bool automatischAbgeschaltet_ = false;
  double zuletztGemerkt_ = -std::numeric_limits<double>::infinity();
  double zuletztGemerkteCents_ = std::numeric_limits<double>::infinity();
  Eigenlast eigenlastMessung_;  // letzteEigenlast, lastUeberschritten
  std::optional<double> letzteSchlafSekunden_;
  std::optional<double> schlafBeiWeckruf_;  // slept seconds at the last wake that counted

  std::optional<Wachhund::Schritt> letzterSchritt_;
  std::map<std::uint64_t, Beobachter> beobachter_;
  std::uint64_t naechstesAbo_ = 1;
};

// Coalesces the controller's change announcements into one call at most every
// `abstand` seconds (100 ms by default), on the main loop, after the change
// has landed. Main thread only.
class Drossel {
 public:
  Drossel(PelmarController& controller, std::shared_ptr<MainLoop> mainLoop, std::function<void()> melde,
          double abstand = 0.1);
  ~Drossel();
  Drossel(const Drossel&) = delete;
  Drossel& operator=(const Drossel&) = delete;

 private:
  struct Zustand;
  std::shared_ptr<Zustand> z_;
  PelmarController::Abo abo_;
};

}  // namespace korvani
