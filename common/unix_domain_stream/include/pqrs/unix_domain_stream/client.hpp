#pragma once

// pqrs::unix_domain_stream::client keeps one connection to a local stream
// socket alive: it connects, asks a verifier whether to trust the process at
// the other end, wraps the socket in a peer, reconnects after every failure,
// and matches responses to requests with a time-out each.
//
// Threads: the caller's thread (constructor, async_start, async_request,
// destructor), the dispatcher thread (signals, callbacks, verification,
// reconnect timing) and io_thread (socket, timers, peer, request map). State
// belongs to exactly one of them; work moves by posting to io_thread or by
// enqueuing on the dispatcher. The destructor must not run on io_thread.

#include "client_options.hpp"
#include "impl/peer.hpp"
#include "peer_credentials.hpp"
#include <algorithm>
#include <asio.hpp>
#include <atomic>
#include <boost/signals2/signal.hpp>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <gsl/gsl>
#include <memory>
#include <pqrs/dispatcher/dispatcher.hpp>
#include <pqrs/dispatcher/extra/dispatcher_client.hpp>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

namespace pqrs::unix_domain_stream {

class client final : public pqrs::dispatcher::extra::dispatcher_client {
public:
  using buffer_ptr = gsl::not_null<std::shared_ptr<std::vector<uint8_t>>>;
  using request_callback = std::function<void(const std::error_code&, std::shared_ptr<std::vector<uint8_t>>)>;
  using verifier = std::function<bool(const peer_credentials&)>;

  // Signals (emitted on the dispatcher thread)

  // A verified connection is up.
  boost::signals2::signal<void(const peer_credentials&)> connected;
  // The verifier refused the peer; a reconnect is scheduled.
  boost::signals2::signal<void(const peer_credentials&)> peer_verification_failed;
  // A connection attempt failed; a reconnect is scheduled.
  boost::signals2::signal<void(const std::error_code&)> connect_failed;
  // An established connection ended; a reconnect is scheduled.
  boost::signals2::signal<void()> closed;
  // An established connection failed; followed by `closed`.
  boost::signals2::signal<void(const std::error_code&)> error_occurred;
  // A `data` frame's payload arrived.
  boost::signals2::signal<void(buffer_ptr)> received;

  struct pending_request {
    request_callback callback;
    std::shared_ptr<asio::steady_timer> timer;
  };

  static constexpr uint64_t min_reconnect_interval = 100;

  // Methods

  // An empty `verify_peer` refuses every peer: trust is never the default.
  client(std::weak_ptr<pqrs::dispatcher::dispatcher> weak_dispatcher,
         const std::filesystem::path& socket_file_path,
         const client_options& options,
         verifier verify_peer)
      : dispatcher_client(weak_dispatcher),
        socket_file_path_(socket_file_path.string()),
        options_(options),
        verify_peer_(std::move(verify_peer)),
        stopped_(true),
        work_guard_(asio::make_work_guard(io_context_)) {
    pending_requests_.max_load_factor(1.0f);

    // Started last, once every member it may touch exists.
    io_thread_ = std::thread([this] {
      io_context_.run();
    });
  }

  ~client() override {
    if (std::this_thread::get_id() == io_thread_.get_id()) {
      std::fputs("pqrs::unix_domain_stream::client destroyed on its own io_thread\n", stderr);
      std::abort();
    }

    // 1. No further signal, callback or reconnect from here on.
    detach_from_dispatcher([this] {
      stopped_ = true;
      ++reconnect_generation_;
      asio::post(io_context_, [this] {
        stop();
      });
    });

    // 2. Close whatever is open (also when the dispatcher was already gone
    //    and the function above never ran), then let the I/O context run dry.
    asio::post(io_context_, [this] {
      stopped_ = true;
      stop();
      work_guard_.reset();
    });

    // 3. The context stops once the last handler (the peer's included) has run.
    io_thread_.join();
  }

  client(const client&) = delete;
  client& operator=(const client&) = delete;

  void async_start() {
    enqueue_to_dispatcher(
        [this] {
          stopped_ = false;
          asio::post(io_context_, [this] {
            connect();
          });
        },
        pqrs::dispatcher::when_immediately());
  }

  void async_request(const std::vector<uint8_t>& payload, request_callback callback) {
    async_request(payload, std::chrono::milliseconds(to_milliseconds(options_.read_timeout)), std::move(callback));
  }

