/*
 * Tests the seat access helper in three parts. A table of cases checks which action decide() picks
 * from the flag file's state, the session's grantee and the last handover. A second table checks
 * when leave_off_for() lets a writer's "on" stand. A fixture works on a real file in a fresh
 * temporary directory, handing it over with inspect() and replace() and then probing it. The file
 * tests check that descriptors and mappings kept from before a handover no longer reach the path,
 * and that links or foreign files at the path are replaced rather than changed.
 */
#include "seat_access.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace {

using namespace trevlo::seat_access;

// Most cases differ only in id and uid, so the class and state default to an ordinary active user
// session.
active_session session(std::string id, uid_t uid, std::string session_class = "user", std::string state = "active") {
  return {std::move(id), uid, std::move(session_class), std::move(state)};
}

// The brace order is usable, mode_ok, granted, so this builds a usable file with the given grants.
// `unusable` is a default-constructed state, which the cases use for a missing or foreign file.
file_state ours(std::vector<uid_t> granted, bool mode_ok = true) { return {true, mode_ok, std::move(granted)}; }
const file_state unusable{};

// `last` has two levels. nullopt means no handover yet since start, and handed{std::nullopt} means
// the last handover went to nobody.
struct handover_case {
  const char* what;
  file_state file;
  std::optional<active_session> active;
  std::optional<handed> last;
  action expected;
};

TEST(SeatAccessHandover, DecidesFromTheFileTheGrantsAndTheSessions) {
  const handover_case cases[] = {
      // Running: the last handover of this process is known.
      {"nothing changed", ours({1000}), session("3", 1000), handed{1000}, action::keep},
      {"the same user's second session on the seat", ours({1000}), session("5", 1000), handed{1000}, action::keep},
      {"another user's session", ours({1000}), session("5", 1001), handed{1000}, action::replace},
      {"seat named before the session's own record", ours({1000}), session("5", 1001, "user", "online"), handed{1000},
       action::replace},
      {"login screen took the seat", ours({1000}), session("c1", 110, "greeter"), handed{1000}, action::replace},
      {"screen locked into a session of its own", ours({1000}), session("c2", 110, "lock-screen"), handed{1000},
       action::replace},
      {"user logging out", ours({1000}), session("3", 1000, "user", "closing"), handed{1000}, action::replace},
      {"background session", ours({1000}), session("7", 1000, "background", "online"), handed{1000}, action::replace},
      {"root at the console", ours({1000}), session("4", 0), handed{1000}, action::replace},
      {"nobody logged in any more", ours({1000}), std::nullopt, handed{1000}, action::replace},
      {"entry stripped while the user left: their descriptors stay", ours({}), std::nullopt, handed{1000},
       action::replace},
      {"first login after nobody", ours({}), session("3", 1000), handed{std::nullopt}, action::replace},
      {"still nobody", ours({}), std::nullopt, handed{std::nullopt}, action::keep},
      {"entry stripped by hand: the user keeps the word", ours({}), session("3", 1000), handed{1000}, action::regrant},
      {"mode changed by hand", ours({1000}, false), session("3", 1000), handed{1000}, action::regrant},
      {"a stray entry for someone else", ours({1000, 1001}), session("3", 1000), handed{1000}, action::replace},
      {"a stray entry while nobody may write", ours({1001}), std::nullopt, handed{std::nullopt}, action::replace},
      {"removed, or made anew by someone else", unusable, session("3", 1000), handed{1000}, action::replace},
      {"made anew by root: granted again", ours({}, false), session("3", 1000), handed{1000}, action::regrant},
      // Just started: the file's grants are all there is to go by.
      {"start: grant already right keeps the word", ours({1000}), session("3", 1000), std::nullopt, action::keep},
      {"start: mode wrong, grant right", ours({1000}, false), session("3", 1000), std::nullopt, action::regrant},
      {"start: nobody granted yet", ours({}), session("3", 1000), std::nullopt, action::replace},
      {"start: seat changed hands while stopped", ours({1000}), session("5", 1001), std::nullopt, action::replace},
      {"start: stray extra grant", ours({1000, 1001}), session("3", 1000), std::nullopt, action::replace},
      {"start: greeter, old grant left", ours({1000}), session("c1", 110, "greeter"), std::nullopt, action::replace},
      {"start: greeter, no grant", ours({}), session("c1", 110, "greeter"), std::nullopt, action::keep},
      {"start: no file", unusable, std::nullopt, std::nullopt, action::replace},
  };
  for (const auto& c : cases) {
    // c.what names the failing case in the message. Greeter cases expect the same as no session:
    // "start: greeter, no grant" keeps, just as "still nobody" does.
    EXPECT_EQ(decide(c.file, grantee_of(c.active), c.last), c.expected) << c.what;
  }
}

