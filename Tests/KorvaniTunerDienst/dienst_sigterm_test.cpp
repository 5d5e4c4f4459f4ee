// `--dienst --an` over SimHal: the chain comes up on the Asio main loop, and
// SIGTERM, SIGINT or SIGHUP tears it down before the service returns 0; the
// switch is stored.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "SimDienst.h"

namespace korvani {
namespace {

using namespace std::chrono_literals;
using testing::eigeneOrdner;
using testing::kSpieler;

// Runs the service on a second thread over a simulated HAL, waits here until its chain is up,
// sends the process a signal and checks what is left after the thread has ended. The polling
// returns as soon as the condition holds and tests it once more after the deadline, so a late
// success still counts. The service thread sets rc, which is read only after join().
bool warteBis(const std::function<bool()>& bedingung, std::chrono::milliseconds hoechstens) {
  const auto ende = std::chrono::steady_clock::now() + hoechstens;
  while (std::chrono::steady_clock::now() < ende) {
    if (bedingung()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return bedingung();
}

class Dienst : public ::testing::TestWithParam<int> {};

TEST_P(Dienst, ASignalTearsTheChainDownAndExitsWithZero) {
  char vorlage[] = "/tmp/korvani-dienst-XXXXXX";
  ASSERT_NE(mkdtemp(vorlage), nullptr);
  const std::filesystem::path ordner = vorlage;
  // Done before the service starts, so its settings land in the temporary folder read back below.
  eigeneOrdner(ordner);
  auto sim = testing::simMitSpieler();
  int rc = -1;
  std::thread dienst = testing::starteDienst(sim, DienstOptionen{true}, rc);
  const bool laeuft = warteBis([&] { return sim->liveIOProcs() == 1 && sim->isMuted(kSpieler); }, 20s);
  // Not an ASSERT: returning early would destroy a joinable std::thread, which terminates the
  // whole program.
  EXPECT_TRUE(laeuft);
  // The signal goes to the whole test process, so the service must already be handling it; the
  // default action would end the test program.
  kill(getpid(), GetParam());
  dienst.join();
  sim->stopClockThread();

  EXPECT_EQ(rc, 0);
  EXPECT_EQ(sim->liveTaps(), 0u);
  EXPECT_EQ(sim->liveAggregateDevices(), 0u);
  EXPECT_EQ(sim->liveIOProcs(), 0u);
  EXPECT_FALSE(sim->isMuted(kSpieler));

  std::ifstream datei(ordner / "config" / "korvani-tuner" / "settings.json");
  std::stringstream inhalt;
  inhalt << datei.rdbuf();
  EXPECT_NE(inhalt.str().find("\"enabled\": true"), std::string::npos) << inhalt.str();
  EXPECT_NE(inhalt.str().find("\"everStarted\": true"), std::string::npos) << inhalt.str();
  std::filesystem::remove_all(ordner);
}

INSTANTIATE_TEST_SUITE_P(Signale, Dienst, ::testing::Values(SIGTERM, SIGINT, SIGHUP));

TEST(DienstOhnePlattform, SaysWhyAndReturnsOne) {
  const int rc = fuehreDienstAus(DienstOptionen{}, [](std::shared_ptr<MainLoop>, std::string& fehler) {
    fehler = "kein Audio-Backend";
    return std::optional<DienstPlattform>();
  });
  EXPECT_EQ(rc, 1);
}

}  // namespace
}  // namespace korvani
