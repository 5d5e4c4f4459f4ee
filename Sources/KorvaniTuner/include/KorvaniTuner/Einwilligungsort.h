// Where the consent decisions live: the support folder (with the one-time move
// of the legacy folder) and the consent store of a run. Used by the headless
// program at launch and by "--erlauben"/"--ablehnen".
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>

#include "PelmarCore/OriginConsent.h"

namespace korvani {

struct Einwilligungsort {
  std::filesystem::path ordner;  // the support folder "KorvaniTuner"
  std::filesystem::path datei;   // its "einwilligungen.json"
};

// The support folder from the environment, after moving the legacy folder
// "MyPelmar" beside it into its place when only that one exists. The move's
// line (success or failure) goes to `logZeile` (default: the system log).
[[nodiscard]] Einwilligungsort bereiteEinwilligungenVor(std::function<void(std::string_view)> logZeile = {});

// The consent store of a run: asking at most once per minute, system clock.
[[nodiscard]] std::shared_ptr<OriginConsent> oeffneEinwilligungen(const Einwilligungsort& ort);

}  // namespace korvani
