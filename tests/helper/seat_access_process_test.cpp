// trevlo-seat-access as a process, on a flag file in a temporary directory. Where logind knows no
// seat (a container, a build machine), nobody is granted: what is tested here is how the daemon
// keeps the file, its signals, and what it does for a writer that is gone.

#include <gtest/gtest.h>

#include <acl/libacl.h>
#include <fcntl.h>
#include <sys/acl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "child_process.hpp"
#include "seat_access.hpp"

namespace {

using namespace std::chrono_literals;
using trevlo::testing::child_process;
namespace seat = trevlo::seat_access;

constexpr auto patience = 20s;

class SeatAccessProcess : public ::testing::Test {
protected:
  void SetUp() override {
    char pattern[] = "/tmp/trevlo-seat-process-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    path_ = dir_ / "state";
    daemon_ = std::make_unique<child_process>(std::vector<std::string>{TREVLO_SEAT_ACCESS_BINARY},
                                              std::vector<std::string>{"TREVLO_STATE_FILE=" + path_.string()});
    ASSERT_TRUE(logged(1, "may write " + path_.string())) << "no first handover";
  }
  void TearDown() override {
    daemon_.reset();
    std::filesystem::remove_all(dir_);
  }

  // True once at least `count` lines contain `text`.
  bool logged(size_t count, const std::string& text) {
    return daemon_->wait_for(
        [&](const auto& lines) {
          return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
                   return line.find(text) != std::string::npos;
                 })) >= count;
        },
        patience);
  }

  std::string content() const {
    std::ifstream in(path_, std::ios::binary);
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
  }

  void write_on() {
    const int fd = ::open(path_.c_str(), O_WRONLY | O_TRUNC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "on", 2), 2);
    ::close(fd);
  }

  struct stat status() const {
    struct stat st {};
    EXPECT_EQ(::stat(path_.c_str(), &st), 0);
    return st;
  }

  int connect_writer() const {
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, (dir_ / "writers").c_str());
    EXPECT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
    return fd;
  }

  std::filesystem::path dir_;
  std::filesystem::path path_;
  std::unique_ptr<child_process> daemon_;
};

TEST_F(SeatAccessProcess, AWriterGoneWithoutGoodbyeHasItsOnTurnedOff) {
  const int writer = connect_writer();
  write_on();
  const seat::write_report report = trevlo::flag_file::describe_write(true, status());
  ASSERT_EQ(::send(writer, &report, sizeof report, 0), static_cast<ssize_t>(sizeof report));
  ::close(writer);
  ASSERT_TRUE(logged(1, "ended without quitting"));
  EXPECT_EQ(content(), "off");
}

TEST_F(SeatAccessProcess, AFileChangedBehindItsBackIsReplacedAtOnce) {
  const ino_t first = status().st_ino;
  // A second name for the file.
  const auto other = dir_ / "other";
  ASSERT_EQ(::link(path_.c_str(), other.c_str()), 0);
  ASSERT_TRUE(logged(2, "may write " + path_.string()));
  EXPECT_NE(status().st_ino, first);
  EXPECT_EQ(status().st_nlink, 1u);
  EXPECT_EQ(content(), "off");

  // An access-list entry for someone who should have none.
  const int fd = ::open(path_.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  acl_t acl = ::acl_from_text("u::rw-,g::rw-,o::r--,u:12345:rw-,m::rw-");
  ASSERT_NE(acl, nullptr);
  const int set = ::acl_set_fd(fd, acl);
  ::acl_free(acl);
  ::close(fd);
  if (set != 0 && errno == EOPNOTSUPP) GTEST_SKIP() << "the file system under /tmp keeps no ACLs";
  ASSERT_EQ(set, 0);
  ASSERT_TRUE(logged(3, "may write " + path_.string()));
  std::error_code error;
  seat::file_state file;
  const int now = seat::inspect(path_, file, error);
  ASSERT_GE(now, 0);
  ::close(now);
  EXPECT_TRUE(file.granted.empty());

  // Removed: made anew.
  std::filesystem::remove(path_);
  ASSERT_TRUE(logged(4, "may write " + path_.string()));
  EXPECT_EQ(content(), "off");
}

TEST_F(SeatAccessProcess, OutlivesSighupAndSigpipeAndLeavesOffWhenStopped) {
  write_on();
  daemon_->send_signal(SIGPIPE);
  daemon_->send_signal(SIGHUP);
  ASSERT_TRUE(logged(1, "SIGHUP: looking at seat0 and the flag file again"));
  EXPECT_EQ(content(), "on") << "looking again changes nothing that is right";

  daemon_->send_signal(SIGTERM);
  const auto status = daemon_->wait_exit(patience);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  EXPECT_EQ(content(), "off");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "writers"));
}

// The activity file beside the flag is readable by the seat user only: with nobody on the seat,
// no default entry stays on the directory and no reader on an activity file renamed into place.
TEST_F(SeatAccessProcess, TheActivityFileHasNoReaderWhileNobodyHoldsTheSeat) {
  acl_t reader = ::acl_from_text("u::rwx,u:4242:r--,g::r-x,m::r-x,o::r-x");
  ASSERT_NE(reader, nullptr);
  const int set = ::acl_set_file(dir_.c_str(), ACL_TYPE_DEFAULT, reader);
  ::acl_free(reader);
  if (set != 0 && errno == EOPNOTSUPP) GTEST_SKIP() << "the file system under /tmp keeps no ACLs";
  ASSERT_EQ(set, 0);
  // Made with a reader's entry (as when the entry moved on meanwhile), renamed into place as the
  // activity daemon does.
  const auto next = dir_ / ".activity.new";
  std::ofstream(next) << "1765970000 0003:0000046D:0000C077 Mouse\n";
  acl_t stray = ::acl_from_text("u::rw-,u:4242:r--,g::r--,m::r--,o::---");
  ASSERT_EQ(::acl_set_file(next.c_str(), ACL_TYPE_ACCESS, stray), 0);
  ::acl_free(stray);
  ASSERT_EQ(::rename(next.c_str(), (dir_ / "activity").c_str()), 0);
  const auto readers = [&] {
    std::error_code error;
    const int fd = ::open((dir_ / "activity").c_str(), O_RDONLY);
    const auto users = seat::granted_users(fd, error);
    ::close(fd);
    return users;
  };
  const auto deadline = std::chrono::steady_clock::now() + patience;
  while (!readers().empty() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(readers().empty());
  std::error_code error;
  EXPECT_TRUE(seat::default_readers(dir_, error).empty());
}

}  // namespace
