// Log lines must hide private values and format public ones exactly as the
// messages of the program are written (printf conversions with privacy marks).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "LogCapture.h"
#include "PelmarCore/Log.h"

using korvani::formatLogMessage;
using korvani::LogArg;

// Without a mark, strings are hidden and numbers are shown; a mark in braces overrides either
// default, as with the private 42.
TEST(LoggerPlaceholders, FormatsConversionsAndHidesPrivateValues) {
  struct Row {
    const char* format;
    std::vector<LogArg> args;
    const char* expected;
  };
  // Arguments are converted to what the format asks for: 2.9 under %d is cut to 2. The tie 2.25
  // becomes 2.2, padded to five columns. A star takes its width from the argument before the
  // value. Missing arguments print nothing, and unknown or unfinished conversions stay as written.
  const std::vector<Row> rows = {
      {"Kette laeuft: %{private}s, %f Hz, %ld Kanaele", {"Lautsprecher", 48000.0, 2L},
       "Kette laeuft: <private>, 48000.000000 Hz, 2 Kanaele"},
      {"Anhalten gescheitert: %{public}s", {"'stop' / 1937010544"}, "Anhalten gescheitert: 'stop' / 1937010544"},
      {"Prozessobjekt für %d nicht ermittelbar — nicht ausgenommen.", {4711},
       "Prozessobjekt für 4711 nicht ermittelbar — nicht ausgenommen."},
      {"unmarked string %s stays private, number %u public", {"secret", 7u},
       "unmarked string <private> stays private, number 7 public"},
      {"%{private}d and %{public}.2f", {42, 3.14159}, "<private> and 3.14"},
      {"%5.1f|%-4d|%04x|%%|%c", {2.25, 7, 255, 65}, "  2.2|7   |00ff|%|A"},
      {"%{public}@ object", {"obj"}, "obj object"},
      {"%{public, name=x}s", {"ok"}, "ok"},
      {"int given a double %d, double given an int %.1f", {2.9, 3}, "int given a double 2, double given an int 3.0"},
      {"missing %{public}s and %d", {}, "missing  and "},
      {"unknown %y conversion", {1}, "unknown %y conversion"},
      {"dangling %", {}, "dangling %"},
      {"unclosed %{public", {}, "unclosed %{public"},
      {"width from arg %*d", {3, 5}, "width from arg   5"},
  };
  for (const auto& r : rows) EXPECT_EQ(formatLogMessage(r.format, r.args), r.expected) << r.format;
}

TEST(LoggerPlaceholders, LoggersAndPlainLinesReachTheInstalledSink) {
  // Must exist before the first log call, since it collects only what is written while it is
  // installed.
  korvani::LogCapture capture;
  korvani::logs::tapEngine().error("Tap nicht entfernt: %{public}s", std::string("-50"));
  korvani::logs::statusServer().info("Verbindung von %{private}s", "127.0.0.1:5555");
  korvani::logLine("Stimmungserkennung liess sich nicht anlegen.");
  korvani::logLine("KORVANI Dedid: 2 verwaiste Taps entfernt.");

  const auto lines = capture.lines();
  // Stops the test here on a mismatch, because the checks below index into the list.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0].subsystem, "de.korvani.tuner");
  EXPECT_EQ(lines[0].category, "TapEngine");
  EXPECT_EQ(lines[0].level, korvani::LogLevel::error);
  EXPECT_EQ(lines[0].message, "Tap nicht entfernt: -50");
  EXPECT_EQ(lines[1].category, "StatusServer");
  EXPECT_EQ(lines[1].message, "Verbindung von <private>");
  EXPECT_EQ(lines[2].category, "");
  // A plain line gets the program name in front unless it already starts with it, so the next one
  // is not prefixed twice.
  EXPECT_EQ(lines[2].message, "KORVANI Dedid: Stimmungserkennung liess sich nicht anlegen.");
  EXPECT_EQ(lines[3].message, "KORVANI Dedid: 2 verwaiste Taps entfernt.");
  // Searches the captured lines for the private address, which must not show up in them.
  EXPECT_FALSE(capture.contains("127.0.0.1"));
}

TEST(LoggerPlaceholders, CaptureRestoresThePreviousSink) {
  korvani::LogCapture outer;
  {
    // Replaces the outer sink until the closing brace, where its destructor puts the outer one
    // back.
    korvani::LogCapture inner;
    korvani::logs::ui().notice("inner");
    EXPECT_TRUE(inner.contains("inner"));
  }
  korvani::logs::ui().notice("outer");
  EXPECT_TRUE(outer.contains("outer"));
  // Captures do not pass lines on: what the inner one received never reached the outer.
  EXPECT_FALSE(outer.contains("inner"));
}
