/*
 * Drives the unix-domain-stream client against an in-process raw server and checks reconnect
 * timing, peer verification, request-id numbering, time-outs, error delivery and teardown. Each
 * test builds a client through the fixture, which turns every client signal and request completion
 * into a line in a shared event log; the test thread then waits on those lines. Server behaviour
 * runs either inline or on `script_`, a thread that `stop` and `stop_guard` join before the locals
 * it captures go. Frames are built and parsed here by hand: a 4-byte length, a type byte, and for
 * requests and responses an 8-byte big-endian id.
 */
#include "event_log.hpp"
#include "raw_socket.hpp"
#include <atomic>
#include <gtest/gtest.h>
#include <map>
#include <pqrs/unix_domain_stream/client.hpp>

namespace {

using namespace trevlo_test;
using pqrs::unix_domain_stream::client;
using pqrs::unix_domain_stream::client_options;
using pqrs::unix_domain_stream::peer_credentials;

// Deadlines of 600000 push heartbeats and read and write time-outs far past any test's length, so
// only what a test sets up shows in the log; tests change fields on a copy of this.
client_options quiet_options() {
  client_options o;
  o.max_payload_size = 1024;
  o.max_write_queue_size = 64;
  o.heartbeat_interval = 600000;
  o.heartbeat_timeout = 600000;
  o.read_timeout = 600000;
  o.write_timeout = 600000;
  o.reconnect_interval = 100;
  o.close_peer_on_request_timeout = true;
  return o;
}

// Builds a response body of type 0x05, the id as 8 big-endian bytes, then the payload; for id 1
// and payload 05 01 the body is 05 00 00 00 00 00 00 00 01 05 01, which `frame` then wraps.
bytes response_frame(uint64_t id, const bytes& payload) {
  bytes body{0x05};
  for (int shift = 56; shift >= 0; shift -= 8) {
    body.push_back(static_cast<uint8_t>(id >> shift));
  }
  body.insert(body.end(), payload.begin(), payload.end());
  return frame(body);
}

// One parsed request: the id decoded from bytes 5 to 12 of the frame and every byte after them.
struct request_frame {
  uint64_t id;
  bytes payload;
};

// Reads one frame and, if it is a request, splits it; heartbeats are skipped.
std::optional<request_frame> read_request(raw_connection& c) {
  for (;;) {
    auto f = c.read_frame();
    // Byte 4 is the type that follows the 4-byte length, so a shorter frame or a failed read ends
    // the search.
    if (!f || f->size() < 5) {
      return std::nullopt;
    }
    if ((*f)[4] == 0x00) {
      continue;
    }
    // A request needs at least 13 bytes (4 of length, 1 of type, 8 of id); any type other than
    // heartbeat or request also ends the search.
    if ((*f)[4] != 0x04 || f->size() < 13) {
      return std::nullopt;
    }
    uint64_t id = 0;
    // Big-endian: each byte shifts the earlier ones up by 8 bits, so bytes 00 00 00 00 00 00 01 02
    // give id 258.
    for (size_t i = 5; i < 13; ++i) {
      id = (id << 8) | (*f)[i];
    }
    return request_frame{id, bytes(f->begin() + 13, f->end())};
  }
}

class client_test : public ::testing::Test {
protected:
  // A joinable std::thread that is destroyed calls std::terminate, so `stop` runs here even when
  // an assertion ended the test early.
  void TearDown() override { stop(); }

  // Destroys the client (which ends its connections) and waits for the
  // server script. Tests whose script uses their locals call it, through
  // `stop_guard`, before those locals go.
  void stop() {
    // The client goes first so that scripts waiting for the end of the stream can return before
    // the join.
    client_.reset();
    if (script_.joinable()) {
      script_.join();
    }
  }

  // Declared after the locals a script captures, the returned guard is destroyed before them and
  // so joins the script while they still exist.
  auto stop_guard() {
    return gsl::finally([this] { stop(); });
  }

  static bool accept_any(const peer_credentials&) { return true; }

  // Every handler captures `this` and logs into `log_`; `client_` is declared after `log_`, so it
  // is destroyed first and no handler outlives the log.
  void make_client(const client_options& options, client::verifier verify = accept_any) {
    client_ = std::make_unique<client>(dispatcher_.get(), path_, options, std::move(verify));
    client_->connected.connect([this](const peer_credentials&) { log_.add("connected"); });
    client_->peer_verification_failed.connect([this](const peer_credentials&) { log_.add("peer_verification_failed"); });
    client_->connect_failed.connect([this](const std::error_code& ec) { log_.add("connect_failed " + describe(ec)); });
    client_->closed.connect([this] { log_.add("closed"); });
    client_->error_occurred.connect([this](const std::error_code& ec) { log_.add("error " + describe(ec)); });
    client_->received.connect([this](client::buffer_ptr p) { log_.add("received " + hex(*p)); });
  }

