#include "event_log.hpp"
#include "raw_socket.hpp"
#include <future>
#include <gtest/gtest.h>
#include <optional>
#include <pqrs/unix_domain_stream/impl/peer.hpp>

namespace {

using namespace trevlo_test;
using pqrs::unix_domain_stream::common_options;
using pqrs::unix_domain_stream::impl::peer;
namespace protocol = pqrs::unix_domain_stream::impl::protocol;

std::string error_line(asio::error::basic_errors e) {
  return "error " + describe(asio::error::make_error_code(e));
}

std::string error_line(asio::error::misc_errors e) {
  return "error " + describe(asio::error::make_error_code(e));
}

std::string with_payload(const std::string& name, const bytes& payload) {
  return payload.empty() ? name : name + " " + hex(payload);
}

// Options that keep heartbeats and deadlines out of the way unless a test sets them.
common_options quiet_options() {
  common_options o;
  o.max_payload_size = 64;
  o.max_write_queue_size = 16;
  o.heartbeat_interval = 600000;
  o.heartbeat_timeout = 600000;
  o.read_timeout = 600000;
  o.write_timeout = 600000;
  return o;
}

bytes repeat(size_t n, uint8_t value) {
  return bytes(n, value);
}

class peer_test : public ::testing::Test {
protected:
  void SetUp() override {
    io_thread_ = std::thread([this] { io_.run(); });
  }

  void TearDown() override {
    if (peer_) {
      peer_->async_close();
      io_barrier();
      peer_.reset();
    }
    guard_.reset();
    io_thread_.join();
  }

  // Creates the peer over one end of a socket pair. `initial` is written by
  // the raw end before the peer starts; `then_close` shuts the raw end's
  // writing side after it.
  void start(const common_options& options,
             const bytes& initial = {},
             bool then_close = false,
             const std::function<void(int)>& configure = {}) {
    auto [fd, raw] = make_socket_pair();
    raw_ = std::move(raw);
    if (configure) {
      configure(fd);
    }
    asio::local::stream_protocol::socket socket(io_);
    socket.assign(asio::local::stream_protocol(), fd);

    peer_ = std::make_shared<peer>(dispatcher_.get(), std::move(socket), options);
    peer_->ready.connect([this] { log_.add("ready"); });
    peer_->received.connect([this](peer::buffer_ptr p) { log_.add(with_payload("received", *p)); });
    peer_->request_received.connect([this](uint64_t id, peer::buffer_ptr p) {
      log_.add(with_payload("request " + std::to_string(id), *p));
    });
    peer_->response_received.connect([this](uint64_t id, peer::buffer_ptr p) {
      log_.add(with_payload("response " + std::to_string(id), *p));
    });
    peer_->health_check_response_received.connect([this] { log_.add("health_check_response"); });
    peer_->error_occurred.connect([this](const std::error_code& ec) { log_.add("error " + describe(ec)); });
    peer_->closed.connect([this] { log_.add("closed"); });

    if (!initial.empty()) {
      ASSERT_TRUE(raw_->send(initial));
    }
    if (then_close) {
      raw_->shutdown_write();
    }
    peer_->async_start();
  }

  // Returns once everything posted to the I/O thread before has run.
  void io_barrier() {
    std::promise<void> done;
    asio::post(io_, [&] { done.set_value(); });
    done.get_future().wait();
  }

  // Returns once every signal produced so far has been delivered.
  void settle() {
    io_barrier();
    dispatcher_.run_on_worker([] {});
  }

  // The log without "ready", whose timing against the fixed 100 ms deadline
  // is not what these tests are about.
  std::vector<std::string> lines_without_ready() const {
    std::vector<std::string> result;
    for (auto& line : log_.lines()) {
      if (line != "ready") {
        result.push_back(line);
      }
    }
    return result;
  }

