// The settings store: typed reads where a wrong type reads as missing, the
// restore and persist semantics of the user's choices, atomic writes, and a
// broken file kept aside instead of overwritten.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "PelmarCore/Einstellungen.h"
#include "PelmarCore/SettingsStore.h"
#include "Testordner.h"

namespace fs = std::filesystem;
using korvani::JsonSettingsStore;
using korvani::LogLevel;
using korvani::MemorySettingsStore;
using nlohmann::json;
namespace E = korvani::Einstellungen;

namespace {

// Exercises the settings store in memory and on disk, and the Einstellungen functions that
// translate between its keys and the user's choices. A JsonSettingsStore loads its file on
// construction and writes it on a change, so the file tests read the raw bytes or construct a
// second store to see what reached the disk. Einstellungen is tested on a MemorySettingsStore,
// where changeCount and snapshot reveal each write. The TempDir fixture supplies the folder and
// collects the log lines, which are checked as closely as the values.
std::string lies(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Replaces the whole content, and the stream is closed on return, so a store constructed next sees
// the complete file. The parent folder must already exist, because ofstream does not create it.
void schreibe(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary);
  out << text;
}

// Fixture for the tests that touch the disk. Only the outer folder exists at the start; the
// korvani-tuner folder inside it is left for the store or the test to create, so a test can also
// put something else in its place.
class TempDir : public testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running, so no test works on paths built
  // from an empty folder name.
  void SetUp() override { ASSERT_FALSE(dir.empty()); }
  // The hook captures this and may be called only while the fixture lives; stores local to a test
  // body are destroyed before it. The message is copied, since a string_view does not keep its
  // text alive.
  korvani::LogHook sammler() {
    return [this](LogLevel, std::string_view m) { logs.emplace_back(m); };
  }
  // Lists every entry beside the settings file, so a leftover temporary file or an unexpected copy
  // shows up in the comparison. Sorted because directory_iterator gives no fixed order; it throws
  // if the folder is missing.
  std::vector<std::string> dateien() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(file.parent_path())) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  // The order of these three matters: members are initialised as declared, and each path is built
  // from the one before.
  const korvani::testhilfe::Tempordner ordner{"korvani-settings"};
  const fs::path dir = ordner.pfad();
  const fs::path file = dir / "korvani-tuner" / "settings.json";
  std::vector<std::string> logs;
};

}  // namespace

TEST(SettingsStore, TypedReadsTable) {
  const MemorySettingsStore s(json::parse(R"({"b": true, "i": 2, "neg": -3, "d": 432.5, "s": "freeA4",
      "null": null, "huge": 18446744073709551615, "arr": [1], "obj": {}, "intAsDouble": 432})"));
  // An empty optional is an expectation too: all four typed reads run on every row, and those of
  // the wrong type must return nothing.
  struct Row {
    const char* key;
    bool present;
    std::optional<bool> b;
    std::optional<std::int64_t> i;
    std::optional<double> d;
    std::optional<std::string> str;
  };
  const Row rows[] = {
      {"missing", false, {}, {}, {}, {}},
      {"b", true, true, {}, {}, {}},
      {"i", true, {}, 2, 2.0, {}},
      {"neg", true, {}, -3, -3.0, {}},
      {"d", true, {}, {}, 432.5, {}},        // a float is no integer
      {"intAsDouble", true, {}, 432, 432.0, {}},
      {"s", true, {}, {}, {}, "freeA4"},
      {"null", true, {}, {}, {}, {}},
      {"huge", true, {}, {}, 18446744073709551615.0, {}},  // beyond int64
      {"arr", true, {}, {}, {}, {}},
      {"obj", true, {}, {}, {}, {}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.key);
    EXPECT_EQ(s.contains(r.key), r.present);
    EXPECT_EQ(s.boolValue(r.key), r.b);
    EXPECT_EQ(s.integerValue(r.key), r.i);
    EXPECT_EQ(s.doubleValue(r.key), r.d);
    EXPECT_EQ(s.stringValue(r.key), r.str);
  }
}

