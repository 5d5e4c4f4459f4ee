// The application identifier and the names formed from it.
#pragma once
#include <string>
#include <string_view>

namespace korvani {

// Reverse-DNS identifier of the program. Queue labels, the log subsystem and the
// aggregate device UID prefix all derive from it, so changing it renames all of
// them at once (and makes earlier runs' leftovers look foreign).
inline constexpr std::string_view kAppIdentifier = "de.korvani.tuner";

// Suffixes appended to kAppIdentifier.
inline constexpr std::string_view kAnalysisQueueSuffix = ".analysis";
inline constexpr std::string_view kTonWaechterQueueSuffix = ".ton-waechter";
inline constexpr std::string_view kDeviceListenerQueueSuffix = ".device-listener";
inline constexpr std::string_view kStatusQueueSuffix = ".status";
inline constexpr std::string_view kAggregateUIDSuffix = ".aggregate.";

// kAppIdentifier followed by suffix, e.g. "de.korvani.tuner.analysis".
inline std::string appScopedName(std::string_view suffix) {
  std::string s(kAppIdentifier);
  s.append(suffix);
  return s;
}

}  // namespace korvani
