// The headless program: `korvani-tuner --dienst [--an]` runs the controller
// without a tray on an Asio main loop over the real audio platform.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "KorvaniTuner/Audio/AudioHal.h"
#include "KorvaniTuner/Controller/Bausteine.h"
#include "PelmarCore/Executors.h"

namespace korvani {

// What the controller runs on, with the safety net that tears down every
// chain of the process (TapEngine::shutdownAll).
struct DienstPlattform {
  std::shared_ptr<audio::AudioHal> hal;
  std::shared_ptr<TapEnginePort> tapEngine;
  std::shared_ptr<TonWaechterPort> tonWaechter;
  std::shared_ptr<AnalysisWorkerPort> analysisWorker;
  std::function<void()> shutdownAll;
};

// The real platform for this main loop, or none with the reason (no sound
// server, or no backend in this build).
[[nodiscard]] std::optional<DienstPlattform> echtePlattform(std::shared_ptr<MainLoop> mainLoop, std::string& fehler);

struct DienstOptionen {
  bool an = false;  // switch retuning on, stored like the user's switch
};
// None with the reason for an unknown argument.
[[nodiscard]] std::optional<DienstOptionen> dienstOptionen(int argc, char** argv, std::string& fehler);

}  // namespace korvani
