// Launch at login as an XDG autostart entry, in a temporary XDG_CONFIG_HOME.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "KorvaniTuner/Platform/LaunchAtLogin.h"
#include "Testordner.h"

namespace fs = std::filesystem;
namespace L = korvani::LaunchAtLogin;
using korvani::LogLevel;

namespace {

// Gives each test its own folder as XDG_CONFIG_HOME and collects what the switch logs in lines, so
// a test can compare both the file on disk and the messages.
class Autostart : public testing::Test {
 protected:
  void SetUp() override {
    // With an empty dir the entry's path would be the relative "autostart", inside the working
    // directory; the fatal check keeps the test body from running then.
    ASSERT_FALSE(dir.empty());
    const char* alt = std::getenv("XDG_CONFIG_HOME");
    hadXdg = alt != nullptr;
    // Copied into a string before setenv below, because setenv may invalidate the pointer that
    // getenv returned.
    if (alt) oldXdg = alt;
    ::setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
    // The space in the program path is deliberate: the Exec line is only right if the path is
    // quoted.
    ort = L::Ort{dir / "autostart", "/opt/korvani tuner/bin/korvani-tuner"};
    log = [this](LogLevel level, std::string_view m) { lines.emplace_back(level, std::string(m)); };
  }
  void TearDown() override {
    // An unset variable and an empty one are different states, so hadXdg decides between putting
    // the old value back and removing the variable.
    if (hadXdg) {
      ::setenv("XDG_CONFIG_HOME", oldXdg.c_str(), 1);
    } else {
      ::unsetenv("XDG_CONFIG_HOME");
    }
  }
  fs::path datei() const { return dir / "autostart" / "korvani-tuner.desktop"; }
  // Returns the whole entry as text; a missing file gives an empty string, not a failure.
  std::string inhalt() const {
    std::ifstream in(datei());
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Replaces the whole entry. The folder has to be made first because ofstream creates none, and
  // the unnamed stream closes at the end of its statement, so the text is on disk before the next
  // status call.
  void schreibe(const std::string& text) {
    fs::create_directories(datei().parent_path());
    std::ofstream(datei()) << text;
  }

  // Must stay above dir, whose initialiser calls ordner.pfad(): members are initialised in the
  // order they are declared.
  const korvani::testhilfe::Tempordner ordner{"korvani-autostart"};
  const fs::path dir = ordner.pfad();
  bool hadXdg = false;
  std::string oldXdg;
  L::Ort ort;
  korvani::LogHook log;
  std::vector<std::pair<LogLevel, std::string>> lines;
};

}  // namespace

TEST_F(Autostart, DefaultPlaceIsTheUsersAutostartFolderAndThisProgram) {
  const L::Ort o = L::standardOrt();
  EXPECT_EQ(o.autostartOrdner, dir / "autostart");
  EXPECT_TRUE(o.programm.is_absolute());
  // /proc/self/exe is a link to the running binary; canonical on both sides resolves links, so two
  // spellings of the same file compare equal.
  EXPECT_EQ(fs::canonical(o.programm), fs::canonical("/proc/self/exe"));
}

TEST_F(Autostart, SwitchOnWritesTheEntryAndSwitchOffRemovesIt) {
  EXPECT_EQ(L::status(ort), L::Status::notRegistered);
  EXPECT_TRUE(L::set(true, ort, log));
  EXPECT_EQ(L::status(ort), L::Status::enabled);
  const std::string t = inhalt();
  // rfind with position 0 can only match at index 0, which makes this a prefix test without
  // scanning the text.
  EXPECT_EQ(t.rfind("[Desktop Entry]\n", 0), 0u);
  // The newline in front of the key makes it match only at the start of a line, here and in the
  // Exec check.
  EXPECT_NE(t.find("\nType=Application\n"), std::string::npos);
  EXPECT_NE(t.find("\nExec=\"/opt/korvani tuner/bin/korvani-tuner\"\n"), std::string::npos) << t;
  EXPECT_EQ(fs::directory_iterator(datei().parent_path())->path(), datei());  // no temporary file left

  EXPECT_TRUE(L::set(false, ort, log));
  EXPECT_FALSE(fs::exists(datei()));
  EXPECT_EQ(L::status(ort), L::Status::notRegistered);
  EXPECT_TRUE(L::set(false, ort, log));  // already off: still success

  // Compared as a whole, so the second switch-off has to log its line too, although there was no
  // entry left to remove.
  const std::vector<std::pair<LogLevel, std::string>> expected = {
      {LogLevel::info, "Autostart eingeschaltet."},
      {LogLevel::info, "Autostart ausgeschaltet."},
      {LogLevel::info, "Autostart ausgeschaltet."}};
  EXPECT_EQ(lines, expected);
}

TEST_F(Autostart, StatusTable) {
  struct Row {
    const char* text;
    L::Status expected;
  };
  // An existing file counts as enabled, even an empty one, unless its own [Desktop Entry] group
  // switches it off through Hidden or the GNOME key. Spaces around the equals sign and a capital
  // letter in the value make no difference, while a commented line does.
  const Row rows[] = {
      {"[Desktop Entry]\nType=Application\nExec=x\n", L::Status::enabled},
      {"[Desktop Entry]\nHidden=true\n", L::Status::requiresApproval},
      {"[Desktop Entry]\nHidden = True\n", L::Status::requiresApproval},
      {"[Desktop Entry]\nHidden=false\n", L::Status::enabled},
      {"[Desktop Entry]\nX-GNOME-Autostart-enabled=false\n", L::Status::requiresApproval},
      {"[Desktop Entry]\nX-GNOME-Autostart-enabled=true\n", L::Status::enabled},
      {"# Hidden=true\n[Desktop Entry]\nExec=x\n", L::Status::enabled},
      {"[Desktop Entry]\nExec=x\n[Desktop Action foo]\nHidden=true\n", L::Status::enabled},  // another group
      {"", L::Status::enabled},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.text);
    schreibe(r.text);
    EXPECT_EQ(L::status(ort), r.expected);
  }
}

