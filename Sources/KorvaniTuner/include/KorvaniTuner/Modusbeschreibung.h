// The one description of the command line: every mode, its arguments and
// options, and the engines' names. --help prints it, and at build time the
// manual page and the bash and zsh completions are generated from it, so the
// three cannot drift apart. Texts are keys of the application's catalogue
// ("help.*"), so help and manual come in the user's language.
//
// Header-only constant data; thread-safe.
#pragma once

#include <span>
#include <string_view>

#include "PelmarCore/EngineKind.h"

namespace korvani::cli {

// What an argument takes, for the completions.
enum class Werte {
  keine,
  datei,       // any path
  audiodatei,  // an audio file
  preset,      // a preset id (korvani-tuner --stimmungen)
  engine,      // an engine name below
  probenformat,
  hz,
  origin,
  schalter,    // umstimmen | fernsteuerung
  anAus,       // an | aus
};

struct Option {
  std::string_view name;    // "--preset"
  std::string_view wert;    // "<id>", or empty for a switch
  std::string_view hilfe;   // catalogue key
  Werte werte = Werte::keine;
};

struct Argument {
  std::string_view name;  // "<in>"
  Werte werte;
};

struct Modusbeschreibung {
  std::string_view flag;         // "--umstimmen"
  std::string_view kurz;         // "-h" or empty
  std::span<const Argument> argumente;
  std::span<const Option> optionen;
  std::string_view hilfe;        // catalogue key: one line
  std::string_view erklaerung;   // catalogue key: a paragraph for the mode's --help and the manual, or empty
};

// Every engine the command line can name, the name as shown; accepted in any case.
struct EngineName {
  std::string_view name;
  pelmar::EngineKind kind;
};
inline constexpr EngineName kEngineNamen[] = {
    {pelmar::engineName(pelmar::EngineKind::lowLatency), pelmar::EngineKind::lowLatency},
    {pelmar::engineName(pelmar::EngineKind::balanced), pelmar::EngineKind::balanced},
    {pelmar::engineName(pelmar::EngineKind::highQuality), pelmar::EngineKind::highQuality},
};

inline constexpr std::string_view kProbenformate[] = {"16", "24", "32", "float"};
inline constexpr std::string_view kSchalter[] = {"umstimmen", "fernsteuerung"};

namespace beschreibung {
inline constexpr Option kHilfe{"--help", "", "help.opt.help"};
inline constexpr Option kPreset{"--preset", "<id>", "help.opt.preset", Werte::preset};
inline constexpr Option kA4{"--a4", "<Hz>", "help.opt.a4", Werte::hz};
inline constexpr Option kEngine{"--engine", "<name>", "help.opt.engine", Werte::engine};
inline constexpr Option kJson{"--json", "", "help.opt.json"};

inline constexpr Option kUmstimmen[] = {
    kPreset, kA4, kEngine, {"--format", "<16|24|32|float>", "help.opt.format", Werte::probenformat},
    {"--automatik", "", "help.opt.automatik"}, kHilfe};
inline constexpr Option kErkennen[] = {kJson, kHilfe};
inline constexpr Option kLive[] = {kPreset, kA4, kEngine, kHilfe};
inline constexpr Option kDienst[] = {{"--an", "", "help.opt.an"}, kHilfe};
inline constexpr Option kStatus[] = {kJson, kHilfe};
inline constexpr Option kNurHilfe[] = {kHilfe};

inline constexpr Argument kEinAus[] = {{"<in>", Werte::audiodatei}, {"<out>", Werte::datei}};
inline constexpr Argument kDatei[] = {{"<file>", Werte::audiodatei}};
inline constexpr Argument kOrigin[] = {{"<origin>", Werte::origin}};
inline constexpr Argument kSchalten[] = {{"<umstimmen|fernsteuerung>", Werte::schalter}, {"<an|aus>", Werte::anAus}};
}  // namespace beschreibung

inline constexpr Modusbeschreibung kModi[] = {
    {"--umstimmen", "", beschreibung::kEinAus, beschreibung::kUmstimmen, "help.mode.umstimmen",
     "help.more.umstimmen"},
    {"--erkennen", "", beschreibung::kDatei, beschreibung::kErkennen, "help.mode.erkennen", "help.more.erkennen"},
    {"--stimmungen", "", {}, beschreibung::kNurHilfe, "help.mode.stimmungen", "help.more.stimmungen"},
    {"--umstimmen-live", "", {}, beschreibung::kLive, "help.mode.live", "help.more.live"},
    {"--dienst", "", {}, beschreibung::kDienst, "help.mode.dienst", "help.more.dienst"},
    {"--status", "", {}, beschreibung::kStatus, "help.mode.status", "help.more.status"},
    {"--schalte", "", beschreibung::kSchalten, beschreibung::kNurHilfe, "help.mode.schalte", "help.more.schalte"},
    {"--erlauben", "", beschreibung::kOrigin, beschreibung::kNurHilfe, "help.mode.erlauben", ""},
    {"--ablehnen", "", beschreibung::kOrigin, beschreibung::kNurHilfe, "help.mode.ablehnen", ""},
    {"--version", "", {}, {}, "help.mode.version", ""},
    {"--help", "-h", {}, {}, "help.mode.help", ""},
};

// The description of a mode, or null.
[[nodiscard]] constexpr const Modusbeschreibung* findeModus(std::string_view flag) noexcept {
  for (const Modusbeschreibung& m : kModi)
    if (m.flag == flag || (!m.kurz.empty() && m.kurz == flag)) return &m;
  return nullptr;
}

}  // namespace korvani::cli
