// The event log: 25 entries at most, oldest first, "<time>  <text>".
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <string>

#include "PelmarCore/Ereignisprotokoll.h"

using korvani::Ereignisprotokoll;
using namespace std::chrono_literals;

TEST(Ereignisprotokoll, KeepsTheMostRecent25OldestFirst) {
  // The injected formatter prints plain seconds since the epoch, so the expected entries depend on
  // neither time zone nor locale.
  Ereignisprotokoll log([](Ereignisprotokoll::Uhrzeit t) {
    return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count());
  });
  const Ereignisprotokoll::Uhrzeit t0{};
  for (int i = 1; i <= 26; ++i) log.merke("Ereignis " + std::to_string(i), t0 + std::chrono::seconds(i));
  ASSERT_EQ(log.ereignisse().size(), 25u);
  // The 26th entry pushes out the first, so the list now starts at 2.
  EXPECT_EQ(log.ereignisse().front(), "2  Ereignis 2");
  EXPECT_EQ(log.ereignisse().back(), "26  Ereignis 26");
  for (int i = 27; i <= 60; ++i) log.merke("Ereignis " + std::to_string(i), t0 + std::chrono::seconds(i));
  EXPECT_EQ(log.ereignisse().size(), 25u);
  // After 60 entries the last 25 remain, 36 to 60.
  EXPECT_EQ(log.ereignisse().front(), "36  Ereignis 36");
}

TEST(Ereignisprotokoll, EntryIsLocalMediumTimeTwoSpacesAndText) {
  // The C locale's time format, in a fixed zone.
  ::setenv("TZ", "UTC", 1);
  ::setenv("LC_ALL", "C", 1);
  ::tzset();
  // Built without a formatter, so the log's own time format is under test.
  Ereignisprotokoll log;
  const auto t = std::chrono::system_clock::from_time_t(1'797'000'000) + 250ms;  // 2026-12-11 14:40:00 UTC
  log.merke("Tap verloren", t);
  ASSERT_EQ(log.ereignisse().size(), 1u);
  EXPECT_EQ(log.ereignisse().front(), "14:40:00  Tap verloren");
  // 3661 s is one hour, one minute and one second; the quarter second in t is not shown.
  EXPECT_EQ(Ereignisprotokoll::mittlereUhrzeit(t + 3661s), "15:41:01");
}
