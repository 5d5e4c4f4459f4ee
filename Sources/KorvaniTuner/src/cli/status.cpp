// --status [--json]: what the running service reports, read from its status
// server's "/diagnose" the way a local program reads it (no Origin).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "KorvaniTuner/Modes.h"
#include "KorvaniTuner/StatusServer.h"
#include "cli/Texte.h"

namespace korvani::cli {
namespace {

// The body of a 200 answer to GET `pfad`, or nothing with the reason.
std::optional<std::string> hole(std::uint16_t port, std::string_view pfad, std::string& fehler, int& fehlernummer) {
  // Failures leave by two routes: a socket error only sets `fehlernummer` and leaves `fehler`
  // empty for status() to word, while an unusable answer puts its finished text into `fehler`.
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) {
    fehlernummer = errno;
    return std::nullopt;
  }
  // Two seconds for each single wait, not for the whole exchange. A recv() that runs out of time
  // returns -1 and ends the loop below as a failure, so a silent server cannot hang the command.
  timeval frist{2, 0};
  ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &frist, sizeof frist);
  ::setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &frist, sizeof frist);
  sockaddr_in adresse{};
  adresse.sin_family = AF_INET;
  adresse.sin_port = htons(port);
  adresse.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(s, reinterpret_cast<sockaddr*>(&adresse), sizeof adresse) != 0) {
    // Saved before close(), which may overwrite errno; the same order is kept after the receive
    // loop.
    fehlernummer = errno;
    ::close(s);
    return std::nullopt;
  }
  // "Connection: close" makes the server end the stream after its answer, so the loop can read
  // until end of stream and needs no Content-Length.
  const std::string anfrage = "GET " + std::string(pfad) + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                              "\r\nConnection: close\r\n\r\n";
  std::string antwort;
  // MSG_NOSIGNAL turns a connection the server has already closed into an EPIPE error; without it
  // SIGPIPE would end the program.
  bool gut = ::send(s, anfrage.data(), anfrage.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(anfrage.size());
  char puffer[4096];
  // The cap is tested before each read, so the text can pass 1 MiB by less than one buffer.
  while (gut && antwort.size() < (1u << 20)) {
    const ssize_t n = ::recv(s, puffer, sizeof puffer, 0);
    // An interrupted read is repeated. Zero bytes is the normal end and leaves `gut` true; only a
    // negative result counts as a failure.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) gut = false;
    if (n <= 0) break;
    antwort.append(puffer, static_cast<std::size_t>(n));
  }
  fehlernummer = gut ? 0 : errno;
  ::close(s);
  if (!gut) return std::nullopt;
  const std::size_t kopfEnde = antwort.find("\r\n\r\n");
  const std::size_t zeilenEnde = antwort.find("\r\n");
  // rfind() with position 0 tests the prefix only. Once the blank line is found, `zeilenEnde` is
  // valid too, because its "\r\n" is at the latest the start of that blank line.
  if (kopfEnde == std::string::npos || antwort.rfind("HTTP/1.1 ", 0) != 0) {
    fehler = tx("cli.status.badAnswer");
    return std::nullopt;
  }
  // "HTTP/1.1 " is 9 characters long, so "HTTP/1.1 403 Forbidden" leaves "403 Forbidden", which is
  // also what the user sees on a refusal.
  const std::string statuszeile = antwort.substr(9, zeilenEnde - 9);
  if (statuszeile.rfind("200", 0) != 0) {
    fehler = tx("cli.status.refused", {statuszeile});
    return std::nullopt;
  }
  return antwort.substr(kopfEnde + 4);
}

