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

using Plattformfabrik =
    std::function<std::optional<DienstPlattform>(std::shared_ptr<MainLoop> mainLoop, std::string& fehler)>;

// The real platform for this main loop, or none with the reason (no sound
// server, or no backend in this build).
[[nodiscard]] std::optional<DienstPlattform> echtePlattform(std::shared_ptr<MainLoop> mainLoop, std::string& fehler);
// The real tap engine, watcher and worker (on Asio queues) over any HAL.
[[nodiscard]] DienstPlattform plattformAuf(std::shared_ptr<audio::AudioHal> hal, std::shared_ptr<MainLoop> mainLoop);

struct DienstOptionen {
  bool an = false;  // switch retuning on, stored like the user's switch
};
// None with the reason for an unknown argument.
[[nodiscard]] std::optional<DienstOptionen> dienstOptionen(int argc, char** argv, std::string& fehler);

// Runs the controller on an Asio main loop over the platform `fabrik` makes:
// restores the settings, resumes or switches on, tears every chain down on
// SIGINT, SIGTERM, SIGHUP and at exit, shows a live line when standard output
// is a terminal. Starts without a sound server too (the chain follows once it
// is there). One instance per user and sound server: a second start says
// which PID runs and returns 1 (see platform::Einzelinstanz; its show signal
// is ignored here, there is no panel). Returns the exit status: 0 after a
// signal, 1 without a platform or beside a running instance (the reason on
// standard error).
int fuehreDienstAus(const DienstOptionen& optionen, const Plattformfabrik& fabrik);

}  // namespace korvani
