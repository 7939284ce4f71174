#pragma once

// pqrs::unix_domain_stream::impl::peer owns one connected local stream socket:
// it reads and writes frames, sends heartbeats, watches the deadlines, answers
// health checks and turns incoming frames into signals.
//
// Threads: every socket, timer, buffer and flag access happens on the socket's
// executor (one I/O thread). Public operations only post there. Signals are
// emitted on the dispatcher thread, in the order the I/O thread produced them.
// Every posted handler and completion holds the peer through shared_from_this.
//
// The peer serves both ends of a link: a client sends requests and receives
// responses, a server (over an accepted socket) receives requests and answers
// them with async_send_response.

#include "../common_options.hpp"
#include "protocol.hpp"
#include <algorithm>
#include <array>
#include <asio.hpp>
#include <atomic>
#include <boost/signals2/signal.hpp>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <gsl/gsl>
#include <limits>
#include <memory>
#include <pqrs/dispatcher/dispatcher.hpp>
#include <pqrs/dispatcher/extra/dispatcher_client.hpp>
#include <system_error>
#include <vector>

namespace pqrs::unix_domain_stream::impl {

class peer final : public pqrs::dispatcher::extra::dispatcher_client,
                   public std::enable_shared_from_this<peer> {
public:
  using socket_type = asio::local::stream_protocol::socket;
  using buffer_ptr = gsl::not_null<std::shared_ptr<std::vector<uint8_t>>>;

  // Signals (emitted on the dispatcher thread)

  // The connection carried its first data, request or response frame, or 100 ms passed.
  boost::signals2::signal<void()> ready;
  boost::signals2::signal<void(buffer_ptr)> received;
  boost::signals2::signal<void(uint64_t, buffer_ptr)> request_received;
  boost::signals2::signal<void(uint64_t, buffer_ptr)> response_received;
  boost::signals2::signal<void()> health_check_response_received;
  // The connection failed; always followed by `closed`.
  boost::signals2::signal<void(const std::error_code&)> error_occurred;
  // The socket has been closed. Emitted at most once.
  boost::signals2::signal<void()> closed;

  // Methods

  peer(std::weak_ptr<pqrs::dispatcher::dispatcher> weak_dispatcher,
       socket_type&& socket,
       const common_options& options)
      : dispatcher_client(weak_dispatcher),
        socket_(std::move(socket)),
        options_(options),
        socket_closed_(false),
        ready_deadline_timer_(socket_.get_executor()),
        heartbeat_timer_(socket_.get_executor()),
        heartbeat_deadline_timer_(socket_.get_executor()),
        read_deadline_timer_(socket_.get_executor()),
        write_deadline_timer_(socket_.get_executor()) {
  }

  ~peer() override {
    if (!socket_closed_) {
      // The owner must call async_close (and let it run) before dropping the peer.
      std::fputs("pqrs::unix_domain_stream::impl::peer destroyed with an open socket\n", stderr);
      std::abort();
    }

    detach_from_dispatcher();
  }

  peer(const peer&) = delete;
  peer& operator=(const peer&) = delete;

  void async_start() {
    post([](peer& p) {
      // A peer closed before it started stays closed and arms nothing.
      if (p.socket_closed_) {
        return;
      }
      p.start_ready_deadline();
      p.start_heartbeat_timer();
      p.refresh_heartbeat_deadline();
      p.read_header();
    });
  }

  void async_send_request(uint64_t request_id, const std::vector<uint8_t>& payload) {
    async_push_frame(protocol::make_request_response_frame(protocol::message_type::request,
                                                           request_id,
                                                           payload));
  }

  // Server side: answers a request received through `request_received`.
  void async_send_response(uint64_t request_id, const std::vector<uint8_t>& payload) {
    async_push_frame(protocol::make_request_response_frame(protocol::message_type::response,
                                                           request_id,
                                                           payload));
  }

  void async_close() {
    post([](peer& p) {
      p.close();
    });
  }

  static constexpr std::chrono::milliseconds ready_deadline{100};
  static constexpr uint64_t min_heartbeat_interval = 100;

private:
  // A steady timer whose expiry counts only for the latest arm. cancel()
  // also voids an expiry whose handler is already queued, which a plain
  // asio cancel cannot do.
  struct guarded_timer {
    explicit guarded_timer(const asio::any_io_executor& executor) : timer(executor) {}

    asio::steady_timer timer;
    uint64_t generation = 0;
  };

  template <typename Function>
  void post(Function&& function) {
    asio::post(socket_.get_executor(),
               [self = shared_from_this(), function = std::forward<Function>(function)]() mutable {
                 function(*self);
               });
  }

  void async_push_frame(std::vector<uint8_t>&& frame) {
    post([frame = std::move(frame)](peer& p) mutable {
      p.push_frame(std::move(frame));
    });
  }

  static std::chrono::milliseconds to_duration(uint64_t milliseconds) {
    // Keeps the later conversion to the steady clock's unit free of overflow.
    constexpr uint64_t limit = 1'000'000'000'000ULL; // about 31 years
    return std::chrono::milliseconds(static_cast<int64_t>(std::min(milliseconds, limit)));
  }

  template <typename Function>
  void arm(guarded_timer& t, std::chrono::milliseconds duration, Function&& on_expiry) {
    auto generation = ++t.generation;
    t.timer.expires_after(duration);
    t.timer.async_wait([self = shared_from_this(),
                        &t,
                        generation,
                        on_expiry = std::forward<Function>(on_expiry)](const std::error_code& ec) {
      if (ec || t.generation != generation) {
        return;
      }
      on_expiry(*self);
    });
  }

  static void cancel(guarded_timer& t) {
    ++t.generation;
    t.timer.cancel();
  }

  template <typename Function>
  void emit(Function&& function) {
    // Dropped silently once the peer is detached from the dispatcher.
    enqueue_to_dispatcher(std::forward<Function>(function),
                          pqrs::dispatcher::when_immediately());
  }

  // Deadlines and heartbeat

  void start_ready_deadline() {
    arm(ready_deadline_timer_, ready_deadline, [](peer& p) {
      p.ensure_ready();
    });
  }

  void ensure_ready() {
    if (is_ready_) {
      return;
    }
    is_ready_ = true;
    cancel(ready_deadline_timer_);
    emit([this] {
      ready();
    });
  }

  void start_heartbeat_timer() {
    auto interval = std::max(options_.heartbeat_interval, min_heartbeat_interval);
    arm(heartbeat_timer_, to_duration(interval), [](peer& p) {
      if (p.socket_closed_) {
        return;
      }
      p.push_frame(protocol::make_heartbeat_frame());
      // A push that failed has closed the connection; nothing is armed again then.
      if (p.socket_closed_) {
        return;
      }
      p.start_heartbeat_timer();
    });
  }

  void refresh_heartbeat_deadline() {
    arm(heartbeat_deadline_timer_, to_duration(options_.heartbeat_timeout), [](peer& p) {
      p.handle_error(asio::error::timed_out);
    });
  }

  void start_read_deadline() {
    arm(read_deadline_timer_, to_duration(options_.read_timeout), [](peer& p) {
      p.handle_error(asio::error::timed_out);
    });
  }

  // Reading

  void read_header() {
    if (socket_closed_) {
      return;
    }

    start_read_deadline();

    asio::async_read(socket_,
                     asio::buffer(header_buffer_),
                     [self = shared_from_this()](const std::error_code& ec, size_t bytes_transferred) {
                       self->handle_header(ec, bytes_transferred);
                     });
  }

  void handle_header(const std::error_code& ec, size_t bytes_transferred) {
    cancel(read_deadline_timer_);

    // A completion that was already queued when the socket closed.
    if (socket_closed_) {
      return;
    }

    if (ec) {
      if (ec == asio::error::eof && bytes_transferred == 0) {
        // The other end closed between frames: an orderly end.
        close();
      } else {
        handle_error(ec);
      }
      return;
    }

    uint64_t length = protocol::decode_uint32(header_buffer_.data());
    if (!protocol::valid_incoming_length(length, options_.max_payload_size)) {
      handle_error(asio::error::message_size);
      return;
    }

    body_buffer_.resize(length);
    read_body();
  }

  void read_body() {
    start_read_deadline();

    asio::async_read(socket_,
                     asio::buffer(body_buffer_),
                     [self = shared_from_this()](const std::error_code& ec, size_t bytes_transferred) {
                       self->handle_body(ec, bytes_transferred);
                     });
  }

  void handle_body(const std::error_code& ec, size_t bytes_transferred) {
    cancel(read_deadline_timer_);

    if (socket_closed_) {
      return;
    }

    if (ec) {
      handle_error(ec);
      return;
    }

    if (bytes_transferred < body_buffer_.size()) {
      handle_error(asio::error::message_size);
      return;
    }

    refresh_heartbeat_deadline();

    auto body = protocol::decode_incoming_body(body_buffer_, options_.max_payload_size);
    auto payload = [&body] {
      return std::make_shared<std::vector<uint8_t>>(body.payload, body.payload + body.payload_size);
    };

    switch (body.type) {
      case static_cast<uint8_t>(protocol::message_type::heartbeat):
        read_header();
        return;

      case static_cast<uint8_t>(protocol::message_type::data): {
        ensure_ready();
        if (body.error != protocol::incoming_body::fault::none) {
          handle_error(asio::error::message_size);
          return;
        }
        emit([this, p = payload()] {
          received(p);
        });
        read_header();
        return;
      }

      case static_cast<uint8_t>(protocol::message_type::health_check):
        // Reading stops here in both cases.
        if (is_ready_) {
          handle_error(asio::error::operation_not_supported);
        } else {
          health_check_responded_ = true;
          push_frame(protocol::make_health_check_response_frame());
        }
        return;

      case static_cast<uint8_t>(protocol::message_type::health_check_response):
        emit([this] {
          health_check_response_received();
        });
        read_header();
        return;

      case static_cast<uint8_t>(protocol::message_type::request):
      case static_cast<uint8_t>(protocol::message_type::response): {
        ensure_ready();
        if (body.error != protocol::incoming_body::fault::none) {
          handle_error(asio::error::message_size);
          return;
        }
        if (body.type == static_cast<uint8_t>(protocol::message_type::request)) {
          emit([this, request_id = body.request_id, p = payload()] {
            request_received(request_id, p);
          });
        } else {
          emit([this, request_id = body.request_id, p = payload()] {
            response_received(request_id, p);
          });
        }
        read_header();
        return;
      }

      default:
        handle_error(asio::error::invalid_argument);
        return;
    }
  }

  // Writing

  void push_frame(std::vector<uint8_t>&& frame) {
    if (socket_closed_) {
      return;
    }

    if (!protocol::valid_outgoing_frame(frame, options_.max_payload_size) ||
        send_queue_.size() >= options_.max_write_queue_size) {
      handle_error(asio::error::no_buffer_space);
      return;
    }

    bool was_empty = send_queue_.empty();
    send_queue_.push_back(std::move(frame));
    if (was_empty) {
      write();
    }
  }

  void write() {
    if (socket_closed_ || send_queue_.empty()) {
      return;
    }

    arm(write_deadline_timer_, to_duration(options_.write_timeout), [](peer& p) {
      p.handle_error(asio::error::timed_out);
    });

    // References to deque elements stay valid while others are appended.
    asio::async_write(socket_,
                      asio::buffer(send_queue_.front()),
                      [self = shared_from_this()](const std::error_code& ec, size_t) {
                        self->handle_write(ec);
                      });
  }

  void handle_write(const std::error_code& ec) {
    cancel(write_deadline_timer_);

    if (socket_closed_) {
      return;
    }

    if (ec) {
      handle_error(ec);
      return;
    }

    send_queue_.pop_front();

    if (!send_queue_.empty()) {
      write();
    } else if (health_check_responded_) {
      // A connection that answered a health check ends once the answer is out.
      close();
    }
  }

  // Errors and closing

  void handle_error(const std::error_code& ec) {
    if (ec == asio::error::operation_aborted) {
      return;
    }
    // Keeps `error_occurred` strictly before the one `closed`.
    if (socket_closed_) {
      return;
    }

    emit([this, ec] {
      error_occurred(ec);
    });
    close();
  }

  void close() {
    if (socket_closed_) {
      return;
    }

    close_socket();

    emit([this] {
      closed();
    });
  }

  void close_socket() {
    socket_closed_ = true;

    cancel(ready_deadline_timer_);
    cancel(heartbeat_timer_);
    cancel(heartbeat_deadline_timer_);
    cancel(read_deadline_timer_);
    cancel(write_deadline_timer_);

    std::error_code ignored;
    socket_.cancel(ignored);
    socket_.close(ignored);

    // Queued frames are never written now; they go with the peer (the front
    // one may still be referenced by the aborted write until it completes).
  }

  socket_type socket_;
  common_options options_;
  std::atomic<bool> socket_closed_;
  bool is_ready_ = false;
  bool health_check_responded_ = false;
  guarded_timer ready_deadline_timer_;
  guarded_timer heartbeat_timer_;
  guarded_timer heartbeat_deadline_timer_;
  guarded_timer read_deadline_timer_;
  guarded_timer write_deadline_timer_;
  std::array<uint8_t, protocol::length_field_size> header_buffer_{};
  std::vector<uint8_t> body_buffer_;
  std::deque<std::vector<uint8_t>> send_queue_;
};

} // namespace pqrs::unix_domain_stream::impl
