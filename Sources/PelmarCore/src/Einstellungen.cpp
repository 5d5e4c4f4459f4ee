/*
 * Carries the user's choices between the settings store and typed values, and derives the tuning
 * factor and short labels from them. Reading lets unknown modes, engines and out-of-range
 * frequencies fall away instead of failing, while writing hands the whole choice to the store in
 * one call. Both directions pass the free A4 through the same clamp, so what is stored agrees with
 * what is applied.
 */
#include "PelmarCore/Einstellungen.h"

#include <algorithm>
#include <cmath>

#include "PelmarCore/Stimmungsbefehl.h"
#include "PelmarCore/Zahlformat.h"

namespace korvani::Einstellungen {

std::string_view rawValue(Mode mode) noexcept { return mode == Mode::freeA4 ? "freeA4" : "preset"; }

// Counterpart of rawValue: the two spellings must agree, or a saved mode is lost on the next read.
// The comparison is case-sensitive.
std::optional<Mode> modeFromRaw(std::string_view raw) noexcept {
  if (raw == "preset") return Mode::preset;
  if (raw == "freeA4") return Mode::freeA4;
  return std::nullopt;
}

std::optional<std::int32_t> engineAusGespeichert(std::int64_t raw) noexcept {
  // Compared in 64 bits before narrowing; otherwise a stored 4294967296 could turn into engine 0.
  if (raw == 0 || raw == 1 || raw == 2) return static_cast<std::int32_t>(raw);
  return std::nullopt;
}

Gelesen lies(const SettingsStore& store, const Kennung& kennung) {
  Gelesen g;
  g.enabled = store.boolValue(key::enabled).value_or(false);
  g.everStarted = store.boolValue(key::everStarted).value_or(false);
  if (const auto m = store.stringValue(key::mode)) g.mode = modeFromRaw(*m);
  // Without a lookup function the stored id is ignored; with one, its answer is taken over, not
  // the stored text.
  if (const auto id = store.stringValue(key::presetID); id && kennung) g.presetID = kennung(*id);
  if (const auto e = store.integerValue(key::engine)) g.engine = engineAusGespeichert(*e);
  g.automatic = store.boolValue(key::automatic).value_or(false);
  g.fernsteuerung = store.boolValue(key::fernsteuerung);
  g.statusServer = store.boolValue(key::statusServer);
  // An earlier version stored a command's free A4 unclamped (380 … 500 Hz)
  // while it applied 400 … 470: what it applied is restored.
  const double a4 = store.doubleValue(key::freeA4).value_or(0.0);
  // A missing key reads as 0.0 and fails this range test, as does NaN, so g.freeA4 keeps its
  // initial value.
  if (a4 >= Stimmungsbefehl::freierA4Von && a4 <= Stimmungsbefehl::freierA4Bis) g.freeA4 = freeA4Angewandt(a4);
  // Resuming needs both flags, so a stored enabled without an earlier start does not switch the
  // tuner on.
  g.shouldResume = g.everStarted && g.enabled;
  return g;
}

void schreibe(SettingsStore& store, const Wahl& wahl, bool automatischAbgeschaltet) {
  std::vector<std::pair<std::string, SettingsValue>> v;
  v.emplace_back(key::mode, std::string(rawValue(wahl.mode)));
  v.emplace_back(key::presetID, wahl.presetID);
  v.emplace_back(key::freeA4, freeA4Angewandt(wahl.freeA4));
  // After an automatic switch-off the stored value stays untouched, so lies still finds the
  // earlier choice and can resume from it on the next start.
  if (!automatischAbgeschaltet) v.emplace_back(key::enabled, wahl.enabled);
  v.emplace_back(key::engine, static_cast<std::int64_t>(wahl.engine));
  v.emplace_back(key::automatic, wahl.automatic);
  v.emplace_back(key::statusServer, wahl.statusServer);
  v.emplace_back(key::fernsteuerung, wahl.fernsteuerung);
  store.setValues(v);
}

std::optional<double> gemerkteCents(const SettingsStore& store) {
  const auto v = store.doubleValue(key::lastConfidentCents);
  if (!v || std::fabs(*v) > gemerkteCentsGrenze) return std::nullopt;
  return v;
}

double freeA4Angewandt(double a4) noexcept {
  // Has to come before the clamp, which would hand NaN through. An infinite value also gives the
  // reference pitch and not the nearest limit.
  if (!std::isfinite(a4)) return kammertonHz;
  return std::clamp(a4, freeA4Min, freeA4Max);
}

double factorForFreeA4(double a4) noexcept {
  // Agrees with freeA4Angewandt, where a non-finite pitch becomes the reference and its ratio is
  // 1. With a reference of 440, 432 Hz gives about 0.9818.
  if (!std::isfinite(a4)) return 1.0;
  return std::clamp(a4, freeA4Min, freeA4Max) / kammertonHz;
}

double staticFactor(Mode mode, double freeA4, std::optional<double> presetFactor,
                    double kammertonFactor) noexcept {
  if (mode == Mode::freeA4) return factorForFreeA4(freeA4);
  // A preset without a factor of its own falls back to the one the caller passes for the reference
  // pitch.
  return presetFactor.value_or(kammertonFactor);
}

std::string menuBarLabel(Mode mode, double freeA4, std::optional<double> presetTargetHz) {
  if (mode == Mode::freeA4) return festkomma(freeA4, 0);
  if (!presetTargetHz) return "440";
  return festkomma(*presetTargetHz, 0);
}

std::string latencyText(double latencySeconds) {
  // Written as a negated comparison so that NaN also yields the dash; 0.0123 seconds give "12.3
  // ms".
  if (!(latencySeconds > 0.0)) return "—";
  return festkomma(latencySeconds * 1000.0, 1) + " ms";
}

}  // namespace korvani::Einstellungen
