// The service's socket end, driven with raw bytes: what goes over the wire and what happens to the
// virtual mouse.

#include "server.hpp"
#include "simulated_pointing_device.hpp"
#include "socket_directory.hpp"
#include "test_support.hpp"
#include "uinput_pointing_device.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <fstream>

namespace {

using namespace service_test;
using trevlo::vhid_service::pointer_report;
using trevlo::vhid_service::server;
using trevlo::vhid_service::simulated_pointing_device;

const bytes status_check{0x06, 0x00, 0x00};
const bytes initialize{0x06, 0x00, 0x04};
const bytes terminate{0x06, 0x00, 0x05};
const bytes ready_true{0x05, 0x01};
const bytes ready_false{0x05, 0x00};

// Records what the server asks of the touchpad, and keeps the function of each hold that reports
// the pointing stick's buttons.
class recording_holder final : public trevlo::vhid_service::touchpad_holder {
public:
  explicit recording_holder(line_log& log) : log_(log) {}
  void hold(stick_buttons_function stick_buttons) override {
    {
      std::lock_guard lock(mutex_);
      holds_.push_back(std::move(stick_buttons));
    }
    log_.add("touchpad: hold");
  }
  void release() override { log_.add("touchpad: release"); }

  // The function handed over with the hold numbered `index` (from 0).
  stick_buttons_function stick_buttons(size_t index) {
    std::lock_guard lock(mutex_);
    return index < holds_.size() ? holds_[index] : nullptr;
  }

private:
  line_log& log_;
  std::mutex mutex_;
  std::vector<stick_buttons_function> holds_;
};

bytes post_report(const bytes& report) {
  bytes payload{0x06, 0x00, 0x0c};
  payload.insert(payload.end(), report.begin(), report.end());
  return payload;
}

class ServerTest : public ::testing::Test {
protected:
  void SetUp() override {
    auto problem = trevlo::vhid_service::prepare_socket_directory(socket_path().parent_path());
    ASSERT_EQ(problem, "");
  }

  void start(pqrs::unix_domain_stream::common_options options = server::default_options()) {
    start_with(device, options);
  }

  void start_with(std::shared_ptr<trevlo::vhid_service::virtual_pointing_device> d,
                  pqrs::unix_domain_stream::common_options options = server::default_options()) {
    srv = std::make_unique<server>(dispatcher.get(), socket_path(), std::move(d), log.sink(), options);
    holder = std::make_shared<recording_holder>(log);
    srv->set_touchpad_holder(holder);
    ASSERT_FALSE(srv->start());
  }

  std::filesystem::path socket_path() const { return dir.path() / "rootonly" / "vhid.sock"; }

  temp_dir dir;
  dispatcher_holder dispatcher;
  line_log log;
  std::shared_ptr<simulated_pointing_device> device = std::make_shared<simulated_pointing_device>();
  std::shared_ptr<recording_holder> holder;
  std::unique_ptr<server> srv;
};

TEST_F(ServerTest, AnswersTheFourRequestsWithTheirOwnIdsAndDrivesTheDevice) {
  start();
  raw_client c(socket_path());
  ASSERT_TRUE(c.connected());

  // Ids use all eight bytes, so a truncated or reordered echo shows.
  const uint64_t base = 0x0102030405060700ULL;
  EXPECT_EQ(c.call(base + 1, status_check), response_frame(base + 1, ready_false));
  EXPECT_FALSE(device->exists());

  EXPECT_EQ(c.call(base + 2, initialize), response_frame(base + 2, ready_true));
  EXPECT_TRUE(device->exists());
  EXPECT_EQ(c.call(base + 3, status_check), response_frame(base + 3, ready_true));

  // buttons (32-bit little-endian) left+middle, x -3, y 4, vertical wheel 1, horizontal wheel -1
  EXPECT_EQ(c.call(base + 4, post_report({0x05, 0x00, 0x00, 0x00, 0xfd, 0x04, 0x01, 0xff})),
            response_frame(base + 4, ready_true));
  EXPECT_EQ(device->last_report(), (pointer_report{5, -3, 4, 1, -1}));
  EXPECT_EQ(c.call(base + 5, post_report(bytes(8, 0))), response_frame(base + 5, ready_true));
  EXPECT_EQ(device->last_report(), pointer_report{});
  EXPECT_EQ(device->reports(), 2);

  EXPECT_EQ(c.call(base + 6, terminate), response_frame(base + 6, ready_false));
  EXPECT_FALSE(device->exists());
  EXPECT_EQ(c.call(base + 7, status_check), response_frame(base + 7, ready_false));
  // A report without a device goes nowhere.
  EXPECT_EQ(c.call(base + 8, post_report(bytes(8, 0))), response_frame(base + 8, ready_false));
  EXPECT_EQ(device->reports(), 2);
}

TEST_F(ServerTest, AnswersWhatItDoesNotUnderstandWithNothingAndCarriesOn) {
  start();
  raw_client c(socket_path());
  struct case_t {
    const char* what;
    bytes payload;
    const char* logged;
  };
  const case_t cases[] = {
      {"unknown request code", {0x06, 0x00, 0x07}, "unknown request code 7"},
      {"empty payload", {}, "payload of 0 bytes is too short"},
      {"other protocol version", {0x05, 0x00, 0x04}, "protocol version 5 is not supported"},
      {"short report", {0x06, 0x00, 0x0c, 0x00, 0x00}, "a pointing report of 2 bytes"},
  };
  uint64_t id = 100;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    ++id;
    EXPECT_EQ(c.call(id, k.payload), response_frame(id, {}));
    EXPECT_EQ(log.count_containing(k.logged), 1u);
  }
  EXPECT_FALSE(device->exists()) << "a refused initialize must not create the device";
  EXPECT_EQ(c.call(200, initialize), response_frame(200, ready_true));
}

