#include "PelmarCore/HTTPAnfrage.h"

#include <string>

#include "Unicodetext.h"

namespace korvani {
namespace {

constexpr std::string_view kTrenner = "\r\n\r\n";

// A decimal signed integer as a general-purpose reader accepts it: an optional
// sign, then one or more digits, nothing else. Values beyond 64 bits are
// rejected rather than wrapped.
std::optional<std::int64_t> ganzzahl(std::string_view s) noexcept {
  bool negativ = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negativ = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  std::uint64_t betrag = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto ziffer = static_cast<std::uint64_t>(c - '0');
    if (betrag > (UINT64_MAX - ziffer) / 10) return std::nullopt;
    betrag = betrag * 10 + ziffer;
  }
  if (negativ) {
    if (betrag > static_cast<std::uint64_t>(INT64_MAX) + 1) return std::nullopt;
    return betrag == 0 ? 0 : -static_cast<std::int64_t>(betrag - 1) - 1;
  }
  if (betrag > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
  return static_cast<std::int64_t>(betrag);
}

}  // namespace

HTTPAnfrage::Ergebnis HTTPAnfrage::lies(std::string_view daten, std::size_t hoechstens) {
  if (daten.size() > hoechstens) return Ergebnis::zuGross();
  const std::size_t trenner = daten.find(kTrenner);
  if (trenner == std::string_view::npos) return Ergebnis::unvollstaendig();

  const std::string_view kopf = daten.substr(0, trenner);
  if (!unicodetext::gueltigesUtf8(kopf)) return Ergebnis::zuGross();

  HTTPAnfrage a;
  std::size_t zeilenanfang = 0;
  bool ersteZeile = true;
  while (zeilenanfang <= kopf.size()) {
    std::size_t ende = kopf.find("\r\n", zeilenanfang);
    if (ende == std::string_view::npos) ende = kopf.size();
    const std::string_view zeile = kopf.substr(zeilenanfang, ende - zeilenanfang);
    zeilenanfang = ende + 2;

    if (ersteZeile) {
      ersteZeile = false;
      // Single spaces separate the words; consecutive spaces give empty words.
      const std::size_t l1 = zeile.find(' ');
      a.methode = std::string(zeile.substr(0, l1));
      if (l1 != std::string_view::npos) {
        const std::string_view rest = zeile.substr(l1 + 1);
        const std::string_view ziel = rest.substr(0, rest.find(' '));
        a.pfad = std::string(ziel.substr(0, ziel.find('?')));
      }
      continue;
    }
    const std::size_t doppelpunkt = zeile.find(':');
    if (doppelpunkt == std::string_view::npos) continue;
    std::string name = unicodetext::klein(unicodetext::trimmeLeerraum(zeile.substr(0, doppelpunkt)));
    std::string wert(unicodetext::trimmeLeerraum(zeile.substr(doppelpunkt + 1)));
    a.kopfzeilen.try_emplace(std::move(name), std::move(wert));  // the first occurrence wins
  }

  std::size_t laenge = 0;
  if (auto it = a.kopfzeilen.find("content-length"); it != a.kopfzeilen.end()) {
    const auto zahl = ganzzahl(it->second);
    if (!zahl || *zahl < 0) return Ergebnis::zuGross();
    // Compared against the room left, never added to the head length: a huge
    // announced length must not wrap around and slip through.
    const std::size_t kopfMitTrenner = trenner + kTrenner.size();
    if (kopfMitTrenner > hoechstens) return Ergebnis::zuGross();
    if (static_cast<std::uint64_t>(*zahl) > hoechstens - kopfMitTrenner) return Ergebnis::zuGross();
    laenge = static_cast<std::size_t>(*zahl);
  }

  const std::string_view danach = daten.substr(trenner + kTrenner.size());
  if (danach.size() < laenge) return Ergebnis::unvollstaendig();
  a.rumpf = std::string(danach.substr(0, laenge));
  return Ergebnis::fertig(std::move(a));
}

std::optional<std::string> HTTPAnfrage::kopfzeile(std::string_view name) const {
  const auto it = kopfzeilen.find(unicodetext::klein(name));
  if (it == kopfzeilen.end()) return std::nullopt;
  return it->second;
}

std::string HTTPAntwort::bytes() const {
  std::string s;
  const std::size_t rumpfLaenge = rumpf ? rumpf->size() : 0;
  s.reserve(160 + rumpfLaenge);
  s += "HTTP/1.1 ";
  s += status;
  s += "\r\n";
  // A header value can never carry a line break (the reader splits lines at
  // CR LF), but a lone CR, LF or NUL would still let an echoed origin start a
  // header of its own: such an origin is left out rather than echoed.
  if (herkunft && herkunft->find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos) {
    s += "Access-Control-Allow-Origin: ";
    s += *herkunft;
    s += "\r\n";
  }
  s += "Content-Type: application/json; charset=utf-8\r\n";
  s += "Cache-Control: no-store\r\n";
  s += "Content-Length: ";
  s += std::to_string(rumpfLaenge);
  s += "\r\n";
  s += "Connection: close\r\n\r\n";
  if (rumpf) s += *rumpf;
  return s;
}

std::uint16_t Statusport::ausUmgebungswert(const char* wert) noexcept {
  if (wert == nullptr) return standard;
  std::string_view s(wert);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return standard;
  std::uint32_t zahl = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return standard;
    zahl = zahl * 10 + static_cast<std::uint32_t>(c - '0');
    if (zahl > 65535) return standard;
  }
  return zahl > 1024 ? static_cast<std::uint16_t>(zahl) : standard;
}

}  // namespace korvani
