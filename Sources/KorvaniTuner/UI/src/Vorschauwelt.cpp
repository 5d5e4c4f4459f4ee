#include "KorvaniTuner/UI/Vorschauwelt.h"

#include <chrono>

#ifndef KORVANI_VERSION
#define KORVANI_VERSION "?"
#endif

namespace korvani::ui {
namespace {

// Keeps up the appearance of a chain and touches nothing.
class StilleKette final : public TapEnginePort {
 public:
  explicit StilleKette(KettenInfo info) : info_(std::move(info)) {}
  void start(double, pelmar::EngineKind, int) override { laeuft_ = true; }
  void teardownChain() override {
    laeuft_ = false;
    ruht_ = false;
  }
  void setEngine(pelmar::EngineKind) override {}
  bool ruhen() override { return !ruht_ && laeuft_ ? (ruht_ = true) : false; }
  bool aufwachen() override { return ruht_ ? !(ruht_ = false) : false; }
  void setFactor(double) override {}
  bool laeuft() override { return laeuft_; }
  bool ruht() override { return ruht_; }
  bool tapLebt() override { return laeuft_; }
  std::optional<bool> geraetLaeuft() override { return laeuft_ ? std::optional<bool>(!ruht_) : std::nullopt; }
  std::uint64_t frames() override { return 0; }
  std::uint64_t underruns() override { return 0; }
  Rohwerte rohwerte() override { return {}; }
  std::optional<KettenInfo> runInfo() override { return laeuft_ ? std::optional<KettenInfo>(info_) : std::nullopt; }
  std::optional<std::int32_t> wirksamAusgenommen() override { return laeuft_ ? ausgenommen_ : std::nullopt; }
  std::optional<std::int32_t> ausgenommenePID() override { return ausgenommen_; }
  void setAusgenommenePID(std::optional<std::int32_t> pid) override { ausgenommen_ = pid; }
  void setOnRebuildNeeded(std::function<void(std::string)>) override {}
  void installDefaultDeviceListener() override {}
  int removeOrphanedTaps() override { return 0; }
  int removeOrphanedAggregateDevices() override { return 0; }

 private:
  KettenInfo info_;
  bool laeuft_ = false;
  bool ruht_ = false;
  std::optional<std::int32_t> ausgenommen_;
};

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

class StillerAnalysator final : public AnalysisWorkerPort {
 public:
  void setOnEstimate(OnEstimate) override {}
  void start(double) override {}
  void stop() override {}
  void reset() override {}
};

}  // namespace

Vorschauwelt::Vorschauwelt(Optionen o) : hal(std::make_shared<audio::SimHal>()) {
  hal->addDevice({"vorschau", o.geraetename, o.samplerate, 512, 2});
  Umgebung u;
  u.mainLoop = zeit.mainLoop();
  u.hal = hal;
  u.tapEngine = std::make_shared<StilleKette>(KettenInfo{o.geraetename, o.samplerate, 2, 0.0107, 0.0587, 0.1173});
  u.tonWaechter = std::make_shared<StillerWaechter>(zeit.makeQueue("vorschau.ton-waechter"));
  u.analysisWorker = std::make_shared<StillerAnalysator>();
  if (o.einstellungen) {
    u.defaults = o.einstellungen;
  } else {
    speicher = std::make_shared<MemorySettingsStore>();
    u.defaults = speicher;
  }
  u.consent = o.consent;
  // Nothing of the user's session is read or changed.
  u.autostartStatus = [] { return LaunchAtLogin::Status::notRegistered; };
  u.autostartSetzen = [](bool) { return true; };
  u.oeffneLink = [](const std::string&) {};
  u.logZeile = [](std::string_view) {};
  u.prozessorSekunden = [] { return std::optional<double>(0.0); };
  u.geschlafeneSekunden = [] { return 0.0; };
  u.systemversion = [] { return std::string("Linux"); };
  u.modell = [] { return std::string("unbekannt"); };
  u.version = KORVANI_VERSION;
  controller = PelmarController::make(std::move(u));
}

Vorschauwelt::~Vorschauwelt() { controller.reset(); }

}  // namespace korvani::ui
