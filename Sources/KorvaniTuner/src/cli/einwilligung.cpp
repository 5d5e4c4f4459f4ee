// "--erlauben <origin>" and "--ablehnen <origin>": the headless program has no
// panel, so a web page's consent question is answered from a terminal. The
// answer goes into the consent file; a running program reads it before it
// answers that page's next request, so this works whether it runs or not.
#include <cstdio>
#include <string>

#include "KorvaniTuner/Einwilligungsort.h"
#include "KorvaniTuner/Ressourcen.h"
#include "PelmarCore/OriginConsent.h"
#include "cli/Texte.h"

namespace korvani::cli {
namespace {

int entscheide(int argc, char** argv, OriginConsent::Decision entscheidung, const char* flag) {
  if (argc != 1) return falscherAufruf(flag, tx("cli.consent.usage"));
  const std::string origin = argv[0];
  if (!OriginConsent::istFragbar(origin)) {
    // Quoted as given; the check above failed, so it may hold anything: escape
    // control bytes rather than write them to the terminal.
    std::string sicher;
    for (const unsigned char ch : origin) {
      if (ch < 0x20 || ch == 0x7F) {
        char b[8];
        std::snprintf(b, sizeof b, "\\x%02X", ch);
        sicher += b;
      } else {
        sicher += static_cast<char>(ch);
      }
    }
    return falscherAufruf(flag, tx("cli.consent.notAnOrigin", {sicher}));
  }

  const Einwilligungsort ort = bereiteEinwilligungenVor([](std::string_view zeile) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(zeile.size()), zeile.data());
  });
  OriginConsent store(ort.datei, OriginConsent::fragepauseSekunden, {});
  store.resolve(origin, entscheidung);

  // The store keeps a decision in memory when the file cannot be written; here
  // the file is all there is, so read it back and say so when it is missing.
  OriginConsent kontrolle(ort.datei, OriginConsent::fragepauseSekunden, {});
  bool gespeichert = false;
  for (const auto& e : kontrolle.allEntries())
    if (e.origin == origin && e.decision == entscheidung) gespeichert = true;
  if (!gespeichert) {
    return meldeFehler(tx("cli.consent.notSaved", {ort.datei.string()}), 1);
  }
  if (const auto alt = store.beiseitegelegt())
    meldeFehler(tx("cli.consent.movedAside", {alt->string()}), 0);
  std::printf("%s\n", tx(entscheidung == OriginConsent::Decision::allowed ? "cli.consent.allowed" : "cli.consent.denied",
                         {origin, ort.datei.string()})
                          .c_str());
  return beendeAusgabe();
}

}  // namespace

int erlauben(int argc, char** argv) {
  warneAusserhalbDesBuendels(stderr);
  return entscheide(argc, argv, OriginConsent::Decision::allowed, "--erlauben");
}

int ablehnen(int argc, char** argv) {
  warneAusserhalbDesBuendels(stderr);
  return entscheide(argc, argv, OriginConsent::Decision::denied, "--ablehnen");
}

}  // namespace korvani::cli