// Builds a regular 0664 file with one link, setting only the fields the cases vary: device, inode,
// size and modification time.
struct stat at(dev_t dev, ino_t ino, off_t size, time_t sec, long nsec) {
  struct stat st {};
  st.st_mode = S_IFREG | 0664;
  st.st_nlink = 1;
  st.st_dev = dev;
  st.st_ino = ino;
  st.st_size = size;
  st.st_mtim = {sec, nsec};
  return st;
}

TEST(SeatAccessWriters, OffOnlyOverTheGoneWritersOwnOnWhileItMayStillWrite) {
  // `on` describes writing "on" (size 2) at time 100.42, and `off` a later 3-byte write at 100.43.
  // Each case below changes one field of the stat against these.
  const struct stat written = at(5, 77, 2, 100, 42);
  const write_report on = trevlo::flag_file::describe_write(true, written);
  const write_report off = trevlo::flag_file::describe_write(false, at(5, 77, 3, 100, 43));
  // Differs from `written` only in the link count, so a second name alone must withdraw the
  // leave-off.
  struct stat hard_linked = written;
  hard_linked.st_nlink = 2;
  const struct {
    const char* what;
    std::optional<write_report> last;
    bool may_write;
    struct stat now;
    bool leave_off;
  } cases[] = {
      {"its on, untouched since", on, true, written, true},
      {"said goodbye (or never wrote)", std::nullopt, true, written, false},
      {"its last word was off", off, true, at(5, 77, 3, 100, 43), false},
      {"the file was written since", on, true, at(5, 77, 2, 100, 99), false},
      {"another word since", on, true, at(5, 77, 3, 100, 42), false},
      {"a handover put a new file there", on, true, at(5, 78, 2, 100, 42), false},
      {"another file system", on, true, at(6, 77, 2, 100, 42), false},
      {"the writer lost the seat since", on, false, written, false},
      {"the file gained a second name", on, true, hard_linked, false},
  };
  // The table expects true only when the last report is "on", the writer may still write, and
  // every compared stat field still matches.
  for (const auto& c : cases) EXPECT_EQ(leave_off_for(c.last, c.may_write, c.now), c.leave_off) << c.what;
}

class SeatAccessFile : public ::testing::Test {
protected:
  void SetUp() override {
    // mkdtemp rewrites the X's in place, so the pattern must be a writable array and not a
    // literal.
    char pattern[] = "/tmp/trevlo-seat-access-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    path_ = dir_ / "state";
  }
  // Runs for skipped tests too, so nothing is left under /tmp.
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string content() const {
    std::ifstream in(path_, std::ios::binary);
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
  }

  // Replaces the flag file as a handover does; skips where the file system keeps no ACLs.
  void hand_to(std::optional<uid_t> grantee) {
    file_state file;
    std::error_code error;
    // inspect() returns a descriptor, negative when it has none. The descriptor is passed to
    // replace() and closed here in either case.
    const int fd = inspect(path_, file, error);
    ASSERT_FALSE(error) << error.message();
    replace(path_, grantee, fd, error);
    if (fd >= 0) ::close(fd);
    // A skip only ends this helper. The callers' ASSERT_NO_FATAL_FAILURE still stops on real
    // errors.
    if (error == std::errc::operation_not_supported) GTEST_SKIP() << "the file system under /tmp keeps no ACLs";
    ASSERT_FALSE(error) << error.message();
  }

  // Inspects afresh on each call, so each expectation sees the file as it is now.
  file_state inspected() {
    file_state file;
    std::error_code error;
    const int fd = inspect(path_, file, error);
    EXPECT_FALSE(error) << error.message();
    if (fd >= 0) ::close(fd);
    return file;
  }

  std::filesystem::path dir_;
  std::filesystem::path path_;
};

