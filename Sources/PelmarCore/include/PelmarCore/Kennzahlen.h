// The readouts the controller makes of the real-time counters once per
// second: totals that survive rebuilds (a raw count that went backwards means
// a new chain that counts from zero), running maxima and rounded levels; and
// the process's own processor load with its sustained-overload note.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace korvani {

// Raw values of the current chain, read in one go under the chain lock; 0 without a chain.
struct Rohwerte {
  std::uint64_t lateBlocks = 0;       // rt_switch_late_blocks
  std::uint64_t sourceGaps = 0;       // rt_switch_source_gaps
  std::uint64_t lateWakeups = 0;      // rt_switch_late_wakeups
  double peakLoadPermille = 0;        // rt_switch_peak_load_permille
  double worstGapMicros = 0;          // rt_switch_worst_gap_micros
  double inLevelPermille = 0;         // rt_switch_in_level_permille
  double outLevelPermille = 0;        // rt_switch_out_level_permille
  std::uint64_t frames = 0;           // rt_switch_frames
  std::uint64_t underruns = 0;        // rt_engine_underruns of the low-latency engine
  std::uint64_t skippedCycles = 0;    // cycles the platform skipped while the chain ran (xruns)
};

struct Kennzahlen {
  // Published readouts (the controller copies them out).
  std::uint64_t lateBlocks = 0;
  std::uint64_t sourceGaps = 0;
  std::uint64_t lateWakeups = 0;
  double peakLoadPercent = 0;
  double worstGapMillis = 0;
  double inputLevel = 0;
  double outputLevel = 0;
  // Raw counts of the current chain at the last collection.
  std::uint64_t letzteRohFrist = 0;
  std::uint64_t letzteRohLuecken = 0;
  std::uint64_t letzteRohWeck = 0;

  struct Geaendert {
    bool inputLevel = false;   // publish only on a change above 0.001
    bool outputLevel = false;
  };

  // sammleKennzahlen.
  Geaendert sammle(const Rohwerte& roh) noexcept;
  // After the last collection before a rebuild: the new chain counts from 0.
  void neueKette() noexcept { letzteRohFrist = letzteRohLuecken = letzteRohWeck = 0; }
  // stopEngine: every readout and raw mark back to 0.
  void zuruecksetzen() noexcept { *this = Kennzahlen{}; }

  // What a raw count added since the last collection.
  [[nodiscard]] static constexpr std::uint64_t zuwachs(std::uint64_t roh, std::uint64_t letzte) noexcept {
    return roh < letzte ? roh : roh - letzte;
  }
  // Per mille to a 0 … 1 level with two decimals, halves away from zero
  // (555 → 0.56). Dividing by 10 first keeps the halves exact.
  [[nodiscard]] static double pegel(double permille) noexcept;
};

// The process's processor load, averaged between measurements more than
// 0.5 s apart, and the note after 15 measurements in a row above half a core.
struct Eigenlast {
  static constexpr double mindestAbstandSekunden = 0.5;
  static constexpr double grenze = 0.5;
  static constexpr int anhaltendNach = 15;

  // (time in s, processor seconds of the process at that time)
  std::optional<std::pair<double, double>> letzteEigenlast;
  int lastUeberschritten = 0;

  struct Messung {
    std::optional<double> last;   // publish as `eigenlast`
    bool anhaltend = false;       // record eintrag(last) and log logZeile(last), once per spell
  };

  // misseEigenlast with the resource usage already read (user + system time).
  Messung miss(double jetzt, double prozessorSekunden) noexcept;

  // "Eigenlast 60 % seit 15 s"
  [[nodiscard]] static std::string eintrag(double last);
  // "KORVANI Dedid: Eigenlast 60 % — anhaltend."
  [[nodiscard]] static std::string logZeile(double last);
};

}  // namespace korvani