TEST(SettingsStore, NonFiniteDoublesAreRefusedAndTheOldValueStays) {
  std::vector<std::string> logs;
  MemorySettingsStore s(json::object(), [&](LogLevel, std::string_view m) { logs.emplace_back(m); });
  s.setDouble("freeA4", 432);
  s.setDouble("freeA4", std::numeric_limits<double>::quiet_NaN());
  s.setDouble("freeA4", std::numeric_limits<double>::infinity());
  EXPECT_EQ(s.doubleValue("freeA4"), 432.0);
  // Just the first call counts as a change. The two refused ones leave the count alone and log one
  // line each.
  EXPECT_EQ(s.changeCount(), 1u);
  EXPECT_EQ(logs.size(), 2u);
}

namespace {

// Stored "off" is the old id of the 440 preset; "xyz" is no preset.
std::optional<std::string> kennung(std::string_view id) {
  if (id == "off" || id == "440") return std::string("440");
  if (id == "432" || id == "528") return std::string(id);
  return std::nullopt;
}

}  // namespace

// Each setting is judged on its own, so a bad mode does not discard a good freeA4 beside it. A
// stored A4 from 380 to 500 is accepted and then limited to 400 to 470: 390 restores as 400, while
// 379.99 is dropped. The mode is case-sensitive, the engine must be the integer 1 or 2, and
// shouldResume needs both enabled and everStarted.
TEST(Einstellungen, RestoreTable) {
  struct Row {
    const char* stored;
    E::Gelesen expected;
  };
  // Starts from a default Gelesen and changes just the named fields, so each row also checks that
  // all other compared fields keep their defaults.
  const auto g = [](auto f) {
    E::Gelesen x;
    f(x);
    return x;
  };
  const Row rows[] = {
      {"{}", g([](E::Gelesen&) {})},
      // A free A4 a command could have stored (380 … 500) restores as it was applied.
      {R"({"mode": "freeA4", "freeA4": 500})", g([](E::Gelesen& x) {
         // Both fields are expected together: 500 is still an accepted stored value, but it comes
         // back as the upper limit 470.
         x.mode = E::Mode::freeA4;
         x.freeA4 = 470.0;
       })},
      {R"({"mode": "FreeA4", "freeA4": 470})", g([](E::Gelesen& x) { x.freeA4 = 470.0; })},
      {R"({"freeA4": 400, "mode": 1})", g([](E::Gelesen& x) { x.freeA4 = 400.0; })},
      {R"({"freeA4": 399.99})", g([](E::Gelesen& x) { x.freeA4 = 400.0; })},
      {R"({"freeA4": 390})", g([](E::Gelesen& x) { x.freeA4 = 400.0; })},
      {R"({"freeA4": 380})", g([](E::Gelesen& x) { x.freeA4 = 400.0; })},
      {R"({"freeA4": 431.25})", g([](E::Gelesen& x) { x.freeA4 = 431.25; })},
      {R"({"freeA4": 379.99})", g([](E::Gelesen&) {})},
      {R"({"freeA4": 500.01})", g([](E::Gelesen&) {})},
      {R"({"freeA4": "432"})", g([](E::Gelesen&) {})},
      {R"({"engine": 1})", g([](E::Gelesen& x) { x.engine = 1; })},
      {R"({"engine": 2})", g([](E::Gelesen& x) { x.engine = 2; })},
      {R"({"engine": 3})", g([](E::Gelesen&) {})},
      {R"({"engine": 1.0})", g([](E::Gelesen&) {})},
      {R"({"engine": "2"})", g([](E::Gelesen&) {})},
      {R"({"presetID": "off"})", g([](E::Gelesen& x) { x.presetID = "440"; })},
      {R"({"presetID": "528"})", g([](E::Gelesen& x) { x.presetID = "528"; })},
      {R"({"presetID": "xyz"})", g([](E::Gelesen&) {})},
      {R"({"enabled": true})", g([](E::Gelesen& x) { x.enabled = true; })},
      {R"({"enabled": true, "everStarted": true})",
       g([](E::Gelesen& x) { x.enabled = x.everStarted = x.shouldResume = true; })},
      {R"({"enabled": "true", "everStarted": 1})", g([](E::Gelesen&) {})},
      {R"({"statusServer": false, "fernsteuerung": true, "automatic": true})", g([](E::Gelesen& x) {
         x.statusServer = false;
         x.fernsteuerung = true;
         x.automatic = true;
       })},
      // A wrong type reads as missing: the default (status server on) stays.
      {R"({"statusServer": "no", "fernsteuerung": 0})", g([](E::Gelesen&) {})},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.stored);
    const MemorySettingsStore s(json::parse(r.stored));
    const E::Gelesen got = E::lies(s, kennung);
    const E::Gelesen& want = r.expected;
    EXPECT_EQ(got.enabled, want.enabled);
    EXPECT_EQ(got.everStarted, want.everStarted);
    EXPECT_EQ(got.mode, want.mode);
    EXPECT_EQ(got.presetID, want.presetID);
    EXPECT_EQ(got.engine, want.engine);
    EXPECT_EQ(got.automatic, want.automatic);
    EXPECT_EQ(got.fernsteuerung, want.fernsteuerung);
    EXPECT_EQ(got.statusServer, want.statusServer);
    EXPECT_EQ(got.freeA4, want.freeA4);
    EXPECT_EQ(got.shouldResume, want.shouldResume);
    EXPECT_EQ(s.changeCount(), 0u);  // restoring never writes
    // Values that were rejected or limited on reading stay in the store exactly as they were.
    EXPECT_EQ(s.snapshot(), json::parse(r.stored));
  }
}

