/*
 * Runs the service socket. The I/O thread accepts connections, refuses peers of another uid and
 * queues each accepted socket to the dispatcher thread, where add_connection wraps it in a peer
 * whose signals are re-queued there too. Requests are decoded and answered on the dispatcher.
 * take_device, release_device_if_unheld and device_gone keep the virtual mouse in existence only
 * while some connection's holds_device is set, and tie the touchpad holder's hold and release to
 * that. Client and pointing-stick buttons are OR-merged in post. The destructor shuts down on the
 * dispatcher first, then stops the I/O thread, then deletes the socket file.
 */
#include "server.hpp"

#include "request_codec.hpp"

#include <pqrs/karabiner/driverkit/virtual_hid_device_driver/hid_report/pointing_input.hpp>
#include <pqrs/karabiner/driverkit/virtual_hid_device_service/request.hpp>
#include <pqrs/karabiner/driverkit/virtual_hid_device_service/response.hpp>
#include <trevlo/link_tuning.hpp>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace trevlo::vhid_service {

namespace vhs = pqrs::karabiner::driverkit::virtual_hid_device_service;
using pqrs::karabiner::driverkit::virtual_hid_device_driver::hid_report::pointing_input;

namespace {

std::string describe_credentials(const pqrs::unix_domain_stream::peer_credentials& c) {
  // Either credential may be absent; it then reads as "unknown" in the log line.
  auto value = [](const auto& v) { return v ? std::to_string(*v) : std::string("unknown"); };
  return "pid " + value(c.pid) + ", uid " + value(c.uid);
}

// Whether a process still answers at the socket path.
bool socket_answers(const std::filesystem::path& path) {
  // Lets start tell a stale socket file from a live server: a successful connect means something
  // is listening there. The probe sends nothing and closes at once.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return false;
  }
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  bool answered = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  ::close(fd);
  return answered;
}

} // namespace

pqrs::unix_domain_stream::common_options server::default_options() {
  pqrs::unix_domain_stream::common_options options;
  // Starts from the library's defaults, which link_tuning then overwrites.
  trevlo::link_tuning::apply(options);
  return options;
}

server::server(std::weak_ptr<pqrs::dispatcher::dispatcher> weak_dispatcher,
               std::filesystem::path socket_file_path,
               std::shared_ptr<virtual_pointing_device> device,
               log_function log,
               const pqrs::unix_domain_stream::common_options& options)
    : dispatcher_client(std::move(weak_dispatcher)),
      socket_file_path_(std::move(socket_file_path)),
      device_(std::move(device)),
      log_(std::move(log)),
      options_(options),
      own_uid_(::geteuid()),
      work_guard_(asio::make_work_guard(io_context_)),
      acceptor_(io_context_),
      accept_retry_timer_(io_context_) {
  // The loop runs from construction on; work_guard_ keeps run() from returning while nothing is
  // queued, so the accept() that start posts later still finds it running.
  io_thread_ = std::thread([this] { io_context_.run(); });
}

server::~server() {
  bool shut = false;
  detach_from_dispatcher([this, &shut] {
    shut_down();
    shut = true;
  });
  if (!shut) {
    // The dispatcher is gone or terminating, so nothing of ours can run there any more.
    shut_down();
  }

  // The acceptor and the timer are closed on the I/O thread they belong to. A pending async_accept
  // then completes with operation_aborted and its handler returns without arming another accept.
  asio::post(io_context_, [this] {
    std::error_code ignored;
    acceptor_.close(ignored);
    accept_retry_timer_.cancel();
  });
  // Without the guard, run() returns once the queue drains, so the join ends.
  work_guard_.reset();
  io_thread_.join();

  // Only a server that bound the path deletes it, so a failed start never removes another server's
  // live socket file.
  if (listening_) {
    std::error_code ignored;
    std::filesystem::remove(socket_file_path_, ignored);
  }
}