  // Sends a request and records its completion as "reply <tag> <error> <payload>".
  void request(const std::string& tag, const bytes& payload, std::chrono::milliseconds timeout = patience) {
    // A missing response is logged as " null", the shape that `failed` builds for comparison.
    client_->async_request(payload, timeout, [this, tag](const std::error_code& ec, std::shared_ptr<bytes> response) {
      log_.add("reply " + tag + " " + (ec ? describe(ec) : "ok") + (response ? " " + hex(*response) : " null"));
    });
  }

  static std::string ok(const std::string& tag, const bytes& payload) {
    return "reply " + tag + " ok " + hex(payload);
  }

  static std::string failed(const std::string& tag, asio::error::basic_errors e) {
    return "reply " + tag + " " + describe(asio::error::make_error_code(e)) + " null";
  }

  // Members are destroyed in reverse order: the client, the script thread, the log, the path and
  // last the dispatcher the client was built on.
  dispatcher_holder dispatcher_;
  std::filesystem::path path_ = unique_socket_path();
  event_log log_;
  std::thread script_;
  std::unique_ptr<client> client_;
};

TEST_F(client_test, request_before_start_is_not_connected) {
  make_client(quiet_options());
  request("a", {0x01});
  // Without async_start there is no connection, so the request fails at once with not_connected.
  ASSERT_TRUE(log_.wait_for(failed("a", asio::error::not_connected)));
}

TEST_F(client_test, reconnects_at_the_clamped_interval_while_the_server_is_absent) {
  auto options = quiet_options();
  options.reconnect_interval = 10; // counts as 100 ms
  make_client(options);
  client_->async_start();

  // No server is created in this test, so each connect to the socket path fails with ENOENT.
  const std::string line = "connect_failed " + describe(std::error_code(ENOENT, asio::error::get_system_category()));
  ASSERT_TRUE(log_.wait_count(line, 4)) << ::testing::PrintToString(log_.lines());

  // No back-off and no busy loop: consecutive attempts are at least one
  // interval apart (a timer never fires early).
  auto times = log_.times_of(line);
  for (size_t i = 1; i < times.size(); ++i) {
    // 98 ms leaves 2 ms of slack below the 100 ms interval for the spread between a timer firing
    // and its line being timestamped.
    EXPECT_GE(times[i] - times[i - 1], 98ms) << "attempt " << i;
  }
  EXPECT_EQ(log_.count("connected"), 0u);
}

TEST_F(client_test, refused_peer_is_dropped_and_retried) {
  raw_server server(path_);
  std::mutex mutex;
  std::vector<peer_credentials> seen;
  // `seen` is guarded because the verifier is called on the client's side while this thread later
  // reads it; returning false refuses every peer.
  make_client(quiet_options(), [&](const peer_credentials& c) {
    std::lock_guard<std::mutex> lock(mutex);
    seen.push_back(c);
    return false;
  });
  client_->async_start();

  auto first = server.accept();
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->wait_eof()); // the client closed the refused socket
  // Two failures show the refused peer was retried rather than the client giving up.
  ASSERT_TRUE(log_.wait_count("peer_verification_failed", 2));
  EXPECT_EQ(log_.count("connected"), 0u);

  std::lock_guard<std::mutex> lock(mutex);
  ASSERT_FALSE(seen.empty());
  // The server runs in this process, so the credentials are ours.
  EXPECT_EQ(seen[0].pid, ::getpid());
  EXPECT_EQ(seen[0].uid, ::getuid());
  EXPECT_EQ(seen[0].gid, ::getgid());
}

TEST_F(client_test, no_verifier_refuses_every_peer) {
  raw_server server(path_);
  // An empty verifier is passed; the client treats it as refusing the peer.
  make_client(quiet_options(), client::verifier{});
  client_->async_start();

  auto first = server.accept();
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->wait_eof());
  ASSERT_TRUE(log_.wait_count("peer_verification_failed", 1));
  EXPECT_EQ(log_.count("connected"), 0u);
}