TEST_F(Autostart, AnEntryTheUserSwitchedOffIsNotOverriddenAndAsksForApproval) {
  const std::string disabled = "[Desktop Entry]\nType=Application\nExec=old\nHidden=true\n";
  schreibe(disabled);
  EXPECT_FALSE(L::set(true, ort, log));
  EXPECT_EQ(inhalt(), disabled);
  EXPECT_EQ(L::status(ort), L::Status::requiresApproval);
  // Fatal, because lines[0] is read next and must exist.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].first, LogLevel::error);
  EXPECT_EQ(lines[0].second.rfind("Autostart liess sich nicht umschalten: ", 0), 0u) << lines[0].second;
  // Switching off removes it.
  EXPECT_TRUE(L::set(false, ort, log));
  EXPECT_EQ(L::status(ort), L::Status::notRegistered);
}

// Two layers of escaping meet in the Exec line. Quoting puts a backslash before a quote, dollar,
// backtick or backslash, and the string value then doubles every backslash. So a quote in the path
// ends up behind two backslashes, and one backslash in the path becomes four in the file. A
// percent sign is doubled because it starts a field code, and a line break is refused because it
// would begin a new key.
TEST_F(Autostart, ExecLineQuotesEveryPathSafely) {
  struct Row {
    const char* pfad;
    const char* exec;  // nullptr: refused
  };
  const Row rows[] = {
      {"/usr/bin/korvani-tuner", "Exec=\"/usr/bin/korvani-tuner\"\n"},
      {"/a b/k", "Exec=\"/a b/k\"\n"},
      {"/a\"; rm -rf ~;\"/k", "Exec=\"/a\\\\\"; rm -rf ~;\\\\\"/k\"\n"},
      {"/a$HOME`id`/k", "Exec=\"/a\\\\$HOME\\\\`id\\\\`/k\"\n"},
      {"/a\\b/k", "Exec=\"/a\\\\\\\\b/k\"\n"},
      {"/100%u/k", "Exec=\"/100%%u/k\"\n"},
      {"/a\nExec=evil/k", nullptr},
      {"relative/k", nullptr},
      {"", nullptr},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.pfad);
    const std::string e = L::eintrag(r.pfad);
    if (r.exec == nullptr) {
      EXPECT_TRUE(e.empty());
    } else {
      // The needle runs from the line break before Exec to the one after the closing quote, so
      // nothing extra can hide in the value.
      EXPECT_NE(e.find(std::string("\n") + r.exec), std::string::npos) << e;
    }
  }
  // A refused path fails the switch and writes nothing.
  ort.programm = "/a\nb";
  EXPECT_FALSE(L::set(true, ort, log));
  EXPECT_FALSE(fs::exists(datei()));
}

