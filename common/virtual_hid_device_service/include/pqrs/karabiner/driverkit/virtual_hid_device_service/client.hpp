#pragma once

// pqrs::karabiner::driverkit::virtual_hid_device_service::client: the helper's handle on the
// virtual HID device service. It owns a stream client pointed at the service's socket, polls the
// service's state once a second while connected, sends the pointing device requests and turns the
// service's answers into signals.
//
// Threads: the request operations may be called from any thread; they only build the payload and
// enqueue. Everything else (stream client, poll timer, signals) lives on the dispatcher thread.
// The shared dispatcher must be initialised before construction and terminated only after the
// client has been destroyed.

#include "constants.hpp"
#include "request.hpp"
#include "response.hpp"
#include <pqrs/karabiner/driverkit/virtual_hid_device_driver/hid_report/pointing_input.hpp>

#include <atomic>
#include <boost/signals2/signal.hpp>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <gsl/gsl>
#include <memory>
#include <optional>
#include <pqrs/dispatcher/extra/dispatcher_client.hpp>
#include <pqrs/dispatcher/extra/shared_dispatcher.hpp>
#include <pqrs/dispatcher/extra/timer.hpp>
#include <pqrs/unix_domain_stream/client.hpp>
#include <string>
#include <system_error>
#include <trevlo/link_tuning.hpp>
#include <vector>

namespace pqrs::karabiner::driverkit::virtual_hid_device_service {

class client final : public pqrs::dispatcher::extra::dispatcher_client {
public:
  using buffer_ptr = gsl::not_null<std::shared_ptr<std::vector<uint8_t>>>;
  using pointing_input = virtual_hid_device_driver::hid_report::pointing_input;

  static constexpr std::chrono::milliseconds poll_interval{1000};

  // Signals (emitted on the dispatcher thread)

  // A non-fatal problem: "peer_verification_failed" or one of the response warnings.
  boost::signals2::signal<void(const std::string&)> warning_reported;
  boost::signals2::signal<void()> connected;
  boost::signals2::signal<void(const std::error_code&)> connect_failed;
  boost::signals2::signal<void()> closed;
  // A request failed or the connection failed.
  boost::signals2::signal<void(const std::error_code&)> error_occurred;
  boost::signals2::signal<void(bool)> service_flag_1;
  boost::signals2::signal<void(bool)> service_flag_2;
  boost::signals2::signal<void(bool)> service_flag_3;
  boost::signals2::signal<void(bool)> service_flag_4;
  // Whether the virtual pointing device exists and is ready.
  boost::signals2::signal<void(bool)> virtual_hid_pointing_ready;

  // Attaches to the shared dispatcher. Connects nothing.
  client()
      : dispatcher_client(pqrs::dispatcher::extra::shared_dispatcher::get_shared_dispatcher()->get_dispatcher()),
        poll_timer_(*this) {
  }

  ~client() override {
    // Requests still queued are dropped; the stream client is torn down on the dispatcher thread.
    detach_from_dispatcher([this] {
      poll_timer_.stop();
      stream_client_ = nullptr;
    });
  }

  client(const client&) = delete;
  client& operator=(const client&) = delete;

  // Creates and starts the stream client once; later calls do nothing.
  void async_start() {
    enqueue_to_dispatcher([this] {
      if (stream_client_) {
        return;
      }
      create_client();
      stream_client_->async_start();
    });
  }

  // Sends virtual_hid_pointing_initialize unless `force` is false and the device is known ready.
  void async_virtual_hid_pointing_initialize(bool force) {
    if (!force && last_virtual_hid_pointing_ready_.load() == pointing_state::ready) {
      return;
    }
    async_request(make_request_buffer(request::virtual_hid_pointing_initialize));
  }

  void async_virtual_hid_pointing_terminate() {
    async_request(make_request_buffer(request::virtual_hid_pointing_terminate));
  }

  void async_post_report(const pointing_input& report) {
    async_request(make_request_buffer(request::post_pointing_input_report, report));
  }

  // Payload builders: 06 00, the code, and for reports the record byte for byte.
  static buffer_ptr make_request_buffer(request r) {
    auto buffer = std::make_shared<std::vector<uint8_t>>();
    buffer->reserve(3 + sizeof(pointing_input));
    buffer->push_back(static_cast<uint8_t>(protocol_version & 0xff));
    buffer->push_back(static_cast<uint8_t>((protocol_version >> 8) & 0xff));
    buffer->push_back(static_cast<uint8_t>(r));
    return buffer;
  }