TEST(Einstellungen, PersistWritesEveryKeyOnceAndKeepsTheWishAfterAGiveUp) {
  // lastConfidentCents is not part of the choices written below; it is here to show that
  // persisting leaves foreign keys alone.
  MemorySettingsStore s(json::parse(R"({"enabled": true, "lastConfidentCents": -12.5})"));
  E::Wahl w;
  w.mode = E::Mode::freeA4;
  w.freeA4 = 480;  // stored as it is applied
  w.engine = 2;    // balanced
  w.enabled = false;
  // With the flag set, enabled is left out of the write, so the stored true survives although
  // w.enabled is false. The same call with false, further down, does store it.
  E::schreibe(s, w, /*automatischAbgeschaltet=*/true);
  // All keys go in as one change. Setting them one by one would raise the count once per key.
  EXPECT_EQ(s.changeCount(), 1u);
  EXPECT_EQ(s.snapshot(), json::parse(R"({"enabled": true, "lastConfidentCents": -12.5, "mode": "freeA4",
      "presetID": "432", "freeA4": 470.0, "engine": 2, "automatic": false, "statusServer": true,
      "fernsteuerung": false})"));
  E::schreibe(s, w, false);
  EXPECT_EQ(s.boolValue("enabled"), false);
  // The next launch takes what was applied.
  EXPECT_EQ(E::lies(s, kennung).freeA4, 470.0);
}

// The limits −50 and 50 are included. A value outside them counts as missing and is not pulled to
// the nearest limit, unlike a stored freeA4. An integer in the file is accepted as a double.
TEST(Einstellungen, RememberedCentsTable) {
  const std::pair<const char*, std::optional<double>> rows[] = {
      {"{}", std::nullopt},
      {R"({"lastConfidentCents": -50})", -50.0},
      {R"({"lastConfidentCents": 50.0})", 50.0},
      {R"({"lastConfidentCents": 60})", std::nullopt},
      {R"({"lastConfidentCents": "5"})", std::nullopt},
  };
  for (const auto& [stored, expected] : rows) {
    SCOPED_TRACE(stored);
    EXPECT_EQ(E::gemerkteCents(MemorySettingsStore(json::parse(stored))), expected);
  }
}