std::error_code server::start() {
  if (listening_) {
    return {};
  }

  // lstat judges a symbolic link by itself rather than its target, so a link at the path counts as
  // a non-socket and gives file_exists.
  struct stat st {};
  if (::lstat(socket_file_path_.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      return std::make_error_code(std::errc::file_exists);
    }
    // A socket with a listener is left alone. One without a listener, such as a file left after a
    // crash, is removed so that bind can take the path.
    if (socket_answers(socket_file_path_)) {
      return std::make_error_code(std::errc::address_in_use);
    }
    std::error_code ec;
    std::filesystem::remove(socket_file_path_, ec);
    if (ec) {
      return ec;
    }
  }

  std::error_code ec;
  try {
    asio::local::stream_protocol::endpoint endpoint(socket_file_path_.string());
    // The I/O thread does not touch the acceptor before accept() is posted below.
    acceptor_.open(endpoint.protocol(), ec);
    if (!ec) {
      acceptor_.bind(endpoint, ec);
    }
    if (!ec) {
      acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    }
  } catch (const std::system_error& e) {
    // A path too long for a socket address.
    ec = e.code();
  }
  // The acceptor is closed again on failure, so a later start() begins from a closed acceptor.
  if (ec) {
    std::error_code ignored;
    acceptor_.close(ignored);
    return ec;
  }

  // The destructor reads listening_ to decide whether the socket file is its own to delete.
  listening_ = true;
  asio::post(io_context_, [this] { accept(); });
  return {};
}

// Trace: failures 0 or 1 give 100 ms, 2 gives 200, 6 gives 3200, 7 doubles to 6400 and is cut to
// 5000. The loop stops doubling once the cap is reached, so a huge count neither loops long nor
// overflows.
std::chrono::milliseconds server::accept_retry_delay(uint64_t failures) {
  constexpr std::chrono::milliseconds first(100);
  constexpr std::chrono::milliseconds longest(5000);
  auto delay = first;
  for (uint64_t i = 1; i < failures && delay < longest; ++i) {
    delay *= 2;
  }
  return std::min(delay, longest);
}

void server::accept() {
  acceptor_.async_accept([this](const std::error_code& ec, asio::local::stream_protocol::socket socket) {
    // Both conditions mean the destructor is closing the acceptor; returning without accept() ends
    // the accept loop.
    if (ec == asio::error::operation_aborted || !acceptor_.is_open()) {
      return;
    }
    if (ec) {
      // Out of descriptors and the like: try again after a pause that grows while the failure
      // lasts, and say so once per kind of failure rather than at every attempt.
      auto failures = ++accept_failures_;
      // Compared by message text: a repeated error is logged once, and a different one is logged
      // again.
      if (ec.message() != last_accept_error_) {
        last_accept_error_ = ec.message();
        // log_ runs on the dispatcher, like every other log line outside destruction.
        enqueue_to_dispatcher([this, ec] {
          log_("cannot accept a connection: " + ec.message() + "; retrying with growing pauses");
        });
      }
      // While the timer waits, no accept is pending. A cancelled wait does not re-arm, which lets
      // the destructor's cancel stop the retries.
      accept_retry_timer_.expires_after(accept_retry_delay(failures));
      accept_retry_timer_.async_wait([this](const std::error_code& wait_ec) {
        if (!wait_ec) {
          accept();
        }
      });
      return;
    }
    // exchange reads and resets the counter in one step; accept_failures() may read it from
    // another thread.
    if (auto failures = accept_failures_.exchange(0); failures > 0) {
      last_accept_error_.clear();
      enqueue_to_dispatcher([this, failures] {
        log_("accepting connections again after " + std::to_string(failures) + " failed attempts");
      });
    }

    auto credentials = pqrs::unix_domain_stream::peer_credentials::from_socket(socket.native_handle());
    // A peer whose uid cannot be read is refused just like one with a different uid.
    if (!credentials.uid || *credentials.uid != own_uid_) {
      std::error_code ignored;
      socket.close(ignored);
      enqueue_to_dispatcher([this, credentials] {
        log_("refused a connection from " + describe_credentials(credentials) + ": only uid " +
             std::to_string(own_uid_) + " may use the service");
      });
      accept();
      return;
    }

    // Held in a shared_ptr so the queued function can carry the move-only socket.
    auto accepted = std::make_shared<asio::local::stream_protocol::socket>(std::move(socket));
    // Refused once the server is detached; the socket then closes as `accepted` goes.
    enqueue_to_dispatcher([this, accepted, credentials] {
      add_connection(std::move(*accepted), credentials);
    });
    accept();
  });
}

