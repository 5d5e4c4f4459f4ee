// The status server's routing step without sockets: from a parsed request to
// either an answer or a command to execute, plus the notices the server must
// pass on. The server reads its locked state through the callbacks, each only
// when the route needs it, and sends what comes back.
// Thread safety: stateless; the callbacks are called on the caller's thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "PelmarCore/HTTPAnfrage.h"
#include "PelmarCore/OriginConsent.h"
#include "PelmarCore/StatusPayload.h"
#include "PelmarCore/Stimmungsbefehl.h"

namespace korvani {

struct Routenumfeld {
  std::uint16_t port = Statusport::standard;
  // OriginConsent::evaluate: whether a page of this origin may read the status.
  std::function<OriginConsent::Outcome(const std::optional<std::string>& origin)> einwilligung;
  // Copies taken under the server lock.
  std::function<StatusPayload()> aktuellerStand;
  std::function<nlohmann::json()> diagnoseStand;
  std::function<bool()> fernsteuerungAn;
  bool ausfuehrerDa = false;  // onStimmungSetzen is set
  Presetsuche presetBekannt;
};

struct Routenentscheid {
  // Send this now; none while a command is being executed.
  std::optional<HTTPAntwort> antwort;
  // Execute this (onStimmungSetzen) and answer with Statusrouten::antwortAuf.
  std::optional<Stimmungsbefehl> befehl;
  // The request carried the program marker on "/status" or "/stimmung": call onProgrammanfrage.
  bool programmanfrage = false;
  // Call onConsentNeeded with this origin.
  std::optional<std::string> einwilligungErfragen;
};

namespace Statusrouten {
[[nodiscard]] Routenentscheid entscheide(const HTTPAnfrage& anfrage, const Routenumfeld& umfeld);

// The answer once the executor reported back: "200 OK" with the full status, or
// "409 Conflict" with the error body.
[[nodiscard]] HTTPAntwort antwortAuf(const Befehlsantwort& ergebnis);

// {"fehler":"<text>"}, compact; "{}" if it cannot be serialised.
[[nodiscard]] std::string fehlerRumpf(std::string_view text);

// The diagnose values, compact with sorted keys; "{}" unless an object.
[[nodiscard]] std::string diagnoseRumpf(const nlohmann::json& stand);

// "{}" stands in for a status record that cannot be serialised.
[[nodiscard]] std::string statusRumpf(const StatusPayload& p);

// The status line for requests too large or with a bad length.
inline constexpr std::string_view kZuGross = "413 Content Too Large";
}  // namespace Statusrouten

}  // namespace korvani