  void async_request(const std::vector<uint8_t>& payload,
                     std::chrono::milliseconds timeout,
                     request_callback callback) {
    if (!callback) {
      callback = [](const std::error_code&, std::shared_ptr<std::vector<uint8_t>>) {};
    }
    asio::post(io_context_, [this, payload, timeout, callback = std::move(callback)]() mutable {
      send_request(payload, timeout, std::move(callback));
    });
  }

private:
  using socket_type = asio::local::stream_protocol::socket;

  static int64_t to_milliseconds(uint64_t value) {
    // Bounded so that adding it to a clock reading cannot overflow.
    constexpr uint64_t limit = 1'000'000'000'000ULL; // about 31 years
    return static_cast<int64_t>(std::min(value, limit));
  }

  template <typename Function>
  bool enqueue(Function&& function) {
    return enqueue_to_dispatcher(std::forward<Function>(function), pqrs::dispatcher::when_immediately());
  }

  static void close_quietly(socket_type& socket) {
    std::error_code ignored;
    socket.close(ignored);
  }

  // Connecting (io_thread)

  void connect() {
    if (stopped_ || connecting_socket_ || peer_) {
      return;
    }

    auto socket = std::make_shared<socket_type>(io_context_);
    connecting_socket_ = socket;

    asio::local::stream_protocol::endpoint endpoint;
    try {
      endpoint = asio::local::stream_protocol::endpoint(socket_file_path_);
    } catch (const std::system_error& e) {
      // A path that does not fit a socket address fails like any other attempt.
      auto ec = e.code();
      asio::post(io_context_, [this, socket, ec] {
        handle_connect(socket, ec);
      });
      return;
    }

    socket->async_connect(endpoint, [this, socket](const std::error_code& ec) {
      handle_connect(socket, ec);
    });
  }

  void handle_connect(const std::shared_ptr<socket_type>& socket, const std::error_code& ec) {
    if (stopped_ || socket != connecting_socket_) {
      if (socket == connecting_socket_) {
        connecting_socket_.reset();
      }
      close_quietly(*socket);
      return;
    }

    if (ec) {
      connecting_socket_.reset();
      close_quietly(*socket);
      enqueue([this, ec] {
        connect_failed(ec);
        schedule_reconnect();
      });
      return;
    }

    auto credentials = peer_credentials::from_socket(socket->native_handle());

    bool enqueued = enqueue([this, socket, credentials] {
      bool verified = verify_peer_ ? verify_peer_(credentials) : false;
      asio::post(io_context_, [this, socket, credentials, verified] {
        handle_connected_socket(socket, credentials, verified);
      });
    });

    if (!enqueued) {
      connecting_socket_.reset();
      close_quietly(*socket);
    }
  }

  void handle_connected_socket(const std::shared_ptr<socket_type>& socket,
                               const peer_credentials& credentials,
                               bool verified) {
    if (socket != connecting_socket_) {
      close_quietly(*socket);
      return;
    }
    connecting_socket_.reset();

    if (stopped_) {
      close_quietly(*socket);
      return;
    }

    if (!verified) {
      close_quietly(*socket);
      enqueue([this, credentials] {
        peer_verification_failed(credentials);
        schedule_reconnect();
      });
      return;
    }

    auto p = std::make_shared<impl::peer>(get_weak_dispatcher(), std::move(*socket), options_);
    peer_ = p;

    // The slots run on the dispatcher thread under the peer's identity. They
    // hold the peer only weakly (a strong reference taken there could become
    // the last one and destroy the peer inside its own signal), and hand the
    // work to io_thread, where it counts only for the current peer.
    std::weak_ptr<impl::peer> weak_peer = p;

    p->received.connect([this, weak_peer](impl::peer::buffer_ptr payload) {
      on_peer_event(weak_peer, [this, payload] {
        enqueue([this, payload] {
          received(payload);
        });
      });
    });

    p->response_received.connect([this, weak_peer](uint64_t request_id, impl::peer::buffer_ptr payload) {
      on_peer_event(weak_peer, [this, request_id, payload] {
        complete_request(request_id, std::error_code(), payload.get());
      });
    });

    p->error_occurred.connect([this, weak_peer](const std::error_code& ec) {
      on_peer_event(weak_peer, [this, ec] {
        complete_all_requests(ec);
        enqueue([this, ec] {
          error_occurred(ec);
        });
      });
    });

    p->closed.connect([this, weak_peer] {
      on_peer_event(weak_peer, [this] {
        complete_all_requests(asio::error::connection_reset);
        peer_.reset();
        enqueue([this] {
          closed();
          schedule_reconnect();
        });
      });
    });

    p->async_start();

    asio::post(io_context_, [this, weak_peer, credentials] {
      if (is_current_peer(weak_peer)) {
        enqueue([this, credentials] {
          connected(credentials);
        });
      }
    });
  }

