// One instance per user and sound server: the lock, what a second start
// learns, and that a killed holder blocks nobody.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "KorvaniTuner/Platform/Einzelinstanz.h"

namespace korvani::platform {
namespace {

// Gives each test a private runtime directory and clears the PipeWire variables, so the lock file
// can't collide with an instance running on the machine. The tests then take the lock through
// belegen(), whose result holds it for as long as it lives, and ask laufendeInstanz() who the
// holder is. Competing holders are first created within one process and later in forked children.
class EinzelinstanzTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char vorlage[] = "/tmp/korvani-einzel-XXXXXX";
    ASSERT_NE(::mkdtemp(vorlage), nullptr);
    ordner_ = vorlage;
    ::setenv("XDG_RUNTIME_DIR", ordner_.c_str(), 1);
    ::unsetenv("PIPEWIRE_RUNTIME_DIR");
    ::unsetenv("PIPEWIRE_REMOTE");
  }
  void TearDown() override { std::filesystem::remove_all(ordner_); }
  std::filesystem::path ordner_;
};

TEST_F(EinzelinstanzTest, ASecondStartLearnsThePidAndTheLockEndsWithItsHolder) {
  EXPECT_EQ(Einzelinstanz::laufendeInstanz(), std::nullopt);
  pid_t laufend = -1;
  {
    auto erste = Einzelinstanz::belegen(laufend);
    ASSERT_TRUE(erste.has_value());
    EXPECT_EQ(Einzelinstanz::sperrdatei(), (ordner_ / "korvani-tuner.pipewire-0.lock").string());
    EXPECT_EQ(Einzelinstanz::laufendeInstanz(), ::getpid());

    // Refused even though the same process asks again, so the lock belongs to the returned object
    // and not to the process as a whole.
    auto zweite = Einzelinstanz::belegen(laufend);
    EXPECT_FALSE(zweite.has_value());
    EXPECT_EQ(laufend, ::getpid());
    EXPECT_FALSE(Einzelinstanz::bitteZeigen()) << "never to itself";
  }
  EXPECT_EQ(Einzelinstanz::laufendeInstanz(), std::nullopt) << "released with its holder";
  EXPECT_TRUE(Einzelinstanz::belegen(laufend).has_value());
}

TEST_F(EinzelinstanzTest, EachSoundServerHasItsOwnInstance) {
  pid_t laufend = 0;
  // Stays alive to the end of the test, so the later successes can't come from a released lock.
  auto standard = Einzelinstanz::belegen(laufend);
  ASSERT_TRUE(standard.has_value());
  ::setenv("PIPEWIRE_REMOTE", "pipewire-1", 1);
  EXPECT_TRUE(Einzelinstanz::belegen(laufend).has_value()) << "another server, another instance";
  ::setenv("PIPEWIRE_REMOTE", (ordner_ / "woanders" / "pipewire-0").c_str(), 1);
  std::filesystem::create_directories(ordner_ / "woanders");
  // For a remote given as a path, the lock sits in the socket's directory and only the last path
  // component enters the file name.
  EXPECT_EQ(Einzelinstanz::sperrdatei(), (ordner_ / "woanders" / "korvani-tuner.pipewire-0.lock").string());
  EXPECT_TRUE(Einzelinstanz::belegen(laufend).has_value());
}

TEST_F(EinzelinstanzTest, AKilledHolderLeavesNoLockAndALiveOneIsAskedToShowItself) {
  // Each child writes one byte after trying for the lock, so the parent's read() waits for that
  // without sleeping.
  int bereit[2];
  ASSERT_EQ(::pipe(bereit), 0);
  const pid_t kind = ::fork();
  ASSERT_GE(kind, 0);
  if (kind == 0) {
    // The child holds the lock and waits to be asked to show itself.
    sigset_t maske;
    sigemptyset(&maske);
    sigaddset(&maske, Einzelinstanz::zeigeSignal);
    // Blocked before the lock is taken: a signal arriving before sigwait() then stays pending
    // instead of triggering its default action.
    sigprocmask(SIG_BLOCK, &maske, nullptr);
    pid_t l = 0;
    auto sperre = Einzelinstanz::belegen(l);
    const char ok = sperre ? '1' : '0';
    (void)!::write(bereit[1], &ok, 1);
    int sig = 0;
    sigwait(&maske, &sig);
    ::_exit(sig == Einzelinstanz::zeigeSignal ? 7 : 1);
  }
  char ok = 0;
  ASSERT_EQ(::read(bereit[0], &ok, 1), 1);
  ASSERT_EQ(ok, '1');
  EXPECT_EQ(Einzelinstanz::laufendeInstanz(), kind);
  EXPECT_TRUE(Einzelinstanz::bitteZeigen());
  int status = 0;
  // Reaping the first child also ensures that its lock is gone before the second one tries.
  ASSERT_EQ(::waitpid(kind, &status, 0), kind);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 7) << "the holder was asked to show itself";

  // A holder killed without any clean-up blocks nobody.
  const pid_t zweites = ::fork();
  ASSERT_GE(zweites, 0);
  if (zweites == 0) {
    pid_t l = 0;
    auto sperre = Einzelinstanz::belegen(l);
    (void)!::write(bereit[1], "1", 1);
    ::pause();
    ::_exit(0);
  }
  ASSERT_EQ(::read(bereit[0], &ok, 1), 1);
  // The byte only says that the attempt is over; this check shows that the second child really
  // holds the lock.
  EXPECT_EQ(Einzelinstanz::laufendeInstanz(), zweites);
  ::kill(zweites, SIGKILL);
  ::waitpid(zweites, &status, 0);
  pid_t laufend = -1;
  EXPECT_TRUE(Einzelinstanz::belegen(laufend).has_value());
  ::close(bereit[0]);
  ::close(bereit[1]);
}

}  // namespace
}  // namespace korvani::platform
