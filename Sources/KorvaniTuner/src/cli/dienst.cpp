// `korvani-tuner --dienst [--an]`: the controller without a tray.
#include <unistd.h>

// Asio's scheduler trips GCC's null-dereference analysis when inlined here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnull-dereference"
#include <asio/signal_set.hpp>
#pragma GCC diagnostic pop

#include <csignal>
#include <cstdio>
#include <memory>
#include <string>

#include "KorvaniTuner/Controller/Dienst.h"
#include "KorvaniTuner/Controller/PelmarController.h"
#include "KorvaniTuner/Controller/Statuszeile.h"
#include "KorvaniTuner/Dienstverdrahtung.h"
#include "KorvaniTuner/Platform/AsioExecutors.h"
#include "KorvaniTuner/Platform/Einzelinstanz.h"
#include "KorvaniTuner/Programmkern.h"
#include "cli/Texte.h"

namespace korvani {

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

  Programmkern::Optionen ko;
  ko.an = optionen.an;
  auto kern = Programmkern::starte(loop, std::move(*plattform), std::move(ko));

  // Signals end the run on the main loop, after the chains are down.
  asio::signal_set signale(loop->context(), SIGINT, SIGTERM, SIGHUP);
  int signal = 0;
  signale.async_wait([&](const std::error_code& ec, int nummer) {
    if (ec) return;
    signal = nummer;
    kern->baueKettenAb();
    loop->stop();
  });

  kern->fortsetzen();

  // One live line on a terminal.
  std::weak_ptr<PelmarController> weak = kern->controller();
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
  kern.reset();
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
  richteSystemlogEin();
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
