/*
 * Condenses a file's series of tuning estimates into a single one, or into none when too little of
 * it is confident. One rule looks only at the last estimate; the others first need
 * kMindestSichereSchaetzungen confident ones, then take the strongest or form a weighted mean.
 */
#include "PelmarCore/Dateischaetzung.h"

#include <cmath>
#include <numbers>

namespace korvani {

std::optional<TuningAnalyzer::Estimate> dateiSchaetzung(std::span<const TuningAnalyzer::Estimate> verlauf,
                                                        Dateiregel regel) {
  if (regel == Dateiregel::amEnde) {
    if (verlauf.empty() || !verlauf.back().isConfident()) return std::nullopt;
    return verlauf.back();
  }
  int sichere = 0;
  const TuningAnalyzer::Estimate* sicherste = nullptr;
  for (const auto& e : verlauf) {
    if (e.isConfident()) ++sichere;
    // The strict comparison keeps the earliest of equally confident estimates.
    if (sicherste == nullptr || e.confidence > sicherste->confidence) sicherste = &e;
  }
  if (sichere < kMindestSichereSchaetzungen) return std::nullopt;
  if (regel == Dateiregel::sichersteStelle) return *sicherste;

  // Offsets live on a 100-cent circle: averaged as angles.
  double c = 0.0, s = 0.0, w = 0.0, wq = 0.0;
  for (const auto& e : verlauf) {
    if (!e.isConfident()) continue;
    const double gewicht = e.confidence * e.confidence;
    // One turn is 100 cents, so equally weighted +49 and -49 meet at the 50-cent edge, folded to
    // -50 below, and not at 0.
    const double winkel = 2.0 * std::numbers::pi * e.centsOffset / 100.0;
    c += gewicht * std::cos(winkel);
    s += gewicht * std::sin(winkel);
    w += e.confidence;
    wq += gewicht;
  }
  double cents = std::atan2(s, c) / (2.0 * std::numbers::pi) * 100.0;
  if (cents >= 50.0) cents -= 100.0;
  if (cents < -50.0) cents += 100.0;
  // wq / w is the confidence averaged with itself as weight: 0.9 and 0.6 give 1.17 / 1.5 = 0.78.
  return TuningAnalyzer::Estimate{440.0 * std::pow(2.0, cents / 1200.0), cents, wq / w};
}

}  // namespace korvani