  dispatcher_holder dispatcher_;
  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard_{asio::make_work_guard(io_)};
  std::thread io_thread_;
  std::unique_ptr<raw_connection> raw_;
  std::shared_ptr<peer> peer_;
  event_log log_;
};

// The fixed frames, byte for byte.

TEST(protocol, sample_frames) {
  EXPECT_EQ(protocol::make_heartbeat_frame(), (bytes{0x00, 0x00, 0x00, 0x01, 0x00}));
  EXPECT_EQ(protocol::make_health_check_response_frame(), (bytes{0x00, 0x00, 0x00, 0x01, 0x03}));

  auto request = protocol::make_request_response_frame(protocol::message_type::request, 1, {0x06, 0x00, 0x00});
  EXPECT_EQ(request, (bytes{0x00, 0x00, 0x00, 0x0c, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x06, 0x00, 0x00}));

  auto response = protocol::make_request_response_frame(protocol::message_type::response, 0x0102030405060708, {});
  EXPECT_EQ(response, (bytes{0x00, 0x00, 0x00, 0x09, 0x05, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08}));
  EXPECT_EQ(protocol::decode_uint64(response, 5), 0x0102030405060708u);
}

TEST(protocol, valid_outgoing_frame) {
  const uint64_t m = 4;
  struct row {
    bytes frame;
    bool valid;
  };
  const row rows[] = {
      {{0x00, 0x00, 0x00, 0x01}, false},                                         // shorter than 5 bytes
      {{0x00, 0x00, 0x00, 0x02, 0x00}, false},                                   // length does not match size
      {frame({0x00}), true},                                                     // heartbeat
      {frame({0x01, 1, 2, 3, 4}), true},                                         // data with m bytes
      {frame({0x01, 1, 2, 3, 4, 5}), false},                                     // data with m + 1 bytes
      {frame({0x03, 1, 2, 3, 4}), true},                                         // type-only frames allow m + 1 too
      {frame({0x04, 0, 0, 0, 0, 0, 0, 0, 1}), true},                             // request, empty payload
      {frame({0x05, 0, 0, 0, 0, 0, 0, 0, 1, 1, 2, 3, 4}), true},                 // response, m bytes
      {frame({0x05, 0, 0, 0, 0, 0, 0, 0, 1, 1, 2, 3, 4, 5}), false},             // response, m + 1 bytes
      {frame({0x04, 0, 0, 0, 0, 0, 0, 1}), false},                               // request body of 8
      {frame({0x06}), false},                                                    // unknown type
  };
  for (const auto& r : rows) {
    EXPECT_EQ(protocol::valid_outgoing_frame(r.frame, m), r.valid) << hex(r.frame);
  }
}

// Every incoming byte sequence of the failure table, and the limits around it.
// max_payload_size is 64, so the largest length field is 73 (0x49).
struct incoming_case {
  const char* name;
  bytes input;
  bool then_close;
  std::vector<std::string> expected;
  std::function<void(common_options&)> adjust = {};
};

bytes request_body(uint8_t type, uint64_t id, const bytes& payload) {
  bytes body{type};
  for (int shift = 56; shift >= 0; shift -= 8) {
    body.push_back(static_cast<uint8_t>(id >> shift));
  }
  body.insert(body.end(), payload.begin(), payload.end());
  return body;
}

bytes truncated(bytes b, size_t n) {
  b.resize(n);
  return b;
}

TEST_F(peer_test, incoming_frames) {
  const bytes heartbeat = frame({0x00});
  const bytes full_payload = repeat(64, 0xab);
  bytes data_full{0x01};
  data_full.insert(data_full.end(), full_payload.begin(), full_payload.end());

  const std::vector<incoming_case> cases = {
      {"other end closes between frames", heartbeat, true, {"closed"}},
      {"other end closes inside a header", {0x00, 0x00}, true, {error_line(asio::error::eof), "closed"}},
      {"other end closes inside a body", {0x00, 0x00, 0x00, 0x05, 0x01, 0x02}, true, {error_line(asio::error::eof), "closed"}},
      {"length 0", {0x00, 0x00, 0x00, 0x00}, false, {error_line(asio::error::message_size), "closed"}},
      {"length above the limit", {0x00, 0x00, 0x00, 0x4a}, false, {error_line(asio::error::message_size), "closed"}},
      {"length at the limit is read", frame(request_body(0x04, 7, full_payload)), true,
       {with_payload("request 7", full_payload), "closed"}},
      {"heartbeat with stray bytes", concat({frame({0x00, 0xaa, 0xbb, 0xcc, 0xdd}), frame({0x01, 0x42})}), true,
       {"received 42", "closed"}},
      {"data with the largest payload", frame(data_full), true, {with_payload("received", full_payload), "closed"}},
      {"data one byte too large", frame(concat({data_full, {0xcd}})), false, {error_line(asio::error::message_size), "closed"}},
      {"request body of 8 bytes", frame(truncated(request_body(0x04, 1, {}), 8)), false, {error_line(asio::error::message_size), "closed"}},
      {"response body of 8 bytes", frame(truncated(request_body(0x05, 1, {}), 8)), false, {error_line(asio::error::message_size), "closed"}},
      {"request with empty payload", frame(request_body(0x04, 1, {})), true, {"request 1", "closed"}},
      {"response with payload", frame(request_body(0x05, 0xfffffffffffffffe, {0x05, 0x01})), true,
       {"response 18446744073709551614 05 01", "closed"}},
      {"health check response", frame({0x03}), true, {"health_check_response", "closed"}},
      {"unknown type", frame({0x06}), false, {error_line(asio::error::invalid_argument), "closed"}},
      {"health check after data", concat({frame({0x01, 0x11}), frame({0x02})}), false,
       {"received 11", error_line(asio::error::operation_not_supported), "closed"}},
      {"nothing arrives within the read deadline", {}, false, {error_line(asio::error::timed_out), "closed"},
       [](common_options& o) { o.read_timeout = 30; }},
      {"body stalls past the read deadline", {0x00, 0x00, 0x00, 0x05, 0x01}, false, {error_line(asio::error::timed_out), "closed"},
       [](common_options& o) { o.read_timeout = 30; }},
      {"no complete frame within the heartbeat deadline", {}, false, {error_line(asio::error::timed_out), "closed"},
       [](common_options& o) { o.heartbeat_timeout = 30; }},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log_.clear();
    auto options = quiet_options();
    if (c.adjust) {
      c.adjust(options);
    }
    start(options, c.input, c.then_close);
    ASSERT_TRUE(log_.wait_for("closed"));
    settle();
    EXPECT_EQ(lines_without_ready(), c.expected);

    // The peer closed its end: the raw end sees the end of the stream.
    EXPECT_TRUE(raw_->wait_eof());
    peer_.reset();
  }
}

TEST_F(peer_test, signals_run_on_the_dispatcher_thread_in_order) {
  start(quiet_options(), concat({frame({0x01, 0x01}), frame({0x01, 0x02}), frame({0x01, 0x03})}), true);
  ASSERT_TRUE(log_.wait_for("closed"));
  EXPECT_EQ(log_.lines(), (std::vector<std::string>{"ready", "received 01", "received 02", "received 03", "closed"}));

  std::thread::id worker;
  dispatcher_.run_on_worker([&] { worker = std::this_thread::get_id(); });
  for (auto id : log_.threads()) {
    EXPECT_EQ(id, worker);
  }
}

TEST_F(peer_test, sends_request_and_response_frames) {
  start(quiet_options());
  peer_->async_send_request(1, {0x06, 0x00, 0x00});
  peer_->async_send_response(2, {0xff});

  EXPECT_EQ(raw_->read_exact(16), (bytes{0x00, 0x00, 0x00, 0x0c, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x06, 0x00, 0x00}));
  EXPECT_EQ(raw_->read_frame(), frame(request_body(0x05, 2, {0xff})));
}

TEST_F(peer_test, server_side_answers_requests) {
  start(quiet_options());
  peer_->request_received.connect([this](uint64_t id, peer::buffer_ptr payload) {
    peer_->async_send_response(id, *payload);
  });

  ASSERT_TRUE(raw_->send(frame(request_body(0x04, 42, {0x06, 0x00, 0x00}))));
  EXPECT_EQ(raw_->read_frame(), frame(request_body(0x05, 42, {0x06, 0x00, 0x00})));
}

TEST_F(peer_test, outgoing_payload_limit) {
  start(quiet_options());
  peer_->async_send_request(3, repeat(64, 0x5a));
  EXPECT_EQ(raw_->read_frame(), frame(request_body(0x04, 3, repeat(64, 0x5a))));

  peer_->async_send_request(4, repeat(65, 0x5a));
  ASSERT_TRUE(log_.wait_for("closed"));
  EXPECT_EQ(lines_without_ready(), (std::vector<std::string>{error_line(asio::error::no_buffer_space), "closed"}));
  EXPECT_TRUE(raw_->wait_eof());
}

TEST_F(peer_test, health_check_at_start_is_answered_then_closed) {
  start(quiet_options(), frame({0x02}));

  bytes rest;
  ASSERT_TRUE(raw_->wait_eof(&rest));
  EXPECT_EQ(rest, (bytes{0x00, 0x00, 0x00, 0x01, 0x03}));
  ASSERT_TRUE(log_.wait_for("closed"));
  settle();
  EXPECT_EQ(log_.lines(), (std::vector<std::string>{"closed"}));
}

TEST_F(peer_test, health_check_after_ready_deadline_is_refused) {
  start(quiet_options());
  // Nothing arrives: the connection becomes ready after 100 ms by itself.
  ASSERT_TRUE(log_.wait_for("ready"));

  ASSERT_TRUE(raw_->send(frame({0x02})));
  ASSERT_TRUE(log_.wait_for("closed"));
  EXPECT_EQ(log_.lines(), (std::vector<std::string>{"ready", error_line(asio::error::operation_not_supported), "closed"}));

  bytes rest;
  EXPECT_TRUE(raw_->wait_eof(&rest));
  EXPECT_TRUE(rest.empty()) << hex(rest);
}

TEST_F(peer_test, heartbeats_come_at_the_clamped_period) {
  // 50 counts as 100 ms. A timer never fires early, so heartbeat k cannot
  // arrive before k * 100 ms; an unclamped period would break that at once.
  auto options = quiet_options();
  options.heartbeat_interval = 50;

  auto begin = std::chrono::steady_clock::now();
  start(options);

  for (int k = 1; k <= 4; ++k) {
    auto f = raw_->read_frame();
    ASSERT_TRUE(f);
    EXPECT_EQ(*f, (bytes{0x00, 0x00, 0x00, 0x01, 0x00}));
    EXPECT_GE(std::chrono::steady_clock::now() - begin, k * 100ms - 1ms) << "heartbeat " << k;
  }
}

TEST(peer_heartbeat, a_failed_heartbeat_push_arms_nothing_again) {
  // The I/O context runs on this thread, without a work guard, so that what is still armed after
  // the close shows as pending work.
  dispatcher_holder dispatcher;
  asio::io_context io;
  auto [fd, raw] = make_socket_pair();
  asio::local::stream_protocol::socket socket(io);
  socket.assign(asio::local::stream_protocol(), fd);

  auto options = quiet_options();
  options.heartbeat_interval = 100;
  options.max_write_queue_size = 0; // every push fails, the first heartbeat's included
  auto p = std::make_shared<peer>(dispatcher.get(), std::move(socket), options);
  std::weak_ptr<peer> weak = p;
  p->async_start();
  p.reset();

  // Until the heartbeat's failed push has closed the connection...
  while (!raw->wait_eof(nullptr, 0ms)) {
    ASSERT_EQ(io.run_one(), 1u);
  }
  // ...then the cancelled operations complete, and nothing may be left waiting.
  io.poll();
  EXPECT_TRUE(io.stopped()) << "a timer was armed again after the close";
  EXPECT_TRUE(weak.expired()) << "a handler still holds the closed peer";
}

TEST_F(peer_test, heartbeats_continue_while_other_frames_flow) {
  auto options = quiet_options();
  options.heartbeat_interval = 100;
  start(options);

  // Requests and heartbeats interleave; heartbeats keep coming.
  int heartbeats = 0;
  uint64_t next_id = 1;
  while (heartbeats < 3) {
    ASSERT_LT(next_id, 300u) << "heartbeats stopped while requests flowed";
    peer_->async_send_request(next_id++, {0x01});
    auto f = raw_->read_frame();
    ASSERT_TRUE(f);
    if (*f == frame({0x00})) {
      ++heartbeats;
    } else {
      ASSERT_EQ(f->size(), 14u);
      std::this_thread::sleep_for(10ms); // pace the requests; not a synchronisation
    }
  }
}

TEST_F(peer_test, close_on_request_emits_closed_once) {
  start(quiet_options());
  peer_->async_close();
  ASSERT_TRUE(log_.wait_for("closed"));
  EXPECT_TRUE(raw_->wait_eof());

  // A closed peer stays quiet: no second `closed`, no error from the cancelled operations.
  peer_->async_close();
  peer_->async_send_request(1, {0x01});
  settle();
  EXPECT_EQ(lines_without_ready(), (std::vector<std::string>{"closed"}));
}

// A reader that never reads: the peer's socket buffer is made as small as the
// kernel allows and the first frame is far larger, so its write stalls.
class stalled_reader_test : public peer_test {
protected:
  static common_options options() {
    auto o = quiet_options();
    o.max_payload_size = 256 * 1024;
    o.max_write_queue_size = 3;
    return o;
  }

