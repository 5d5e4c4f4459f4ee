// What the controller keeps of the user's choices in the settings store, and
// the values derived from them that need no platform: how a stored set of
// keys reads back, what is written, the static factor, the menu bar label and
// the latency text. Presets and tuning maths stay with their own module: the
// caller passes their results in as plain values.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "PelmarCore/SettingsStore.h"

namespace korvani::Einstellungen {

// The factor source of the controller (PelmarController::Mode).
enum class Mode { preset, freeA4 };

[[nodiscard]] std::string_view rawValue(Mode mode) noexcept;
[[nodiscard]] std::optional<Mode> modeFromRaw(std::string_view raw) noexcept;

namespace key {
inline constexpr std::string_view enabled = "enabled";
inline constexpr std::string_view everStarted = "everStarted";
inline constexpr std::string_view mode = "mode";
inline constexpr std::string_view presetID = "presetID";
inline constexpr std::string_view freeA4 = "freeA4";
inline constexpr std::string_view engine = "engine";
inline constexpr std::string_view automatic = "automatic";
inline constexpr std::string_view statusServer = "statusServer";
inline constexpr std::string_view fernsteuerung = "fernsteuerung";
inline constexpr std::string_view lastConfidentCents = "lastConfidentCents";
}  // namespace key

inline constexpr double freeA4Min = 400.0;
inline constexpr double freeA4Max = 470.0;
inline constexpr double kammertonHz = 440.0;
// |lastConfidentCents| above this is ignored at engine start.
inline constexpr double gemerkteCentsGrenze = 50.0;

// What restore() applies, in restore's order. A field without a value keeps
// the controller's default.
struct Gelesen {
  bool enabled = false;
  bool everStarted = false;
  std::optional<Mode> mode;
  std::optional<std::string> presetID;   // already the preset's canonical id
  std::optional<std::int32_t> engine;    // EngineKind raw value: 0, 1 or 2
  bool automatic = false;
  std::optional<bool> fernsteuerung;
  std::optional<bool> statusServer;
  std::optional<double> freeA4;          // within 400 … 470 (a stored 380 … 500 is clamped)
  bool shouldResume = false;
};

// Canonical id of a stored preset id, none when no preset has it
// (TuningPreset.preset(id:) followed by TuningPreset.kennung).
using Kennung = std::function<std::optional<std::string>(std::string_view storedID)>;

// A free A4 as it is applied, stored and reported: clamped to 400 … 470 Hz
// (a command may send 380 … 500). Not finite: 440.
[[nodiscard]] double freeA4Angewandt(double a4) noexcept;

// Reads without writing. Wrong types read as missing.
[[nodiscard]] Gelesen lies(const SettingsStore& store, const Kennung& kennung);

// The choices persist() writes.
struct Wahl {
  Mode mode = Mode::preset;
  std::string presetID = "432";
  double freeA4 = kammertonHz;
  bool enabled = false;
  std::int32_t engine = 0;
  bool automatic = false;
  bool statusServer = true;
  bool fernsteuerung = false;
};

// One write of every key; "enabled" is left out after a give-up by the
// watchdog so that the user's wish survives a relaunch.
void schreibe(SettingsStore& store, const Wahl& wahl, bool automatischAbgeschaltet);

// "lastConfidentCents" when stored as a number with |v| ≤ 50.
[[nodiscard]] std::optional<double> gemerkteCents(const SettingsStore& store);

// An "engine" value that names an EngineKind (0 lowLatency, 1 highQuality, 2 balanced).
[[nodiscard]] std::optional<std::int32_t> engineAusGespeichert(std::int64_t raw) noexcept;

// Free A4 to factor: clamped to 400 … 470 Hz, over 440. Must agree with
// TuningMath.factor(forA4:); a value that is not finite gives 1.
[[nodiscard]] double factorForFreeA4(double a4) noexcept;

// The factor the user's choice alone asks for. `presetFactor` is the stored
// factor of the selected preset, none when no preset has that id; then
// `kammertonFactor` (the "440" preset's, 1) is used.
[[nodiscard]] double staticFactor(Mode mode, double freeA4, std::optional<double> presetFactor,
                                  double kammertonFactor = 1.0) noexcept;

// The tuning as the user reads it. `presetTargetHz` is the selected (or the
// fallback "440") preset's target, none when it has no target.
[[nodiscard]] std::string menuBarLabel(Mode mode, double freeA4, std::optional<double> presetTargetHz);

// "—" for no latency, else milliseconds with one decimal ("42.7 ms").
[[nodiscard]] std::string latencyText(double latencySeconds);

}  // namespace korvani::Einstellungen