  bool is_current_peer(const std::weak_ptr<impl::peer>& weak_peer) const {
    auto p = weak_peer.lock();
    return p && p == peer_;
  }

  // Runs on the dispatcher thread; `work` then runs on io_thread if the peer
  // is still the client's current one.
  template <typename Function>
  void on_peer_event(const std::weak_ptr<impl::peer>& weak_peer, Function&& work) {
    if (weak_peer.expired()) {
      return;
    }
    asio::post(io_context_, [this, weak_peer, work = std::forward<Function>(work)] {
      if (is_current_peer(weak_peer)) {
        work();
      }
    });
  }

  // Reconnecting (dispatcher thread)

  void schedule_reconnect() {
    auto generation = ++reconnect_generation_;

    if (stopped_) {
      return;
    }

    auto interval = std::max(options_.reconnect_interval, min_reconnect_interval);
    enqueue_to_dispatcher(
        [this, generation] {
          if (!stopped_ && reconnect_generation_ == generation) {
            asio::post(io_context_, [this] {
              connect();
            });
          }
        },
        when_now() + std::chrono::milliseconds(to_milliseconds(interval)));
  }

  // Requests (io_thread)

  void send_request(const std::vector<uint8_t>& payload,
                    std::chrono::milliseconds timeout,
                    request_callback&& callback) {
    if (!peer_) {
      enqueue([callback = std::move(callback)] {
        callback(asio::error::not_connected, nullptr);
      });
      return;
    }

    auto request_id = ++last_request_id_;

    auto timer = std::make_shared<asio::steady_timer>(io_context_);
    timer->expires_after(std::chrono::milliseconds(to_milliseconds(static_cast<uint64_t>(std::max<int64_t>(timeout.count(), 0)))));
    timer->async_wait([this, request_id](const std::error_code& ec) {
      if (ec == asio::error::operation_aborted) {
        return;
      }
      // A response that won the race has already removed the entry; then
      // the connection stays as it is.
      if (!complete_request(request_id, asio::error::timed_out, nullptr)) {
        return;
      }
      if (options_.close_peer_on_request_timeout && close_peer(asio::error::connection_reset)) {
        enqueue([this] {
          closed();
          schedule_reconnect();
        });
      }
    });

    pending_requests_.emplace(request_id, pending_request{std::move(callback), timer});

    peer_->async_send_request(request_id, payload);
  }

  // Returns whether the request was still pending.
  bool complete_request(uint64_t request_id,
                        const std::error_code& ec,
                        std::shared_ptr<std::vector<uint8_t>> response) {
    auto it = pending_requests_.find(request_id);
    if (it == pending_requests_.end()) {
      return false;
    }

    auto request = std::move(it->second);
    pending_requests_.erase(it);

    request.timer->cancel();
    enqueue([callback = std::move(request.callback), ec, response] {
      callback(ec, response);
    });
    return true;
  }

  void complete_all_requests(const std::error_code& ec) {
    auto requests = std::move(pending_requests_);
    pending_requests_.clear();

    for (auto& [request_id, request] : requests) {
      request.timer->cancel();
      enqueue([callback = std::move(request.callback), ec] {
        callback(ec, nullptr);
      });
    }
  }

  // Returns whether a peer was dropped.
  bool close_peer(const std::error_code& ec) {
    if (!peer_) {
      return false;
    }

    complete_all_requests(ec);
    peer_->async_close();
    peer_.reset();
    return true;
  }

  void close_connecting_socket() {
    if (connecting_socket_) {
      close_quietly(*connecting_socket_);
      connecting_socket_.reset();
    }
  }

  void stop() {
    close_connecting_socket();
    close_peer(asio::error::operation_aborted);
  }

  std::string socket_file_path_;
  client_options options_;
  verifier verify_peer_;
  std::atomic<bool> stopped_;
  uint32_t reconnect_generation_ = 0;

  asio::io_context io_context_;
  asio::executor_work_guard<asio::io_context::executor_type> work_guard_;
  std::thread io_thread_;

  std::shared_ptr<socket_type> connecting_socket_;
  std::shared_ptr<impl::peer> peer_;
  uint64_t last_request_id_ = 0;
  std::unordered_map<uint64_t, pending_request> pending_requests_;
};

} // namespace pqrs::unix_domain_stream
