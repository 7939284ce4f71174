#pragma once

// The server end of the virtual HID device service socket.
//
// Threads: one I/O thread of the server's own accepts connections and runs every peer (socket
// reads and writes, heartbeats, deadlines). Everything else, the connection table, the requests
// and the virtual device, runs on the dispatcher thread, one piece at a time, so none of it needs
// a lock.
//
// Who keeps the device: each connection either holds the virtual mouse or not. A connection holds
// it from a successful `virtual_hid_pointing_initialize` until its `virtual_hid_pointing_terminate`
// or until the connection ends, for whatever reason. The device exists exactly while at least one
// connection holds it: it is created by the first holder and removed when the last holder lets go.
// A client that crashes or hangs up therefore never leaves the touchpad muted, and one client's
// terminate never pulls the device from under another client that still wants it.
//
// The touchpad: while the virtual mouse exists, the touchpad holder (if one is set) holds the
// built-in touchpads; it is told the moment the device is created and the moment it goes. The
// pointing stick's buttons it finds on a held touchpad are buttons of the virtual mouse, held
// alongside whatever the clients' reports hold (a client's report of no buttons does not let go
// of them); they are let go when the device goes.
//
// Who may connect: only processes of the service's own user (SO_PEERCRED); any other connection is
// closed at once with one log line.
//
// Answers: every request gets one response with the same request id, at once. A request the
// service understands is answered with the pair (virtual_hid_pointing_ready, value) as that
// connection sees it: true while the connection holds the device. A request it does not understand
// (unknown code, other protocol version, wrong size) is answered with an empty payload and logged.

#include "touchpad_holder.hpp"
#include "virtual_pointing_device.hpp"

#include <asio.hpp>
#include <boost/signals2/connection.hpp>
#include <sys/types.h>
#include <pqrs/dispatcher/extra/dispatcher_client.hpp>
#include <pqrs/unix_domain_stream/common_options.hpp>
#include <pqrs/unix_domain_stream/impl/peer.hpp>
#include <pqrs/unix_domain_stream/peer_credentials.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace trevlo::vhid_service {

using log_function = std::function<void(const std::string&)>;

class server final : public pqrs::dispatcher::extra::dispatcher_client {
public:
  // The connection options the service uses: heartbeats every 3000 ms (well inside the clients'
  // 5000 ms read deadline), the same limits and deadlines the clients use.
  static pqrs::unix_domain_stream::common_options default_options();

  // `log` is called on the dispatcher thread (and on the destroying thread during destruction),
  // with lines such as "client 1 connected (pid 42, uid 0)".
  server(std::weak_ptr<pqrs::dispatcher::dispatcher> weak_dispatcher,
         std::filesystem::path socket_file_path,
         std::shared_ptr<virtual_pointing_device> device,
         log_function log,
         const pqrs::unix_domain_stream::common_options& options = default_options());

  // Closes every connection, removes the device if it exists, stops the I/O thread and removes
  // the socket file.
  ~server() override;

  server(const server&) = delete;
  server& operator=(const server&) = delete;

  // Binds the socket and starts accepting. A stale socket file left by an earlier run is replaced;
  // a socket at which another process still answers is not (address_in_use), nor is a file that
  // is not a socket (file_exists).
  std::error_code start();

  const std::filesystem::path& socket_file_path() const { return socket_file_path_; }

  // The executor of the server's I/O thread, for descriptors that belong in the service's loop.
  asio::any_io_executor executor() { return io_context_.get_executor(); }

  // Set before start(); null (the default) leaves the touchpads alone.
  void set_touchpad_holder(std::shared_ptr<touchpad_holder> holder) { touchpad_holder_ = std::move(holder); }

  // How many accepts have failed since the last one that worked.
  uint64_t accept_failures() const { return accept_failures_; }

  // The pause before the next accept after a failed one: 100 ms after the first failure, doubled
  // after each further one, at most 5 s.
  static std::chrono::milliseconds accept_retry_delay(uint64_t failures);

private:
  using peer = pqrs::unix_domain_stream::impl::peer;

  struct connection {
    std::shared_ptr<peer> peer_;
    pqrs::unix_domain_stream::peer_credentials credentials;
    bool holds_device = false;
    std::vector<boost::signals2::connection> slots;
  };

  // I/O thread
  void accept();

  // Dispatcher thread
  void add_connection(asio::local::stream_protocol::socket&& socket,
                      const pqrs::unix_domain_stream::peer_credentials& credentials);
  void remove_connection(uint64_t id);
  void handle_request(uint64_t id, uint64_t request_id, const std::vector<uint8_t>& payload);
  std::vector<uint8_t> answer(uint64_t id, connection& c, uint64_t request_id, const std::vector<uint8_t>& payload);
  void take_device(uint64_t id, connection& c);
  void release_device_if_unheld();
  void device_gone(const std::string& why);
  void stick_buttons(uint64_t hold, uint32_t buttons);
  void post(const pointer_report& report);
  void shut_down();

  std::filesystem::path socket_file_path_;
  std::shared_ptr<virtual_pointing_device> device_;
  log_function log_;
  pqrs::unix_domain_stream::common_options options_;

  // Dispatcher thread
  std::map<uint64_t, connection> connections_;
  uint64_t last_connection_id_ = 0;
  std::optional<std::string> last_device_failure_;
  std::optional<std::string> last_report_failure_;
  // The buttons of the last client report and of the pointing stick, held together.
  uint32_t client_buttons_ = 0;
  uint32_t stick_buttons_ = 0;
  // Which hold of the touchpads the stick's buttons belong to; those of an earlier one are late.
  uint64_t hold_ = 0;

  // I/O thread
  std::string last_accept_error_;
  std::atomic<uint64_t> accept_failures_{0};
  uid_t own_uid_;

  bool listening_ = false;
  asio::io_context io_context_;
  asio::executor_work_guard<asio::io_context::executor_type> work_guard_;
  asio::local::stream_protocol::acceptor acceptor_;
  asio::steady_timer accept_retry_timer_;
  std::thread io_thread_;
  // Its descriptors live on io_context_, so it goes first.
  std::shared_ptr<touchpad_holder> touchpad_holder_;
};

} // namespace trevlo::vhid_service
