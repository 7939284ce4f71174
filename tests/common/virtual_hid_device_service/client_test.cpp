/*
 * Tests the virtual HID device service client against an in-process test service on a Unix socket,
 * and once against a separate service process. The fixture points the client at one socket path
 * through an environment variable, starts the shared dispatcher before each test, and tears down
 * client, service and dispatcher afterwards. signal_log records every client signal as a short
 * string under a mutex and wakes waiters through a condition variable, so a test can block until
 * an expected sequence appears. Each test then compares the recorded signals and the service's
 * logged requests, connections and timestamps with the sequences it expects.
 */
#include <pqrs/karabiner/driverkit/virtual_hid_device_service.hpp>

#include "child_process.hpp"
#include "vhid_test_service.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

namespace vhid = pqrs::karabiner::driverkit::virtual_hid_device_service;
using trevlo::testing::vhid_test_service;
using namespace std::chrono_literals;
using bytes = std::vector<uint8_t>;

// Bound for every wait in these tests; a passing run returns long before it.
constexpr auto timeout = 10s;

// One socket path for the whole test program: the client reads TREVLO_VHID_SOCKET once.
const std::string& socket_directory() {
  // Created once through mkdtemp, which replaces the six trailing X characters with a unique
  // suffix; it aborts on failure because a static initializer has no test to fail.
  static const std::string directory = [] {
    char path[] = "/tmp/trevlo-vhid-client-test-XXXXXX";
    if (::mkdtemp(path) == nullptr) {
      std::abort();
    }
    return std::string(path);
  }();
  return directory;
}

// Built once from the directory, so every SetUp and every test sees the same string.
const std::string& socket_path() {
  static const std::string path = socket_directory() + "/vhid.sock";
  return path;
}

// Everything the client emits, as short texts, in order.
class signal_log {
public:
  // Handlers may run on a thread other than the test's, so each records through add, which locks;
  // boolean signals become name:1 or name:0.
  void attach(vhid::client& c) {
    c.warning_reported.connect([this](const std::string& w) { add("warning:" + w); });
    c.connected.connect([this] { add("connected"); });
    c.connect_failed.connect([this](const std::error_code&) { add("connect_failed"); });
    c.closed.connect([this] { add("closed"); });
    c.error_occurred.connect([this](const std::error_code& ec) { add("error:" + ec.message()); });
    c.service_flag_1.connect([this](bool v) { add(flag("flag1", v)); });
    c.service_flag_2.connect([this](bool v) { add(flag("flag2", v)); });
    c.service_flag_3.connect([this](bool v) { add(flag("flag3", v)); });
    c.service_flag_4.connect([this](bool v) { add(flag("flag4", v)); });
    c.virtual_hid_pointing_ready.connect([this](bool v) { add(flag("ready", v)); });
  }

  // Returns a copy taken under the lock, so the caller can inspect it while signals keep arriving.
  std::vector<std::string> entries() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_;
  }

  void clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.clear();
  }

  // Checks the predicate under the lock at once and again after every add, for at most the shared
  // timeout; false means it never held.
  bool wait_for(const std::function<bool(const std::vector<std::string>&)>& predicate) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return predicate(entries_); });
  }

  // True once entry appears at least count times; for example, wait_count("connected", 2) waits
  // for a reconnect.
  bool wait_count(const std::string& entry, size_t count) const {
    return wait_for([&](const auto& entries) {
      return static_cast<size_t>(std::count(entries.begin(), entries.end(), entry)) >= count;
    });
  }

private:
  static std::string flag(const char* name, bool v) { return std::string(name) + (v ? ":1" : ":0"); }

  // Notifies only after the lock is released, so woken waiters do not block on the mutex straight
  // away.
  void add(std::string entry) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      entries_.push_back(std::move(entry));
    }
    changed_.notify_all();
  }

  // Mutable so that the const readers and waiters can still lock and wait.
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::string> entries_;
};

class VhidClientTest : public ::testing::Test {
protected:
  // The variable is set before any client exists; the assertion confirms that the client's
  // constants now resolve to the test socket and not to the default path.
  void SetUp() override {
    std::filesystem::create_directories(socket_directory());
    ::setenv("TREVLO_VHID_SOCKET", socket_path().c_str(), 1);
    ASSERT_EQ(vhid::constants::get_server_socket_file_path(), std::filesystem::path(socket_path()));
    // The client's async calls run on the shared dispatcher, so it is initialized for each test
    // and terminated in TearDown.
    pqrs::dispatcher::extra::shared_dispatcher::get_shared_dispatcher()->initialize();
  }