TEST(Einstellungen, FactorLabelAndLatencyTable) {
  struct Row {
    E::Mode mode;
    double freeA4;
    std::optional<double> presetFactor, presetTarget;
    double factor;
    const char* label;
  };
  const double k432 = 432.0 / 440.0;
  const Row rows[] = {
      {E::Mode::preset, 440, k432, 432.0, k432, "432"},
      {E::Mode::preset, 440, std::nullopt, std::nullopt, 1.0, "440"},  // unknown id: the standard preset
      {E::Mode::freeA4, 432, k432, 432.0, 432.0 / 440.0, "432"},
      {E::Mode::freeA4, 480, std::nullopt, std::nullopt, 470.0 / 440.0, "480"},
      {E::Mode::freeA4, 350, std::nullopt, std::nullopt, 400.0 / 440.0, "350"},
      {E::Mode::freeA4, 431.5, std::nullopt, std::nullopt, 431.5 / 440.0, "432"},
      {E::Mode::freeA4, std::nan(""), std::nullopt, std::nullopt, 1.0, "nan"},
      // Infinite A4s clamp like any other out of range (the file modes' rule too).
      {E::Mode::freeA4, HUGE_VAL, std::nullopt, std::nullopt, 470.0 / 440.0, "inf"},
      {E::Mode::freeA4, -HUGE_VAL, std::nullopt, std::nullopt, 400.0 / 440.0, "-inf"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << E::rawValue(r.mode) << " " << r.freeA4);
    EXPECT_DOUBLE_EQ(E::staticFactor(r.mode, r.freeA4, r.presetFactor), r.factor);
    EXPECT_EQ(E::menuBarLabel(r.mode, r.freeA4, r.presetTarget), r.label);
  }
  // The input is in seconds: 0.0427 becomes 42.7 ms, and 0.00005 is 0.05 ms, shown as 0.1 ms.
  // Zero, negative and NaN values have no latency to show and give a dash.
  const std::pair<double, const char*> latency[] = {
      {0, "—"}, {-1, "—"}, {std::nan(""), "—"}, {0.0427, "42.7 ms"}, {0.00005, "0.1 ms"}};
  for (const auto& [s, text] : latency) EXPECT_EQ(E::latencyText(s), text) << s;
}

TEST_F(TempDir, FileRoundTripCreatesTheFolderAndLeavesNoTemporaryFile) {
  {
    // The block ends this store before the folder is inspected and a second store reads the file,
    // so the values compared below can only come from the disk.
    JsonSettingsStore s(file, sammler());
    EXPECT_TRUE(s.writable());
    EXPECT_FALSE(fs::exists(file));  // reading an absent file writes nothing
    s.setString("mode", "freeA4");
    s.setDouble("freeA4", 431.25);
    s.setInteger("engine", 2);
    s.setBool("enabled", true);
    EXPECT_TRUE(s.lastWriteSucceeded());
  }
  EXPECT_EQ(dateien(), std::vector<std::string>{"settings.json"});
  // Masking with perms::all leaves the nine access bits; read and write for the owner alone must
  // remain.
  EXPECT_EQ((fs::status(file).permissions() & fs::perms::all), fs::perms::owner_read | fs::perms::owner_write);
  const JsonSettingsStore wieder(file, sammler());
  EXPECT_EQ(wieder.stringValue("mode"), "freeA4");
  EXPECT_EQ(wieder.doubleValue("freeA4"), 431.25);
  EXPECT_EQ(wieder.integerValue("engine"), 2);
  EXPECT_EQ(wieder.boolValue("enabled"), true);
  EXPECT_TRUE(logs.empty());
}

TEST_F(TempDir, WriteReplacesTheFileInsteadOfRewritingIt) {
  fs::create_directories(file.parent_path());
  schreibe(file, R"({"enabled": false, "fremd": [1, 2]})");
  const fs::path alt = dir / "alt.json";
  fs::create_hard_link(file, alt);  // still names the old file after a rename
  {
    JsonSettingsStore s(file, sammler());
    s.setBool("enabled", true);
  }
  // Both names referred to the same file before the write. Rewriting it in place would have
  // changed the content seen through the link as well.
  EXPECT_EQ(json::parse(lies(alt)), json::parse(R"({"enabled": false, "fremd": [1, 2]})"));
  // Unknown keys survive a write.
  EXPECT_EQ(json::parse(lies(file)), json::parse(R"({"enabled": true, "fremd": [1, 2]})"));
  EXPECT_EQ(dateien(), std::vector<std::string>{"settings.json"});
}