TEST_F(client_test, request_ids_start_at_one_and_rise_across_reconnects) {
  raw_server server(path_);
  std::vector<uint64_t> ids;
  bytes first_request;
  auto guard = stop_guard();
  // Two connections of two requests each: ids must go on with 3 and 4 on the second connection
  // instead of starting again at 1.
  script_ = std::thread([&] {
    for (int connection = 0; connection < 2; ++connection) {
      auto c = server.accept();
      if (!c) {
        return;
      }
      for (int i = 0; i < 2; ++i) {
        if (connection == 0 && i == 0) {
          // The very first request, byte for byte.
          auto raw = c->read_exact(16);
          if (!raw) {
            return;
          }
          first_request = *raw;
          ids.push_back(1);
          // Answered with 05 01 rather than an echo, so reply a is checked against a payload the
          // client did not send.
          c->send(response_frame(1, {0x05, 0x01}));
          continue;
        }
        auto r = read_request(*c);
        if (!r) {
          return;
        }
        ids.push_back(r->id);
        c->send(response_frame(r->id, r->payload));
      }
      // The server ends the connection after two answers.
    }
  });

  // Accepts only peers running as the same user, which the in-process server does.
  make_client(quiet_options(), [](const peer_credentials& c) { return c.uid == ::getuid(); });
  client_->async_start();
  ASSERT_TRUE(log_.wait_for("connected"));

  request("a", {0x06, 0x00, 0x00});
  ASSERT_TRUE(log_.wait_for(ok("a", {0x05, 0x01})));
  request("b", {0x0b});
  ASSERT_TRUE(log_.wait_for(ok("b", {0x0b})));

  // The script dropped the first connection after answer b; the client must report closed and
  // connect again by itself.
  ASSERT_TRUE(log_.wait_for("closed"));
  ASSERT_TRUE(log_.wait_count("connected", 2));
  request("c", {0x0c});
  ASSERT_TRUE(log_.wait_for(ok("c", {0x0c})));
  request("d", {0x0d});
  ASSERT_TRUE(log_.wait_for(ok("d", {0x0d})));

  // Joining here makes the script's writes to `ids` and `first_request` visible to the checks
  // below.
  script_.join();
  // Length 0x0c is 12: one type byte, eight id bytes and three payload bytes.
  EXPECT_EQ(first_request, (bytes{0x00, 0x00, 0x00, 0x0c, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x06, 0x00, 0x00}));
  EXPECT_EQ(ids, (std::vector<uint64_t>{1, 2, 3, 4}));
  // The server ending the connection after its answers is a clean close and must not surface as an
  // eof error.
  EXPECT_EQ(log_.count("error " + describe(asio::error::make_error_code(asio::error::eof))), 0u);
}

TEST_F(client_test, response_racing_its_time_out_completes_once) {
  // The server answers each request after about as long as its time-out.
  raw_server server(path_);
  // Each answer is delayed by the request's own time-out, so answer and time-out race.
  constexpr auto delay = 20ms;
  constexpr int rounds = 30;
  std::mutex mutex;
  std::map<int, std::vector<std::string>> completions;
  auto guard = stop_guard();
  script_ = std::thread([&] {
    auto c = server.accept();
    if (!c) {
      return;
    }
    // rounds + 1 requests are read: the extra one is request "last", answered without delay.
    for (int i = 0; i <= rounds; ++i) {
      auto r = read_request(*c);
      if (!r) {
        return;
      }
      if (i < rounds) {
        std::this_thread::sleep_for(delay);
      }
      c->send(response_frame(r->id, r->payload));
    }
    c->wait_eof(); // the connection stays up until the client goes
  });

  auto options = quiet_options();
  // Kept false so time-outs do not drop the connection; the test checks that no closed line
  // appears.
  options.close_peer_on_request_timeout = false;
  make_client(options);
  client_->async_start();
  ASSERT_TRUE(log_.wait_for("connected"));

  for (int i = 0; i < rounds; ++i) {
    client_->async_request({static_cast<uint8_t>(i)}, delay, [&, i](const std::error_code& ec, std::shared_ptr<bytes> response) {
      std::lock_guard<std::mutex> lock(mutex);
      completions[i].push_back(ec ? describe(ec) : "ok " + hex(*response));
      log_.add("round");
    });
    // Each round waits for its completion before the next is sent, so rounds never overlap.
    ASSERT_TRUE(log_.wait_count("round", i + 1));
  }

  // A last request answered at once: every completion of the racing ones,
  // first or (wrongly) second, was produced before its answer.
  request("last", {0xee});
  ASSERT_TRUE(log_.wait_for(ok("last", {0xee})));
  // Runs an empty function on the dispatcher so a duplicate completion still queued there is
  // recorded before the counts are checked.
  dispatcher_.run_on_worker([] {});

  std::lock_guard<std::mutex> lock(mutex);
  const std::string timed_out = describe(asio::error::make_error_code(asio::error::timed_out));
  for (int i = 0; i < rounds; ++i) {
    // Exactly one completion per request, whichever side won the race.
    ASSERT_EQ(completions[i].size(), 1u) << "request " << i;
    auto& only = completions[i][0];
    EXPECT_TRUE(only == timed_out || only == "ok " + hex({static_cast<uint8_t>(i)})) << only;
  }
  EXPECT_EQ(log_.count("closed"), 0u);
}

