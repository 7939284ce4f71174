// The activity file as its readers rely on it: replaced whole, mode 0640 whatever the umask, its
// directory made when missing, a trap at the temporary name ignored, and the read grant that the
// directory's default ACL gives kept on every new file.

#include "activity_writer.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <fstream>
#include <sstream>

namespace {

using trevlo::activity::activity_writer;
namespace af = trevlo::activity_file;

struct acl_entry {
  std::uint16_t tag, perm;
  std::uint32_t id;
};

const std::vector<af::entry> one{{1765970000, "0003:0000046D:0000C077", "Logitech USB Optical Mouse"}};
const std::vector<af::entry> two{{1765970000, "0003:0000046D:0000C077", "Logitech USB Optical Mouse"},
                                 {1765970042, "0005:0000046D:0000B023", "MX Master"}};

std::string content(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string content(int fd) {
  std::string text(4096, '\0');
  const ssize_t n = ::pread(fd, text.data(), text.size(), 0);
  text.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return text;
}

struct stat stat_of(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st;
}

class ActivityWriter : public ::testing::Test {
protected:
  void SetUp() override {
    // /run/trevlo is a tmpfs; /dev/shm is one here too.
    std::string pattern = (::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp") + std::string("/trevlo-writer-XXXXXX");
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    file_ = dir_ / "activity";
    old_umask_ = ::umask(077);
  }
  void TearDown() override {
    ::umask(old_umask_);
    std::filesystem::remove_all(dir_);
  }

  activity_writer make(std::optional<gid_t> group = std::nullopt) {
    return activity_writer(file_, group, [this](const std::string& text) { warnings_.push_back(text); });
  }

  std::filesystem::path dir_, file_;
  mode_t old_umask_ = 0;
  std::vector<std::string> warnings_;
};

TEST_F(ActivityWriter, ReplacesTheFileWhole) {
  auto writer = make();
  ASSERT_FALSE(writer.write(one));
  std::error_code ec;
  EXPECT_EQ(content(file_), af::format(one, ec));
  EXPECT_EQ(stat_of(file_).st_mode & 07777, 0640u) << "the umask must not decide the mode";

  // A reader that opened the file keeps what it opened; the path shows the new content.
  const int reader = ::open(file_.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  const ino_t first = stat_of(file_).st_ino;
  ASSERT_FALSE(writer.write(two));
  EXPECT_NE(stat_of(file_).st_ino, first);
  EXPECT_EQ(content(reader), af::format(one, ec));
  EXPECT_EQ(content(file_), af::format(two, ec));
  ::close(reader);

  // The same list again writes nothing.
  const ino_t second = stat_of(file_).st_ino;
  ASSERT_FALSE(writer.write(two));
  EXPECT_EQ(stat_of(file_).st_ino, second);

  // Nothing is left beside it; a clean stop removes it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_), {}), 1);
  writer.remove();
  EXPECT_FALSE(std::filesystem::exists(file_));
  EXPECT_TRUE(warnings_.empty());
}

TEST_F(ActivityWriter, MakesItsDirectoryWhenMissing) {
  file_ = dir_ / "run-trevlo" / "activity";
  auto writer = make();
  ASSERT_FALSE(writer.write({}));
  EXPECT_TRUE(std::filesystem::is_directory(dir_ / "run-trevlo"));
  EXPECT_EQ(content(file_), "");

  // Removed while it runs: made again at the next write.
  std::filesystem::remove_all(dir_ / "run-trevlo");
  ASSERT_FALSE(writer.write(one));
  std::error_code ec;
  EXPECT_EQ(content(file_), af::format(one, ec));
}

TEST_F(ActivityWriter, ALinkAtTheTemporaryNameIsNotWrittenThrough) {
  const auto victim = dir_ / "victim";
  std::ofstream(victim) << "keep";
  std::filesystem::create_symlink(victim, dir_ / ".activity.new");
  auto writer = make();
  ASSERT_FALSE(writer.write(one));
  EXPECT_EQ(content(victim), "keep");
  EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(file_)));
}

TEST_F(ActivityWriter, AFailedWriteLeavesThePreviousFileAndIsReported) {
  auto writer = make();
  ASSERT_FALSE(writer.write(one));
  // A directory in the way of the rename: the write fails, the old file stays, the next one works.
  const auto blocker = dir_ / ".activity.new";
  std::filesystem::create_directory(blocker);
  std::ofstream(blocker / "x") << "x";
  EXPECT_TRUE(writer.write(two));
  std::error_code ec;
  EXPECT_EQ(content(file_), af::format(one, ec));
  std::filesystem::remove_all(blocker);
  ASSERT_FALSE(writer.write(two));
  EXPECT_EQ(content(file_), af::format(two, ec));
}

TEST_F(ActivityWriter, TheFileIsInItsGroup) {
  // This process's own group can always be given; another one only by root.
  auto own = make(::getegid());
  ASSERT_FALSE(own.write(one));
  EXPECT_EQ(stat_of(file_).st_gid, ::getegid());

  const gid_t foreign = ::getegid() + 4242;
  auto writer = make(foreign);
  ASSERT_FALSE(writer.write(two));
  ASSERT_FALSE(writer.write(one));
  if (::geteuid() == 0) {
    EXPECT_EQ(stat_of(file_).st_gid, foreign);
    EXPECT_TRUE(warnings_.empty());
  } else {
    EXPECT_EQ(warnings_.size(), 1u) << "said once, not at every write";
    EXPECT_EQ(stat_of(file_).st_mode & 07777, 0640u);
  }
}

// A default ACL for the directory, as the seat daemon keeps it: owner rwx, user 4242 r, group r-x,
// mask r-x, others r-x, in the kernel's format.
std::vector<char> default_acl_with_reader() {
  const std::uint32_t version = 2;
  const acl_entry entries[] = {{0x01, 7, ~0u}, {0x02, 4, 4242}, {0x04, 5, ~0u}, {0x10, 5, ~0u}, {0x20, 5, ~0u}};
  std::vector<char> blob(sizeof version + sizeof entries);
  std::memcpy(blob.data(), &version, sizeof version);
  std::memcpy(blob.data() + sizeof version, entries, sizeof entries);
  return blob;
}

std::vector<acl_entry> access_acl(const std::filesystem::path& p) {
  std::array<char, 1024> buffer;
  const ssize_t n = ::getxattr(p.c_str(), "system.posix_acl_access", buffer.data(), buffer.size());
  std::vector<acl_entry> entries;
  for (ssize_t at = sizeof(std::uint32_t); at + static_cast<ssize_t>(sizeof(acl_entry)) <= n; at += sizeof(acl_entry)) {
    acl_entry e;
    std::memcpy(&e, buffer.data() + at, sizeof e);
    entries.push_back(e);
  }
  return entries;
}

TEST_F(ActivityWriter, TheDirectorysDefaultGrantReachesEveryNewFile) {
  const auto acl = default_acl_with_reader();
  if (::setxattr(dir_.c_str(), "system.posix_acl_default", acl.data(), acl.size(), 0) != 0) {
    GTEST_SKIP() << "no POSIX ACLs on " << dir_ << ": " << std::strerror(errno);
  }
  auto writer = make();
  for (const auto& entries : {one, two}) {
    ASSERT_FALSE(writer.write(entries));
    // The reader's entry, the mask letting it read, and nothing for others.
    const auto got = access_acl(file_);
    const auto has = [&](std::uint16_t tag, std::uint16_t perm, std::uint32_t id) {
      return std::any_of(got.begin(), got.end(),
                         [&](const acl_entry& e) { return e.tag == tag && e.perm == perm && (tag != 0x02 || e.id == id); });
    };
    EXPECT_TRUE(has(0x02, 4, 4242)) << "user 4242 may read";
    EXPECT_TRUE(has(0x10, 4, 0)) << "the mask is the mode's group bits, r";
    EXPECT_TRUE(has(0x20, 0, 0)) << "others get nothing";
    EXPECT_EQ(stat_of(file_).st_mode & 07777, 0640u);
  }
}

}  // namespace