TEST_F(TempDir, AFailedWriteIsLoggedOnceAndKeepsTheValuesInMemory) {
  // The store is constructed while the path is still free, so loading succeeds and only the writes
  // fail. The plain file created next occupies the name of the folder that a write needs.
  JsonSettingsStore s(file, sammler());
  schreibe(file.parent_path(), "a file where the folder should be");
  s.setBool("enabled", true);
  EXPECT_FALSE(s.lastWriteSucceeded());
  EXPECT_EQ(s.boolValue("enabled"), true);
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_NE(logs[0].find("nicht gespeichert"), std::string::npos) << logs[0];
  EXPECT_NE(logs[0].find(file.string()), std::string::npos) << "names the file: " << logs[0];
  // The expected text comes from the error code itself, so it matches whatever wording the system
  // uses for this error.
  EXPECT_NE(logs[0].find(std::make_error_code(std::errc::not_a_directory).message()), std::string::npos)
      << "and the reason: " << logs[0];
  // Every further change fails the same way: no more lines, the values apply.
  s.setDouble("freeA4", 432);
  s.setString("mode", "freeA4");
  EXPECT_EQ(logs.size(), 1u);
  EXPECT_EQ(s.doubleValue("freeA4"), 432.0);
  // Once a write succeeds again, a later failure is reported again.
  fs::remove(file.parent_path());
  // This write carries everything set during the failures, not just the new key: the file read
  // back below also holds enabled, freeA4 and mode.
  s.setBool("automatic", true);
  EXPECT_TRUE(s.lastWriteSucceeded());
  EXPECT_EQ(json::parse(lies(file)), json::parse(R"({"enabled": true, "freeA4": 432.0, "mode": "freeA4",
      "automatic": true})"));
  fs::remove_all(file.parent_path());
  schreibe(file.parent_path(), "taken again");
  s.setBool("automatic", false);
  // The success in between re-armed the message, so this failure adds the second line; without it
  // the count would have stayed at 1.
  EXPECT_EQ(logs.size(), 2u);
}

TEST_F(TempDir, BrokenFileIsKeptAsideBeforeAnythingIsWritten) {
  // Four ways to be unusable: cut off in the middle, valid JSON that is no object, an empty file,
  // and bytes that are not valid UTF-8.
  const std::string kaputt[] = {"{\"enabled\": tru", "[1, 2]", "", "\xFF\xFE"};
  fs::create_directories(file.parent_path());
  std::vector<std::string> erwartet = {"settings.json"};
  int n = 0;
  for (const std::string& text : kaputt) {
    SCOPED_TRACE(n);
    schreibe(file, text);
    logs.clear();
    JsonSettingsStore s(file, sammler());
    EXPECT_TRUE(s.writable());
    EXPECT_FALSE(s.contains("enabled"));
    ASSERT_EQ(logs.size(), 1u);
    // The first copy has no number and later ones start at 2, so n = 1 expects
    // settings.json.defekt-2 and n = 3 expects settings.json.defekt-4.
    const std::string aside = n == 0 ? "settings.json.defekt" : "settings.json.defekt-" + std::to_string(n + 1);
    EXPECT_NE(logs[0].find(aside), std::string::npos) << logs[0];
    EXPECT_EQ(lies(file.parent_path() / aside), text);  // the exact bytes, an earlier copy untouched
    // Loading alone has moved the file away, before any setter was called.
    EXPECT_FALSE(fs::exists(file));
    s.setBool("enabled", true);
    EXPECT_EQ(json::parse(lies(file)), json::parse(R"({"enabled": true})"));
    erwartet.push_back(aside);
    ++n;
  }
  std::sort(erwartet.begin(), erwartet.end());
  EXPECT_EQ(dateien(), erwartet);
}

