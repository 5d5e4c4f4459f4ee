/*
 * Turns a JSON request body into a checked command, or into a German message that says what is
 * wrong. aus first rejects unknown fields, then checks the type of each field that is present, and
 * finally calls mangel for the rules that hold between fields and for value ranges. The first
 * problem found ends the work, so a caller sees one message at a time. mangel works on the command
 * alone and therefore also suits commands that were not built from JSON.
 */
#include "PelmarCore/Stimmungsbefehl.h"

#include <array>
#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "Unicodetext.h"

namespace korvani {
namespace {

// Sorted, because the message lists them in this order.
constexpr std::array<std::string_view, 6> kErlaubt = {"an", "ausnehmen", "freierA4", "gewuenscht", "preset",
                                                      "vertreten"};

bool erlaubt(std::string_view k) {
  for (auto e : kErlaubt)
    if (e == k) return true;
  return false;
}

std::string erlaubtListe() {
  std::string s;
  for (auto e : kErlaubt) {
    if (!s.empty()) s += ", ";
    s += e;
  }
  return s;
}

// An integral JSON number as written (no fraction, no exponent), within 32 bits.
std::optional<std::int32_t> ganzzahl32(const nlohmann::json& v) {
  // is_number_integer is also true for unsigned values, hence the second test. The parser stores
  // non-negative integers as unsigned and negative ones as signed: 4711 takes the lower branch, -1
  // this one. 3000000000 exceeds the 32-bit maximum and gives nullopt, as does 12.0, which is a
  // float.
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    const auto i = v.get<std::int64_t>();
    if (i < std::numeric_limits<std::int32_t>::min() || i > std::numeric_limits<std::int32_t>::max())
      return std::nullopt;
    return static_cast<std::int32_t>(i);
  }
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) return std::nullopt;
    return static_cast<std::int32_t>(u);
  }
  return std::nullopt;
}

}  // namespace

Gelesen Stimmungsbefehl::aus(std::string_view rumpf, const Presetsuche& presetBekannt) {
  // With exceptions off, a syntax error comes back as a discarded value, which the next line
  // tests.
  nlohmann::json j = nlohmann::json::parse(rumpf, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded() || !j.is_object()) return Gelesen::alsMangel("Der Rumpf ist kein JSON-Objekt.");

  // The object's keys iterate in byte order, so the first unknown one is the alphabetically first.
  for (const auto& [k, v] : j.items()) {
    if (!erlaubt(k))
      return Gelesen::alsMangel("Unbekanntes Feld \u201E" + k + "\u201C. Erlaubt sind " + erlaubtListe() + ".");
  }

  Stimmungsbefehl b;
  // An absent key leaves the optional empty, whereas an explicit null counts as present and fails
  // the type check. The same holds for the fields below.
  if (auto it = j.find("preset"); it != j.end()) {
    if (!it->is_string()) return Gelesen::alsMangel("preset muss eine Zeichenkette sein.");
    b.preset = it->get<std::string>();
  }
  if (auto it = j.find("freierA4"); it != j.end()) {
    if (!it->is_number()) return Gelesen::alsMangel("freierA4 muss eine Zahl sein.");
    b.freierA4 = it->get<double>();
  }
  if (auto it = j.find("an"); it != j.end()) {
    if (!it->is_boolean()) return Gelesen::alsMangel("an muss true oder false sein.");
    b.an = it->get<bool>();
  }
  if (auto it = j.find("vertreten"); it != j.end()) {
    if (!it->is_string()) return Gelesen::alsMangel("vertreten muss eine Zeichenkette sein.");
    // Trimmed here, so the length limit in mangel counts the text without surrounding white space.
    b.vertreten = std::string(unicodetext::trimmeLeerraumUndUmbrueche(it->get_ref<const std::string&>()));
  }
  if (auto it = j.find("gewuenscht"); it != j.end()) {
    if (!it->is_boolean()) return Gelesen::alsMangel("gewuenscht muss true oder false sein.");
    b.gewuenscht = it->get<bool>();
  }
  if (auto it = j.find("ausnehmen"); it != j.end()) {
    const auto pid = ganzzahl32(*it);
    if (!pid) return Gelesen::alsMangel("ausnehmen muss eine ganze Zahl sein.");
    b.ausnehmen = *pid;
  }
  if (auto m = b.mangel(presetBekannt)) return Gelesen::alsMangel(std::move(*m));
  return Gelesen::alsBefehl(std::move(b));
}

// Returns the first broken rule as text, or nullopt when the command is valid.
std::optional<std::string> Stimmungsbefehl::mangel(const Presetsuche& presetBekannt) const {
  // vertreten and gewuenscht do not count as content, since they only qualify an: a body with
  // gewuenscht alone gets this message.
  if (!preset && !freierA4 && !an && !ausnehmen)
    return "Es steht nichts darin: weder preset noch freierA4 noch an noch ausnehmen.";
  // Zero is allowed and passes; only negative numbers are refused.
  if (ausnehmen && *ausnehmen < 0) return "ausnehmen muss 0 oder eine Prozessnummer sein.";
  if (preset) {
    if (freierA4) return "preset und freierA4 zugleich \u2014 welches von beiden?";
    // Without a lookup nothing can be confirmed, so the preset counts as unknown.
    if (!presetBekannt || !presetBekannt(*preset)) return "Unbekanntes Preset \u201E" + *preset + "\u201C.";
  } else if (freierA4) {
    // Needed before the range test: both comparisons are false for NaN, so it would otherwise slip
    // through. The bounds themselves are allowed.
    if (!std::isfinite(*freierA4)) return "freierA4 ist keine Zahl.";
    if (*freierA4 < freierA4Von || *freierA4 > freierA4Bis) return "freierA4 muss zwischen 380 und 500 Hz liegen.";
  }
  if (vertreten) {
    // an must be present and false; leaving it out is not enough.
    if (!an || *an) return "vertreten gilt nur zusammen mit an: false.";
    const std::string_view name = unicodetext::trimmeLeerraumUndUmbrueche(*vertreten);
    // A name made only of white space counts as empty, even when the command did not pass through
    // aus and its trimming.
    if (name.empty()) return "vertreten ist leer.";
    if (unicodetext::zeichenzahl(*vertreten) > vertretenHoechstens) return "vertreten ist laenger als 40 Zeichen.";
    if (unicodetext::hatSteuerzeichen(*vertreten)) return "vertreten enthaelt Steuerzeichen.";
  } else if (gewuenscht) {
    return "gewuenscht gilt nur zusammen mit vertreten.";
  }
  return std::nullopt;
}

}  // namespace korvani
