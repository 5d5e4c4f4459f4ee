// The local status server: HTTP/1.1 on 127.0.0.1 only, one request and one
// response per connection.
//
// What is answered is decided by Statusrouten::entscheide (PelmarCore); this
// class owns the sockets: the listener and its re-bind every 5 s while the
// server should run, at most 16 open connections, a 5 s deadline per
// connection, the bounded read loop and the response writer. When all 16 are
// taken, a new connection replaces the oldest one that is not being answered
// (still sending its request, or answered and draining its input); only
// when every open connection is being answered is the new one closed.
//
// Threads. Every listener and connection event runs on the ".status" serial
// queue (an Asio io_context on its own thread). The callbacks onConsentNeeded,
// onProgrammanfrage and onStimmungSetzen are called on that queue; whoever
// touches the controller from them hands over to the main thread first (see
// aufHauptschleife). The completion given to onStimmungSetzen may be called
// from any thread; the answer is written on the queue, and dropped when the
// connection's deadline has passed.
//
// Thread safety: every public member may be called from any thread. start()
// and stop() wait for the queue briefly (they bind and close there); calling
// them from a callback of the server runs them inline. The served values
// (payload, diagnose values, remote-control flag) and the listener state are
// guarded by one mutex, held only for short copies, never while calling out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "PelmarCore/Executors.h"
#include "PelmarCore/OriginConsent.h"
#include "PelmarCore/StatusPayload.h"
#include "PelmarCore/Stimmungsbefehl.h"

namespace korvani {

class StatusServer {
 public:
  // Called exactly once with the result of a command; from any thread.
  using Vollendung = std::function<void(Befehlsantwort)>;
  using OnStimmungSetzen = std::function<void(const Stimmungsbefehl&, Vollendung)>;
  using OnConsentNeeded = std::function<void(const std::string& origin)>;
  using OnProgrammanfrage = std::function<void()>;

  struct Optionen {
    // None: the port rule of KORVANI_STATUS_PORT (port()). 0 lets the system
    // choose a free port (tests, the load harness); gebundenerPort() tells it.
    std::optional<std::uint16_t> port;
    double fristSekunden = 5.0;       // a connection's whole life
    double neuansatzSekunden = 5.0;   // pause before binding again after a failure
    int hoechstensOffen = 16;         // connections open at once (see above for the 17th)
  };

  // Counters for tests and the load harness; read without waiting for the queue.
  struct Zaehler {
    int offen = 0;                    // accepted and not yet closed
    int hoechstensGleichzeitig = 0;   // the most that were open at once
    std::uint64_t angenommen = 0;     // connections served (counted at accept)
    std::uint64_t abgewiesen = 0;     // closed at once: the cap reached and every open one being answered
    std::uint64_t verdraengt = 0;     // closed unanswered to make room for a newer connection
    std::uint64_t beantwortet = 0;    // responses written completely
    std::uint64_t abgelaufen = 0;     // closed by their deadline
    std::uint64_t empfangeneBytes = 0;  // every byte read from the connections
  };

  explicit StatusServer(std::shared_ptr<OriginConsent> consent);
  StatusServer(std::shared_ptr<OriginConsent> consent, Optionen optionen);
  // Closes the listener and every open connection; pending answers are dropped.
  ~StatusServer();
  StatusServer(const StatusServer&) = delete;
  StatusServer& operator=(const StatusServer&) = delete;

  // KORVANI_STATUS_PORT when it is a number above 1024, else 47432; read once
  // per process.
  [[nodiscard]] static std::uint16_t port();

  // Starts listening (or schedules a re-bind when the port cannot be bound) and
  // keeps re-binding every 5 s while it should run. Idempotent.
  void start();
  // Stops listening and cancels a pending re-bind. Open connections end through
  // their own response or deadline.
  void stop();

  // The port the listener is bound to; 0 while no listener is bound.
  [[nodiscard]] std::uint16_t gebundenerPort() const;
  [[nodiscard]] Zaehler zaehler() const;

  // The status record "/status" serves (a copy is taken per request).
  void updatePayload(StatusPayload payload);
  [[nodiscard]] StatusPayload current() const;
  // The values "/diagnose" serves; non-finite numbers become null. A value that
  // is not an object is stored as an empty object.
  void updateDiagnose(const nlohmann::json& werte);
  // Mirror of the user's remote-control switch; commands pass only while it is on.
  void setFernsteuerungAn(bool an);
  [[nodiscard]] bool fernsteuerungAn() const;

  // A web origin should be asked for consent.
  void onConsentNeeded(OnConsentNeeded f);
  // A request with the program marker on "/status" or "/stimmung".
  void onProgrammanfrage(OnProgrammanfrage f);
  // Executes a command; without it commands get "409 Conflict".
  void onStimmungSetzen(OnStimmungSetzen f);

  // An executor for onStimmungSetzen that runs `fuehreAus` as a task on the
  // main loop and passes its result to the completion. The main loop must
  // outlive the server's use of the returned function.
  [[nodiscard]] static OnStimmungSetzen aufHauptschleife(MainLoop& hauptschleife,
                                                         std::function<Befehlsantwort(const Stimmungsbefehl&)> fuehreAus);

 private:
  class Kern;
  std::shared_ptr<Kern> kern_;
};

}  // namespace korvani