// Valid JSON far deeper or larger than settings ever are: set aside like a
// file that does not parse, byte for byte, and the next save writes a small
// file (a deep file once grew to hundreds of megabytes when re-indented, and
// a very deep one overflowed the stack).
TEST_F(TempDir, FilesBeyondTheLimitsAreKeptAsideLikeBrokenOnes) {
  // The outer object counts as the first level, so tief(16) nests 15 arrays and is still read,
  // while tief(17) nests 16 and is refused. Built as text, because the depth is the point and no
  // parser should be involved.
  const auto tief = [](int ebenen) {
    return R"({"enabled": true, "fremd": )" + std::string(static_cast<std::size_t>(ebenen - 1), '[') +
           std::string(static_cast<std::size_t>(ebenen - 1), ']') + "}";
  };
  // 307200 characters in one flat string, so only the size can be the reason for refusing it.
  const std::string gross = R"({"enabled": true, "fremd": ")" + std::string(300 * 1024, 'x') + "\"}";
  struct Fall {
    const char* name;
    std::string text;
    bool gelesen;
  };
  const Fall faelle[] = {
      {"100000 levels", tief(100000), false},
      {"10000 levels", tief(10000), false},
      {"17 levels", tief(17), false},
      {"300 kB", gross, false},
      {"16 levels", tief(16), true},
  };
  fs::create_directories(file.parent_path());
  for (const Fall& f : faelle) {
    SCOPED_TRACE(f.name);
    // Emptied for each case; a copy left from the previous one would make the next name
    // settings.json.defekt-2 and break the checks below.
    for (const auto& e : fs::directory_iterator(file.parent_path())) fs::remove(e.path());
    schreibe(file, f.text);
    logs.clear();
    {
      JsonSettingsStore s(file, sammler());
      EXPECT_TRUE(s.writable());
      EXPECT_EQ(s.contains("enabled"), f.gelesen);
      s.setBool("automatic", true);
    }
    const fs::path aside = file.parent_path() / "settings.json.defekt";
    if (f.gelesen) {
      EXPECT_TRUE(logs.empty());
      EXPECT_FALSE(fs::exists(aside));
      EXPECT_EQ(json::parse(lies(file))["fremd"], json::parse(f.text)["fremd"]) << "unknown keys survive";
      continue;
    }
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_NE(logs[0].find("beiseitegelegt als settings.json.defekt"), std::string::npos) << logs[0];
    // Compared inside EXPECT_TRUE, so a mismatch does not print hundreds of kilobytes.
    EXPECT_TRUE(lies(aside) == f.text) << "kept byte for byte";
    // Nothing from the refused file is carried over: its enabled key is gone and only the key set
    // afterwards is written.
    EXPECT_EQ(json::parse(lies(file)), json::parse(R"({"automatic": true})"));
    // The read-only copy refuses it too, and touches nothing.
    schreibe(file, f.text);
    EXPECT_FALSE(JsonSettingsStore::readOnlyCopy(file).contains("enabled"));
    EXPECT_TRUE(lies(file) == f.text);
  }
}

TEST_F(TempDir, ReadOnlyCopyNeitherWritesNorMovesABrokenFile) {
  fs::create_directories(file.parent_path());
  schreibe(file, R"({"enabled": true})");
  auto kopie = JsonSettingsStore::readOnlyCopy(file, sammler());
  EXPECT_EQ(kopie.boolValue("enabled"), true);
  // The setter may be called on the copy, but the change must not reach the disk.
  kopie.setBool("enabled", false);
  EXPECT_EQ(json::parse(lies(file)), json::parse(R"({"enabled": true})"));

  schreibe(file, "{broken");
  const auto leer = JsonSettingsStore::readOnlyCopy(file, sammler());
  EXPECT_FALSE(leer.contains("enabled"));
  EXPECT_EQ(lies(file), "{broken");
  EXPECT_EQ(dateien(), std::vector<std::string>{"settings.json"});
  // The one line comes from the broken file. Neither the good load nor the setter on the first
  // copy logs anything.
  EXPECT_EQ(logs.size(), 1u);
}

TEST_F(TempDir, AnUnreadableFileIsNeverOverwritten) {
  // A folder at this path is neither an absent file nor one that can be parsed. The store must
  // then keep changes in memory only and leave the path as it found it.
  fs::create_directories(file);  // a folder where the file should be
  JsonSettingsStore s(file, sammler());
  EXPECT_FALSE(s.writable());
  EXPECT_EQ(logs.size(), 1u);
  s.setBool("enabled", true);
  EXPECT_EQ(s.boolValue("enabled"), true);
  EXPECT_TRUE(fs::is_directory(file));
}

