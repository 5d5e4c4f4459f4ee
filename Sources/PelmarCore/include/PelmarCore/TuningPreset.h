// The fixed list of tuning presets. Each moves one note of 440 Hz equal
// temperament onto a target frequency and carries the resulting pitch factor
// as a stored constant (not recomputed: the stored value is what users,
// settings and peers have always seen).
//
// Thread safety: the list is immutable; the text lookups go through the core's
// text bundle (Textbuendel.h), which is safe from any thread. Nothing here is
// real-time safe.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace korvani {

// One button of the preset picker.
struct Stimmungsknopf {
  std::string id;
  std::string name;        // the label
  std::string erklaerung;  // explanatory text (tooltip)
  bool hervorgehoben = false;
  bool mitHz = false;      // the label is followed by a "Hz" unit

  friend bool operator==(const Stimmungsknopf&, const Stimmungsknopf&) = default;
};

struct TuningPreset {
  std::string id;                            // stable: stored in settings, used by the server
  std::string title;                         // short display title
  std::optional<double> targetHz;            // where the reference note is moved to
  std::optional<std::string> referenceNote;  // e.g. "C5"
  std::optional<double> referenceHz;         // that note at A4 = 440, three decimals
  double factor = 1.0;                       // output frequency = input × factor

  friend bool operator==(const TuningPreset&, const TuningPreset&) = default;

  // The eleven presets in display order; the command-line numbers are
  // one-based positions in this list.
  [[nodiscard]] static std::span<const TuningPreset> all() noexcept;
  // The "440" preset: no retuning.
  [[nodiscard]] static const TuningPreset& kammerton() noexcept;
  // What earlier versions stored for "no retuning"; read as "440".
  static constexpr std::string_view alteKennung440 = "off";

  // "off" is read as "440"; then the preset with exactly that id, or nothing.
  [[nodiscard]] static std::optional<TuningPreset> preset(std::string_view id);
  // "off" becomes "440"; every other identifier is returned unchanged.
  [[nodiscard]] static std::string kennung(std::string_view id);
  // Whether the picker shows this id with emphasis ("432" and "528").
  [[nodiscard]] static bool istHervorgehoben(std::string_view id) noexcept;

  // "preset.<id>.<suffix>" looked up in the core's text bundle: in the current
  // language without `language`, else in that language's folder only. A
  // missing folder, file or entry yields the key.
  [[nodiscard]] static std::string localized(std::string_view id, std::string_view suffix,
                                             std::optional<std::string_view> language = std::nullopt);
  // Languages of the core's text bundle, sorted ascending.
  [[nodiscard]] static std::vector<std::string> availableLanguages();

  [[nodiscard]] double cents() const noexcept;          // 0 for a non-positive or non-finite factor
  [[nodiscard]] std::string keyword() const;            // preset.<id>.keyword
  [[nodiscard]] std::string background() const;         // preset.<id>.background
  [[nodiscard]] std::optional<std::string> referenceDescription() const;  // "C5 = 523.251 Hz"
  [[nodiscard]] Stimmungsknopf alsKnopf() const;

  // alsKnopf() of every preset, in the order of all().
  [[nodiscard]] static std::vector<Stimmungsknopf> knoepfe();
};

}  // namespace korvani

template <>
struct std::hash<korvani::TuningPreset> {
  std::size_t operator()(const korvani::TuningPreset& p) const noexcept;
};
