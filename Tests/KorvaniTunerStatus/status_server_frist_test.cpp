// The real deadline: a connection that sends nothing is closed 5 s after
// accept, unanswered, and the count of open connections returns to zero.
// A program of its own so its wait runs alongside the other tests.
#include <gtest/gtest.h>

#include <chrono>

#include "KorvaniTuner/StatusServer.h"
#include "Rohclient.h"

using namespace korvani;
using namespace rohclient;
using namespace std::chrono_literals;

TEST(StatusServerFrist, SilentConnectionIsClosedAfterFiveSeconds) {
  StatusServer::Optionen o;
  o.port = 0;  // everything else as the program runs it
  StatusServer server(nullptr, o);
  server.start();
  ASSERT_NE(server.gebundenerPort(), 0);

  const auto vorher = Uhr::now();
  Socket s = verbinde(server.gebundenerPort());
  ASSERT_TRUE(s.gueltig());
  ASSERT_TRUE(warteBis([&] { return server.zaehler().offen == 1; }));
  auto roh = liesBisEnde(s, 8000ms);
  const auto dauer = Uhr::now() - vorher;
  ASSERT_TRUE(roh) << "not closed within 8 s";
  EXPECT_EQ(*roh, "");
  EXPECT_GE(dauer, 4950ms);
  EXPECT_LT(dauer, 7000ms);
  EXPECT_TRUE(warteBis([&] { return server.zaehler().offen == 0; }));
  EXPECT_EQ(server.zaehler().abgelaufen, 1u);
}