TEST_F(TempDir, DefaultPathFollowsXdgConfigHome) {
  const char* alt = std::getenv("XDG_CONFIG_HOME");
  // Copied before setenv runs, because the pointer from getenv may become invalid when the
  // environment changes.
  const std::string vorher = alt ? alt : "";
  ::setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
  EXPECT_EQ(JsonSettingsStore::defaultPath(), dir / "korvani-tuner" / "settings.json");
  ::setenv("XDG_CONFIG_HOME", "relative/path", 1);  // not absolute: ignored
  ::setenv("HOME", "/home/someone", 1);
  EXPECT_EQ(JsonSettingsStore::defaultPath(), fs::path("/home/someone/.config/korvani-tuner/settings.json"));
  // An unset variable is restored by unsetting it, since setting it to an empty string would be a
  // different state.
  if (alt) {
    ::setenv("XDG_CONFIG_HOME", vorher.c_str(), 1);
  } else {
    ::unsetenv("XDG_CONFIG_HOME");
  }
}

namespace {

// Another writer replaces the file while a program holds the store: a key
// changed there and not here takes the file's value, also when the holder
// next writes every key at once (as the controller persists); a key changed
// on both sides keeps the holder's; a half-written foreign file changes nothing.
TEST_F(TempDir, ChangesFromAnotherWriterAreMergedNotLost) {
  auto dienst = std::make_shared<korvani::JsonSettingsStore>(file, sammler());
  dienst->setValues({{"enabled", true}, {"presetID", std::string("432")}, {"fernsteuerung", false}});
  EXPECT_TRUE(dienst->aenderungenVonAussen().empty());  // its own write is no news

  {
    // Stands for a separate program: it loads the file itself, and the holder learns of its writes
    // only through the disk.
    korvani::JsonSettingsStore befehlszeile(file);
    befehlszeile.setBool("enabled", false);
    befehlszeile.setString("presetID", "528");
  }
  // Before the holder looks, it persists all its keys with its stale "enabled"
  // and a change of its own to "presetID".
  dienst->setValues({{"enabled", true}, {"presetID", std::string("174")}, {"fernsteuerung", false}});
  // Each key is compared with the value last known from the file. For enabled that was true and
  // the holder still passes true, so the outside false wins. For presetID it was 432, the file now
  // says 528 and the holder says 174; both changed, so the holder's stands.
  EXPECT_EQ(dienst->boolValue("enabled"), false);
  EXPECT_EQ(dienst->stringValue("presetID"), "174");
  // presetID is not listed, because the outside change to it did not take effect here. The merge
  // happened during setValues, yet the news is kept until this call fetches it.
  EXPECT_EQ(dienst->aenderungenVonAussen(), std::vector<std::string>{"enabled"});
  EXPECT_TRUE(dienst->aenderungenVonAussen().empty());  // reported once
  korvani::JsonSettingsStore nachher(file);
  EXPECT_EQ(nachher.boolValue("enabled"), false);
  EXPECT_EQ(nachher.stringValue("presetID"), "174");

  // A key removed or added outside counts too.
  { korvani::JsonSettingsStore b(file); b.setValues({{"automatic", true}}); b.remove("fernsteuerung"); }
  // The added key and the removed one are reported alike, in alphabetical order.
  EXPECT_EQ(dienst->aenderungenVonAussen(), (std::vector<std::string>{"automatic", "fernsteuerung"}));
  EXPECT_FALSE(dienst->contains("fernsteuerung"));

  // Half a hand edit: the known values stay, one log line, the next write heals it.
  { std::ofstream(file) << "{\"enabled\": tr"; }
  EXPECT_TRUE(dienst->aenderungenVonAussen().empty());
  EXPECT_TRUE(dienst->aenderungenVonAussen().empty());
  EXPECT_EQ(dienst->boolValue("enabled"), false);
  // Two looks at the same half-written file may log only once, or a holder that polls would repeat
  // the line each time.
  EXPECT_EQ(std::count_if(logs.begin(), logs.end(), [](const std::string& l) { return l.find("unlesbar") != std::string::npos; }), 1);
  dienst->setBool("everStarted", true);
  EXPECT_EQ(korvani::JsonSettingsStore(file).boolValue("everStarted"), true);
}

}  // namespace
