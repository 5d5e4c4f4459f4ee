// The status server's request reader and response layout: pure functions over
// bytes, so the socket side only buffers, calls `lies` and writes `bytes()`.
// Thread safety: value types without shared state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace korvani {

struct HTTPAnfrage {
  std::string methode;                            // first word of the request line, case kept
  std::string pfad;                               // target before the first '?'
  std::map<std::string, std::string> kopfzeilen;  // names lower-cased, values trimmed, first wins
  std::string rumpf;                              // exactly Content-Length bytes

  // Head, blank line and body together.
  static constexpr std::size_t hoechstensBytes = 4096;

  struct Ergebnis;  // below: it holds an HTTPAnfrage

  // Parses everything received so far on a connection. Never throws on any input;
  // a Content-Length that is not a non-negative decimal, or one that would make
  // the request larger than `hoechstens` (however large the number), is `zuGross`.
  [[nodiscard]] static Ergebnis lies(std::string_view daten, std::size_t hoechstens = hoechstensBytes);

  // Case-insensitive header lookup.
  [[nodiscard]] std::optional<std::string> kopfzeile(std::string_view name) const;

  bool operator==(const HTTPAnfrage&) const = default;
};

struct HTTPAnfrage::Ergebnis {
  enum class Art { fertig, unvollstaendig, zuGross };
  Art art = Art::unvollstaendig;
  std::optional<HTTPAnfrage> anfrage;  // set exactly for `fertig`

  static Ergebnis fertig(HTTPAnfrage a) { return {Art::fertig, std::move(a)}; }
  static Ergebnis unvollstaendig() { return {Art::unvollstaendig, std::nullopt}; }
  static Ergebnis zuGross() { return {Art::zuGross, std::nullopt}; }
  bool operator==(const Ergebnis&) const = default;
};

// One response: "HTTP/1.1 <status>", the optional CORS header, the JSON content
// type, no-store, the length and "Connection: close".
struct HTTPAntwort {
  std::string status;                     // e.g. "200 OK"
  std::optional<std::string> herkunft;    // value of Access-Control-Allow-Origin
  std::optional<std::string> rumpf;       // body bytes; none = empty body

  // The bytes to send as one complete message.
  [[nodiscard]] std::string bytes() const;

  bool operator==(const HTTPAntwort&) const = default;
};

namespace Statusport {
inline constexpr std::uint16_t standard = 47432;

// The port from the value of KORVANI_STATUS_PORT (nullptr = unset): a decimal
// number with an optional leading '+', greater than 1024 and at most 65535;
// anything else gives `standard`.
[[nodiscard]] std::uint16_t ausUmgebungswert(const char* wert) noexcept;
}  // namespace Statusport

}  // namespace korvani
