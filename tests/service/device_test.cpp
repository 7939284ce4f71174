// The virtual mouse behind its seam, and the socket directory check.
//
// The uinput path needs a kernel with uinput and the right to open /dev/uinput; where that is
// missing, the test that creates a real device skips and says why (the qemu guest run has both).

#include "simulated_pointing_device.hpp"
#include "socket_directory.hpp"
#include "test_support.hpp"
#include "uinput_pointing_device.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <libevdev/libevdev.h>
#include <linux/input.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <tuple>

namespace {

using namespace service_test;
using trevlo::vhid_service::pointer_report;
using trevlo::vhid_service::uinput_pointing_device;

// The device is pointed at a path inside a fresh empty directory, so opening it fails with ENOENT.
// describe still names that path, and a report with no device created is refused with ENODEV.
TEST(UinputPointingDeviceTest, WithoutAUinputNodeCreationFailsAndNothingExists) {
  temp_dir dir;
  uinput_pointing_device device(dir.path() / "uinput");
  EXPECT_EQ(device.create(), std::error_code(ENOENT, std::system_category()));
  EXPECT_FALSE(device.exists());
  EXPECT_EQ(device.describe(), "uinput (" + (dir.path() / "uinput").string() + ")");
  EXPECT_EQ(device.post_report({}), std::error_code(ENODEV, std::system_category()));
}

class RealUinputTest : public ::testing::Test {
protected:
  void SetUp() override {
    // access checks read and write permission for the real user. A skip here leaves the fixture's
    // test unrun instead of failing it.
    if (::access("/dev/uinput", R_OK | W_OK) != 0) {
      GTEST_SKIP() << "/dev/uinput cannot be opened on this machine (" << std::strerror(errno)
                   << "): no uinput here, so no real virtual mouse can be checked; the qemu guest run covers it";
    }
  }

  // All events waiting on the device, as (type, code, value).
  static std::vector<std::tuple<unsigned, unsigned, int>> drain(libevdev* reader) {
    // Reads until libevdev gives any status other than success, which on the non-blocking
    // descriptor opened below includes an empty queue, so this never waits.
    std::vector<std::tuple<unsigned, unsigned, int>> events;
    input_event ev{};
    while (libevdev_next_event(reader, LIBEVDEV_READ_FLAG_NORMAL, &ev) == LIBEVDEV_READ_STATUS_SUCCESS) {
      events.emplace_back(ev.type, ev.code, ev.value);
    }
    return events;
  }
};

TEST_F(RealUinputTest, CreatesAUsbMouseThatDeliversReportsAndGoesAway) {
  uinput_pointing_device device;
  ASSERT_FALSE(device.create());
  ASSERT_TRUE(device.exists());
  auto node = device.devnode();
  ASSERT_FALSE(node.empty());

  // O_NONBLOCK keeps drain from blocking once the queue is empty; the wait for events is done
  // separately with eventually.
  int fd = ::open(node.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(fd, 0) << node;
  libevdev* reader = nullptr;
  ASSERT_EQ(libevdev_new_from_fd(fd, &reader), 0);

  EXPECT_STREQ(libevdev_get_name(reader), "Trevlo virtual mouse");
  EXPECT_EQ(libevdev_get_id_bustype(reader), BUS_USB);
  EXPECT_EQ(libevdev_get_id_vendor(reader), uinput_pointing_device::vendor_id);
  EXPECT_EQ(libevdev_get_id_product(reader), uinput_pointing_device::product_id);
  for (unsigned code : {REL_X, REL_Y, REL_WHEEL, REL_HWHEEL}) {
    EXPECT_TRUE(libevdev_has_event_code(reader, EV_REL, code)) << "REL code " << code;
  }
  for (unsigned code : {BTN_LEFT, BTN_RIGHT, BTN_MIDDLE}) {
    EXPECT_TRUE(libevdev_has_event_code(reader, EV_KEY, code)) << "button " << code;
  }

  using ev = std::tuple<unsigned, unsigned, int>;
  // Buttons 1 with x 5 and y -2 must come out as a left press, then REL_X and REL_Y, closed by one
  // SYN_REPORT, in exactly that order.
  ASSERT_FALSE(device.post_report({1, 5, -2, 0, 0}));
  EXPECT_TRUE(eventually([&] { return libevdev_has_event_pending(reader) > 0; }));
  EXPECT_EQ(drain(reader), (std::vector<ev>{{EV_KEY, BTN_LEFT, 1}, {EV_REL, REL_X, 5}, {EV_REL, REL_Y, -2}, {EV_SYN, SYN_REPORT, 0}}));

  // The zero report after the press yields only the left release, which shows that unchanged zero
  // motion produces no REL events.
  ASSERT_FALSE(device.post_report({}));
  EXPECT_TRUE(eventually([&] { return libevdev_has_event_pending(reader) > 0; }));
  EXPECT_EQ(drain(reader), (std::vector<ev>{{EV_KEY, BTN_LEFT, 0}, {EV_SYN, SYN_REPORT, 0}}));

  // Nothing held and no motion: an all-zero report is no input at all. A motion report after it
  // shows that the zero report really was written and produced nothing.
  ASSERT_FALSE(device.post_report({}));
  ASSERT_FALSE(device.post_report({0, 0, 0, 1, 0}));
  EXPECT_TRUE(eventually([&] { return libevdev_has_event_pending(reader) > 0; }));
  EXPECT_EQ(drain(reader), (std::vector<ev>{{EV_REL, REL_WHEEL, 1}, {EV_SYN, SYN_REPORT, 0}}));

  libevdev_free(reader);
  ::close(fd);
  // The node may vanish after destroy returns, so its removal is polled with eventually instead of
  // checked once.
  device.destroy();
  EXPECT_FALSE(device.exists());
  EXPECT_TRUE(eventually([&] { return !std::filesystem::exists(node); })) << node;
}

// prepare_socket_directory returns "" on success and a message otherwise; the messages are matched
// by substring.
TEST(SocketDirectoryTest, AcceptsOnlyADirectoryNobodyElseCanEnter) {
  temp_dir dir;
  auto root = dir.path();

  // The parent "a" does not exist yet, so this also shows that missing parents are created.
  auto created = root / "a" / "rootonly";
  EXPECT_EQ(trevlo::vhid_service::prepare_socket_directory(created), "");
  struct stat st {};
  ASSERT_EQ(::stat(created.c_str(), &st), 0);
  // The mask drops the file-type bits and keeps the permission and special bits, so any setuid,
  // setgid or sticky bit would fail the check too.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(trevlo::vhid_service::prepare_socket_directory(created), "") << "an existing good one is fine";

  auto open_dir = root / "open";
  std::filesystem::create_directory(open_dir);
  ::chmod(open_dir.c_str(), 0755);
  EXPECT_NE(trevlo::vhid_service::prepare_socket_directory(open_dir).find("has mode 0755"), std::string::npos);
  ASSERT_EQ(::stat(open_dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u) << "never re-permissioned";

  auto link = root / "link";
  // A link to the good directory made above is still refused, so the check looks at the link
  // itself and does not follow it.
  std::filesystem::create_directory_symlink(created, link);
  EXPECT_NE(trevlo::vhid_service::prepare_socket_directory(link).find("is not a directory"), std::string::npos);

  auto file = root / "file";
  std::ofstream(file) << "x";
  EXPECT_NE(trevlo::vhid_service::prepare_socket_directory(file).find("is not a directory"), std::string::npos);
}

} // namespace
