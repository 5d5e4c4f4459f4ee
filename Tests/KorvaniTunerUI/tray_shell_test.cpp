#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "KorvaniTuner/UI/Leistenhelligkeit.h"
#include "KorvaniTuner/UI/Panelfenster.h"
#include "KorvaniTuner/UI/QtMainLoop.h"
#include "UITest.h"

namespace {
using korvani::TimerHandle;
using korvani::ui::QtMainLoop;

[[maybe_unused]] auto* const kUmgebung =
    ::testing::AddGlobalTestEnvironment(new korvani::ui::uitest::QtUmgebung<QCoreApplication>("tray_shell_test"));

// Runs the event loop until `fertig` or the bound; the loop is real, so the
// tests wait on events, never for a fixed time.
template <class F>
bool laufeBis(F fertig, int grenzeMs = 5000) {
  QElapsedTimer t;
  t.start();
  while (!fertig() && t.elapsed() < grenzeMs) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  return fertig();
}

TEST(QtMainLoopTest, TasksFromAnyThreadRunOnTheGuiThreadInOrder) {
  QtMainLoop loop;
  std::vector<int> reihenfolge;
  std::atomic<int> fremd{0};
  const auto gui = QThread::currentThread();
  bool immerGui = true;
  std::thread t([&] {
    for (int i = 0; i < 100; ++i)
      loop.post([&, i] {
        immerGui = immerGui && QThread::currentThread() == gui;
        reihenfolge.push_back(i);
        ++fremd;
      });
  });
  t.join();
  ASSERT_TRUE(laufeBis([&] { return fremd == 100; }));
  EXPECT_TRUE(immerGui);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(reihenfolge[i], i);
  const double a = loop.now();
  EXPECT_LE(a, loop.now());
}

TEST(QtMainLoopTest, TimersFireAndCancelledOnesNever) {
  QtMainLoop loop;
  int einmal = 0, abgebrochen = 0, wiederholt = 0, fremdAbgebrochen = 0;
  const double start = loop.now();
  double gefeuertNach = 0;
  loop.after(0.03, [&] {
    ++einmal;
    gefeuertNach = loop.now() - start;
  });
  loop.after(0.01, [&] { ++abgebrochen; }).cancel();
  TimerHandle serie;
  serie = loop.every(0.01, 0, [&] {
    if (++wiederholt == 3) serie.cancel();  // from inside its own task
  });
  // Cancelled from another thread before it is due.
  TimerHandle fern = loop.after(0.05, [&] { ++fremdAbgebrochen; });
  std::thread([fern]() mutable { fern.cancel(); }).join();
  EXPECT_TRUE(fern.isCancelled());

  ASSERT_TRUE(laufeBis([&] { return einmal == 1 && wiederholt >= 3; }));
  // Past every deadline: nothing more arrives.
  int runden = 0;
  laufeBis([&] { return ++runden > 0 && loop.now() - start > 0.15; });
  EXPECT_EQ(einmal, 1);
  EXPECT_GE(gefeuertNach, 0.029);
  EXPECT_EQ(abgebrochen, 0);
  EXPECT_EQ(wiederholt, 3);
  EXPECT_EQ(fremdAbgebrochen, 0);
}

TEST(QtMainLoopTest, TimerSetFromAnotherThreadRunsOnTheGuiThread) {
  QtMainLoop loop;
  std::atomic<bool> lief{false};
  bool aufGui = false;
  const auto gui = QThread::currentThread();
  std::thread([&] {
    loop.after(0.01, [&] {
      aufGui = QThread::currentThread() == gui;
      lief = true;
    });
  }).join();
  ASSERT_TRUE(laufeBis([&] { return lief.load(); }));
  EXPECT_TRUE(aufGui);
}

TEST(LeistenhelligkeitTest, PortalFirstThenPaletteThenLight) {
  struct Row {
    std::optional<std::uint32_t> schema;
    std::optional<bool> palette;
    bool hell;
  };
  const Row rows[] = {
      {1u, true, false},  {2u, false, true},   {0u, false, false},           {0u, true, true},
      {0u, std::nullopt, true}, {std::nullopt, false, false}, {std::nullopt, std::nullopt, true},
      {7u, false, false},  // an unknown value counts as no preference
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(::testing::Message() << (r.schema ? static_cast<int>(*r.schema) : -1) << " "
                                      << (r.palette ? (*r.palette ? "light" : "dark") : "none"));
    EXPECT_EQ(korvani::ui::leisteIstHell(r.schema, r.palette), r.hell);
  }
}

// Under the click in the upper half (a bar at the top), over it in the lower
// half, always inside the free area.
TEST(PanelfensterTest, PlacedAtTheClickInsideTheScreen) {
  const QRect frei(0, 27, 1280, 773);  // a top bar of 27 px
  const QSize g(320, 500);
  struct Row {
    const char* name;
    QPoint anker;
    QPoint erwartet;
  };
  const Row rows[] = {
      {"under the icon", {900, 12}, {740, 27}},  // clamped below the bar
      {"under a lower click", {900, 40}, {740, 44}},
      {"right edge", {1275, 12}, {960, 27}},
      {"left edge", {3, 12}, {0, 27}},
      {"bar at the bottom", {900, 790}, {740, 286}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(korvani::ui::panelPosition(r.anker, g, frei), r.erwartet);
  }
  // Taller than the screen: its top stays visible.
  EXPECT_EQ(korvani::ui::panelPosition({900, 790}, QSize(320, 900), frei).y(), 27);
}

}  // namespace
