// The A4 of a whole recording from the detector's running estimates over it
// (one per second, say). The detector's state at the end describes only the
// last seconds; a track that fades out or ends in applause would read "not
// confident" although most of it was clear.
//
// Pure functions, thread-safe.
#pragma once

#include <optional>
#include <span>

#include "PelmarCore/TuningAnalyzer.h"

namespace korvani {

enum class Dateiregel {
  // The detector's state after the last estimate (what a live listener sees).
  amEnde,
  // The estimate the detector was most sure of (the first of equals).
  sichersteStelle,
  // The circular mean of the confident estimates' offsets, each weighted by
  // its confidence squared; its confidence is the confidence-weighted mean
  // confidence of those.
  gewichtetesMittel,
};

// The rule the command line uses (chosen by measurement on real recordings).
inline constexpr Dateiregel kDateiregel = Dateiregel::gewichtetesMittel;

// Estimates at or above the confidence threshold a file needs for an answer:
// noise reaches it now and then for a moment, music holds it.
inline constexpr int kMindestSichereSchaetzungen = 2;

// Nothing ("no tone") when fewer than kMindestSichereSchaetzungen estimates
// were confident: silence, noise, a file too short to measure. With
// `amEnde`, nothing when the last estimate is not confident.
[[nodiscard]] std::optional<TuningAnalyzer::Estimate> dateiSchaetzung(std::span<const TuningAnalyzer::Estimate> verlauf,
                                                                      Dateiregel regel = kDateiregel);

}  // namespace korvani