// One table cell. A missing key and a JSON null both give a dash, so a partial report still
// prints. Strings are taken out before dump(), which would put them in quotes; a negative
// `stellen` prints a number as JSON writes it.
std::string wert(const nlohmann::json& j, std::string_view key, int stellen = -1) {
  const auto it = j.find(key);
  if (it == j.end() || it->is_null()) return "\u2014";
  if (it->is_boolean()) return tx(it->get<bool>() ? "cli.status.yes" : "cli.status.no");
  if (it->is_number() && stellen >= 0) return zahlText(it->get<double>(), stellen);
  if (it->is_string()) return it->get<std::string>();
  return it->dump();
}

}  // namespace

int status(int argc, char** argv) {
  bool json = false;
  for (int i = 0; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--json") json = true;
    else return falscherAufruf("--status", tx("cli.error.unexpectedArgument", {a}));
  }
  warnePortwahl();
  const std::uint16_t port = StatusServer::port();
  std::string fehler;
  int nummer = 0;
  const std::optional<std::string> rumpf = hole(port, "/diagnose", fehler, nummer);
  if (!rumpf) {
    // An empty `fehler` means the socket failed and `nummer` says why; otherwise hole() has
    // already worded the reason and `nummer` is 0, which leads to exit code 1.
    if (fehler.empty()) {
      fehler = nummer == ECONNREFUSED ? tx("cli.status.notRunning", {std::to_string(port)})
                                      : tx("cli.status.unreachable", {std::to_string(port), systemText(nummer)});
    }
    // 3: the service does not run (the convention of systemctl status).
    return meldeFehler(fehler, nummer == ECONNREFUSED ? 3 : 1);
  }
  // The last argument turns exceptions off: malformed text comes back as a discarded value, which
  // the next line reports.
  nlohmann::json j = nlohmann::json::parse(*rumpf, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return meldeFehler(tx("cli.status.badAnswer"), 1);
  if (json) {
    // Printed from the parsed value, so the output is one line of valid JSON however the server
    // laid it out.
    std::printf("%s\n", j.dump().c_str());
    return beendeAusgabe();
  }
  std::printf("%s\n", tx("cli.status.header", {std::to_string(port)}).c_str());
  // The values are sent while retuning runs and once when it stops.
  if (j.empty()) {
    std::printf("  %s\n", tx("cli.status.idle").c_str());
    return beendeAusgabe();
  }
  const std::string zeilen[][2] = {
      {tx("cli.status.active"), wert(j, "aktiv")},
      {tx("cli.status.device"), wert(j, "ausgabegeraet")},
      {tx("cli.status.rate"), wert(j, "samplerate", 0)},
      {tx("cli.status.detected"), wert(j, "quellstimmung", 2)},
      {tx("cli.status.confidence"), wert(j, "sicherheit", 2)},
      {tx("cli.status.correction"), wert(j, "korrekturCent", 1)},
      {tx("cli.status.levels"), wert(j, "pegelEin", 2) + " \u2192 " + wert(j, "pegelAus", 2)},
      {tx("cli.status.underruns"), wert(j, "aussetzer")},
      {tx("cli.status.lateBlocks"), wert(j, "fristverletzungen")},
      {tx("cli.status.rebuilds"), wert(j, "neuaufbauten")},
      {tx("cli.status.lastReason"), wert(j, "letzterGrund")},
      {tx("cli.status.load"), wert(j, "eigenlastProzent", 2)},
  };
  for (const auto& z : zeilen) std::printf("  %-24s %s\n", (z[0] + ":").c_str(), z[1].c_str());
  if (const auto e = j.find("ereignisse"); e != j.end() && e->is_array() && !e->empty()) {
    std::printf("  %s\n", tx("cli.status.events").c_str());
    // Only the last five entries are shown: with 8 events the loop starts at index 3. The size
    // test keeps the unsigned subtraction from wrapping when there are fewer.
    const std::size_t ab = e->size() > 5 ? e->size() - 5 : 0;
    for (std::size_t i = ab; i < e->size(); ++i)
      if ((*e)[i].is_string()) std::printf("    %s\n", (*e)[i].get<std::string>().c_str());
  }
  return beendeAusgabe();
}

}  // namespace korvani::cli
