#include "KorvaniTuner/Dienstverdrahtung.h"

#include "KorvaniTuner/Ressourcen.h"
#include "PelmarCore/Textbuendel.h"

#include <cstdio>
#include <utility>


namespace korvani {

namespace {

void meldeFrageAufStderr(const std::string& origin) {
  // The origin passed the consent store's askable check: letters, digits and
  // ".-:[]" after the scheme, so it carries no terminal control characters.
  // Quoted because "[" and "]" are shell patterns.
  std::fprintf(stderr, "\nKORVANI Dedid: %s\n", fuelleFormat(appText("cli.consent.question"), {origin}).c_str());
  std::fprintf(stderr, "  %s: korvani-tuner --erlauben '%s'\n", appText("cli.consent.allow").c_str(), origin.c_str());
  std::fprintf(stderr, "  %s: korvani-tuner --ablehnen '%s'\n", appText("cli.consent.deny").c_str(), origin.c_str());
}

using WeakController = std::weak_ptr<PelmarController>;
using WeakServer = std::weak_ptr<StatusServer>;
using WeakLoop = std::weak_ptr<MainLoop>;

// Runs `f` on the controller on the main loop, if both still exist.
template <class F>
void aufController(const WeakLoop& wl, WeakController wc, F f) {
  auto l = wl.lock();
  if (!l) return;
  l->post([wc = std::move(wc), f = std::move(f)] {
    if (auto c = wc.lock()) f(*c);
  });
}

// The controller's side: a consent question, the diagnose values and the two switches.
void verbindeController(PelmarController& controller, const WeakServer& ws,
                        std::function<void(const std::string&)> melde) {
  const WeakController wc = controller.weak_from_this();
  controller.onConsentAsked = [wc, melde = std::move(melde)](bool) {
    auto c = wc.lock();
    if (c && c->vertretungsstand().pendingConsentOrigin) melde(*c->vertretungsstand().pendingConsentOrigin);
  };
  controller.onDiagnose = [ws](const nlohmann::json& werte) {
    if (auto s = ws.lock()) s->updateDiagnose(werte);
  };
  controller.onStatusServerToggled = [ws](bool an) {
    auto s = ws.lock();
    if (!s) return;
    if (an)
      s->start();
    else
      s->stop();
  };
  controller.onFernsteuerungToggled = [ws](bool an) {
    if (auto s = ws.lock()) s->setFernsteuerungAn(an);
  };
}

// The server's side: consent questions, commands and signs of life reach the
// controller on the main loop.
void verbindeServer(StatusServer& server, const WeakController& wc, const WeakLoop& wl) {
  server.onConsentNeeded([wc, wl](const std::string& origin) {
    aufController(wl, wc, [origin](PelmarController& c) { c.askConsent(origin); });
  });
  server.onStimmungSetzen(StatusServer::aufHauptschleife(wl, [wc](const Stimmungsbefehl& befehl) {
    auto c = wc.lock();
    return c ? c->fuehreAus(befehl) : Befehlsantwort::nichtBereit();
  }));
  server.onProgrammanfrage([wc, wl] { aufController(wl, wc, [](PelmarController& c) { c.programmHatGefragt(); }); });
}

}  // namespace

std::unique_ptr<Dienstverdrahtung> Dienstverdrahtung::verdrahte(std::shared_ptr<PelmarController> controller,
                                                                 std::shared_ptr<OriginConsent> consent,
                                                                 std::shared_ptr<MainLoop> mainLoop,
                                                                 Optionen optionen) {
  std::unique_ptr<Dienstverdrahtung> d(new Dienstverdrahtung());
  d->controller_ = controller;
  d->consent_ = consent;
  d->mainLoop_ = mainLoop;
  const WeakController wc = controller;

  auto server = std::make_shared<StatusServer>(consent, optionen.server);
  d->server_ = server;
  const WeakServer ws = server;
  server->updatePayload(controller->statusPayload());
  server->setFernsteuerungAn(controller->fernsteuerungEnabled());

  // The question: there is no panel to bring forward; the terminal is told.
  verbindeController(*controller, ws, optionen.frageMelden ? std::move(optionen.frageMelden) : meldeFrageAufStderr);
  verbindeServer(*server, wc, mainLoop);

  // The served status follows the controller, at most every 100 ms, latest wins.
  d->drossel_ = std::make_unique<Drossel>(
      *controller, mainLoop,
      [wc, ws] {
        auto c = wc.lock();
        auto s = ws.lock();
        if (c && s) s->updatePayload(c->statusPayload());
      },
      optionen.drosselSekunden);

  Dienstverdrahtung* self = d.get();  // the timer is cancelled in the destructor
  d->abgleich_ = mainLoop->every(optionen.abgleichSekunden, optionen.abgleichSekunden / 2,
                                 [self] { self->gleicheEinwilligungenAb(); });

  if (controller->statusServerEnabled()) server->start();
  return d;
}

Dienstverdrahtung::~Dienstverdrahtung() {
  abgleich_.cancel();
  drossel_.reset();
  if (auto c = controller_.lock()) {
    c->onConsentAsked = nullptr;
    c->onDiagnose = nullptr;
    c->onStatusServerToggled = nullptr;
    c->onFernsteuerungToggled = nullptr;
  }
  if (server_) server_->stop();
}

void Dienstverdrahtung::gleicheEinwilligungenAb() {
  auto c = controller_.lock();
  if (!c || !consent_) return;
  const auto offen = c->vertretungsstand().pendingConsentOrigin;
  if (!offen) return;
  consent_->ladeFremdeAenderungen();
  for (const auto& e : consent_->allEntries()) {
    if (e.origin != *offen) continue;
    // Decided elsewhere: take the same answer, so the question disappears.
    c->answerConsent(e.origin, e.decision == OriginConsent::Decision::allowed);
    return;
  }
}

std::string einwilligungsHinweis(const PelmarController& controller) {
  const auto& o = controller.vertretungsstand().pendingConsentOrigin;
  return o ? " ? " + *o : std::string();
}

}  // namespace korvani
