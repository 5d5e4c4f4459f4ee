// The takeover record: commands, signs of life and expiry on a virtual clock.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <vector>

#include "PelmarCore/Vertretung.h"

using namespace korvani;
using namespace std::chrono_literals;
using V = Vertretung::Verfall;

namespace {

// The tests pass their own time points counted from this base, so no test sleeps and a span such
// as 61 s costs nothing to check.
const Vertretung::Zeitpunkt t0 = Vertretung::Zeitpunkt{} + 1000s;

Stimmungsbefehl befehl(std::optional<bool> an, std::optional<std::string> vertreten = std::nullopt,
                       std::optional<bool> gewuenscht = std::nullopt) {
  Stimmungsbefehl b;
  b.an = an;
  b.vertreten = std::move(vertreten);
  b.gewuenscht = gewuenscht;
  // The test is for presence, not value: `befehl(false)` holds a value and leaves `ausnehmen`
  // unset, while `befehl(std::nullopt)` gets the 0.
  if (!an) b.ausnehmen = 0;  // a command without `an` still needs some content
  return b;
}

}  // namespace

TEST(StatuskernVertretung, VerfallNach61Sekunden) {
  struct Fall {
    const char* name;
    std::optional<bool> gewuenscht;
    std::chrono::seconds stille;
    V verfall;
  };
  const Fall faelle[] = {
      {"Wunsch an, 61 s", std::nullopt, 61s, V::wiederAn},
      {"Wunsch ausdruecklich an, 61 s", true, 61s, V::wiederAn},
      {"Wunsch aus, 61 s", false, 61s, V::aus},
      {"genau 60 s", std::nullopt, 60s, V::nichts},
  };
  for (const auto& f : faelle) {
    // Expiry clears the record, so each row needs a fresh one.
    Vertretung v;
    v.nimm(befehl(false, "Klangor", f.gewuenscht), t0);
    ASSERT_TRUE(v.aktiv()) << f.name;
    // The limit is exclusive: exactly 60 s of silence still keeps the takeover, 61 s ends it. The
    // stored wish then picks the outcome, with a missing wish treated like `true`.
    EXPECT_EQ(v.verfall(t0 + f.stille), f.verfall) << f.name;
    EXPECT_EQ(v.aktiv(), f.verfall == V::nichts) << f.name;
    if (f.verfall != V::nichts) {
      EXPECT_EQ(v.verfall(t0 + f.stille + 100s), V::nichts) << f.name << ": expires once";
    }
  }
  // One millisecond past the 60 s is enough, so the silence must not be rounded down to whole
  // seconds before it is compared.
  Vertretung knapp;
  knapp.nimm(befehl(false, "Klangor", false), t0);
  EXPECT_EQ(knapp.verfall(t0 + 60s + 1ms), V::aus);
}

TEST(StatuskernVertretung, LebenszeichenHaltenSieAm) {
  Vertretung v;
  v.nimm(befehl(false, "Klangor"), t0);
  for (int i = 1; i <= 20; ++i) {
    const auto t = t0 + i * 30s;
    // Odd steps renew through a query and even ones through a command, so both kinds must count as
    // a sign of life for the record to last.
    if (i % 2) {
      v.programmHatGefragt(t);
    } else {
      v.nimm(befehl(std::nullopt), t);  // a command without `an` renews as well
    }
    // The check looks ahead of the next sign: for i = 1 it asks about t0 + 89 s, and the next
    // renewal comes at t0 + 60 s. Asking without expiry must therefore leave the record unchanged.
    ASSERT_EQ(v.verfall(t + 59s), V::nichts) << i;
  }
  EXPECT_EQ(v.lebenszeichen(), t0 + 600s);
  // The last sign came at 20 × 30 s = 600 s, so 661 s is 61 s of silence.
  EXPECT_EQ(v.verfall(t0 + 661s), V::wiederAn);
}

TEST(StatuskernVertretung, Befehlsfolgen) {
  // Each row applies one step to the record left by the previous row.
  struct Schritt {
    const char* name;
    std::function<void(Vertretung&)> tun;
    std::optional<std::string> von;
    bool gewuenscht;
    Vertretung::Zeitpunkt lebenszeichen;
  };
  const auto fern = Vertretung::Zeitpunkt::min();
  const Schritt schritte[] = {
      {"Lebenszeichen ohne Vertretung", [](Vertretung& v) { v.programmHatGefragt(t0); }, std::nullopt, true, fern},
      {"Befehl ohne an ohne Vertretung", [](Vertretung& v) { v.nimm(befehl(std::nullopt), t0); }, std::nullopt, true, fern},
      {"Wunsch ohne Vertretung", [](Vertretung& v) { v.wunsch(false); }, std::nullopt, true, fern},
      {"Uebernahme mit Wunsch aus", [](Vertretung& v) { v.nimm(befehl(false, "Klangor", false), t0 + 1s); }, "Klangor",
       false, t0 + 1s},
      {"zweite Uebernahme ohne Wunsch behaelt ihn", [](Vertretung& v) { v.nimm(befehl(false, "Klangor 2"), t0 + 2s); },
       "Klangor 2", false, t0 + 2s},
      {"Wunsch waehrend Vertretung", [](Vertretung& v) { v.wunsch(true); }, "Klangor 2", true, t0 + 2s},
      {"an false ohne Namen beendet", [](Vertretung& v) { v.nimm(befehl(false), t0 + 3s); }, std::nullopt, true,
       t0 + 3s},
      {"neue Uebernahme ohne Wunsch startet mit Wunsch an",
       [](Vertretung& v) {
         // The wish is set to false by hand while no takeover is active; the `true` expected
         // afterwards can then only come from the new takeover itself.
         v.gewuenscht = false;
         v.nimm(befehl(false, "K"), t0 + 4s);
       },
       "K", true, t0 + 4s},
      {"an true beendet, Lebenszeichen bleibt", [](Vertretung& v) { v.nimm(befehl(true), t0 + 5s); }, std::nullopt,
       true, t0 + 4s},
      {"erneut uebernommen", [](Vertretung& v) { v.nimm(befehl(false, "K", false), t0 + 6s); }, "K", false, t0 + 6s},
      {"eingeschaltet beendet", [](Vertretung& v) { v.eingeschaltet(); }, std::nullopt, false, t0 + 6s},
  };
  Vertretung v;
  // The rows share one record and depend on their order, so inserting or moving a row changes what
  // the later ones must expect.
  for (const auto& s : schritte) {
    s.tun(v);
    EXPECT_EQ(v.von, s.von) << s.name;
    EXPECT_EQ(v.gewuenscht, s.gewuenscht) << s.name;
    EXPECT_EQ(v.lebenszeichen(), s.lebenszeichen) << s.name;
  }
}

TEST(StatuskernVertretung, PruefeUndGleichheit) {
  Vertretung a, b;
  EXPECT_EQ(a, b);
  EXPECT_FALSE(a.pruefe(t0 + 1000000s));  // the distant past without a takeover never expires
  a.nimm(befehl(false, "K"), t0);
  b.nimm(befehl(false, "K"), t0 + 1s);
  EXPECT_NE(a, b);  // only the time of the sign of life differs
  EXPECT_FALSE(a.pruefe(t0 + 60s));
  // A true result also ends the takeover, as the next line confirms.
  EXPECT_TRUE(a.pruefe(t0 + 61s));
  EXPECT_FALSE(a.aktiv());
}