  // The client is destroyed before the service it talks to, and both before the dispatcher
  // terminates; removing the directory clears any stale socket file.
  void TearDown() override {
    client_ = nullptr;
    service_ = nullptr;
    pqrs::dispatcher::extra::shared_dispatcher::get_shared_dispatcher()->terminate();
    std::filesystem::remove_all(socket_directory());
  }

  // Signals are attached before async_start, so the first connected or connect_failed cannot be
  // missed.
  void start_client() {
    client_ = std::make_unique<vhid::client>();
    log_.attach(*client_);
    client_->async_start();
  }

  bool wait_service(const std::function<bool(const std::vector<vhid_test_service::event>&)>& predicate) {
    return service_->wait_for(predicate, timeout);
  }

  // Counts requests carrying exactly this payload, restricted to one connection number when one is
  // given.
  size_t requests(const bytes& payload, std::optional<int> connection = std::nullopt) {
    return vhid_test_service::count_requests(service_->events(), payload, connection);
  }

  std::unique_ptr<vhid_test_service> service_;
  std::unique_ptr<vhid::client> client_;
  signal_log log_;
};

// Checks the request buffer layout directly, without any socket.
TEST(VhidPayloadTest, RequestsCarryVersionCodeAndReport) {
  EXPECT_EQ(*vhid::client::make_request_buffer(vhid::request::status_check), (bytes{0x06, 0x00, 0x00}));

  vhid::client::pointing_input report;
  report.buttons = 0x01;
  report.x = -1;
  report.horizontal_wheel = 2;
  EXPECT_EQ(*vhid::client::make_request_buffer(vhid::request::post_pointing_input_report, report),
            (bytes{0x06, 0x00, 0x0c, 0x01, 0x00, 0x00, 0x00, 0xff, 0x00, 0x00, 0x02}));
}

// Requests posted back to back must arrive in call order with exactly these payloads; status
// checks are filtered out because the poll interleaves them.
TEST_F(VhidClientTest, RequestsReachTheServiceByteForByte) {
  service_ = std::make_unique<vhid_test_service>(socket_path());
  start_client();

  // The first poll goes out as soon as the connection is up.
  ASSERT_TRUE(log_.wait_count("connected", 1));
  // Waiting for the first status check ensures the link is live before the three requests are
  // posted.
  ASSERT_TRUE(wait_service([](const auto& e) { return vhid_test_service::count_requests(e, vhid_test_service::status_check()) >= 1; }));

  client_->async_post_report({});
  client_->async_virtual_hid_pointing_terminate();
  client_->async_virtual_hid_pointing_initialize(false);
  // The initialize is posted last, so once it has arrived the two before it have too.
  ASSERT_TRUE(wait_service([](const auto& e) { return vhid_test_service::count_requests(e, vhid_test_service::initialize()) >= 1; }));

  std::vector<bytes> sent;
  for (const auto& e : service_->events()) {
    if (e.kind == vhid_test_service::event_kind::request && e.payload != vhid_test_service::status_check()) {
      sent.push_back(e.payload);
    }
  }
  EXPECT_EQ(sent, (std::vector<bytes>{vhid_test_service::empty_report(), vhid_test_service::terminate(), vhid_test_service::initialize()}));
}