void server::add_connection(asio::local::stream_protocol::socket&& socket,
                            const pqrs::unix_domain_stream::peer_credentials& credentials) {
  // Ids start at 1 and only grow, so an event still queued for a removed id never reaches a newer
  // connection.
  auto id = ++last_connection_id_;
  auto p = std::make_shared<peer>(weak_dispatcher_, std::move(socket), options_);

  connection c;
  c.peer_ = p;
  c.credentials = credentials;
  // The peer's signals arrive under the peer's identity; each is handed on under the server's, so
  // that nothing runs once the server is detached and a connection is never removed from inside
  // its own peer's emission. Both hops keep the order in which the peer produced the events.
  c.slots.push_back(p->request_received.connect([this, id](uint64_t request_id, peer::buffer_ptr payload) {
    enqueue_to_dispatcher([this, id, request_id, payload] { handle_request(id, request_id, *payload); });
  }));
  c.slots.push_back(p->error_occurred.connect([this, id](const std::error_code& ec) {
    enqueue_to_dispatcher([this, id, ec] {
      log_("client " + std::to_string(id) + " connection error: " + ec.message());
    });
  }));
  c.slots.push_back(p->closed.connect([this, id] {
    enqueue_to_dispatcher([this, id] { remove_connection(id); });
  }));
  // The slots are connected before async_start, so no event the peer emits goes unforwarded.
  connections_.emplace(id, std::move(c));

  log_("client " + std::to_string(id) + " connected (" + describe_credentials(credentials) + ")");
  p->async_start();
}

void server::remove_connection(uint64_t id) {
  auto it = connections_.find(id);
  if (it == connections_.end()) {
    return;
  }
  // The slots are cut before erase, so nothing more of this peer is forwarded; events already
  // queued find the id gone and return.
  for (auto& slot : it->second.slots) {
    slot.disconnect();
  }
  // Read before erase, since the iterator is invalid afterwards.
  bool held = it->second.holds_device;
  // The peer has closed its socket before emitting `closed`, so it may go now.
  connections_.erase(it);

  log_("client " + std::to_string(id) + " disconnected" + (held ? " while holding the virtual mouse" : ""));
  // A connection that ends without a terminate counts as letting go; if it was the last holder,
  // the device goes now.
  release_device_if_unheld();
}

// A request from a connection already removed gets no response at all, since its peer is gone.
void server::handle_request(uint64_t id, uint64_t request_id, const std::vector<uint8_t>& payload) {
  auto it = connections_.find(id);
  if (it == connections_.end()) {
    return;
  }
  // An empty vector from answer is still sent; it is the reply to a request that was not
  // understood.
  auto response = answer(id, it->second, request_id, payload);
  it->second.peer_->async_send_response(request_id, response);
}

std::vector<uint8_t> server::answer(uint64_t id,
                                    connection& c,
                                    uint64_t request_id,
                                    const std::vector<uint8_t>& payload) {
  auto ready_pair = [&] {
    // Ready only if this connection holds the device and the device exists. A client whose create
    // failed gets 0, because take_device did not mark it as a holder.
    bool ready = c.holds_device && device_->exists();
    return std::vector<uint8_t>{static_cast<uint8_t>(vhs::response::virtual_hid_pointing_ready),
                                static_cast<uint8_t>(ready ? 1 : 0)};
  };
  auto refuse = [&](const std::string& why) {
    log_("client " + std::to_string(id) + " request " + std::to_string(request_id) + ": " + why +
         "; answered with nothing");
    return std::vector<uint8_t>{};
  };

  auto request = decode_request(payload);
  switch (request.what) {
    case decoded_request::kind::refused:
      return refuse(request.refusal);

    case decoded_request::kind::status_check:
      return ready_pair();

    case decoded_request::kind::virtual_hid_pointing_initialize:
      take_device(id, c);
      return ready_pair();

    case decoded_request::kind::virtual_hid_pointing_terminate:
      // Only this connection's hold is cleared; the device stays while any other connection holds
      // it.
      c.holds_device = false;
      release_device_if_unheld();
      return ready_pair();

    case decoded_request::kind::post_pointing_input_report: {
      // Reports from a client that does not hold the device go nowhere.
      if (c.holds_device && device_->exists()) {
        const auto& input = request.report;
        // Remembered so that a later change of the stick's buttons can be posted together with the
        // client's current buttons.
        client_buttons_ = input.buttons;
        post({input.buttons, input.x, input.y, input.vertical_wheel, input.horizontal_wheel});
      }
      return ready_pair();
    }
  }
  return {};
}

