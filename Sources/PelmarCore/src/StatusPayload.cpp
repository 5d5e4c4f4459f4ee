/*
 * Builds the JSON that reports the tuner's status and turns it into text. The constructor fills
 * the fields, jsonObject maps them to a fixed set of keys with the help of gerundet and rohwert,
 * and jsonData serialises the result. bereinige is independent of the payload: it cleans arbitrary
 * JSON trees of non-finite numbers.
 */
#include "PelmarCore/StatusPayload.h"

#include <cmath>

namespace korvani {

std::string_view StatusPayload::rohwert(Method m) noexcept {
  return m == Method::resampling ? "resampling" : "pitch-preserving";
}

// Inverse of rohwert, so both must keep the same two spellings. The match is exact and
// case-sensitive; other text gives nullopt.
std::optional<StatusPayload::Method> StatusPayload::methodAus(std::string_view r) noexcept {
  if (r == "pitch-preserving") return Method::pitchPreserving;
  if (r == "resampling") return Method::resampling;
  return std::nullopt;
}

// An absent gewuenscht_ falls back to isActive_, so the wish equals the actual state unless the
// caller says otherwise.
StatusPayload::StatusPayload(std::string version_, bool isActive_, std::optional<double> targetA4_,
                             std::optional<double> sourceA4_, std::optional<double> confidence_, Method method_,
                             std::optional<std::string> presetID_, std::optional<double> presetHz_,
                             std::optional<std::string> vertretenVon_, std::optional<bool> gewuenscht_,
                             std::optional<std::int32_t> ausgenommen_)
    : version(std::move(version_)),
      isActive(isActive_),
      targetA4(targetA4_),
      sourceA4(sourceA4_),
      confidence(confidence_),
      method(method_),
      presetID(std::move(presetID_)),
      presetHz(presetHz_),
      vertretenVon(std::move(vertretenVon_)),
      gewuenscht(gewuenscht_.value_or(isActive_)),
      ausgenommen(ausgenommen_) {}

// Rounds to three decimals, so 0.98765 becomes 0.988. Empty, NaN and infinite input become JSON
// null.
nlohmann::json StatusPayload::gerundet(std::optional<double> wert) {
  if (!wert || !std::isfinite(*wert)) return nullptr;
  // std::round rounds halves away from zero; 440.0625 * 1000 is exact and must become 440.063.
  const double r = std::round(*wert * 1000.0) / 1000.0;
  if (!std::isfinite(r)) return nullptr;  // finite input beyond 1.8e305 overflows the scaling
  return r;
}

// Absent values are written as null instead of being left out, so a reader finds the same keys in
// each status.
nlohmann::json StatusPayload::jsonObject() const {
  nlohmann::json o = nlohmann::json::object();
  o["app"] = "korvani-tuner";
  o["version"] = version;
  o["aktiv"] = isActive;
  o["zielstimmung"] = gerundet(targetA4);
  o["quellstimmung"] = gerundet(sourceA4);
  o["vertrauen"] = gerundet(confidence);
  o["verfahren"] = rohwert(method);
  o["preset"] = presetID ? nlohmann::json(*presetID) : nlohmann::json(nullptr);
  o["presetHz"] = gerundet(presetHz);
  o["vertretenVon"] = vertretenVon ? nlohmann::json(*vertretenVon) : nlohmann::json(nullptr);
  o["gewuenscht"] = gewuenscht;
  o["ausgenommen"] = ausgenommen ? nlohmann::json(*ausgenommen) : nlohmann::json(nullptr);
  return o;
}

std::optional<std::string> StatusPayload::jsonData() const {
  try {
    // dump throws when a string is not valid UTF-8, which version, presetID or vertretenVon could
    // cause; the caller then gets nullopt.
    return jsonObject().dump();  // compact; nlohmann's object keeps its keys sorted
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

// Copies the tree recursively, replacing NaN and infinite floats with null at any depth. Integers,
// strings, booleans and null pass through unchanged.
nlohmann::json JSONBereinigung::bereinige(const nlohmann::json& wert) {
  if (wert.is_number_float()) {
    return std::isfinite(wert.get<double>()) ? wert : nlohmann::json(nullptr);
  }
  if (wert.is_object()) {
    nlohmann::json o = nlohmann::json::object();
    for (const auto& [k, v] : wert.items()) o[k] = bereinige(v);
    return o;
  }
  if (wert.is_array()) {
    nlohmann::json a = nlohmann::json::array();
    for (const auto& v : wert) a.push_back(bereinige(v));
    return a;
  }
  return wert;
}

}  // namespace korvani
