// The controller's short log of what its supervision did: the 25 most recent
// entries, oldest first, each "<local time>  <text>". Never cleared while the
// program runs, never stored.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace korvani {

class Ereignisprotokoll {
 public:
  using Uhrzeit = std::chrono::system_clock::time_point;
  using Zeitformat = std::function<std::string(Uhrzeit)>;

  static constexpr std::size_t ereignisseMax = 25;

  // `zeitformat` renders the time of an entry; by default the local time of
  // day in the medium time style of the user's locale.
  explicit Ereignisprotokoll(Zeitformat zeitformat = mittlereUhrzeit);

  // merke: appends "<time>  <text>", dropping the oldest beyond 25.
  void merke(std::string_view text, Uhrzeit jetzt);

  [[nodiscard]] const std::vector<std::string>& ereignisse() const noexcept { return ereignisse_; }

  // Local time of day in the locale's time format (LC_TIME from the
  // environment: "20:15:30" in German, "08:15:30 PM" in US English),
  // without a date; "%H:%M:%S" when the locale is unknown.
  [[nodiscard]] static std::string mittlereUhrzeit(Uhrzeit t);

 private:
  Zeitformat zeitformat_;
  std::vector<std::string> ereignisse_;
};

}  // namespace korvani
