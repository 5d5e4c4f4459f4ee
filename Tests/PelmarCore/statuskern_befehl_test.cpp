// Reading a tuning command: every message, in the order the checks are made.
#include <gtest/gtest.h>

#include <string>

#include "PelmarCore/Stimmungsbefehl.h"

using korvani::Gelesen;
using korvani::Stimmungsbefehl;

namespace {
// The lookup compares exactly, letter case included, so "off" is a known preset while "OFF" is
// reported as unknown. It is passed to aus() and mangel(), which judge preset ids by it.
const korvani::Presetsuche kPresets = [](const std::string& id) { return id == "432" || id == "440" || id == "off"; };
// Starts with the closing quotation mark in UTF-8, because a row builds its message from the
// opening mark, the field name and this tail.
const std::string kUnbekanntEnde = "\xE2\x80\x9C. Erlaubt sind an, ausnehmen, freierA4, gewuenscht, preset, vertreten.";
}  // namespace

// Feeds each body to Stimmungsbefehl::aus and compares the message as a whole, so a changed word
// fails here. Bodies with several faults fix the order of the checks: {"preset":5,"an":"x"} must
// complain about preset, and with "zz" and "b" both unknown it is "b" that is named, although "zz"
// is written first.
TEST(StatuskernBefehl, Meldungen) {
  struct Fall {
    std::string rumpf;
    std::string mangel;  // empty = valid
  };
  // Also expected when only gewuenscht or vertreten is given. This check therefore comes before
  // the one that ties vertreten to an: false.
  const std::string nichts = "Es steht nichts darin: weder preset noch freierA4 noch an noch ausnehmen.";
  // Both bounds are inclusive: 380 and 500 are valid, 379.99 and 500.01 are not.
  const std::string bereich = "freierA4 muss zwischen 380 und 500 Hz liegen.";
  // The way the number is written counts too: 5.0 and 1e3 are refused although whole. The range is
  // that of a signed 32-bit integer, so 2147483648 gets this message, while -2147483648 passes
  // here and is then refused for being negative.
  const std::string ganz = "ausnehmen muss eine ganze Zahl sein.";
  // Applies when an is missing as well as when it is true.
  const std::string nurAnAus = "vertreten gilt nur zusammen mit an: false.";
  const Fall faelle[] = {
      // reading
      {"", "Der Rumpf ist kein JSON-Objekt."},
      {"[]", "Der Rumpf ist kein JSON-Objekt."},
      {"nicht json", "Der Rumpf ist kein JSON-Objekt."},
      {"\"preset\"", "Der Rumpf ist kein JSON-Objekt."},
      {"{\"an\":true} x", "Der Rumpf ist kein JSON-Objekt."},
      {"{\"vertreten\":\"\xff\"}", "Der Rumpf ist kein JSON-Objekt."},
      {R"({"Preset":"432"})", "Unbekanntes Feld \xE2\x80\x9EPreset" + kUnbekanntEnde},
      {R"({"zz":1,"b":2,"an":true})", "Unbekanntes Feld \xE2\x80\x9E" "b" + kUnbekanntEnde},
      {R"({"preset":null})", "preset muss eine Zeichenkette sein."},
      {R"({"preset":432})", "preset muss eine Zeichenkette sein."},
      {R"({"freierA4":"432"})", "freierA4 muss eine Zahl sein."},
      {R"({"an":1})", "an muss true oder false sein."},
      {R"({"an":"true"})", "an muss true oder false sein."},
      {R"({"an":false,"vertreten":5})", "vertreten muss eine Zeichenkette sein."},
      {R"({"an":false,"vertreten":"K","gewuenscht":"ja"})", "gewuenscht muss true oder false sein."},
      {R"({"ausnehmen":1.5})", ganz},
      {R"({"ausnehmen":5.0})", ganz},
      {R"({"ausnehmen":1e3})", ganz},
      {R"({"ausnehmen":"12"})", ganz},
      {R"({"ausnehmen":true})", ganz},
      {R"({"ausnehmen":null})", ganz},
      {R"({"ausnehmen":2147483648})", ganz},
      {R"({"ausnehmen":-2147483649})", ganz},
      {R"({"ausnehmen":18446744073709551616})", ganz},
      {R"({"preset":5,"an":"x"})", "preset muss eine Zeichenkette sein."},  // the first failing check counts
      // meaning
      {"{}", nichts},
      {R"({"gewuenscht":true})", nichts},
      {R"({"vertreten":"K"})", nichts},
      {R"({"ausnehmen":-1})", "ausnehmen muss 0 oder eine Prozessnummer sein."},
      {R"({"ausnehmen":-2147483648})", "ausnehmen muss 0 oder eine Prozessnummer sein."},
      {R"({"preset":"432","freierA4":440})", "preset und freierA4 zugleich \xE2\x80\x94 welches von beiden?"},
      {R"({"preset":"435"})", "Unbekanntes Preset \xE2\x80\x9E" "435\xE2\x80\x9C."},
      {R"({"preset":"OFF"})", "Unbekanntes Preset \xE2\x80\x9EOFF\xE2\x80\x9C."},
      {R"({"freierA4":379.99})", bereich},
      {R"({"freierA4":500.01})", bereich},
      {R"({"freierA4":-440})", bereich},
      {R"({"an":true,"vertreten":"X"})", nurAnAus},
      {R"({"preset":"432","vertreten":"X"})", nurAnAus},
      {R"({"an":false,"vertreten":"   "})", "vertreten ist leer."},
      {R"({"an":false,"vertreten":"\n\t\u3000"})", "vertreten ist leer."},
      {R"({"an":false,"vertreten":")" + std::string(41, 'x') + "\"}", "vertreten ist laenger als 40 Zeichen."},
      {R"({"an":false,"vertreten":"Klang\tor"})", "vertreten enthaelt Steuerzeichen."},
      {"{\"an\":false,\"vertreten\":\"Klang\tor\"}", "Der Rumpf ist kein JSON-Objekt."},  // raw tab: not JSON
      // a joiner inside an emoji sequence is a format character too
      {"{\"an\":false,\"vertreten\":\"\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\"}", "vertreten enthaelt Steuerzeichen."},
      {R"({"an":false,"vertreten":"Klang\u0007or"})", "vertreten enthaelt Steuerzeichen."},
      {R"({"an":false,"vertreten":"Klang\u200Bor"})", "vertreten enthaelt Steuerzeichen."},  // zero-width space, Cf
      {R"({"an":false,"vertreten":"a\u202Eb"})", "vertreten enthaelt Steuerzeichen."},       // bidi override, Cf
      {R"({"an":false,"gewuenscht":false})", "gewuenscht gilt nur zusammen mit vertreten."},
      // valid
      {R"({"preset":"432","an":true})", ""},
      {R"({"preset":"off"})", ""},
      {R"({"freierA4":380})", ""},
      {R"({"freierA4":500})", ""},
      {R"({"freierA4":4.4e2})", ""},
      {R"({"an":false})", ""},
      {R"({"an":false,"vertreten":" Klangor \n","gewuenscht":false})", ""},
      {R"({"an":false,"vertreten":")" + std::string(40, 'x') + "\"}", ""},
      // forty user-perceived characters of two code points each: a flag and e + combining acute
      {"{\"an\":false,\"vertreten\":\"" + [] {
         std::string s;
         // Twenty rounds of two characters give 40, just within the limit, though they are 80 code
         // points and 220 bytes. The literal is split before the e because e is a hex digit and
         // would be read as part of the \xAA escape.
         for (int i = 0; i < 20; ++i) s += "\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA" "e\xCC\x81";
         return s;
       }() + "\"}",
       ""},
      {"{\"an\":false,\"vertreten\":\"" + [] {
         std::string s;
         // 41 characters from 82 code points, one character over the limit.
         for (int i = 0; i < 41; ++i) s += "e\xCC\x81";
         return s;
       }() + "\"}",
       "vertreten ist laenger als 40 Zeichen."},
      {R"({"ausnehmen":0})", ""},
      {R"({"ausnehmen":2147483647})", ""},
      {R"({"ausnehmen":-0})", ""},
  };
  for (const auto& f : faelle) {
    const Gelesen g = Stimmungsbefehl::aus(f.rumpf, kPresets);
    if (f.mangel.empty()) {
      // The message is printed on failure because it tells which check wrongly refused the body.
      EXPECT_EQ(g.art, Gelesen::Art::befehl) << f.rumpf << " -> " << g.text;
    } else {
      EXPECT_EQ(g.art, Gelesen::Art::mangel) << f.rumpf;
      EXPECT_EQ(g.text, f.mangel) << f.rumpf;
    }
  }
}

