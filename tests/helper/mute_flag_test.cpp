/*
 * Checks read_mute_flag against file contents byte by byte, against file types other than a
 * regular file, and against a pseudo-terminal read by a session leader that has no terminal. Each
 * test works in a fresh directory under /tmp that is removed afterwards, and the flag path starts
 * out absent.
 */
#include "mute_flag.hpp"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/wait.h>

namespace {

class MuteFlagTest : public ::testing::Test {
protected:
  void SetUp() override {
    char path[] = "/tmp/trevlo-mute-flag-test-XXXXXX";
    ASSERT_NE(::mkdtemp(path), nullptr);
    directory_ = path;
    flag_ = directory_ / "state";
  }

  void TearDown() override { std::filesystem::remove_all(directory_); }

  void write(const std::filesystem::path& path, const std::string& content) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  }

  std::filesystem::path directory_;
  std::filesystem::path flag_;
};

TEST_F(MuteFlagTest, OnlyAFirstLineOfExactlyOnCounts) {
  struct content_case {
    std::string content;
    bool on;
  };
  // Only a first line exactly "on", followed by a newline or the end of the file, counts as on.
  // The NUL case needs the explicit length 3, because a literal alone would stop at the NUL.
  const content_case cases[] = {
      {"on", true},
      {"on\n", true},
      {"on\nmore lines\noff\n", true},
      {"on\r\n", false},
      {"on ", false},
      {"ON", false},
      {"off", false},
      {"o", false},
      {"", false},
      {"\non", false},
      {"onn", false},
      {" on", false},
      {std::string("on\0", 3), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.content));
    // Truncating on write means each case replaces the previous content whole.
    write(flag_, c.content);
    EXPECT_EQ(trevlo::helper::read_mute_flag(flag_), c.on);
  }
}

TEST_F(MuteFlagTest, AnythingButARegularFileIsOff) {
  auto target = directory_ / "target";
  write(target, "on");
  // The target itself reads as on, so the false result for the link below comes from it being a
  // link, not from its content.
  ASSERT_TRUE(trevlo::helper::read_mute_flag(target));

  EXPECT_FALSE(trevlo::helper::read_mute_flag(flag_)) << "missing";

  std::filesystem::create_symlink(target, flag_);
  EXPECT_FALSE(trevlo::helper::read_mute_flag(flag_)) << "symbolic link";
  std::filesystem::remove(flag_);

  // Opening a FIFO for reading would block until a writer comes; it must not.
  ASSERT_EQ(::mkfifo(flag_.c_str(), 0600), 0);
  EXPECT_FALSE(trevlo::helper::read_mute_flag(flag_)) << "FIFO";
  std::filesystem::remove(flag_);

  std::filesystem::create_directory(flag_);
  EXPECT_FALSE(trevlo::helper::read_mute_flag(flag_)) << "directory";
  std::filesystem::remove(flag_);

  // A read from a device could have effects; /dev/zero stands in for one.
  EXPECT_FALSE(trevlo::helper::read_mute_flag("/dev/zero")) << "device";
}

TEST_F(MuteFlagTest, ATerminalAtThePathNeverBecomesTheHelpersControllingTerminal) {
  // O_NOCTTY keeps the test process itself from taking the terminal as its controlling terminal.
  int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0) {
    GTEST_SKIP() << "no pseudo-terminals here";
  }
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  std::filesystem::path terminal = ::ptsname(master);
  ASSERT_FALSE(terminal.empty());

  // A session leader without a terminal, as a daemon is, acquires the first terminal it opens
  // without O_NOCTTY. The child reports whether /dev/tty (its controlling terminal) exists after
  // the read.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // This runs in a forked child because setsid, and any terminal the child acquires, would
    // change the whole test process. _exit skips the destructors the child inherited from the test
    // process.
    if (::setsid() < 0) {
      ::_exit(3);
    }
    bool on = trevlo::helper::read_mute_flag(terminal);
    // O_NOCTTY here keeps this probe from acquiring a terminal on its own, so the probe can only
    // find one that the read acquired.
    int tty = ::open("/dev/tty", O_RDONLY | O_NOCTTY | O_CLOEXEC);
    ::_exit(on ? 4 : (tty >= 0 ? 1 : 0));
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ::close(master);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the terminal became the controlling terminal; 3: setsid failed; 4: read as on";
}

} // namespace