TEST_F(client_test, time_out_drops_the_connection_and_reconnects) {
  raw_server server(path_);
  std::unique_ptr<raw_connection> silent;
  auto guard = stop_guard();
  script_ = std::thread([&] {
    // Holding `silent` open means the first connection can end only through the client's time-out,
    // not from the server side.
    silent = server.accept(); // reads nothing, answers nothing
    auto second = server.accept();
    if (second) {
      second->wait_eof();
    }
  });

  make_client(quiet_options());
  client_->async_start();
  ASSERT_TRUE(log_.wait_for("connected"));

  request("slow", {0x01}, patience);
  // With close_peer_on_request_timeout on, the fast request's 30 ms time-out closes the
  // connection, which aborts the slow one with connection_reset.
  request("fast", {0x02}, 30ms);
  ASSERT_TRUE(log_.wait_for("closed"));
  ASSERT_TRUE(log_.wait_count("connected", 2));

  EXPECT_EQ(log_.lines(), (std::vector<std::string>{
                              "connected",
                              failed("fast", asio::error::timed_out),
                              failed("slow", asio::error::connection_reset),
                              "closed",
                              "connected",
                          }));
}

TEST_F(client_test, peer_errors_and_data_reach_the_user) {
  raw_server server(path_);
  auto guard = stop_guard();
  script_ = std::thread([&] {
    auto c = server.accept();
    if (!c) {
      return;
    }
    // An unsolicited type 0x01 frame with payload aa bb, which must reach the `received` signal.
    c->send(frame({0x01, 0xaa, 0xbb}));
    if (!read_request(*c)) {
      return;
    }
    c->send(frame({0x07})); // unknown type while a request is pending
    c->wait_eof();
    // The second connection ends cleanly while a request is pending.
    auto again = server.accept();
    // Closing after reading the request, without answering, leaves request b pending when the
    // stream ends.
    if (again && read_request(*again)) {
      again->close();
    }
  });

  make_client(quiet_options());
  client_->async_start();
  ASSERT_TRUE(log_.wait_for("received aa bb"));
  request("a", {0x01});
  ASSERT_TRUE(log_.wait_for("closed"));
  ASSERT_TRUE(log_.wait_count("connected", 2));
  request("b", {0x02});
  ASSERT_TRUE(log_.wait_count("closed", 2));

  // Up to the second `closed` (a third connection attempt may follow).
  auto lines = log_.lines();
  // Finds the first closed, then the next one after it, and erases everything past that second
  // one.
  lines.erase(std::find(std::find(lines.begin(), lines.end(), "closed") + 1, lines.end(), "closed") + 1, lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{
                              "connected",
                              "received aa bb",
                              failed("a", asio::error::invalid_argument),
                              "error " + describe(asio::error::make_error_code(asio::error::invalid_argument)),
                              "closed",
                              "connected",
                              failed("b", asio::error::connection_reset),
                              "closed",
                          }));
}

TEST_F(client_test, no_reconnect_once_destruction_started) {
  make_client(quiet_options());
  client_->async_start();
  ASSERT_TRUE(log_.wait_for("connect_failed " + describe(std::error_code(ENOENT, asio::error::get_system_category()))));

  // On the dispatcher thread, as its owner does it: wait until the queued
  // reconnect is overdue (it sits behind this function), put a server in
  // place that would take the attempt, then destroy the client.
  std::unique_ptr<raw_server> server;
  // `server` is written on the dispatcher thread and read after run_on_worker returns, which waits
  // for the function to finish.
  dispatcher_.run_on_worker([&] {
    std::this_thread::sleep_for(200ms); // reconnect_interval is 100 ms
    server = std::make_unique<raw_server>(path_);
    client_.reset();
  });

  // The reconnect queued behind the function must see destruction under way and not connect.
  EXPECT_FALSE(server->has_pending_connection());
  EXPECT_EQ(log_.count("connected"), 0u);
}

TEST_F(client_test, destruction_with_a_live_connection_and_pending_request) {
  raw_server server(path_);
  make_client(quiet_options());
  client_->async_start();
  auto c = server.accept();
  ASSERT_TRUE(c);
  ASSERT_TRUE(log_.wait_for("connected"));
  request("pending", {0x01});
  ASSERT_TRUE(read_request(*c));

  // Destroying the client on the test thread closes the connection the raw server accepted.
  client_.reset();
  EXPECT_TRUE(c->wait_eof());
  // Detached before the pending request was aborted: its callback never runs.
  dispatcher_.run_on_worker([] {});
  // Only connected: neither the pending reply nor a closed line was logged.
  EXPECT_EQ(log_.lines(), (std::vector<std::string>{"connected"}));
}

} // namespace
