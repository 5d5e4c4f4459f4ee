/*
 * Holds the fixed table of tuning presets and serves lookups by id, localized texts and button
 * data from it. The table is built once on first use and never changes, so spans and references
 * into it stay valid, while preset() and knoepfe() return copies. Texts come from the core bundle
 * under keys that contain the id, so renaming an id also cuts it off from its texts.
 */
#include "PelmarCore/TuningPreset.h"

#include <array>
#include <cstdio>

#include "PelmarCore/Textbuendel.h"
#include "PelmarCore/TuningMath.h"

namespace korvani {
namespace {

TuningPreset eintrag(const char* id, double target, const char* note, double referenz, double faktor) {
  return TuningPreset{id, std::string(id) + " Hz", target, note, referenz, faktor};
}

// Factors are the stored constants, not target / reference: settings, the
// status record and peers have always carried these six decimals.
const std::array<TuningPreset, 11>& liste() {
  // The order matters: kammerton() returns the last entry, so 440 must stay at the end, and
  // knoepfe() lists the buttons in this order. Recomputing the factors would change them: 528 /
  // 523.251 rounds to 1.009076, not 1.009074.
  static const std::array<TuningPreset, 11> presets{
      eintrag("432", 432, "A4", 440, 0.981818),
      eintrag("528", 528, "C5", 523.251, 1.009074),
      eintrag("174", 174, "F3", 174.614, 0.996484),
      eintrag("285", 285, "C#4", 277.183, 1.028206),
      eintrag("396", 396, "G4", 391.995, 1.010217),
      eintrag("417", 417, "G#4", 415.305, 1.004081),
      eintrag("639", 639, "D#5", 622.254, 1.026912),
      eintrag("741", 741, "F#5", 739.989, 1.001366),
      eintrag("852", 852, "G#5", 830.609, 1.025752),
      eintrag("963", 963, "B5", 987.767, 0.974926),
      eintrag("440", 440, "A4", 440, 1.0),
  };
  return presets;
}

}  // namespace

std::span<const TuningPreset> TuningPreset::all() noexcept { return liste(); }

const TuningPreset& TuningPreset::kammerton() noexcept { return liste().back(); }

// Passes every id but alteKennung440 through, known or not. preset() goes through here, so that id
// and "440" find the same entry.
std::string TuningPreset::kennung(std::string_view id) {
  return id == alteKennung440 ? std::string("440") : std::string(id);
}

std::optional<TuningPreset> TuningPreset::preset(std::string_view id) {
  const std::string gesucht = kennung(id);
  for (const TuningPreset& p : liste()) {
    if (p.id == gesucht) return p;
  }
  return std::nullopt;
}

bool TuningPreset::istHervorgehoben(std::string_view id) noexcept { return id == "432" || id == "528"; }

std::string TuningPreset::localized(std::string_view id, std::string_view suffix,
                                    std::optional<std::string_view> language) {
  // Id 432 and suffix keyword make the key preset.432.keyword. When the bundle has no such text,
  // the key itself is returned.
  std::string key = "preset.";
  key.append(id).append(".").append(suffix);
  const auto buendel = kernBuendel();
  return language ? buendel->text(key, *language) : buendel->text(key);
}

std::vector<std::string> TuningPreset::availableLanguages() { return kernBuendel()->sprachen(); }

// The 432 preset gives 1200 · log2(0.981818), about −31.8 cents.
double TuningPreset::cents() const noexcept { return TuningMath::centsForFactor(factor); }

std::string TuningPreset::keyword() const { return localized(id, "keyword"); }

std::string TuningPreset::background() const { return localized(id, "background"); }

std::optional<std::string> TuningPreset::referenceDescription() const {
  // Needs both parts; the 528 preset yields "C5 = 523.251 Hz".
  if (!referenceNote || !referenceHz) return std::nullopt;
  char puffer[64];
  std::snprintf(puffer, sizeof puffer, " = %.3f Hz", *referenceHz);
  return *referenceNote + puffer;
}

Stimmungsknopf TuningPreset::alsKnopf() const {
  return Stimmungsknopf{id, id, keyword(), istHervorgehoben(id), true};
}

std::vector<Stimmungsknopf> TuningPreset::knoepfe() {
  std::vector<Stimmungsknopf> out;
  out.reserve(liste().size());
  for (const TuningPreset& p : liste()) out.push_back(p.alsKnopf());
  return out;
}

}  // namespace korvani

std::size_t std::hash<korvani::TuningPreset>::operator()(const korvani::TuningPreset& p) const noexcept {
  std::size_t h = 0;
  // The old h is shifted into each step, so the order in which the fields are mixed counts.
  const auto mische = [&h](std::size_t v) { h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); };
  const auto optDouble = [&](const std::optional<double>& d) {
    // The presence flag goes in first, so an empty optional changes the hash too instead of being
    // skipped.
    mische(d.has_value());
    if (d) mische(std::hash<double>{}(*d));
  };
  mische(std::hash<std::string>{}(p.id));
  mische(std::hash<std::string>{}(p.title));
  optDouble(p.targetHz);
  mische(p.referenceNote.has_value());
  if (p.referenceNote) mische(std::hash<std::string>{}(*p.referenceNote));
  optDouble(p.referenceHz);
  mische(std::hash<double>{}(p.factor));
  return h;
}
