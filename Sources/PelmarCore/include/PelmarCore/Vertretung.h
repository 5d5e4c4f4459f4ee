// The takeover record: which web player retunes its own audio in our place, its
// last sign of life and the user's wish. Time is always passed in (monotonic
// clock), so the controller's timer and the tests drive it alike.
// Thread safety: value type; the controller uses it on the main thread only.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "PelmarCore/Stimmungsbefehl.h"

namespace korvani {

class Vertretung {
 public:
  using Zeitpunkt = std::chrono::steady_clock::time_point;

  // A takeover expires when its last sign of life is more than this old.
  static constexpr std::chrono::seconds frist{60};

  enum class Verfall { nichts, aus, wiederAn };

  std::optional<std::string> von;  // who has taken over; none = no takeover
  bool gewuenscht = true;          // the user wants retuning

  [[nodiscard]] bool aktiv() const noexcept { return von.has_value(); }
  [[nodiscard]] Zeitpunkt lebenszeichen() const noexcept { return lebenszeichen_; }

  // A command: without `an` it renews a running takeover; `an` true ends it;
  // `an` false starts or renews one under `vertreten` (none ends it) and records
  // the wish (true for a new takeover when the command names none).
  void nimm(const Stimmungsbefehl& befehl, Zeitpunkt am);
  void wunsch(bool an) noexcept;
  void eingeschaltet() noexcept;
  void programmHatGefragt(Zeitpunkt am) noexcept;

  // Ends a takeover whose last sign of life is more than `frist` before `am`;
  // `wiederAn` when the user wants retuning back, `aus` when not.
  [[nodiscard]] Verfall verfall(Zeitpunkt am) noexcept;
  // The same test: true exactly when `verfall` would not give `nichts`.
  [[nodiscard]] bool pruefe(Zeitpunkt am) noexcept;

  bool operator==(const Vertretung& o) const noexcept {
    return von == o.von && lebenszeichen_ == o.lebenszeichen_ && gewuenscht == o.gewuenscht;
  }

 private:
  Zeitpunkt lebenszeichen_ = Zeitpunkt::min();  // the distant past
};

}  // namespace korvani