// Each answer to the first status check is followed by the marker answer (all four service flags
// true) to the next request, so the signals before the marker are exactly those of the answer.
TEST_F(VhidClientTest, AnswersBecomeSignals) {
  // These are the client's warning texts with the "warning:" prefix that signal_log adds.
  const std::string size_warning = "warning:virtual_hid_device_service::client: response buffer size is invalid";
  const std::string unknown_warning = "warning:virtual_hid_device_service::client: unknown response";
  const bytes marker_answer{0x01, 0x01, 0x02, 0x01, 0x03, 0x01, 0x04, 0x01};
  const std::vector<std::string> marker{"flag1:1", "flag2:1", "flag3:1", "flag4:1"};

  struct answer_case {
    bytes answer;
    std::vector<std::string> signals;
  };
  // Each case pairs a raw answer with the signals it must produce, in order; the empty answer
  // produces none, and a wrongly sized answer produces only the size warning.
  const std::vector<answer_case> cases = {
      {{0x05, 0x01}, {"ready:1"}},
      {{0x05, 0x00, 0x05, 0x01}, {"ready:0", "ready:1"}},
      {{0x07, 0x01, 0x05, 0x01}, {unknown_warning, "ready:1"}},
      {{0xff, 0x00, 0x06, 0x01}, {unknown_warning, unknown_warning}},
      {{0x05, 0x01, 0x00}, {size_warning}},
      {{0x05}, {size_warning}},
      {{}, {}},
      {{0x00, 0x01, 0x05, 0x00}, {"ready:0"}},
      {{0x01, 0x01, 0x02, 0x00, 0x03, 0x01, 0x04, 0x00, 0x01, 0x00}, {"flag1:1", "flag2:0", "flag3:1", "flag4:0", "flag1:0"}},
      {{0x05, 0x01, 0x05, 0x01}, {"ready:1", "ready:1"}},
  };

  // A fresh service and client for every case, so readiness or flags learned from the previous
  // answer cannot carry over.
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.answer));
    log_.clear();
    service_ = std::make_unique<vhid_test_service>(socket_path());
    // Answers are used in queue order: c.answer goes to the first request, the opening status
    // check, and marker_answer goes to the next one.
    service_->push_answer(c.answer);
    service_->push_answer(marker_answer);
    start_client();

    // The report is posted only after the first request has arrived, which keeps it second in line
    // so that it receives the marker answer.
    ASSERT_TRUE(wait_service([](const auto& e) { return vhid_test_service::count_kind(e, vhid_test_service::event_kind::request) >= 1; }));
    client_->async_post_report({});
    // std::search looks for the four marker signals as one contiguous run, so the marker cannot be
    // confused with scattered flag signals from the case answer.
    ASSERT_TRUE(log_.wait_for([&](const auto& entries) {
      return std::search(entries.begin(), entries.end(), marker.begin(), marker.end()) != entries.end();
    }));

    auto entries = log_.entries();
    ASSERT_EQ(entries.front(), "connected");
    auto marker_position = std::search(entries.begin(), entries.end(), marker.begin(), marker.end());
    // Everything between connected and the marker belongs to the case answer; for example, {0x05,
    // 0x00, 0x05, 0x01} must give exactly ready:0 and then ready:1.
    EXPECT_EQ(std::vector<std::string>(entries.begin() + 1, marker_position), c.signals);

    // The client goes before the service, so the next iteration starts with no link to the old
    // socket.
    client_ = nullptr;
    service_ = nullptr;
  }
}

// An initialize is skipped only while the client last heard ready:1; a not-ready state, or force
// set to true, lets it through.
TEST_F(VhidClientTest, InitializeIsSuppressedOnlyWhileKnownReady) {
  service_ = std::make_unique<vhid_test_service>(socket_path());
  start_client();

  // Known not ready: sent.
  ASSERT_TRUE(log_.wait_count("ready:0", 1));
  client_->async_virtual_hid_pointing_initialize(false);
  ASSERT_TRUE(log_.wait_count("ready:1", 1));
  EXPECT_EQ(requests(vhid_test_service::initialize()), 1u);

  // Known ready: not sent. Requests leave in order, so once the terminate behind it has arrived,
  // an initialize would have arrived too.
  client_->async_virtual_hid_pointing_initialize(false);
  // The report is queued behind the skipped initialize, so its arrival shows the initialize was
  // dropped rather than delayed.
  client_->async_post_report({});
  ASSERT_TRUE(wait_service([](const auto& e) { return vhid_test_service::count_requests(e, vhid_test_service::empty_report()) >= 1; }));
  // Still one, from the not-ready step above.
  EXPECT_EQ(requests(vhid_test_service::initialize()), 1u);

  // Forced: sent whatever is known.
  client_->async_virtual_hid_pointing_initialize(true);
  // The second initialize overall, sent despite ready:1 because force is true.
  ASSERT_TRUE(wait_service([](const auto& e) { return vhid_test_service::count_requests(e, vhid_test_service::initialize()) >= 2; }));
}

