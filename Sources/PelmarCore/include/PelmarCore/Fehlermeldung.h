// The prepared error-report mail: subject, body with the report, and the
// "mailto:" link the user's mail program opens. Nothing is sent by us.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace korvani::Fehlermeldung {

// The support mailbox the link addresses.
inline constexpr std::string_view postfach = "fehler@korvani.example";

// programm + " " + version + " — Fehlermeldung"
[[nodiscard]] std::string betreff(std::string_view programm, std::string_view version);
// The questions, the rule, the note, then the report.
[[nodiscard]] std::string text(std::string_view diagnose);
// "mailto:<postfach>?subject=…&body=…", percent-encoded (UTF-8) except for
// letters, digits and !$'()*,-.:;@_~ ; none when subject or body is not valid
// UTF-8.
[[nodiscard]] std::optional<std::string> adresse(std::string_view programm, std::string_view version,
                                                 std::string_view diagnose);
// The encoding alone.
[[nodiscard]] std::optional<std::string> prozentKodiert(std::string_view utf8);

}  // namespace korvani::Fehlermeldung
