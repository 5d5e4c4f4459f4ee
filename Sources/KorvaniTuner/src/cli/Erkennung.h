// The A4 detector run over an audio file: the first channel, in device-sized
// blocks, the way the capture chain hands it to the analysis.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "PelmarCore/TuningAnalyzer.h"

namespace korvani::cli {

struct Erkennung {
  TuningAnalyzer::Estimate schaetzung;  // the detector's state at the end
  // The file's own answer over all of it (dateiSchaetzung); nothing: no tone.
  std::optional<TuningAnalyzer::Estimate> dateiSchaetzung;
  double sekunden = 0.0;  // length of the file
};

// Called once per whole second of audio with that second and the estimate then.
using Sekundenmeldung = std::function<void(double sekunden, const TuningAnalyzer::Estimate&)>;

// Nothing, with a message in `fehler`, when the file cannot be read or the
// detector cannot be made. `fortschrittTitel` names the progress bar.
[[nodiscard]] std::optional<Erkennung> erkenneDatei(const std::string& pfad, const Sekundenmeldung& meldung,
                                                    const std::string& fortschrittTitel, std::string& fehler);

}  // namespace korvani::cli
