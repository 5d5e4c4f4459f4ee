// The controller's ports over the real TapEngine, TonWaechter and
// TuningAnalysisWorker on one AudioHal.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "KorvaniTuner/Audio/AudioHal.h"
#include "KorvaniTuner/Controller/Bausteine.h"
#include "PelmarCore/Executors.h"

namespace korvani {

struct Echtbausteine {
  std::shared_ptr<TapEnginePort> tapEngine;
  std::shared_ptr<TonWaechterPort> tonWaechter;
  std::shared_ptr<AnalysisWorkerPort> analysisWorker;
};

// Makes a serial queue for a label (application identifier + suffix); `utility`
// asks for the low priority of the analysis queue.
using Queuefabrik = std::function<std::shared_ptr<SerialQueue>(const std::string& label, bool utility)>;

// The three with their queues ".device-listener", ".ton-waechter" and
// ".analysis". `eigenePID` is the tuner's own process (default: getpid()).
[[nodiscard]] Echtbausteine echteBausteine(std::shared_ptr<audio::AudioHal> hal, std::shared_ptr<MainLoop> mainLoop,
                                           const Queuefabrik& queues, std::optional<std::int32_t> eigenePID = std::nullopt);

// TapEngine::shutdownAll, for the termination safety nets.
void alleKettenAbbauen();

}  // namespace korvani
