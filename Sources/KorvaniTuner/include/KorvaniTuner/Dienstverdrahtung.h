// The services of the headless program around the controller: the status server wired to the controller in both directions (payload kept
// fresh at most every 100 ms, diagnose values, consent questions, commands,
// the web player's signs of life, the two switches).
//
// Thread safety: main thread only (the thread of the MainLoop given to
// verdrahte); the status server calls back on its own queue and every callback
// hands over to the main loop before it touches the controller. Everything
// here holds the controller weakly: a command that arrives after it is gone
// is answered "Der Dedid ist nicht bereit.".
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "KorvaniTuner/Controller/PelmarController.h"
#include "KorvaniTuner/Einwilligungsort.h"
#include "KorvaniTuner/StatusServer.h"
#include "PelmarCore/Executors.h"
#include "PelmarCore/OriginConsent.h"

namespace korvani {

class Dienstverdrahtung {
 public:
  struct Optionen {
    StatusServer::Optionen server;   // default: the port rule of KORVANI_STATUS_PORT
    double drosselSekunden = 0.1;    // payload updates at most this often
    // How often decisions made by another process (korvani-tuner --erlauben)
    // are looked for while a question is pending, so the question disappears
    // without a further request.
    double abgleichSekunden = 1.0;
    // Told when a web page asks for consent (default: one line on stderr
    // naming the two commands that answer it).
    std::function<void(const std::string& origin)> frageMelden;
  };

  // Launch steps after the controller exists: creates the server, hands it the
  // controller's status, wires every callback both ways, observes the
  // controller, and starts the server when the user's switch is on.
  [[nodiscard]] static std::unique_ptr<Dienstverdrahtung> verdrahte(std::shared_ptr<PelmarController> controller,
                                                                    std::shared_ptr<OriginConsent> consent,
                                                                    std::shared_ptr<MainLoop> mainLoop,
                                                                    Optionen optionen);
  [[nodiscard]] static std::unique_ptr<Dienstverdrahtung> verdrahte(std::shared_ptr<PelmarController> controller,
                                                                    std::shared_ptr<OriginConsent> consent,
                                                                    std::shared_ptr<MainLoop> mainLoop) {
    return verdrahte(std::move(controller), std::move(consent), std::move(mainLoop), Optionen{});
  }
  // Stops the server and unhooks the controller's callbacks.
  ~Dienstverdrahtung();
  Dienstverdrahtung(const Dienstverdrahtung&) = delete;
  Dienstverdrahtung& operator=(const Dienstverdrahtung&) = delete;

  [[nodiscard]] StatusServer& server() noexcept { return *server_; }
  [[nodiscard]] std::shared_ptr<StatusServer> serverGeteilt() const noexcept { return server_; }

  // Takes decisions that another process wrote into the consent file: a
  // pending question that is now decided is answered with that decision.
  void gleicheEinwilligungenAb();

 private:
  Dienstverdrahtung() = default;

  std::weak_ptr<PelmarController> controller_;  // the program owns it
  std::shared_ptr<OriginConsent> consent_;
  std::shared_ptr<MainLoop> mainLoop_;
  std::shared_ptr<StatusServer> server_;
  std::unique_ptr<Drossel> drossel_;
  TimerHandle abgleich_;
};

// For the headless program's live status line: " ? <origin>" while a web page
// waits for the user's answer, else empty.
[[nodiscard]] std::string einwilligungsHinweis(const PelmarController& controller);

}  // namespace korvani
