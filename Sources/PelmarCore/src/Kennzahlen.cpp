/*
 * Gathers raw audio readings into the figures shown to the user, and notices when the process
 * itself uses too much computing time. Counters are added up by their growth since the previous
 * reading, peaks only rise, and levels are replaced only on a visible change, which the return
 * value reports. The load watch likewise compares each reading with the one before, so both depend
 * on being called repeatedly.
 */
#include "PelmarCore/Kennzahlen.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "PelmarCore/Zahlformat.h"

namespace korvani {

// Rounds per mille to whole percent as a fraction: 456 becomes 45.6, then 46, then 0.46.
// Non-finite input is returned as it is.
double Kennzahlen::pegel(double permille) noexcept {
  if (!std::isfinite(permille)) return permille;
  return std::round(permille / 10.0) / 100.0;  // std::round: halves away from zero
}

Kennzahlen::Geaendert Kennzahlen::sammle(const Rohwerte& roh) noexcept {
  // The growth has to be taken before the previous reading is overwritten; swapped, the two would
  // be equal.
  lateBlocks += zuwachs(roh.lateBlocks, letzteRohFrist);
  letzteRohFrist = roh.lateBlocks;
  sourceGaps += zuwachs(roh.sourceGaps, letzteRohLuecken);
  letzteRohLuecken = roh.sourceGaps;
  lateWakeups += zuwachs(roh.lateWakeups, letzteRohWeck);
  letzteRohWeck = roh.lateWakeups;

  peakLoadPercent = std::max(peakLoadPercent, roh.peakLoadPermille / 10.0);
  worstGapMillis = std::max(worstGapMillis, roh.worstGapMicros / 1000.0);

  Geaendert g;
  const double ein = pegel(roh.inLevelPermille);
  // Levels move in steps of 0.01, so 0.001 ignores only floating-point noise. NaN fails the
  // comparison and leaves the old level.
  if (std::fabs(ein - inputLevel) > 0.001) {
    inputLevel = ein;
    g.inputLevel = true;
  }
  const double aus = pegel(roh.outLevelPermille);
  if (std::fabs(aus - outputLevel) > 0.001) {
    outputLevel = aus;
    g.outputLevel = true;
  }
  return g;
}

Eigenlast::Messung Eigenlast::miss(double jetzt, double z) noexcept {
  Messung m;
  if (letzteEigenlast) {
    const double d = jetzt - letzteEigenlast->first;
    if (d > mindestAbstandSekunden) {
      // If jetzt goes from 10 to 25 and z from 2 to 5, the load is 3 / 15 = 0.2.
      const double last = (z - letzteEigenlast->second) / d;
      m.last = last;
      if (last > grenze) {
        // Counting on past 15 makes "just reached" true once per spell.
        if (lastUeberschritten < std::numeric_limits<int>::max()) ++lastUeberschritten;
        m.anhaltend = lastUeberschritten == anhaltendNach;
      } else {
        lastUeberschritten = 0;
      }
    }
  }
  // Stored on each call, even when the interval was too short to measure. Such a call restarts the
  // interval but leaves the count of high readings alone.
  letzteEigenlast = std::make_pair(jetzt, z);
  return m;
}

std::string Eigenlast::eintrag(double last) { return "Eigenlast " + festkomma(last * 100.0, 0) + " % seit 15 s"; }

std::string Eigenlast::logZeile(double last) {
  return "KORVANI Dedid: Eigenlast " + festkomma(last * 100.0, 0) + " % — anhaltend.";
}

}  // namespace korvani
