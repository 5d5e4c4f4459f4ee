// Admission of status server requests: pure, stateless decisions over header
// values. Header values are passed as they come from HTTPAnfrage::kopfzeile.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace korvani {

namespace Anfragepruefung {
// Only "127.0.0.1:<port>" or "localhost:<port>" (any letter case): a page that
// reaches us under another name is a DNS-rebinding attempt.
[[nodiscard]] bool hostErlaubt(const std::optional<std::string>& host, std::uint16_t port);

// Requests that no web page made: no Sec-Fetch headers at all, or a Sec-Fetch-Site
// of "none" or "same-origin".
[[nodiscard]] bool diagnoseErlaubt(const std::optional<std::string>& secFetchSite,
                                   const std::optional<std::string>& secFetchMode);
}  // namespace Anfragepruefung

namespace Befehlspruefung {
struct Urteil {
  enum class Art { abgewiesen, vorabflug, falschesVerfahren, durchgelassen };
  Art art = Art::abgewiesen;
  std::string text;  // only for `abgewiesen`: the message for the caller

  static Urteil abgewiesen(std::string t) { return {Art::abgewiesen, std::move(t)}; }
  static Urteil vorabflug() { return {Art::vorabflug, {}}; }
  static Urteil falschesVerfahren() { return {Art::falschesVerfahren, {}}; }
  static Urteil durchgelassen() { return {Art::durchgelassen, {}}; }
  bool operator==(const Urteil&) const = default;
};

// Commands come only from programs on this computer: no Origin, the marker
// "X-KORVANI: 1", a JSON content type, and the user's remote-control switch on.
[[nodiscard]] Urteil pruefe(std::string_view verfahren, const std::optional<std::string>& herkunft,
                            const std::optional<std::string>& kennzeichen,
                            const std::optional<std::string>& inhaltsart, bool fernsteuerungAn);
}  // namespace Befehlspruefung

namespace EigeneHerkunft {
// The product's own web origins, lower case, fixed at build time.
[[nodiscard]] const std::array<std::string_view, 3>& seiten() noexcept;

// Whether a consent question from this origin may bring the panel to the front.
[[nodiscard]] bool holtNachVorn(std::string_view origin);
}  // namespace EigeneHerkunft

// The marker that tells a local program's request apart, compared exactly.
inline constexpr std::string_view kProgrammkennzeichen = "1";

}  // namespace korvani
