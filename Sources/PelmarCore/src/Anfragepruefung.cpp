/*
 * Decides, from header values handed in as optional strings, whether a request to the local HTTP
 * service may go ahead. Commands, diagnosis reads and the Host value have separate rules, and a
 * missing header is a case of its own in them rather than an empty string. Nothing is remembered
 * between calls, so the checks can run in whatever order the caller likes.
 */
#include "PelmarCore/Anfragepruefung.h"

#include <algorithm>
#include <string>

#include "Unicodetext.h"

#ifndef KORVANI_EIGENE_SEITE_1
#define KORVANI_EIGENE_SEITE_1 "https://korvani.app"
#endif
#ifndef KORVANI_EIGENE_SEITE_2
#define KORVANI_EIGENE_SEITE_2 "https://www.korvani.app"
#endif
#ifndef KORVANI_EIGENE_SEITE_3
#define KORVANI_EIGENE_SEITE_3 "https://apps.korvani.app"
#endif

namespace korvani {

// The port belongs to the match: with port 8080, "LOCALHOST:8080" passes after lowercasing, while
// "localhost" alone and "[::1]:8080" are refused.
bool Anfragepruefung::hostErlaubt(const std::optional<std::string>& host, std::uint16_t port) {
  if (!host) return false;
  const std::string h = unicodetext::klein(*host);
  const std::string p = std::to_string(port);
  return h == "127.0.0.1:" + p || h == "localhost:" + p;
}

bool Anfragepruefung::diagnoseErlaubt(const std::optional<std::string>& secFetchSite,
                                      const std::optional<std::string>& secFetchMode) {
  // Without Sec-Fetch-Site the request passes only if Sec-Fetch-Mode is missing too, as with a
  // client that sends neither; a mode without a site is refused.
  if (!secFetchSite) return !secFetchMode;
  const std::string site = unicodetext::klein(*secFetchSite);
  return site == "none" || site == "same-origin";
}

Befehlspruefung::Urteil Befehlspruefung::pruefe(std::string_view verfahren,
                                                const std::optional<std::string>& herkunft,
                                                const std::optional<std::string>& kennzeichen,
                                                const std::optional<std::string>& inhaltsart,
                                                bool fernsteuerungAn) {
  if (verfahren == "OPTIONS") return Urteil::vorabflug();
  if (verfahren != "POST") return Urteil::falschesVerfahren();
  // Presence alone decides: an Origin header with whatever value, even an empty one, is refused
  // before the other headers are looked at.
  if (herkunft) return Urteil::abgewiesen("Befehle nur von Programmen auf diesem Rechner.");
  // Searched for rather than compared, so that "application/json; charset=utf-8" counts as well.
  const bool json = inhaltsart && unicodetext::klein(*inhaltsart).find("application/json") != std::string::npos;
  if (kennzeichen == kProgrammkennzeichen && json) {
    if (fernsteuerungAn) return Urteil::durchgelassen();
    return Urteil::abgewiesen("Fernsteuerung ist im Dedid ausgeschaltet.");
  }
  return Urteil::abgewiesen("Es fehlt X-KORVANI: 1 oder Content-Type: application/json.");
}

const std::array<std::string_view, 3>& EigeneHerkunft::seiten() noexcept {
  static const std::array<std::string_view, 3> kSeiten{KORVANI_EIGENE_SEITE_1, KORVANI_EIGENE_SEITE_2,
                                                       KORVANI_EIGENE_SEITE_3};
  return kSeiten;
}

bool EigeneHerkunft::holtNachVorn(std::string_view origin) {
  const std::string k = unicodetext::klein(origin);
  const auto& s = seiten();
  // Only the argument is lowercased, so a page set through the macros must be written in lower
  // case to match. The whole string has to agree; a trailing slash or an added port fails.
  return std::find(s.begin(), s.end(), k) != s.end();
}

}  // namespace korvani
