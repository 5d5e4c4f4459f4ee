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

#include "KorvaniTuner/Platform/Einzelinstanz.h"
#include "KorvaniTuner/Programmkern.h"
#include "KorvaniTuner/UI/Fenster.h"
#include "KorvaniTuner/UI/PopoverView.h"
#include "KorvaniTuner/UI/Vorschau.h"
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
  for (int s : {SIGINT, SIGTERM, SIGHUP, platform::Einzelinstanz::zeigeSignal}) ::sigaction(s, &sa, nullptr);
  return true;
}

constexpr int kWiederversuchMillis = 5000;

void benenneAnwendung() {
  QApplication::setApplicationName(QStringLiteral("korvani-tuner"));
  QApplication::setApplicationDisplayName(QStringLiteral("KORVANI Dedid"));
  QApplication::setDesktopFileName(QStringLiteral("korvani-tuner"));
  QApplication::setWindowIcon(QIcon::fromTheme(QStringLiteral("korvani-tuner")));
  // The panel and the windows come and go; the program stays in the tray.
  QApplication::setQuitOnLastWindowClosed(false);
}

// Handles the signals in the event loop: a terminating one tears the chains
// down and leaves it with its number in `signal`. Taken by reference, as the
// delegate and the core may come later or go before the notifier does.
std::unique_ptr<QSocketNotifier> lauscheAufSignale(QApplication& app, std::unique_ptr<AppDelegate>& delegate,
                                                   std::unique_ptr<Programmkern>& kern, int& signal) {
  if (!installiereSignale()) return nullptr;
  auto signalLeser = std::make_unique<QSocketNotifier>(gSignalPaar[1], QSocketNotifier::Read);
  QObject::connect(signalLeser.get(), &QSocketNotifier::activated, &app, [&delegate, &kern, &signal] {
    unsigned char b = 0;
    if (::read(gSignalPaar[1], &b, 1) != 1) return;
    if (b == platform::Einzelinstanz::zeigeSignal) {  // another start asks for the panel
      delegate->openPopover();
      return;
    }
    signal = b;
    if (kern) kern->baueKettenAb();
    QApplication::exit(0);
  });
  return signalLeser;
}

}  // namespace

int fuehreTrayprogrammAus(int argc, char** argv, const Plattformfabrik& fabrik, AppDelegate::Fenster fenster) {
  // One instance per user and sound server: a second start brings the
  // running one's panel forward instead.
  pid_t laufend = 0;
  auto instanz = platform::Einzelinstanz::belegen(laufend);
  if (!instanz) {
    platform::Einzelinstanz::bitteZeigen();
    std::fprintf(stderr, "korvani-tuner: KORVANI Dedid läuft bereits (PID %d).\n", static_cast<int>(laufend));
    return 1;
  }

  QApplication app(argc, argv);
  benenneAnwendung();

  auto loop = std::make_shared<QtMainLoop>();
  std::unique_ptr<Programmkern> kern;
  auto delegate = std::make_unique<AppDelegate>(loop, std::move(fenster));
  QObject::connect(delegate.get(), &AppDelegate::beendenGewuenscht, &app, &QApplication::quit);

  int signal = 0;
  const std::unique_ptr<QSocketNotifier> signalLeser = lauscheAufSignale(app, delegate, kern, signal);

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

namespace {

// The program's own panel and windows. The windows are made on first use and
// kept with the delegate; they refer to the controller, which outlives them.
AppDelegate::Fenster eigeneFenster() {
  struct Fensterhalter {
    std::unique_ptr<BerechtigungenFenster> berechtigungen;
    std::unique_ptr<InfoFenster> info;
  };
  auto halter = std::make_shared<Fensterhalter>();
  const auto erscheinung = [](const AppDelegate& d) { return d.leisteHell() ? Erscheinung::hell : Erscheinung::dunkel; };
  AppDelegate::Fenster f;
  f.panel = [erscheinung](PelmarController& c, QWidget* parent, AppDelegate& d) {
    auto* view = new PopoverView(c, parent);
    view->setErscheinung(erscheinung(d));
    view->onShowPermissions = [&d] { d.zeigeBerechtigungen(); };
    view->onShowInfo = [&d] { d.zeigeInfo(); };
    view->onQuit = [&d] { emit d.beendenGewuenscht(); };
    return view;
  };
  f.zeigeBerechtigungen = [halter, erscheinung](PelmarController& c, AppDelegate& d) {
    if (!halter->berechtigungen) halter->berechtigungen = std::make_unique<BerechtigungenFenster>(c);
    halter->berechtigungen->erscheinung = erscheinung(d);
    halter->berechtigungen->zeigen();
  };
  f.zeigeInfo = [halter, erscheinung](PelmarController&, AppDelegate& d) {
    if (!halter->info) halter->info = std::make_unique<InfoFenster>();
    halter->info->erscheinung = erscheinung(d);
    halter->info->zeigen();
  };
  return f;
}

}  // namespace

std::optional<int> vorschauModus(int argc, char** argv) {
  QStringList args;
  for (int i = 0; i < argc; ++i) args << QString::fromLocal8Bit(argv[i]);
  if (vorschauPfad(args, QStringLiteral("--kartenvorschau"))) return kartenvorschau(args);
  if (vorschauPfad(args, QStringLiteral("--leistenvorschau"))) return leistenvorschau(args);
  return std::nullopt;
}

int trayprogramm(int argc, char** argv) {
  // Without its catalogues every text would show as its key: say so first.
  warneAusserhalbDesBuendels(stderr);
  richteSystemlogEin();
  return fuehreTrayprogrammAus(argc, argv, echtePlattform, eigeneFenster());
}

}  // namespace korvani::ui