TEST_F(SeatAccessFile, AHandoverLeavesTheOldDescriptorsAndMappingsBehind) {
  ASSERT_NO_FATAL_FAILURE(hand_to(1234));
  EXPECT_EQ(content(), "off");
  EXPECT_TRUE(inspected().usable);
  EXPECT_TRUE(inspected().mode_ok);
  EXPECT_EQ(inspected().granted, std::vector<uid_t>{1234});

  // The user's process keeps the file open and mapped, with "on" in it.
  const int kept = ::open(path_.c_str(), O_RDWR);
  ASSERT_GE(kept, 0);
  // The file holds "off". Writing "on" at offset 0 gives "onf", and truncating to 2 leaves exactly
  // "on".
  ASSERT_EQ(::pwrite(kept, "on", 2, 0), 2);
  ASSERT_EQ(::ftruncate(kept, 2), 0);
  // The mapping stands for a client that reads and writes the word in memory rather than through
  // the descriptor.
  void* mapped = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, kept, 0);
  ASSERT_NE(mapped, MAP_FAILED);
  EXPECT_EQ(content(), "on");

  // The descriptor and the mapping still refer to the first file, which the second handover has
  // put aside.
  ASSERT_NO_FATAL_FAILURE(hand_to(4321));
  EXPECT_EQ(content(), "off");
  EXPECT_EQ(inspected().granted, std::vector<uid_t>{4321});
  // The handover's temporary name must not outlive it.
  EXPECT_FALSE(std::filesystem::exists(path_.string() + ".new"));

  // Through both, the departed user reaches only the old file, which nobody reads.
  ASSERT_EQ(::ftruncate(kept, 0), 0);
  ASSERT_EQ(::pwrite(kept, "on", 2, 0), 2);
  std::memcpy(mapped, "on", 2);
  EXPECT_EQ(content(), "off");
  ::munmap(mapped, 4096);
  ::close(kept);
}

TEST_F(SeatAccessFile, SomethingElseAtThePathIsNeverUsedButReplaced) {
  // Kept, with its word, while it is our own plain file.
  std::ofstream(path_) << "on";
  ::chmod(path_.c_str(), 0600);
  EXPECT_TRUE(inspected().usable);
  EXPECT_FALSE(inspected().mode_ok);
  file_state file;
  std::error_code error;
  int fd = inspect(path_, file, error);
  ASSERT_GE(fd, 0);
  // Regranting to nobody on the inspected descriptor puts the mode right without rewriting the
  // content.
  regrant(fd, std::nullopt, error);
  ::close(fd);
  ASSERT_FALSE(error) << error.message();
  EXPECT_TRUE(inspected().mode_ok);
  EXPECT_EQ(content(), "on") << "putting the mode right keeps the word";

  // A hard link (to a file elsewhere that a grant must never reach) is not ours to change.
  const auto elsewhere = dir_ / "elsewhere";
  // With two names the file is no longer usable. After the handover, `elsewhere` alone holds the
  // old inode, which keeps the 0664 that regrant gave it and drops to one link.
  std::filesystem::create_hard_link(path_, elsewhere);
  EXPECT_FALSE(inspected().usable);
  ASSERT_NO_FATAL_FAILURE(hand_to(1234));
  EXPECT_EQ(content(), "off");
  struct stat st {};
  ASSERT_EQ(::stat(elsewhere.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0664u) << "the other name's file keeps its mode";
  EXPECT_EQ(st.st_nlink, 1u);

  // A symbolic link is replaced, not followed.
  std::filesystem::remove(path_);
  // The link points at `elsewhere`, so following it would change that file; the expectations check
  // for a plain file at the path instead.
  std::filesystem::create_symlink(elsewhere, path_);
  EXPECT_FALSE(inspected().usable);
  ASSERT_NO_FATAL_FAILURE(hand_to(1234));
  EXPECT_FALSE(std::filesystem::is_symlink(path_));
  EXPECT_EQ(content(), "off");

  // A leftover at the temporary name is no obstacle.
  std::filesystem::create_symlink(elsewhere, path_.string() + ".new");
  ASSERT_NO_FATAL_FAILURE(hand_to(std::nullopt));
  EXPECT_TRUE(inspected().granted.empty());
  EXPECT_FALSE(std::filesystem::exists(path_.string() + ".new"));

  // A file of someone else's (a member of the flag directory's group made it) is replaced too.
  if (::geteuid() != 0) GTEST_SKIP() << "handing a file to another user needs root";
  std::filesystem::remove(path_);
  std::ofstream(path_) << "on";
  // The file now belongs to another user, so inspect() must report it unusable even though its
  // content is valid.
  ASSERT_EQ(::chown(path_.c_str(), 65534, 65534), 0);
  EXPECT_FALSE(inspected().usable);
  ASSERT_NO_FATAL_FAILURE(hand_to(1234));
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  // The replacement belongs to the service's user (root here), not to whoever owned the file
  // before.
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(content(), "off");
}

}  // namespace