TEST_F(Autostart, AFolderThatCannotBeCreatedFailsWithAReason) {
  // A plain file under the folder's name blocks its creation for every user, root included, which
  // a permission bit would not do.
  std::ofstream(dir / "autostart") << "a file in the way";
  EXPECT_FALSE(L::set(true, ort, log));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].second.find("autostart"), std::string::npos) << lines[0].second;
  // The entry's path now leads through a plain file; status has to answer that with notRegistered.
  EXPECT_EQ(L::status(ort), L::Status::notRegistered);
}

// The setter runs only when the wish differs from the first flag of the present state; the new
// state then comes from the status read afterwards. Asked for true from {false, false}, a status
// of requiresApproval gives {false, true}: off, with the hint. Asked for false, the same status
// gives no hint, since off was what was wanted.
TEST(LaunchAtLoginSchalter, SwitchTable) {
  using St = L::Status;
  struct Row {
    bool v;
    L::Schalter jetzt;
    St statusDanach;
    L::Schalter expected;
    int calls;
  };
  const Row rows[] = {
      {true, {false, false}, St::enabled, {true, false}, 1},
      {true, {false, false}, St::requiresApproval, {false, true}, 1},  // falls back, hint shown
      {true, {false, true}, St::notRegistered, {false, false}, 1},
      {false, {true, true}, St::notRegistered, {false, false}, 1},
      {false, {true, false}, St::requiresApproval, {false, false}, 1},  // off as asked
      {false, {true, false}, St::enabled, {true, false}, 1},           // removal failed
      {true, {true, false}, St::notRegistered, {true, false}, 0},      // present value: nothing
      {false, {false, true}, St::enabled, {false, true}, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << r.v << " " << static_cast<int>(r.statusDanach));
    int calls = 0;
    // The stubbed setter reports success in every row, so the result can only follow the status.
    // The removal that failed shows it: the setter says true, the status is still enabled, and the
    // switch stays on.
    const auto got = L::schalte(
        r.v, r.jetzt, [&](bool) { return ++calls, true; }, [&] { return r.statusDanach; });
    EXPECT_EQ(got, r.expected);
    EXPECT_EQ(calls, r.calls);
  }
}

TEST_F(Autostart, SwitchAgainstTheRealEntry) {
  const auto setzen = [this](bool an) { return L::set(an, ort, log); };
  const auto lesen = [this] { return L::status(ort); };
  L::Schalter s = L::schalte(true, {}, setzen, lesen);
  EXPECT_EQ(s, (L::Schalter{true, false}));
  schreibe(inhalt() + "Hidden=true\n");  // the user switches it off in the desktop settings
  s = L::schalte(false, s, setzen, lesen);
  EXPECT_EQ(s, (L::Schalter{false, false}));
  // The entry is put back switched off while s is {false, false}. The wish for true therefore
  // reaches the setter, which refuses to override the entry, and the status read afterwards turns
  // on the hint.
  schreibe("[Desktop Entry]\nHidden=true\n");
  s = L::schalte(true, s, setzen, lesen);
  EXPECT_EQ(s, (L::Schalter{false, true}));
}
