// The tuning command posted to "/stimmung": reading the body with every
// validation message, and the result types of reading and executing it.
// Thread safety: value types.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "PelmarCore/StatusPayload.h"

namespace korvani {

// Whether a preset identifier names a known preset (the tuning presets' lookup,
// "off" included). Passed in so the command stays independent of the preset table.
using Presetsuche = std::function<bool(const std::string& id)>;

struct Gelesen;

struct Stimmungsbefehl {
  std::optional<std::string> preset;
  std::optional<double> freierA4;
  std::optional<bool> an;
  std::optional<std::string> vertreten;  // trimmed of white space and line breaks when read
  std::optional<bool> gewuenscht;
  std::optional<std::int32_t> ausnehmen;

  static constexpr std::size_t vertretenHoechstens = 40;  // user-perceived characters
  static constexpr double freierA4Von = 380.0;            // Hz, inclusive
  static constexpr double freierA4Bis = 500.0;            // Hz, inclusive

  // Reads a request body. Never throws; every failure is a `mangel` with its message.
  [[nodiscard]] static Gelesen aus(std::string_view rumpf, const Presetsuche& presetBekannt);

  // The first semantic error, or none when the command is valid.
  [[nodiscard]] std::optional<std::string> mangel(const Presetsuche& presetBekannt) const;

  bool operator==(const Stimmungsbefehl&) const = default;
};

struct Gelesen {
  enum class Art { befehl, mangel };
  Art art = Art::mangel;
  Stimmungsbefehl befehl;  // valid for `befehl`
  std::string text;        // the message for `mangel`

  static Gelesen alsBefehl(Stimmungsbefehl b) { return {Art::befehl, std::move(b), {}}; }
  static Gelesen alsMangel(std::string t) { return {Art::mangel, {}, std::move(t)}; }
  bool operator==(const Gelesen&) const = default;
};

struct Befehlsantwort {
  enum class Art { gesetzt, unmoeglich };
  Art art = Art::unmoeglich;
  StatusPayload status;  // for `gesetzt`: the state after the command
  std::string text;      // for `unmoeglich`

  static Befehlsantwort gesetzt(StatusPayload p) { return {Art::gesetzt, std::move(p), {}}; }
  static Befehlsantwort unmoeglich(std::string t) { return {Art::unmoeglich, {}, std::move(t)}; }
  // No one can carry a command out (no controller, no main loop, or it failed).
  static constexpr std::string_view textNichtBereit = "Der Dedid ist nicht bereit.";
  static Befehlsantwort nichtBereit() { return unmoeglich(std::string(textNichtBereit)); }
  bool operator==(const Befehlsantwort&) const = default;
};

}  // namespace korvani