  void start_stalled(const common_options& o) {
    start(o, {}, false, [](int fd) {
      int size = 1;
      ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size)), 0);
    });
  }

  const bytes big = repeat(256 * 1024, 0x77);
};

TEST_F(stalled_reader_test, queue_bound_holds_exactly_max_frames) {
  start_stalled(options());
  for (uint64_t id = 1; id <= 3; ++id) {
    peer_->async_send_request(id, big);
  }
  settle();
  EXPECT_TRUE(lines_without_ready().empty());

  // The reader wakes up: all three frames arrive whole and in order.
  for (uint64_t id = 1; id <= 3; ++id) {
    auto f = raw_->read_frame();
    ASSERT_TRUE(f);
    EXPECT_TRUE(*f == frame(request_body(0x04, id, big))) << "frame " << id;
  }
  settle();
  EXPECT_TRUE(lines_without_ready().empty());
}

TEST_F(stalled_reader_test, one_frame_more_than_the_bound_closes) {
  start_stalled(options());
  for (uint64_t id = 1; id <= 4; ++id) {
    peer_->async_send_request(id, big);
  }
  ASSERT_TRUE(log_.wait_for("closed"));
  EXPECT_EQ(lines_without_ready(), (std::vector<std::string>{error_line(asio::error::no_buffer_space), "closed"}));
  EXPECT_TRUE(raw_->wait_eof());
}

TEST_F(stalled_reader_test, write_deadline) {
  auto o = options();
  o.write_timeout = 30;
  start_stalled(o);
  peer_->async_send_request(1, big);
  ASSERT_TRUE(log_.wait_for("closed"));
  EXPECT_EQ(lines_without_ready(), (std::vector<std::string>{error_line(asio::error::timed_out), "closed"}));
}

} // namespace