void server::take_device(uint64_t id, connection& c) {
  // Only the first holder creates the device; later initializes just mark their own connection.
  if (!device_->exists()) {
    if (auto ec = device_->create()) {
      // Said once; a client asks again every second while it wants the device.
      auto line = "cannot create the virtual mouse through " + device_->describe() + ": " + ec.message() +
                  "; it stays not ready";
      // One log line per distinct failure text; a successful create clears it, so the same failure
      // after a success is logged again.
      if (line != last_device_failure_) {
        log_(line);
        last_device_failure_ = line;
      }
      return;
    }
    last_device_failure_.reset();
    log_("virtual mouse created for client " + std::to_string(id) + ": " + device_->describe());
    // A new device starts with no buttons held from either source.
    client_buttons_ = 0;
    stick_buttons_ = 0;
    if (touchpad_holder_) {
      // Called on the holder's thread: handed over here, under this hold's number.
      touchpad_holder_->hold([this, hold = ++hold_](uint32_t buttons) {
        enqueue_to_dispatcher([this, hold, buttons] { stick_buttons(hold, buttons); });
      });
    }
  }
  c.holds_device = true;
}

void server::release_device_if_unheld() {
  if (!device_->exists()) {
    return;
  }
  // Any single holder keeps the device.
  for (const auto& [id, c] : connections_) {
    if (c.holds_device) {
      return;
    }
  }
  device_gone("no client holds it");
}

void server::stick_buttons(uint64_t hold, uint32_t buttons) {
  // Dropped are callbacks from an earlier hold, ones arriving after the device has gone, and
  // unchanged values that would only repost the same buttons.
  if (hold != hold_ || !device_->exists() || buttons == stick_buttons_) {
    return;
  }
  stick_buttons_ = buttons;
  // A report carrying the client's last buttons, other fields as pointer_report default-constructs
  // them; post ORs in the new stick buttons.
  pointer_report report;
  report.buttons = client_buttons_;
  post(report);
}

void server::post(const pointer_report& report) {
  auto merged = report;
  // e.g. client 0b01 and stick 0b10 post 0b11. A client report of no buttons therefore never
  // releases a button held on the stick.
  merged.buttons |= stick_buttons_;
  auto ec = device_->post_report(merged);
  std::optional<std::string> failure;
  if (ec) {
    failure = "cannot deliver a pointing report: " + ec.message();
  }
  // Logged only when the outcome differs from the previous report's. A success clears the record,
  // so the same failure after a success is logged again.
  if (failure && failure != last_report_failure_) {
    log_(*failure);
  }
  last_report_failure_ = failure;
}

void server::device_gone(const std::string& why) {
  // Bumped first, so any stick callback already queued is stale before the touchpads are released.
  ++hold_;
  stick_buttons_ = 0;
  client_buttons_ = 0;
  device_->destroy();
  log_("virtual mouse removed (" + why + ")");
  if (touchpad_holder_) {
    touchpad_holder_->release();
  }
}

void server::shut_down() {
  for (auto& [id, c] : connections_) {
    // Disconnected before async_close, so the peer's own closed signal is not forwarded back to
    // remove_connection.
    for (auto& slot : c.slots) {
      slot.disconnect();
    }
    // The close runs on the I/O thread, which stays up until the destructor has joined it.
    c.peer_->async_close();
  }
  // Cleared directly rather than through remove_connection, so no disconnect lines are logged and
  // no per-connection release runs.
  connections_.clear();

  // Removed once here, after every connection is gone, with one log line giving the reason.
  if (device_->exists()) {
    device_gone("service stopping");
  }
}

} // namespace trevlo::vhid_service
