// Localised texts by key. A text bundle is a folder "<Name>.bundle" holding
// one "<lang>.lproj/Localizable.strings" per language. A key without an entry
// (or a bundle that was not found) yields the key itself, so a missing text is
// visible but never fatal.
//
// The two bundles of the program ("KorvaniTuner_PelmarCore.bundle" for the
// core, "KorvaniTuner_KorvaniTuner.bundle" for the application) are searched,
// in this order, in: the executable's own folder (the build tree), then
// <executable folder>/../share/korvani-tuner (a moved installation), then the
// installed data directory compiled in (CMAKE_INSTALL_FULL_DATADIR/korvani-tuner).
// The language comes from LANGUAGE (a colon-separated list), then LC_ALL,
// LC_MESSAGES, LANG (the first that is set and not empty), matched against the
// bundle's languages; English otherwise.
//
// Thread safety: a Textbuendel is immutable after construction except for its
// per-language cache, which is guarded; every function here may be called from
// any thread. None is real-time safe.
#pragma once

#include <filesystem>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "PelmarCore/StringsDatei.h"

namespace korvani {

inline constexpr std::string_view kKernBuendelName = "KorvaniTuner_PelmarCore.bundle";
inline constexpr std::string_view kAppBuendelName = "KorvaniTuner_KorvaniTuner.bundle";
inline constexpr std::string_view kStringsDateiName = "Localizable.strings";
inline constexpr std::string_view kRueckfallSprache = "en";

class Textbuendel {
 public:
  // `ordner` is the ".bundle" folder, or nothing when none was found (every
  // lookup then yields the key). `bevorzugt` is the user's language list, most
  // wanted first, as sprachenAusUmgebung() gives it.
  Textbuendel(std::optional<std::filesystem::path> ordner, const std::vector<std::string>& bevorzugt);

  [[nodiscard]] bool gefunden() const noexcept { return ordner_.has_value(); }
  [[nodiscard]] const std::optional<std::filesystem::path>& ordner() const noexcept { return ordner_; }
  // The language in use ("" when the bundle has none).
  [[nodiscard]] const std::string& sprache() const noexcept { return sprache_; }
  // Names of the "<lang>.lproj" folders, sorted ascending.
  [[nodiscard]] const std::vector<std::string>& sprachen() const noexcept { return sprachen_; }

  // The text in the current language, or the key.
  [[nodiscard]] std::string text(std::string_view key) const;
  // The text in that language's folder only, or the key (also for a language
  // that is no plain folder name, such as "../x").
  [[nodiscard]] std::string text(std::string_view key, std::string_view sprache) const;

  // Problems met while reading the current language's file: "<file>:<line>: <text>".
  [[nodiscard]] std::vector<std::string> ladefehler() const;

 private:
  const StringsTabelle& tabelle(const std::string& sprache) const;

  std::optional<std::filesystem::path> ordner_;
  std::vector<std::string> sprachen_;
  std::string sprache_;
  mutable std::mutex cacheLock_;
  mutable std::map<std::string, std::unique_ptr<StringsTabelle>, std::less<>> cache_;
};

// The preferred languages from the locale variables, most wanted first:
// "de_AT.UTF-8@euro" gives {"de_AT", "de"}; "C", "POSIX" and unset give {}.
// LANGUAGE, a colon-separated list, comes first; then the first of LC_ALL,
// LC_MESSAGES, LANG that is set and not empty.
[[nodiscard]] std::vector<std::string> sprachenAusUmgebung(const char* language, const char* lcAll,
                                                          const char* lcMessages, const char* lang);
[[nodiscard]] std::vector<std::string> sprachenAusUmgebung(const char* lcAll, const char* lcMessages,
                                                          const char* lang);
[[nodiscard]] std::vector<std::string> sprachenAusUmgebung();  // from getenv

// The first of `bevorzugt` that `vorhanden` holds (also as "de-AT" for
// "de_AT"); else English when present; else the first present; else "".
[[nodiscard]] std::string waehleSprache(const std::vector<std::string>& bevorzugt,
                                        const std::vector<std::string>& vorhanden);

// The folders searched for the bundles, in order, without duplicates.
[[nodiscard]] std::vector<std::filesystem::path> buendelSuchorte();
// The first "<ort>/<name>" that is a folder, or nothing.
[[nodiscard]] std::optional<std::filesystem::path> findeBuendel(std::string_view name,
                                                                const std::vector<std::filesystem::path>& orte);

// The process-wide bundles, found and loaded on first use in the user's
// language. setze...() replaces one (tests, previews in another language).
[[nodiscard]] std::shared_ptr<const Textbuendel> kernBuendel();
[[nodiscard]] std::shared_ptr<const Textbuendel> appBuendel();
void setzeKernBuendel(std::shared_ptr<const Textbuendel> buendel);
void setzeAppBuendel(std::shared_ptr<const Textbuendel> buendel);

// The core's text for a key, or the key.
[[nodiscard]] std::string kernText(std::string_view key);

// Fills a localised format such as "Bezug: %@": each "%@" takes the next
// value, "%2$@" the second, "%%" is "%". A missing value is left empty and
// anything else is copied as it stands: a translation is never handed to
// printf, so a mistyped one cannot read the wrong argument.
[[nodiscard]] std::string fuelleFormat(std::string_view format, std::initializer_list<std::string_view> werte);

}  // namespace korvani
