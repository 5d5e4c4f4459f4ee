// `korvani-tuner --dienst [--an]`: the controller without a tray.
#include <unistd.h>

// Asio's scheduler trips GCC's null-dereference analysis when inlined here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnull-dereference"
#include <asio/signal_set.hpp>
#pragma GCC diagnostic pop

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "Controller/Schlafwaechter.h"
#include "Controller/Standarddienste.h"
#include "KorvaniTuner/Controller/Dienst.h"
#include "KorvaniTuner/Controller/PelmarController.h"
#include "KorvaniTuner/Controller/Statuszeile.h"
#include "KorvaniTuner/Dienstverdrahtung.h"
#include "KorvaniTuner/Einstellungswaechter.h"
#include "KorvaniTuner/Einwilligungsort.h"
#include "KorvaniTuner/Platform/AsioExecutors.h"
#include "KorvaniTuner/Platform/Einzelinstanz.h"
#include "KorvaniTuner/Platform/LaunchAtLogin.h"
#include "PelmarCore/OriginConsent.h"
#include "PelmarCore/SettingsStore.h"
#include "cli/Texte.h"

namespace korvani {

namespace {

// The exit handler's way to the chains; set once the platform exists.
std::mutex gNetzLock;
std::function<void()> gShutdownAll;

void netzAmEnde() {
  std::function<void()> f;
  {
    std::lock_guard lock(gNetzLock);
    f = gShutdownAll;
  }
  if (f) f();
}

LogHook hookFuer(std::string kategorie) {
  return [kategorie](LogLevel level, std::string_view text) {
    standarddienste::schreibe(kategorie, level == LogLevel::debug ? 0 : level == LogLevel::info ? 1 : 2, text);
  };
}

}  // namespace

int fuehreDienstAus(const DienstOptionen& optionen, const Plattformfabrik& fabrik) {
  // One instance per user and sound server: a second one would take the
  // first one's streams away and fight it for the routing.
  pid_t laufend = 0;
  auto instanz = platform::Einzelinstanz::belegen(laufend);
  if (!instanz) {
    std::fprintf(stderr, "korvani-tuner --dienst: KORVANI Dedid läuft bereits (PID %d).\n", static_cast<int>(laufend));
    return 1;
  }
  // Headless, there is no panel to show when another start asks for it.
  std::signal(platform::Einzelinstanz::zeigeSignal, SIG_IGN);

  std::string fehler;
  auto loop = std::make_shared<platform::AsioMainLoop>();
  auto plattform = fabrik(loop, fehler);
  if (!plattform) {
    std::fprintf(stderr, "korvani-tuner --dienst: %s\n", fehler.c_str());
    return 1;
  }

  // Safety nets: whatever ends the process, no tap chain outlives it.
  {
    std::lock_guard lock(gNetzLock);
    gShutdownAll = plattform->shutdownAll;
  }
  static std::once_flag einmal;
  std::call_once(einmal, [] { std::atexit(netzAmEnde); });
  asio::signal_set signale(loop->context(), SIGINT, SIGTERM, SIGHUP);
  int signal = 0;
  signale.async_wait([&](const std::error_code& ec, int nummer) {
    if (ec) return;
    signal = nummer;
    if (plattform->shutdownAll) plattform->shutdownAll();
    loop->stop();
  });

  // Settings and consents where the tray program keeps them.
  auto store = std::make_shared<JsonSettingsStore>(JsonSettingsStore::defaultPath(), hookFuer("UI"));
  auto consent = oeffneEinwilligungen(
      bereiteEinwilligungenVor([](std::string_view zeile) { standarddienste::logZeile(std::string(zeile)); }));

  Umgebung u;
  u.mainLoop = loop;
  u.hal = plattform->hal;
  u.tapEngine = plattform->tapEngine;
  u.tonWaechter = plattform->tonWaechter;
  u.analysisWorker = plattform->analysisWorker;
  u.defaults = store;
  u.consent = consent;
#ifdef KORVANI_VERSION
  u.version = KORVANI_VERSION;
#endif
  auto controller = PelmarController::make(std::move(u));

  // logind's notice where a system bus exists; the clock jump covers the rest.
  std::weak_ptr<PelmarController> weak = controller;
  Schlafwaechter schlaf([loop, weak] {
    loop->post([weak] {
      if (auto c = weak.lock()) c->systemAufgewacht();
    });
  });

  // The status server and its callbacks, before the resume.
  auto dienste = Dienstverdrahtung::verdrahte(controller, consent, loop);
  // Switches changed in settings.json while it runs (korvani-tuner --schalte).
  Einstellungswaechter einstellungen(store, controller, *loop);

  // The sound server may come after us (a login where the service starts
  // first): the start then waits for it instead of switching retuning off.
  if (controller->shouldResume() || optionen.an) {
    controller->setShouldResume(false);
    controller->schalteBeimStartEin();
  }

  // One live line on a terminal.
  TimerHandle zeile;
  const bool terminal = isatty(STDOUT_FILENO) == 1;
  if (terminal) {
    const auto zeige = [weak] {
      if (auto c = weak.lock()) {
        std::printf("\r\033[K%s%s", statuszeile(*c).c_str(), einwilligungsHinweis(*c).c_str());
        std::fflush(stdout);
      }
    };
    zeige();
    zeile = loop->every(1.0, 0.1, zeige);
  }

  loop->run();

  zeile.cancel();
  if (terminal) std::printf("\n");
  if (signal != 0)
    std::fprintf(stderr, "korvani-tuner --dienst: %s\n", cli::tx("cli.dienst.signal", {std::to_string(signal)}).c_str());
  dienste.reset();
  controller.reset();
  netzAmEnde();
  {
    std::lock_guard lock(gNetzLock);
    gShutdownAll = nullptr;
  }
  return 0;
}

namespace cli {

int dienst(int argc, char** argv) {
  for (int i = 0; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a != "--an") {
      return falscherAufruf("--dienst", tx(a.starts_with("-") ? "cli.error.unknownOption" : "cli.error.unexpectedArgument", {a}));
    }
  }
  std::string fehler;
  const auto optionen = dienstOptionen(argc, argv, fehler);
  if (!optionen) return falscherAufruf("--dienst", fehler);
  warnePortwahl();
  standarddienste::installiereSystemlog();
  LaunchAtLogin::setLogHook(hookFuer(std::string(LaunchAtLogin::kategorie)));
  // Without a sound server the service says what to check.
  const Plattformfabrik mitHinweis = [](std::shared_ptr<MainLoop> loop, std::string& f) {
    auto p = echtePlattform(std::move(loop), f);
    if (!p) f = tx("cli.error.soundServer", {f}) + "\n" + pipewireHinweis();
    return p;
  };
  return fuehreDienstAus(*optionen, mitHinweis);
}

}  // namespace cli
}  // namespace korvani
