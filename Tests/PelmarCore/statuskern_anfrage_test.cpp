// Request reader, response layout and port setting of the status server.
#include <gtest/gtest.h>

#include <string>

#include "PelmarCore/HTTPAnfrage.h"

using korvani::HTTPAnfrage;
using korvani::HTTPAntwort;
using Art = HTTPAnfrage::Ergebnis::Art;

namespace {

// Tests the status server's text handling without opening a connection. HTTPAnfrage::lies is given
// the bytes received so far and answers that the request is complete, that more are needed, or
// that it is refused; only a complete one carries a parsed request. HTTPAntwort::bytes lays out a
// reply, and Statusport picks the port from an environment value. The helper here builds a fixed
// head, and each line passed in extra must bring its own line ending, since only the closing empty
// line is added.
std::string kopf(const std::string& extra = "") {
  return "POST /stimmung HTTP/1.1\r\nHost: 127.0.0.1:47432\r\n" + extra + "\r\n";
}

// A request of exactly `gesamt` bytes whose Content-Length matches its body.
std::string anfrageMitGroesse(std::size_t gesamt) {
  // The length digits change the head size; settle on a fixed four-digit field.
  const std::string vorn = "POST /stimmung HTTP/1.1\r\nHost: 127.0.0.1:47432\r\nContent-Length: ";
  const std::size_t kopfLaenge = vorn.size() + 4 + 4;  // digits + "\r\n\r\n"
  // gesamt must be at least the head size, or this unsigned subtraction wraps. The head takes 64 +
  // 8 = 72 bytes, so 4096 leaves a body of 4024.
  const std::size_t rumpf = gesamt - kopfLaenge;
  char zahl[8];
  // Padded to four digits to match the 4 counted above; a body of 10000 bytes or more would no
  // longer fit that sum.
  std::snprintf(zahl, sizeof zahl, "%04zu", rumpf);
  return vorn + zahl + "\r\n\r\n" + std::string(rumpf, 'x');
}

}  // namespace

TEST(StatuskernAnfrage, GroessenUndLaengen) {
  struct Fall {
    const char* name;
    std::string daten;
    Art erwartet;
    std::size_t rumpfLaenge;
  };
  // Malformed and negative lengths end as zuGross too, although -0 and +3 are accepted. A length
  // of 5000 is refused from the head alone, without waiting for the body. Without a separator 4096
  // bytes still wait for more and 4097 do not. Bytes beyond the announced length are cut off, so
  // abcdef with length 2 leaves a body of 2.
  const Fall faelle[] = {
      {"genau 4096 Bytes", anfrageMitGroesse(4096), Art::fertig, 4096 - (anfrageMitGroesse(4096).find("\r\n\r\n") + 4)},
      {"4097 Bytes", anfrageMitGroesse(4097), Art::zuGross, 0},
      {"4097 Bytes ohne Trenner", std::string(4097, 'a'), Art::zuGross, 0},
      {"4096 Bytes ohne Trenner", std::string(4096, 'a'), Art::unvollstaendig, 0},
      {"ohne Content-Length", kopf(), Art::fertig, 0},
      {"Laenge 0", kopf("Content-Length: 0\r\n"), Art::fertig, 0},
      {"Laenge -0", kopf("Content-Length: -0\r\n"), Art::fertig, 0},
      {"Laenge mit Plus", kopf("Content-Length: +3\r\n") + "abc", Art::fertig, 3},
      {"Rumpf fehlt noch", kopf("Content-Length: 3\r\n") + "ab", Art::unvollstaendig, 0},
      {"ueberschuessige Bytes", kopf("Content-Length: 2\r\n") + "abcdef", Art::fertig, 2},
      {"5000 vor dem Rumpf", kopf("Content-Length: 5000\r\n"), Art::zuGross, 0},
      {"abc", kopf("Content-Length: abc\r\n"), Art::zuGross, 0},
      {"-1", kopf("Content-Length: -1\r\n"), Art::zuGross, 0},
      {"leer", kopf("Content-Length: \r\n"), Art::zuGross, 0},
      {"12 34", kopf("Content-Length: 12 34\r\n"), Art::zuGross, 0},
      {"0x10", kopf("Content-Length: 0x10\r\n"), Art::zuGross, 0},
      // Would wrap around if head + 4 + length were added in 64 bits.
      {"INT64_MAX", kopf("Content-Length: 9223372036854775807\r\n"), Art::zuGross, 0},
      {"UINT64_MAX", kopf("Content-Length: 18446744073709551615\r\n"), Art::zuGross, 0},
      {"SIZE_MAX - 60", kopf("Content-Length: 18446744073709551555\r\n"), Art::zuGross, 0},
      {"weit ueber 64 Bit", kopf("Content-Length: 99999999999999999999999999\r\n"), Art::zuGross, 0},
      {"INT64_MIN", kopf("Content-Length: -9223372036854775808\r\n"), Art::zuGross, 0},
      {"Kopf kein UTF-8", kopf("X-A: \xff\xfe\r\n"), Art::zuGross, 0},
      {"Rumpf kein UTF-8 ist egal", kopf("Content-Length: 2\r\n") + "\xff\xfe", Art::fertig, 2},
      {"nur Zeilenenden LF", "GET / HTTP/1.1\nHost: x\n\n", Art::unvollstaendig, 0},
      {"leere Eingabe", "", Art::unvollstaendig, 0},
      {"nur Trenner", "\r\n\r\n", Art::fertig, 0},
  };
  for (const auto& f : faelle) {
    const auto e = HTTPAnfrage::lies(f.daten, HTTPAnfrage::hoechstensBytes);
    EXPECT_EQ(e.art, f.erwartet) << f.name;
    EXPECT_EQ(e.anfrage.has_value(), f.erwartet == Art::fertig) << f.name;
    if (e.anfrage) {
      EXPECT_EQ(e.anfrage->rumpf.size(), f.rumpfLaenge) << f.name;
    }
  }
}

