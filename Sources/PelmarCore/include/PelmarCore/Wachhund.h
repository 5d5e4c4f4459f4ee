// Supervision of the running chain, without the platform: the watchdog's
// decision, the waits after failed automatic starts, the back-off after
// giving up, and the bookkeeping the controller does around them once per
// second. The controller reads the platform (is the chain running, does the
// tap answer, the frame counter, does another program play) and acts on the
// result (record, restart, give up); everything in between is here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace korvani {

struct Wachhund {
  enum class Schritt { weiter, abwarten, neuAufbauen, aufgeben };

  static constexpr int tapVersucheBisAufgeben = 3;
  static constexpr int stummeTicksBisNeuaufbau = 3;
  // Rebuilds for silence in a row (the counter never moved in between)
  // before the next stall gives up.
  static constexpr int stummeNeuaufbautenBisAufgeben = 3;

  [[nodiscard]] static constexpr Schritt entscheide(bool tapLebt, bool zaehlerSteht, int verloreneTaps,
                                                    bool andereSpielen, bool ruht, int stummeTicks,
                                                    int stummeNeuaufbauten) noexcept {
    if (!tapLebt) return verloreneTaps >= tapVersucheBisAufgeben ? Schritt::aufgeben : Schritt::neuAufbauen;
    if (!zaehlerSteht) return Schritt::weiter;
    if (andereSpielen && !ruht) {
      if (stummeTicks < stummeTicksBisNeuaufbau) return Schritt::abwarten;
      return stummeNeuaufbauten >= stummeNeuaufbautenBisAufgeben ? Schritt::aufgeben : Schritt::neuAufbauen;
    }
    return Schritt::abwarten;
  }

  // The device's answer to "is it running?" after a silent stall: true, false,
  // or none when the read failed or there is no aggregate device.
  [[nodiscard]] static std::string_view befund(std::optional<bool> geraetLaeuft) noexcept;
  // "Stumm trotz Ton — " + befund.
  [[nodiscard]] static std::string stummEintrag(std::optional<bool> geraetLaeuft);
};

// Waits after failed automatic starts: 0.5, 1, 2, 4 s, then give up.
struct Neuaufbau {
  static constexpr double abstaende[4] = {0.5, 1.0, 2.0, 4.0};

  [[nodiscard]] static constexpr std::optional<double> wartezeit(int nachFehlversuchen) noexcept {
    if (nachFehlversuchen < 1 || nachFehlversuchen > 4) return std::nullopt;
    return abstaende[nachFehlversuchen - 1];
  }
  // "Neuaufbau misslungen — erneut in 0.5 s"
  [[nodiscard]] static std::string misslungenEintrag(double wartezeit);
};

// Back-off after giving up: 30, 60, 120, 240, 480, then 900 s.
struct Wiederversuch {
  static constexpr double ersterAbstand = 30.0;
  static constexpr double hoechstens = 900.0;

  [[nodiscard]] static constexpr double abstand(int nachVergeblichen) noexcept {
    if (nachVergeblichen <= 0) return ersterAbstand;
    const int n = nachVergeblichen < 30 ? nachVergeblichen : 30;
    const double x = ersterAbstand * static_cast<double>(std::uint64_t{1} << n);
    return x < hoechstens ? x : hoechstens;
  }
  // How many retries fit into a duration: 0 below 30 s, otherwise the
  // smallest i ≥ 1 with dauer < 30 + abstand(1) + … + abstand(i). Computed in
  // closed form, so a huge or infinite duration ends too (saturating at the
  // largest int); NaN gives 0.
  [[nodiscard]] static int versucheIn(double dauerSekunden) noexcept;
  // "Naechster Versuch in 30 s"
  [[nodiscard]] static std::string naechsterEintrag(double abstandSekunden);
};

// The controller's supervision counters and what one per-second look makes of
// them. Member names are the controller's.
struct Aufsicht {
  static constexpr std::string_view textNichtsZuHoeren = "Nichts zu hoeren — warte";
  static constexpr std::string_view textTapVerloren = "Tap verloren";
  static constexpr std::string_view textStummTrotzTon = "Stumm trotz Ton";
  static constexpr std::string_view textAufgegeben = "Aufgegeben — Umstimmung abgeschaltet";
  static constexpr std::string_view textErneuterVersuch = "Erneuter Versuch nach dem Aufgeben";
  static constexpr std::string_view textNeuaufbauPrefix = "Neuaufbau — ";

  int verloreneTaps = 0;
  int stallNeuaufbauten = 0;
  int stummeTicks = 0;
  bool stilleGemeldet = false;
  int neuaufbauFehlversuche = 0;
  int vergeblicheVersuche = 0;
  std::uint64_t lastFrameCount = 0;

  // What the controller read, each one consistent read of the tap engine.
  struct Blick {
    bool laeuft = true;            // the tap engine's `laeuft`
    bool tapAntwortet = true;      // tap id not 0 and its UID read succeeded
    std::uint64_t frames = 0;      // rt_switch_frames, 0 without a switcher
    bool ruht = false;             // the tap engine's `ruht`
    bool andereSpielen = false;    // the sound watcher's answer
  };

  struct Folge {
    Wachhund::Schritt schritt = Wachhund::Schritt::weiter;
    // Text to record now. For a silent stall the controller records
    // Wachhund::stummEintrag(its device read) instead.
    std::optional<std::string> eintrag;
    // Set for neuAufbauen: the restart reason ("Stumm trotz Ton" or "Tap verloren").
    std::optional<std::string> neustartGrund;
    // neuAufbauen because no audio flows although the tap lives: read the
    // device's running state for the record.
    bool geraetBefragen = false;
  };

  // checkForStall without the platform: updates the counters, decides, and
  // says what to do. For aufgeben the controller calls gibAuf with its
  // localised reason; for neuAufbauen it sets neuaufbauFehlversuche to 0
  // (done here) and schedules the restart.
  Folge blicke(const Blick& blick);

  // startPolling: the new chain's frame counter starts again.
  void pollingBegonnen() noexcept { lastFrameCount = 0; }
  // stopEngine's reset of the supervision counters.
  void engineGestoppt() noexcept;

  // A failed automatic start: the wait before the next try, or none when the
  // controller is to give up (the count starts again from 0 then).
  [[nodiscard]] std::optional<double> startMisslungen() noexcept;
  // Any caller that plans a restart (watchdog, device listener, wake, exclusion).
  void neustartGeplant() noexcept { neuaufbauFehlversuche = 0; }
  void startGelungen() noexcept { neuaufbauFehlversuche = 0; }

  // gibAuf's bookkeeping: clears the loss counters and returns the wait
  // before the retry, growing with each give-up without a working spell.
  [[nodiscard]] double aufgegeben() noexcept;
};

// Only the most recently planned restart step runs: every plan takes a new
// generation, and a step that comes due checks that it still holds the current one.
struct Neustartplan {
  static constexpr double ersterSchrittSekunden = 0.4;
  static constexpr double zweiterSchrittSekunden = 0.5;

  std::uint64_t neustartGeneration = 0;

  [[nodiscard]] std::uint64_t plane() noexcept { return ++neustartGeneration; }
  [[nodiscard]] bool giltNoch(std::uint64_t generation) const noexcept {
    return generation == neustartGeneration;
  }
};

}  // namespace korvani