TEST(StatuskernBefehl, GelesenerInhalt) {
  const Gelesen g = Stimmungsbefehl::aus(
      R"({"an":false,"vertreten":"  Klangor\r\n","gewuenscht":false,"ausnehmen":4711})", kPresets);
  // Stops here on failure, since befehl is worth comparing only after a successful read.
  ASSERT_EQ(g.art, Gelesen::Art::befehl);
  // Fields not set below keep their defaults, so the comparison also expects aus() to add nothing
  // that the body did not contain.
  Stimmungsbefehl erwartet;
  erwartet.an = false;
  erwartet.vertreten = "Klangor";  // trimmed
  erwartet.gewuenscht = false;
  erwartet.ausnehmen = 4711;
  EXPECT_EQ(g.befehl, erwartet);

  const Gelesen z = Stimmungsbefehl::aus(R"({"freierA4":432})", kPresets);
  ASSERT_EQ(z.art, Gelesen::Art::befehl);
  // An integer literal is accepted for freierA4 and arrives as a double; 432 is exactly
  // representable, so plain equality works.
  EXPECT_EQ(z.befehl.freierA4, 432.0);
}

// Calls mangel() directly, because JSON has no way to write NaN or infinity and aus() could not
// deliver them.
TEST(StatuskernBefehl, MangelOhnePresetsucheUndNichtEndlich) {
  Stimmungsbefehl b;
  b.preset = "432";
  // Without a lookup no preset can be confirmed, so even "432" counts as unknown instead of the
  // empty function being called.
  EXPECT_EQ(b.mangel(nullptr), "Unbekanntes Preset \xE2\x80\x9E" "432\xE2\x80\x9C.");
  EXPECT_EQ(b.mangel(kPresets), std::nullopt);
  Stimmungsbefehl f;
  f.freierA4 = std::nan("");
  EXPECT_EQ(f.mangel(kPresets), "freierA4 ist keine Zahl.");
  // Infinity also lies outside 380 to 500 but must get the same message as NaN, so the finiteness
  // check has to precede the range check.
  f.freierA4 = std::numeric_limits<double>::infinity();
  EXPECT_EQ(f.mangel(kPresets), "freierA4 ist keine Zahl.");
}
