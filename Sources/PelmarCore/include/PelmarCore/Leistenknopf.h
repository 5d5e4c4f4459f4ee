// What the tray item shows for a state of the controller: the icon's
// instruction, the title beside it (" 432" while retuning is switched on,
// " ?" appended while a web page waits for an answer), the tooltip and
// whether the item asks for attention.
//
// Pure; safe from any thread.
#pragma once

#include <optional>
#include <string>

#include "PelmarCore/Einstellungen.h"
#include "PelmarCore/Leistenfarbe.h"

namespace korvani::Leistenknopf {

inline constexpr const char* kTooltip = "KORVANI Dedid";
inline constexpr const char* kTooltipFrage = "KORVANI Dedid — eine Webseite fragt an";

// The controller's values the item depends on.
struct Eingabe {
  bool fehler = false;               // an error message is shown
  bool isEnabled = false;
  bool schalterAn = false;           // the main switch (the user's wish during a takeover)
  bool automatic = false;
  bool detectionIsConfident = false;
  Einstellungen::Mode mode = Einstellungen::Mode::preset;
  double freeA4 = 440;
  std::string selectedPresetID = "432";
  bool frageOffen = false;           // a consent question is pending
};

struct Knopf {
  Leistenfarbe::Anweisung anweisung;
  std::string titel;
  std::string tooltip;
  bool aufmerksamkeit = false;
  friend bool operator==(const Knopf&, const Knopf&) = default;
};

// First match: an error; off (but "sure" while a web player has taken over
// and wants retuning); manual mode; automatic without confidence; sure.
[[nodiscard]] Leistenfarbe::Zustand zustand(const Eingabe& e) noexcept;
// Free A4: 432 when within 0.5 Hz of it, else none. Preset: its target, the
// "440" preset's for an unknown id.
[[nodiscard]] std::optional<double> zielHz(const Eingabe& e);
[[nodiscard]] Knopf knopf(const Eingabe& e);

}  // namespace korvani::Leistenknopf