TEST_F(ServerTest, SendsHeartbeatsAtItsIntervalWhileTheClientIsSilent) {
  // Heartbeats must come well inside a client's 5000 ms read deadline.
  EXPECT_LT(server::default_options().heartbeat_interval, 5000u);

  auto options = server::default_options();
  options.heartbeat_interval = 100;
  start(options);
  raw_client c(socket_path());
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(c.read_frame(), heartbeat_frame);
  }
}

TEST_F(ServerTest, ClientVanishingMidFrameLeavesNoDeviceAndTheServerGoesOn) {
  start();
  {
    raw_client c(socket_path());
    EXPECT_EQ(c.call(1, initialize), response_frame(1, ready_true));
    ASSERT_TRUE(device->exists());
    // Announces a 20-byte body, sends three bytes of it and goes.
    ASSERT_TRUE(c.send({0x00, 0x00, 0x00, 0x14, 0x04, 0x00, 0x00}));
  }
  EXPECT_TRUE(log.wait_containing("virtual mouse removed (no client holds it)"));
  EXPECT_FALSE(device->exists());
  EXPECT_EQ(log.count_containing("client 1 disconnected while holding the virtual mouse"), 1u);
  EXPECT_EQ(log.count_containing("client 1 connection error"), 1u);

  raw_client next(socket_path());
  EXPECT_EQ(next.call(2, status_check), response_frame(2, ready_false));
}

TEST_F(ServerTest, AcceptsManySuccessiveConnections) {
  start();
  constexpr int rounds = 60;
  for (int i = 1; i <= rounds; ++i) {
    raw_client c(socket_path());
    ASSERT_TRUE(c.connected()) << "connection " << i;
    ASSERT_EQ(c.call(i, initialize), response_frame(i, ready_true)) << "connection " << i;
  }
  EXPECT_TRUE(log.wait_containing("disconnected while holding", rounds));
  EXPECT_TRUE(eventually([&] { return !device->exists(); }));
}

TEST_F(ServerTest, KeepsTheDeviceWhileAnyConnectionHoldsIt) {
  start();
  raw_client a(socket_path());
  raw_client b(socket_path());
  EXPECT_EQ(a.call(1, initialize), response_frame(1, ready_true));
  EXPECT_EQ(b.call(1, initialize), response_frame(1, ready_true));
  EXPECT_EQ(device->creations(), 1);

  // A lets go: B still holds the device; each sees its own state.
  EXPECT_EQ(a.call(2, terminate), response_frame(2, ready_false));
  EXPECT_TRUE(device->exists());
  EXPECT_EQ(a.call(3, status_check), response_frame(3, ready_false));
  EXPECT_EQ(b.call(2, status_check), response_frame(2, ready_true));

  // B goes away without a word: nobody holds the device any more.
  b.close();
  EXPECT_TRUE(eventually([&] { return !device->exists(); }));
  EXPECT_EQ(a.call(4, status_check), response_frame(4, ready_false));
}

TEST_F(ServerTest, StoppingTheServerRemovesTheDeviceClosesClientsAndTheSocketFile) {
  start();
  raw_client c(socket_path());
  EXPECT_EQ(c.call(1, initialize), response_frame(1, ready_true));
  srv.reset();
  EXPECT_FALSE(device->exists());
  EXPECT_TRUE(c.wait_closed());
  EXPECT_FALSE(std::filesystem::exists(socket_path()));
}