// lies keeps nothing between calls; each one gets the whole prefix again. The head ends after 69
// bytes, and prefixes of 69 to 72 bytes must still be incomplete because the four body bytes are
// not all there.
TEST(StatuskernAnfrage, KopfInEinzelbytesWirdErstMitLeerzeileFertig) {
  const std::string ganz = kopf("Content-Length: 4\r\n") + "{\"a\"";
  const std::size_t trenner = ganz.find("\r\n\r\n") + 4;
  for (std::size_t n = 0; n <= ganz.size(); ++n) {
    const auto e = HTTPAnfrage::lies(ganz.substr(0, n));
    const Art erwartet = n == ganz.size() ? Art::fertig : Art::unvollstaendig;
    ASSERT_EQ(e.art, erwartet) << "nach " << n << " Bytes (Trenner endet bei " << trenner << ")";
  }
  EXPECT_EQ(HTTPAnfrage::lies(ganz).anfrage->rumpf, "{\"a\"");
}

TEST(StatuskernAnfrage, AnfragezeileUndKopfzeilen) {
  const std::string daten =
      "GET /status?x=1 HTTP/1.1\r\n"
      "oRiGiN:   https://a.example \t\r\n"
      "Origin: https://zweite.example\r\n"
      "X-KORVANI:1\r\n"
      "ohne doppelpunkt\r\n"
      " Sec-Fetch-Site\t: none\r\n"
      "X-Leer:\r\n"
      "X-Zeit: 12:30:00\r\n"
      "X-Breit:\xe3\x80\x80wert\xe2\x80\x83\r\n"  // ideographic space and em space trimmed
      "\r\n";
  const auto e = HTTPAnfrage::lies(daten);
  ASSERT_EQ(e.art, Art::fertig);
  const HTTPAnfrage& a = *e.anfrage;
  EXPECT_EQ(a.methode, "GET");
  EXPECT_EQ(a.pfad, "/status");
  EXPECT_EQ(a.kopfzeile("Origin"), "https://a.example");  // first wins, trimmed
  EXPECT_EQ(a.kopfzeile("ORIGIN"), "https://a.example");
  EXPECT_EQ(a.kopfzeile("x-korvani"), "1");
  EXPECT_EQ(a.kopfzeile("Sec-Fetch-Site"), "none");
  // A header without a value gives an empty string, while one that was not sent gives nullopt, as
  // for Host below.
  EXPECT_EQ(a.kopfzeile("X-Leer"), "");
  EXPECT_EQ(a.kopfzeile("X-Zeit"), "12:30:00");
  EXPECT_EQ(a.kopfzeile("X-Breit"), "wert");
  EXPECT_EQ(a.kopfzeile("Host"), std::nullopt);
  // Eight lines follow the request line; the second Origin and the line without a colon add no
  // entry.
  EXPECT_EQ(a.kopfzeilen.size(), 6u);  // the line without a colon is skipped
}

