// The headless service in real time over a SimHal: a speaker and a program
// playing 440 Hz, the service on a thread of its own, and the folders it keeps
// its settings, data and one-instance lock in, all the test's own.
#pragma once

#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "KorvaniTuner/Audio/SimHal.h"
#include "KorvaniTuner/Controller/Dienst.h"

namespace korvani::testing {

inline constexpr std::int32_t kSpieler = 4242;  // the program that plays

// Settings and data below `ordner` and the one-instance lock there too: another
// test or a user's service elsewhere is no second instance. No PipeWire is reached.
inline void eigeneOrdner(const std::filesystem::path& ordner) {
  setenv("XDG_CONFIG_HOME", (ordner / "config").c_str(), 1);
  setenv("XDG_DATA_HOME", (ordner / "data").c_str(), 1);
  setenv("XDG_RUNTIME_DIR", ordner.c_str(), 1);
  unsetenv("PIPEWIRE_RUNTIME_DIR");
  unsetenv("PIPEWIRE_REMOTE");
}

// A speaker and a program playing 440 Hz, the audio clock running in real time.
inline std::shared_ptr<audio::SimHal> simMitSpieler() {
  auto sim = std::make_shared<audio::SimHal>();
  sim->addDevice({"speaker", "Lautsprecher", 48000.0, 512, 2});
  sim->play(kSpieler, audio::SimSignal::sine(440));
  sim->startClockThread(1.0);
  return sim;
}

// The service over `sim` on a thread of its own; its exit status lands in `rc`.
inline std::thread starteDienst(std::shared_ptr<audio::SimHal> sim, DienstOptionen optionen, int& rc) {
  return std::thread([sim = std::move(sim), optionen, &rc] {
    rc = fuehreDienstAus(optionen, [&](std::shared_ptr<MainLoop> loop, std::string&) {
      return std::optional<DienstPlattform>(plattformAuf(sim, std::move(loop)));
    });
  });
}

}  // namespace korvani::testing