TEST_F(ServerTest, FailedCreationIsSaidOnceAndTheStateStaysNotReady) {
  start_with(std::make_shared<trevlo::vhid_service::uinput_pointing_device>(dir.path() / "no-uinput"));
  raw_client c(socket_path());
  for (uint64_t id = 1; id <= 3; ++id) {
    EXPECT_EQ(c.call(id, initialize), response_frame(id, ready_false));
  }
  EXPECT_EQ(c.call(4, status_check), response_frame(4, ready_false));
  EXPECT_EQ(log.count_containing("cannot create the virtual mouse through uinput (" +
                                 (dir.path() / "no-uinput").string() + "): No such file or directory"),
            1u);
}

TEST_F(ServerTest, StartReplacesAStaleSocketButNotALiveOneOrAnotherFile) {
  {
    // A socket file nobody listens on any more, as a killed service leaves it.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket_path().c_str(), sizeof(address.sun_path) - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ::close(fd);
  }
  start();
  raw_client c(socket_path());
  EXPECT_EQ(c.call(1, status_check), response_frame(1, ready_false));

  server second(dispatcher.get(), socket_path(), device, log.sink());
  EXPECT_EQ(second.start(), std::make_error_code(std::errc::address_in_use));

  auto other = dir.path() / "rootonly" / "plain-file";
  std::ofstream(other) << "x";
  server third(dispatcher.get(), other, device, log.sink());
  EXPECT_EQ(third.start(), std::make_error_code(std::errc::file_exists));
  EXPECT_TRUE(std::filesystem::is_regular_file(other));
}

TEST_F(ServerTest, HoldsTheTouchpadExactlyWhileTheVirtualMouseExists) {
  start();
  raw_client a(socket_path());
  raw_client b(socket_path());
  EXPECT_EQ(a.call(1, status_check), response_frame(1, ready_false));
  EXPECT_EQ(log.count_containing("touchpad:"), 0u);

  EXPECT_EQ(a.call(2, initialize), response_frame(2, ready_true));
  EXPECT_EQ(b.call(1, initialize), response_frame(1, ready_true));
  EXPECT_EQ(a.call(3, initialize), response_frame(3, ready_true));
  EXPECT_EQ(log.count_containing("touchpad: hold"), 1u);

  // One holder lets go: the device and the touchpad stay held for the other.
  EXPECT_EQ(a.call(4, terminate), response_frame(4, ready_false));
  EXPECT_EQ(log.count_containing("touchpad: release"), 0u);

  // The last holder's connection ends without a word: the touchpad is let go with the device.
  b.close();
  EXPECT_TRUE(log.wait_containing("touchpad: release"));
  EXPECT_FALSE(device->exists());

  // Held again, then the service stops.
  EXPECT_EQ(a.call(5, initialize), response_frame(5, ready_true));
  EXPECT_EQ(log.count_containing("touchpad: hold"), 2u);
  srv.reset();
  EXPECT_EQ(log.count_containing("touchpad: release"), 2u);
  auto lines = log.lines();
  EXPECT_EQ(lines.back(), "touchpad: release") << "released after the device went";
}

// The pointing stick's buttons on a held touchpad are buttons of the virtual mouse: a client's
// all-zero report (the helper sends one every second) does not let go of them, and the buttons of
// a hold that has ended never reach the next device.
TEST_F(ServerTest, ThePointingSticksButtonsAreHeldAlongsideTheClientsReports) {
  start();
  raw_client c(socket_path());
  ASSERT_EQ(c.call(1, initialize), response_frame(1, ready_true));
  auto first_hold = holder->stick_buttons(0);
  ASSERT_TRUE(first_hold);

  first_hold(1); // left
  ASSERT_TRUE(eventually([&] { return device->last_report().buttons == 1; }));
  EXPECT_EQ(c.call(2, post_report(bytes(8, 0))), response_frame(2, ready_true));
  EXPECT_EQ(device->last_report().buttons, 1u) << "the client's empty report let go of the stick's button";
  // A client's own button is held alongside; a change of the stick keeps it.
  EXPECT_EQ(c.call(3, post_report({0x02, 0, 0, 0, 0, 0, 0, 0})), response_frame(3, ready_true));
  EXPECT_EQ(device->last_report().buttons, 3u);
  first_hold(0);
  ASSERT_TRUE(eventually([&] { return device->last_report().buttons == 2; }));

  // Another device, another hold: the first hold's late word goes nowhere.
  ASSERT_EQ(c.call(4, terminate), response_frame(4, ready_false));
  ASSERT_EQ(c.call(5, initialize), response_frame(5, ready_true));
  auto second_hold = holder->stick_buttons(1);
  ASSERT_TRUE(second_hold);
  const int reports = device->reports();
  first_hold(1);
  second_hold(4); // middle
  ASSERT_TRUE(eventually([&] { return device->last_report().buttons == 4; }));
  EXPECT_EQ(device->reports(), reports + 1) << "a button of the earlier hold reached the new device";
}