  static buffer_ptr make_request_buffer(request r, const pointing_input& report) {
    auto buffer = make_request_buffer(r);
    auto offset = buffer->size();
    buffer->resize(offset + sizeof(report));
    std::memcpy(buffer->data() + offset, &report, sizeof(report));
    return buffer;
  }

private:
  enum class pointing_state : uint8_t {
    unknown,
    not_ready,
    ready,
  };

  // Dispatcher thread.
  void create_client() {
    pqrs::unix_domain_stream::client_options options;
    trevlo::link_tuning::apply(options);
    options.reconnect_interval = 1000;
    options.close_peer_on_request_timeout = true;

    stream_client_ = std::make_unique<pqrs::unix_domain_stream::client>(
        get_weak_dispatcher(),
        constants::get_server_socket_file_path(),
        options,
        [](const pqrs::unix_domain_stream::peer_credentials& credentials) {
          // Only a service run by the superuser is trusted.
          return credentials.uid && *credentials.uid == 0;
        });

    // Each slot re-enqueues under this client's identity, so that nothing more runs once it has
    // detached.
    stream_client_->connected.connect([this](const pqrs::unix_domain_stream::peer_credentials&) {
      enqueue_to_dispatcher([this] {
        connected();
        poll_timer_.start(
            [this] {
              async_request(make_request_buffer(request::status_check));
            },
            poll_interval);
      });
    });

    stream_client_->connect_failed.connect([this](const std::error_code& ec) {
      enqueue_to_dispatcher([this, ec] {
        connect_failed(ec);
      });
    });

    stream_client_->closed.connect([this] {
      enqueue_to_dispatcher([this] {
        poll_timer_.stop();
        closed();
        clear_state();
      });
    });

    stream_client_->error_occurred.connect([this](const std::error_code& ec) {
      enqueue_to_dispatcher([this, ec] {
        error_occurred(ec);
      });
    });

    stream_client_->peer_verification_failed.connect([this](const pqrs::unix_domain_stream::peer_credentials&) {
      enqueue_to_dispatcher([this] {
        warning_reported("peer_verification_failed");
      });
    });
  }

  // Any thread: hands the payload to the stream client on the dispatcher thread. Dropped while
  // there is no stream client yet.
  void async_request(buffer_ptr buffer) {
    enqueue_to_dispatcher([this, buffer] {
      if (!stream_client_) {
        return;
      }
      stream_client_->async_request(
          *buffer,
          [this](const std::error_code& ec, std::shared_ptr<std::vector<uint8_t>> response) {
            enqueue_to_dispatcher([this, ec, response] {
              if (ec) {
                error_occurred(ec);
              } else if (response) {
                handle_response(*response);
              }
            });
          });
    });
  }

  // Dispatcher thread.
  void handle_response(const std::vector<uint8_t>& buffer) {
    if (buffer.empty()) {
      return;
    }

    if (buffer.size() % 2 != 0) {
      warning_reported("virtual_hid_device_service::client: response buffer size is invalid");
      return;
    }

    for (size_t i = 0; i < buffer.size(); i += 2) {
      auto type = buffer[i];
      bool value = buffer[i + 1] != 0;

      if (type > static_cast<uint8_t>(response::virtual_hid_pointing_ready)) {
        warning_reported("virtual_hid_device_service::client: unknown response");
        continue;
      }

      switch (static_cast<response>(type)) {
        case response::none:
          break;
        case response::service_flag_1:
          service_flag_1(value);
          break;
        case response::service_flag_2:
          service_flag_2(value);
          break;
        case response::service_flag_3:
          service_flag_3(value);
          break;
        case response::service_flag_4:
          service_flag_4(value);
          break;
        case response::virtual_hid_pointing_ready:
          last_virtual_hid_pointing_ready_ = value ? pointing_state::ready : pointing_state::not_ready;
          virtual_hid_pointing_ready(value);
          break;
      }
    }
  }

  // Dispatcher thread, after a disconnect: listeners always see the device go down.
  void clear_state() {
    last_virtual_hid_pointing_ready_ = pointing_state::unknown;
    service_flag_4(false);
    virtual_hid_pointing_ready(false);
  }

  pqrs::dispatcher::extra::timer poll_timer_;
  std::unique_ptr<pqrs::unix_domain_stream::client> stream_client_;
  // Written on the dispatcher thread, read by callers of async_virtual_hid_pointing_initialize.
  std::atomic<pointing_state> last_virtual_hid_pointing_ready_{pointing_state::unknown};
};

} // namespace pqrs::karabiner::driverkit::virtual_hid_device_service