// After the service drops the link, the client must report closed, reset flag4 and ready to false,
// reconnect, and restart polling on the new connection.
TEST_F(VhidClientTest, DisconnectForgetsTheStateAndThePollRestarts) {
  service_ = std::make_unique<vhid_test_service>(socket_path());
  start_client();
  ASSERT_TRUE(log_.wait_count("connected", 1));
  client_->async_virtual_hid_pointing_initialize(false);
  ASSERT_TRUE(log_.wait_count("ready:1", 1));

  // From now on status checks report nothing, so only a request can change what the client knows.
  service_->set_status_answer(bytes{});
  // Closing the service side makes the client notice the loss and reconnect; the second connected
  // marks the new link.
  service_->drop_connection();
  ASSERT_TRUE(log_.wait_count("connected", 2));

  auto entries = log_.entries();
  auto closed = std::find(entries.begin(), entries.end(), "closed");
  ASSERT_NE(closed, entries.end());
  // The tail from closed onwards fixes the reset order, and the empty status answer adds no flags
  // after the reconnect.
  EXPECT_EQ(std::vector<std::string>(closed, entries.end()),
            (std::vector<std::string>{"closed", "flag4:0", "ready:0", "connected"}));

  // Unknown again, so the initialize goes out.
  client_->async_virtual_hid_pointing_initialize(false);
  // Connection 2 is the reconnected link; the initialize must arrive there because the disconnect
  // left readiness unknown.
  ASSERT_TRUE(wait_service([](const auto& e) { return vhid_test_service::count_requests(e, vhid_test_service::initialize(), 2) >= 1; }));

  // The poll runs on the new connection, its first request at once, then one per interval.
  ASSERT_TRUE(wait_service([](const auto& e) { return vhid_test_service::count_requests(e, vhid_test_service::status_check(), 2) >= 2; }));
  // Collects the accept time and the status-check times on connection 2 so the gaps between them
  // can be compared.
  std::vector<std::chrono::steady_clock::time_point> times;
  for (const auto& e : service_->events()) {
    if (e.connection == 2 && (e.kind == vhid_test_service::event_kind::accepted ||
                              (e.kind == vhid_test_service::event_kind::request && e.payload == vhid_test_service::status_check()))) {
      times.push_back(e.time);
    }
  }
  ASSERT_GE(times.size(), 3u);
  // times[0] is the accept, times[1] the immediate first check and times[2] the next; the first
  // gap must be shorter than one poll interval.
  EXPECT_LT(times[1] - times[0], times[2] - times[1]);
}

// With no socket file every connect fails; two connect_failed entries show that the client
// retries.
TEST_F(VhidClientTest, NoServiceMeansConnectFailedRepeatedly) {
  std::filesystem::remove(socket_path());
  start_client();
  ASSERT_TRUE(log_.wait_count("connect_failed", 2));
  auto entries = log_.entries();
  EXPECT_EQ(std::count(entries.begin(), entries.end(), "connected"), 0);

  // A request without a connection is reported, not sent.
  client_->async_virtual_hid_pointing_terminate();
  // The expected text is built from asio's not_connected message with the "error:" prefix, so it
  // follows the platform's wording.
  EXPECT_TRUE(log_.wait_count("error:" + std::error_code(asio::error::not_connected).message(), 1));
}

// The service must run as the superuser; a peer with another user id is refused every time.
TEST_F(VhidClientTest, ServiceNotRunAsRootIsRefused) {
  // Running the service under another user id needs root, so the test is skipped for other users.
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root to run the service under another user id";
  }
  // The directory is handed to the ids the child runs under below, so that it can create its
  // socket there.
  ASSERT_EQ(::chown(socket_directory().c_str(), 65534, 65534), 0);
  std::filesystem::remove(socket_path());

  // setpriv switches to those ids and clears the supplementary groups before it runs the test
  // service binary.
  trevlo::testing::child_process service({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                          VHID_TEST_SERVICE_BINARY, socket_path()});
  // The child prints "listening" once its socket is up; the client must not start before that.
  ASSERT_TRUE(service.wait_for([](const auto& lines) { return !lines.empty(); }, timeout));
  ASSERT_EQ(service.lines().front(), "listening");

  start_client();
  // Two refusals show that the client keeps retrying and rejects the peer each time.
  ASSERT_TRUE(log_.wait_count("warning:peer_verification_failed", 2));
  auto entries = log_.entries();
  EXPECT_EQ(std::count(entries.begin(), entries.end(), "connected"), 0);

  // The client is destroyed first, so no new attempt overlaps the child's shutdown.
  client_ = nullptr;
  service.send_signal(SIGTERM);
  service.wait_output_closed();
  // rfind with position 0 tests whether a line starts with "request"; no such line may appear,
  // because refused links must carry no requests.
  for (const auto& line : service.lines()) {
    EXPECT_EQ(line.rfind("request", 0), std::string::npos) << line;
  }
}

} // namespace
