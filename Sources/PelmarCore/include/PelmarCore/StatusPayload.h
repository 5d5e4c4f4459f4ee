// The status record that "/status" serves and every command answers with, and
// its exact JSON form. Thread safety: value type.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace korvani {

struct StatusPayload {
  enum class Method { pitchPreserving, resampling };
  // "pitch-preserving" / "resampling"; an unknown raw value gives none.
  [[nodiscard]] static std::string_view rohwert(Method m) noexcept;
  [[nodiscard]] static std::optional<Method> methodAus(std::string_view rohwert) noexcept;

  std::string version = "0";
  bool isActive = false;
  std::optional<double> targetA4;
  std::optional<double> sourceA4;
  std::optional<double> confidence;
  Method method = Method::pitchPreserving;
  std::optional<std::string> presetID;
  std::optional<double> presetHz;
  std::optional<std::string> vertretenVon;
  bool gewuenscht = false;
  std::optional<std::int32_t> ausgenommen;

  StatusPayload() = default;
  // `gewuenscht` defaults to `isActive` when not given.
  StatusPayload(std::string version, bool isActive, std::optional<double> targetA4, std::optional<double> sourceA4,
                std::optional<double> confidence, Method method, std::optional<std::string> presetID,
                std::optional<double> presetHz, std::optional<std::string> vertretenVon,
                std::optional<bool> gewuenscht, std::optional<std::int32_t> ausgenommen);

  // Twelve keys, always present, absent values as null, numbers rounded to
  // three decimals with halves away from zero.
  [[nodiscard]] nlohmann::json jsonObject() const;
  // Compact, keys sorted, UTF-8. None when it cannot be serialised (an invalid
  // UTF-8 string); callers then answer "{}".
  [[nodiscard]] std::optional<std::string> jsonData() const;

  // null for absent or non-finite, else round(x * 1000) / 1000 with halves away from zero.
  [[nodiscard]] static nlohmann::json gerundet(std::optional<double> wert);

  bool operator==(const StatusPayload&) const = default;
};

namespace JSONBereinigung {
// Every non-finite number becomes null, recursively through objects and arrays.
[[nodiscard]] nlohmann::json bereinige(const nlohmann::json& wert);
}  // namespace JSONBereinigung

}  // namespace korvani
