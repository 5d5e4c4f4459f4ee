#include "KorvaniTuner/UI/Trayprogramm.h"

#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <QIcon>
#include <QSocketNotifier>

#include <array>
#include <csignal>
#include <cstdio>
#include <memory>

#include "KorvaniTuner/Programmkern.h"
#include "KorvaniTuner/Ressourcen.h"
#include "KorvaniTuner/UI/QtMainLoop.h"
#include "PelmarCore/Log.h"

namespace korvani::ui {

namespace {

// Signals reach the event loop through a socket pair: the handler only
// writes the signal number (async-signal-safe), the loop does the rest.
std::array<int, 2> gSignalPaar{-1, -1};

void signalNachricht(int nummer) {
  const unsigned char b = static_cast<unsigned char>(nummer);
  [[maybe_unused]] const auto n = ::write(gSignalPaar[0], &b, 1);
}

bool installiereSignale() {
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, gSignalPaar.data()) != 0) return false;
  struct sigaction sa {};
  sa.sa_handler = signalNachricht;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int s : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(s, &sa, nullptr);
  return true;
}

constexpr int kWiederversuchMillis = 5000;

}  // namespace

int fuehreTrayprogrammAus(int argc, char** argv, const Plattformfabrik& fabrik, AppDelegate::Fenster fenster) {
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("korvani-tuner"));
  QApplication::setApplicationDisplayName(QStringLiteral("KORVANI Dedid"));
  QApplication::setDesktopFileName(QStringLiteral("korvani-tuner"));
  QApplication::setWindowIcon(QIcon::fromTheme(QStringLiteral("korvani-tuner")));
  // The panel and the windows come and go; the program stays in the tray.
  QApplication::setQuitOnLastWindowClosed(false);

  auto loop = std::make_shared<QtMainLoop>();
  std::unique_ptr<Programmkern> kern;
  auto delegate = std::make_unique<AppDelegate>(loop, std::move(fenster));
  QObject::connect(delegate.get(), &AppDelegate::beendenGewuenscht, &app, &QApplication::quit);

  int signal = 0;
  std::unique_ptr<QSocketNotifier> signalLeser;
  if (installiereSignale()) {
    signalLeser = std::make_unique<QSocketNotifier>(gSignalPaar[1], QSocketNotifier::Read);
    QObject::connect(signalLeser.get(), &QSocketNotifier::activated, &app, [&] {
      unsigned char b = 0;
      if (::read(gSignalPaar[1], &b, 1) == 1) signal = b;
      if (kern) kern->baueKettenAb();
      QApplication::exit(0);
    });
  }

  const auto starte = [&]() -> bool {
    std::string fehler;
    auto plattform = fabrik(loop, fehler);
    if (!plattform) {
      logs::ui().error("Start ohne Sound-Server: %{public}s", fehler);
      delegate->zeigeStartfehler(QString::fromStdString(fehler));
      return false;
    }
    kern = Programmkern::starte(loop, std::move(*plattform), {});
    delegate->verbinde(kern->controller());
    kern->fortsetzen();
    logs::ui().info("%{public}s", sprachzeile());
    return true;
  };
  // Not fatal: the sound server may come later in the session.
  TimerHandle wiederversuch;
  if (!starte()) {
    auto laeuft = std::make_shared<bool>(false);
    wiederversuch = loop->every(kWiederversuchMillis / 1000.0, 0.5, [&, laeuft] {
      if (*laeuft || kern) return;
      *laeuft = true;
      if (starte()) wiederversuch.cancel();
      *laeuft = false;
    });
  }

  const int status = QApplication::exec();
  wiederversuch.cancel();
  if (signal != 0) std::fprintf(stderr, "korvani-tuner: Signal %d, Ketten abgebaut.\n", signal);
  // The delegate lets go of the controller before the core tears it down.
  delegate.reset();
  kern.reset();
  return status;
}

int trayprogramm(int argc, char** argv) {
  // Without its catalogues every text would show as its key: say so first.
  warneAusserhalbDesBuendels(stderr);
  richteSystemlogEin();
  return fuehreTrayprogrammAus(argc, argv, echtePlattform, AppDelegate::Fenster{});
}

}  // namespace korvani::ui
