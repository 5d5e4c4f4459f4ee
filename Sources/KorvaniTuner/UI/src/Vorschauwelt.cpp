/*
 * Provides a world in which a PelmarController runs without sound hardware: a simulated HAL with
 * one device, a chain that only keeps flags, a watcher that hears nothing and fixed answers about
 * the system. The constructor gathers these in an Umgebung and makes the controller from it. The
 * world shares the chain and the analyser with the controller, so both see the same state.
 */
#include "KorvaniTuner/UI/Vorschauwelt.h"

#include <chrono>
#include <stdexcept>

#ifndef KORVANI_VERSION
#define KORVANI_VERSION "?"
#endif

namespace korvani::ui {

void StilleKette::start(double, pelmar::EngineKind, int) {
  // Thrown before laeuft_ is set, so a failed start does not mark the chain as running.
  if (startFehler) {
    const std::string f = *startFehler;
    throw std::runtime_error(f);
  }
  laeuft_ = true;
}

void StilleKette::teardownChain() {
  laeuft_ = false;
  ruht_ = false;
}

bool StilleKette::ruhen() {
  // True only on a real change: a second call, or one without a chain, gives false. laeuft_ stays
  // set while resting.
  if (ruht_ || !laeuft_) return false;
  ruht_ = true;
  return true;
}

bool StilleKette::aufwachen() {
  if (!ruht_) return false;
  ruht_ = false;
  return true;
}

std::optional<bool> StilleKette::geraetLaeuft() {
  // No chain gives none, a resting one false.
  if (!laeuft_) return std::nullopt;
  return !ruht_;
}

std::optional<audio::RunInfo> StilleKette::runInfo() {
  if (!laeuft_) return std::nullopt;
  return info;
}

namespace {

class StillerWaechter final : public TonWaechterPort {
 public:
  explicit StillerWaechter(std::shared_ptr<SerialQueue> q) : q_(std::move(q)) {}
  std::shared_ptr<SerialQueue> queue() override { return q_; }
  void setOnVielleichtTon(std::function<void()>) override {}
  void start() override {}
  void stop() override {}
  bool andereSpielen() override { return false; }

 private:
  std::shared_ptr<SerialQueue> q_;
};

}  // namespace

Vorschauwelt::Vorschauwelt(Optionen o) : hal(std::make_shared<audio::SimHal>()) {
  hal->addDevice({"vorschau", o.geraetename, o.samplerate, 512, 2});
  Umgebung u;
  u.mainLoop = zeit.mainLoop();
  u.hal = hal;
  kette = std::make_shared<StilleKette>(audio::RunInfo{o.geraetename, o.samplerate, 2, 0.0107, 0.0587, 0.1173});
  analysator = std::make_shared<StillerAnalysator>();
  u.tapEngine = kette;
  u.tonWaechter = std::make_shared<StillerWaechter>(zeit.makeQueue("vorschau.ton-waechter"));
  u.analysisWorker = analysator;
  if (o.einstellungen) {
    u.defaults = o.einstellungen;
  } else {
    speicher = std::make_shared<MemorySettingsStore>();
    u.defaults = speicher;
  }
  u.consent = o.consent;
  // Nothing of the user's session is read or changed.
  u.autostartStatus = [this] { return autostart; };
  // Switching off gives notRegistered even with abgelehnt set. A refusal shows only in the status,
  // as the setter returns true either way.
  u.autostartSetzen = [this, abgelehnt = o.autostartAbgelehnt](bool an) {
    using S = LaunchAtLogin::Status;
    autostart = !an ? S::notRegistered : abgelehnt ? S::requiresApproval : S::enabled;
    return true;
  };
  u.oeffneLink = [](const std::string&) {};
  u.logZeile = [](std::string_view) {};
  u.prozessorSekunden = [] { return std::optional<double>(0.0); };
  u.geschlafeneSekunden = [] { return 0.0; };
  u.systemversion = [] { return std::string("Linux"); };
  u.modell = [] { return std::string("unbekannt"); };
  u.version = KORVANI_VERSION;
  controller = PelmarController::make(std::move(u));
}

// The controller goes first, as its callbacks use autostart through this.
Vorschauwelt::~Vorschauwelt() { controller.reset(); }

}  // namespace korvani::ui
