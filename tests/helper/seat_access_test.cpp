#include "seat_access.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace {

using namespace trevlo::seat_access;

active_session session(std::string id, uid_t uid, std::string session_class = "user", std::string state = "active") {
  return {std::move(id), uid, std::move(session_class), std::move(state)};
}

struct decide_case {
  const char* what;
  std::optional<active_session> active;
  std::optional<std::string> previous;
  std::vector<uid_t> granted;
  std::optional<uid_t> grantee;
  bool write_off;
};

TEST(SeatAccessDecide, FollowsSeatZerosActiveSession) {
  const decide_case cases[] = {
      {"same user session, nothing changed", session("3", 1000), "3", {1000}, 1000, false},
      {"switch to another user's session", session("5", 1001), "3", {1000}, 1001, true},
      {"switch seen on the seat before the session's own record", session("5", 1001, "user", "online"), "3", {1000}, 1001, true},
      {"switch between two sessions of one user", session("5", 1000), "3", {1000}, 1000, true},
      {"login screen took the seat", session("c1", 110, "greeter"), "3", {1000}, std::nullopt, true},
      {"screen locked into a session of its own", session("c2", 110, "lock-screen"), "3", {1000}, std::nullopt, true},
      {"user logging out", session("3", 1000, "user", "closing"), "3", {1000}, std::nullopt, true},
      {"grant already gone while closing", session("3", 1000, "user", "closing"), "3", {}, std::nullopt, false},
      {"a stray grant for someone else", session("3", 1000), "3", {1000, 1001}, 1000, true},
      {"background session", session("7", 1000, "background", "online"), "3", {1000}, std::nullopt, true},
      {"root at the console needs no entry", session("4", 0), "3", {1000}, std::nullopt, true},
      {"nobody logged in any more", std::nullopt, "3", {1000}, std::nullopt, true},
      {"first login after nobody", session("3", 1000), "", {}, 1000, true},
      {"still nobody", std::nullopt, "", {}, std::nullopt, false},
      {"start: grant already right", session("3", 1000), std::nullopt, {1000}, 1000, false},
      {"start: nobody granted yet", session("3", 1000), std::nullopt, {}, 1000, true},
      {"start: seat changed hands while stopped", session("5", 1001), std::nullopt, {1000}, 1001, true},
      {"start: stray extra grant", session("3", 1000), std::nullopt, {1000, 1001}, 1000, true},
      {"start: greeter, old grant left", session("c1", 110, "greeter"), std::nullopt, {1000}, std::nullopt, true},
      {"start: greeter, no grant", session("c1", 110, "greeter"), std::nullopt, {}, std::nullopt, false},
  };
  for (const auto& c : cases) {
    const decision d = decide(c.active, c.previous, c.granted);
    EXPECT_EQ(d.grantee, c.grantee) << c.what;
    EXPECT_EQ(d.write_off, c.write_off) << c.what;
  }
}

class SeatAccessFile : public ::testing::Test {
protected:
  void SetUp() override {
    char pattern[] = "/tmp/trevlo-seat-access-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    path_ = dir_ / "state";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string content() const {
    std::ifstream in(path_, std::ios::binary);
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
  }

  int open_ok() {
    std::error_code error;
    const int fd = open_flag_file(path_, error);
    EXPECT_GE(fd, 0) << error.message();
    return fd;
  }

  std::filesystem::path dir_;
  std::filesystem::path path_;
};

TEST_F(SeatAccessFile, MadeWithOffAndGrantsOneUserAtATime) {
  const int fd = open_ok();
  ASSERT_GE(fd, 0);
  EXPECT_EQ(content(), "off");
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0664u);
  EXPECT_EQ(st.st_uid, ::geteuid());

  std::error_code error;
  grant(fd, 1234, error);
  if (error == std::errc::operation_not_supported) {
    ::close(fd);
    GTEST_SKIP() << "the file system under /tmp keeps no ACLs";
  }
  ASSERT_FALSE(error) << error.message();
  EXPECT_EQ(granted_users(fd, error), std::vector<uid_t>{1234});
  grant(fd, 4321, error);
  EXPECT_EQ(granted_users(fd, error), std::vector<uid_t>{4321});
  grant(fd, std::nullopt, error);
  ASSERT_FALSE(error);
  EXPECT_TRUE(granted_users(fd, error).empty());
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0664u) << "the group and the others keep what they had";
  ::close(fd);
}

TEST_F(SeatAccessFile, KeepsOwnFileAndItsWordButReplacesAnythingElse) {
  {
    std::ofstream(path_) << "on";
  }
  ::chmod(path_.c_str(), 0600);
  int fd = open_ok();
  ASSERT_GE(fd, 0);
  EXPECT_EQ(content(), "on") << "a restart must not change the word";
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0664u);
  std::error_code error;
  write_off(fd, error);
  EXPECT_FALSE(error);
  EXPECT_EQ(content(), "off");
  ::close(fd);

  // A link planted in the directory is replaced, not followed.
  const auto target = dir_ / "elsewhere";
  std::ofstream(target) << "keep";
  std::filesystem::remove(path_);
  std::filesystem::create_symlink(target, path_);
  fd = open_ok();
  ASSERT_GE(fd, 0);
  EXPECT_FALSE(std::filesystem::is_symlink(path_));
  EXPECT_EQ(content(), "off");
  ::close(fd);
  std::ifstream in(target);
  std::string kept;
  in >> kept;
  EXPECT_EQ(kept, "keep");

  // A file of someone else's (a member of the flag directory's group made it) is replaced too.
  if (::geteuid() != 0) GTEST_SKIP() << "handing a file to another user needs root";
  std::filesystem::remove(path_);
  std::ofstream(path_) << "on";
  ASSERT_EQ(::chown(path_.c_str(), 65534, 65534), 0);
  fd = open_ok();
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(content(), "off");
  ::close(fd);
}

}  // namespace