TEST_F(ServerTest, NoTouchpadHoldWhenTheVirtualMouseCannotBeMade) {
  start_with(std::make_shared<trevlo::vhid_service::uinput_pointing_device>(dir.path() / "no-uinput"));
  raw_client c(socket_path());
  EXPECT_EQ(c.call(1, initialize), response_frame(1, ready_false));
  srv.reset();
  EXPECT_EQ(log.count_containing("touchpad:"), 0u);
}

TEST_F(ServerTest, ClosesAConnectionFromAnotherUser) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root to connect as another user";
  }
  start();
  // Reachable for the other user: the directory may be passed, the socket written.
  ASSERT_EQ(::chmod(socket_path().parent_path().c_str(), 0711), 0);
  ASSERT_EQ(::chmod(socket_path().c_str(), 0666), 0);

  ASSERT_EQ(::chmod(dir.path().c_str(), 0711), 0);

  constexpr uid_t nobody = 65534;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socket_path().c_str(), sizeof(address.sun_path) - 1);
  const int wait_ms = int(patience.count());
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Only system calls from here on: the child of a threaded process. The raw call changes this
    // one thread, which is all the child has. Exit 0: the service closed the connection without
    // sending a byte.
    if (::syscall(SYS_setresgid, nobody, nobody, nobody) != 0 || ::syscall(SYS_setresuid, nobody, nobody, nobody) != 0) {
      ::_exit(2);
    }
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
      ::_exit(3);
    }
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, wait_ms) != 1) {
      ::_exit(4);
    }
    char byte;
    ::_exit(::recv(fd, &byte, 1, 0) == 0 ? 0 : 5);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "2: could not become nobody; 3: no connection; 4: not closed; 5: data came";

  EXPECT_TRUE(log.wait_containing("refused a connection from"));
  EXPECT_EQ(log.count_containing("refused a connection from"), 1u);
  EXPECT_EQ(log.count_containing("uid 65534"), 1u);
  EXPECT_EQ(log.count_containing("client 1 connected"), 0u);

  // The service's own user still gets through.
  raw_client c(socket_path());
  EXPECT_EQ(c.call(1, status_check), response_frame(1, ready_false));
}

TEST(ServerAcceptRetry, PausesGrowFrom100MsTo5s) {
  using std::chrono::milliseconds;
  const std::pair<uint64_t, milliseconds> cases[] = {
      {1, milliseconds(100)}, {2, milliseconds(200)},  {3, milliseconds(400)},   {6, milliseconds(3200)},
      {7, milliseconds(5000)}, {8, milliseconds(5000)}, {1000000, milliseconds(5000)},
  };
  for (auto [failures, delay] : cases) {
    EXPECT_EQ(server::accept_retry_delay(failures), delay) << failures << " failures";
  }
}

TEST_F(ServerTest, APersistentAcceptErrorIsSaidOnceWhileTheServerRetries) {
#ifdef TREVLO_UNDEFINED_SANITIZER
  // The undefined-behaviour sanitizer opens a pipe to check an object's type before some virtual
  // calls; with no descriptor to spare it reports a false type error. The thread-sanitizer build
  // runs this test.
  GTEST_SKIP() << "needs spare descriptors under the undefined-behaviour sanitizer";
#endif
  start();
  // The client's socket is made first; then the descriptor limit is lowered to the lowest free
  // number, so that the server cannot accept (EMFILE) for as long as the limit holds.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  int lowest_free = ::dup(0);
  ASSERT_GE(lowest_free, 0);
  ::close(lowest_free);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit tight = saved;
  tight.rlim_cur = static_cast<rlim_t>(lowest_free);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);

  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socket_path().c_str(), sizeof(address.sun_path) - 1);
  bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  bool retried = connected && eventually([&] { return srv->accept_failures() >= 3; });
  ::setrlimit(RLIMIT_NOFILE, &saved);
  ASSERT_TRUE(connected);
  EXPECT_TRUE(retried);
  EXPECT_EQ(log.count_containing("cannot accept a connection"), 1u);

  // With descriptors to spare again, the waiting connection is taken and served.
  EXPECT_TRUE(log.wait_containing("accepting connections again"));
  EXPECT_TRUE(log.wait_containing("client 1 connected"));
  ::close(fd);
}

} // namespace
