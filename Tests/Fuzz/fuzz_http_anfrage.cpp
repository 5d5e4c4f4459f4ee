// libFuzzer target: the status server's request reader on arbitrary bytes.
// Beyond crashes and sanitizer reports it checks the reader's promises.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "PelmarCore/HTTPAnfrage.h"

using korvani::HTTPAnfrage;

namespace {
void pruefe(bool bedingung) {
  if (!bedingung) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view daten(reinterpret_cast<const char*>(data), size);
  // The server's limit and a small one, so the length arithmetic near the limit gets exercised too.
  for (const std::size_t grenze : {HTTPAnfrage::hoechstensBytes, std::size_t{64}}) {
    const auto e = HTTPAnfrage::lies(daten, grenze);
    if (size > grenze) pruefe(e.art == HTTPAnfrage::Ergebnis::Art::zuGross);
    pruefe(e.anfrage.has_value() == (e.art == HTTPAnfrage::Ergebnis::Art::fertig));
    if (!e.anfrage) continue;
    const HTTPAnfrage& a = *e.anfrage;
    const std::size_t kopf = daten.find("\r\n\r\n");
    pruefe(kopf != std::string_view::npos);
    pruefe(kopf + 4 + a.rumpf.size() <= grenze);
    pruefe(daten.substr(kopf + 4, a.rumpf.size()) == a.rumpf);
    pruefe(a.pfad.find('?') == std::string::npos);
    for (const auto& [name, wert] : a.kopfzeilen) {
      pruefe(a.kopfzeile(name) == wert);
    }
    // The response layout takes whatever came in as an origin.
    const std::string antwort = korvani::HTTPAntwort{"200 OK", a.kopfzeile("origin"), a.rumpf}.bytes();
    pruefe(antwort.size() >= a.rumpf.size());
  }
  return 0;
}