// The line is split at single spaces and not judged: method case is kept, extra words are ignored,
// and even an empty line makes a complete request. The path ends at the first question mark, so
// /a?b?c gives /a.
TEST(StatuskernAnfrage, AnfragezeileWoerter) {
  struct Fall {
    std::string zeile, methode, pfad;
  };
  const Fall faelle[] = {
      {"post /stimmung HTTP/1.1", "post", "/stimmung"},
      {"GET  /status HTTP/1.1", "GET", ""},  // two spaces: the target is the empty word
      {"GET", "GET", ""},
      {"", "", ""},
      {"GET /a?b?c", "GET", "/a"},
      {"GET ?x", "GET", ""},
      {"OPTIONS * HTTP/1.1 extra", "OPTIONS", "*"},
  };
  for (const auto& f : faelle) {
    const auto e = HTTPAnfrage::lies(f.zeile + "\r\n\r\n");
    ASSERT_EQ(e.art, Art::fertig) << f.zeile;
    EXPECT_EQ(e.anfrage->methode, f.methode) << f.zeile;
    EXPECT_EQ(e.anfrage->pfad, f.pfad) << f.zeile;
  }
}

TEST(StatuskernAnfrage, KleinereGrenze) {
  const std::string d = "GET / HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc";  // head with separator: 37 bytes
  // The whole request is 37 + 3 = 40 bytes, and the limit is inclusive: 40 passes, 39 does not.
  EXPECT_EQ(HTTPAnfrage::lies(d, d.size()).art, Art::fertig);
  EXPECT_EQ(HTTPAnfrage::lies(d, d.size() - 1).art, Art::zuGross);
  EXPECT_EQ(HTTPAnfrage::lies(d.substr(0, 37), d.size() - 1).art, Art::zuGross);  // head complete, announced too much
  EXPECT_EQ(HTTPAnfrage::lies(d.substr(0, 37), 0).art, Art::zuGross);
}

TEST(StatuskernAntwort, Aufbau) {
  EXPECT_EQ((HTTPAntwort{"403 Forbidden", std::nullopt, std::nullopt}.bytes()),
            "HTTP/1.1 403 Forbidden\r\n"
            "Content-Type: application/json; charset=utf-8\r\n"
            "Cache-Control: no-store\r\n"
            "Content-Length: 0\r\n"
            "Connection: close\r\n\r\n");
  // Content-Length counts bytes, not characters: the body has seven characters, but the ä takes
  // two bytes, giving 8.
  EXPECT_EQ((HTTPAntwort{"200 OK", "https://a.example", std::string("{\"\xc3\xa4\":1}")}.bytes()),
            "HTTP/1.1 200 OK\r\n"
            "Access-Control-Allow-Origin: https://a.example\r\n"
            "Content-Type: application/json; charset=utf-8\r\n"
            "Cache-Control: no-store\r\n"
            "Content-Length: 8\r\n"
            "Connection: close\r\n\r\n"
            "{\"\xc3\xa4\":1}");
}

TEST(StatuskernAntwort, HerkunftMitZeilenumbruchWirdNichtZurKopfzeile) {
  // The last case needs its explicit length of 11, since a plain literal would end at the NUL.
  const std::string faelle[] = {"https://a\nX-Evil: 1", "https://a\rX", std::string("https://a\0b", 11)};
  for (const std::string& boese : faelle) {
    const std::string b = HTTPAntwort{"200 OK", boese, std::nullopt}.bytes();
    // The whole header is left out; the value is not shortened or cleaned up and then sent.
    EXPECT_EQ(b.find("Access-Control-Allow-Origin"), std::string::npos);
    EXPECT_EQ(b.find("X-Evil"), std::string::npos);
  }
}

TEST(StatuskernPort, Umgebungswert) {
  struct Fall {
    const char* wert;
    std::uint16_t port;
  };
  // Ports from 1025 to 65535 are taken, everything else falls back to 47432, including 1024 and a
  // number too long for the type. One leading plus is allowed, but a second one or a space on
  // either side rejects the value.
  const Fall faelle[] = {{nullptr, 47432}, {"", 47432},   {"abc", 47432},  {"1024", 47432}, {"0", 47432},
                         {"65536", 47432}, {"-5", 47432}, {"1025", 1025},  {"+8080", 8080}, {"65535", 65535},
                         {"+", 47432},     {"++80", 47432}, {" 8080", 47432}, {"8080 ", 47432},
                         {"99999999999999999999", 47432}};
  for (const auto& f : faelle) {
    // The null pointer of the unset case must not be streamed as a string, hence the substitute
    // text.
    EXPECT_EQ(korvani::Statusport::ausUmgebungswert(f.wert), f.port) << (f.wert ? f.wert : "(unset)");
  }
}
