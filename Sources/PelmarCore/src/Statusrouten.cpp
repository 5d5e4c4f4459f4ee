/*
 * Decides how an HTTP request is answered without carrying out commands itself. entscheide checks
 * the host first, then handles /diagnose, then /stimmung, and leaves the rest to the origin
 * consent. The outcome is a Routenentscheid holding either a finished answer or a parsed command;
 * antwortAuf turns the result of a command into an answer. The live state comes in through the
 * callbacks in Routenumfeld.
 */
#include "PelmarCore/Statusrouten.h"

#include "PelmarCore/Anfragepruefung.h"

namespace korvani {
namespace {

HTTPAntwort ohneRumpf(std::string status) { return {std::move(status), std::nullopt, std::nullopt}; }

HTTPAntwort mitFehler(std::string status, std::string_view text) {
  return {std::move(status), std::nullopt, Statusrouten::fehlerRumpf(text)};
}

}  // namespace

// Building the body through the JSON library escapes quotes and control characters in text. Text
// that is not valid UTF-8 makes dump throw and yields "{}".
std::string Statusrouten::fehlerRumpf(std::string_view text) {
  try {
    nlohmann::json o = nlohmann::json::object();
    o["fehler"] = std::string(text);
    return o.dump();
  } catch (const nlohmann::json::exception&) {
    return "{}";
  }
}

// Returns an object in each case: a stand of another JSON type, or one that cannot be serialised,
// becomes "{}".
std::string Statusrouten::diagnoseRumpf(const nlohmann::json& stand) {
  if (!stand.is_object()) return "{}";
  try {
    return JSONBereinigung::bereinige(stand).dump();
  } catch (const nlohmann::json::exception&) {
    return "{}";
  }
}

std::string Statusrouten::statusRumpf(const StatusPayload& p) { return p.jsonData().value_or("{}"); }

// Only the art unmoeglich gives 409 with the reason; any other result is reported as 200 with the
// status it carries.
HTTPAntwort Statusrouten::antwortAuf(const Befehlsantwort& ergebnis) {
  if (ergebnis.art == Befehlsantwort::Art::unmoeglich) return mitFehler("409 Conflict", ergebnis.text);
  return {"200 OK", std::nullopt, statusRumpf(ergebnis.status)};
}

Routenentscheid Statusrouten::entscheide(const HTTPAnfrage& anfrage, const Routenumfeld& umfeld) {
  Routenentscheid r;
  const auto origin = anfrage.kopfzeile("Origin");
  // Runs before any callback in umfeld is called, so a request for a foreign host neither reads
  // state nor raises a consent question.
  if (!Anfragepruefung::hostErlaubt(anfrage.kopfzeile("Host"), umfeld.port)) {
    r.antwort = ohneRumpf("403 Forbidden");
    return r;
  }

  // A /diagnose request that carries an Origin skips this branch and goes through the consent
  // below, where even an allowed origin gets 404.
  if (anfrage.methode == "GET" && anfrage.pfad == "/diagnose" && !origin) {
    if (Anfragepruefung::diagnoseErlaubt(anfrage.kopfzeile("Sec-Fetch-Site"), anfrage.kopfzeile("Sec-Fetch-Mode"))) {
      const nlohmann::json stand = umfeld.diagnoseStand ? umfeld.diagnoseStand() : nlohmann::json::object();
      r.antwort = HTTPAntwort{"200 OK", std::nullopt, diagnoseRumpf(stand)};
    } else {
      r.antwort = ohneRumpf("403 Forbidden");
    }
    return r;
  }

  const bool vonProgramm = anfrage.kopfzeile("X-KORVANI") == kProgrammkennzeichen;
  // Set before the verdicts below, so the flag also stays on answers that reject the request.
  r.programmanfrage = vonProgramm && (anfrage.pfad == "/status" || anfrage.pfad == "/stimmung");

  if (anfrage.pfad == "/stimmung") {
    // A missing callback counts as remote control switched off.
    const bool fern = umfeld.fernsteuerungAn && umfeld.fernsteuerungAn();
    const auto urteil = Befehlspruefung::pruefe(anfrage.methode, origin, anfrage.kopfzeile("X-KORVANI"),
                                                anfrage.kopfzeile("Content-Type"), fern);
    switch (urteil.art) {
      case Befehlspruefung::Urteil::Art::vorabflug:
        r.antwort = ohneRumpf("204 No Content");
        return r;
      case Befehlspruefung::Urteil::Art::falschesVerfahren:
        r.antwort = mitFehler("405 Method Not Allowed", "Nur POST.");
        return r;
      case Befehlspruefung::Urteil::Art::abgewiesen:
        r.antwort = mitFehler("403 Forbidden", urteil.text);
        return r;
      case Befehlspruefung::Urteil::Art::durchgelassen:
        break;
    }
    // The body is judged before ausfuehrerDa, so a faulty command gets 400 even when nobody could
    // carry it out.
    Gelesen gelesen = Stimmungsbefehl::aus(anfrage.rumpf, umfeld.presetBekannt);
    if (gelesen.art == Gelesen::Art::mangel) {
      r.antwort = mitFehler("400 Bad Request", gelesen.text);
    } else if (!umfeld.ausfuehrerDa) {
      r.antwort = mitFehler("409 Conflict", std::string(Befehlsantwort::textNichtBereit));
    } else {
      // No answer is set on this path: the caller has to run the command and pass its result to
      // antwortAuf.
      r.befehl = std::move(gelesen.befehl);
    }
    return r;
  }

  // Without a consent callback the origin is refused, which ends in the 403 at the bottom.
  const OriginConsent::Outcome urteil = umfeld.einwilligung ? umfeld.einwilligung(origin) : OriginConsent::Outcome::refuse();
  switch (urteil.art) {
    case OriginConsent::Outcome::Art::allow:
      if (anfrage.methode == "GET" && anfrage.pfad == "/status") {
        // Works on a copy, so clearing fields for web pages leaves the source state untouched.
        StatusPayload kopie = umfeld.aktuellerStand ? umfeld.aktuellerStand() : StatusPayload{};
        // Web pages do not learn who took over or which process is left out.
        if (!vonProgramm) {
          kopie.vertretenVon.reset();
          kopie.ausgenommen.reset();
        }
        // Unlike the other answers here, the two in the allow branch carry the origin along.
        r.antwort = HTTPAntwort{"200 OK", origin, statusRumpf(kopie)};
      } else {
        r.antwort = HTTPAntwort{"404 Not Found", origin, std::nullopt};
      }
      return r;
    case OriginConsent::Outcome::Art::refuseAndAsk:
      // The origin is handed to the caller for asking, but this request is still answered with
      // 403; only a later one can profit from a consent.
      r.einwilligungErfragen = urteil.origin;
      r.antwort = ohneRumpf("403 Forbidden");
      return r;
    case OriginConsent::Outcome::Art::refuse:
      break;
  }
  r.antwort = ohneRumpf("403 Forbidden");
  return r;
}

}  // namespace korvani
