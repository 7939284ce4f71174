// The service's socket end against the project's own stream client, as the helper reaches it.

#include "server.hpp"
#include "simulated_pointing_device.hpp"
#include "socket_directory.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>
#include <pqrs/unix_domain_stream/client.hpp>

#include <future>

namespace {

using namespace service_test;
using trevlo::vhid_service::server;
using trevlo::vhid_service::simulated_pointing_device;

// The result of one async_request callback, carried back to the test thread through a promise.
struct answer {
  std::error_code ec;
  bytes payload;
};

TEST(ServiceWithStreamClientTest, RequestsAreAnsweredAndTheDeviceGoesWithTheClient) {
  temp_dir dir;
  auto socket_path = dir.path() / "rootonly" / "vhid.sock";
  ASSERT_EQ(trevlo::vhid_service::prepare_socket_directory(socket_path.parent_path()), "");
  dispatcher_holder dispatcher;
  line_log log;
  auto device = std::make_shared<simulated_pointing_device>();
  auto srv = std::make_unique<server>(dispatcher.get(), socket_path, device, log.sink());
  ASSERT_FALSE(srv->start());

  pqrs::unix_domain_stream::client_options options;
  // The last argument decides from the server's peer credentials whether to accept it; a missing
  // uid is refused.
  auto client = std::make_unique<pqrs::unix_domain_stream::client>(
      dispatcher.get(), socket_path, options,
      // The helper insists on root; the test accepts the server when it runs as the test's own user.
      [](const pqrs::unix_domain_stream::peer_credentials& c) { return c.uid && *c.uid == ::geteuid(); });
  // Set once from the connected signal; the wait below is bounded by patience.
  std::promise<void> connected;
  client->connected.connect([&](const auto&) { connected.set_value(); });
  client->async_start();
  ASSERT_EQ(connected.get_future().wait_for(patience), std::future_status::ready);

  // The promise sits in a shared_ptr that the callback holds by copy, so it stays alive until the
  // callback has set it. A null response becomes empty bytes.
  auto request = [&](const bytes& payload) {
    auto result = std::make_shared<std::promise<answer>>();
    auto f = result->get_future();
    client->async_request(payload, [result](const std::error_code& ec, std::shared_ptr<std::vector<uint8_t>> r) {
      result->set_value({ec, r ? *r : bytes{}});
    });
    EXPECT_EQ(f.wait_for(patience), std::future_status::ready);
    return f.get();
  };

  // The answer payloads are 05 00 for not ready and 05 01 for ready.
  auto a = request({0x06, 0x00, 0x00});
  EXPECT_FALSE(a.ec);
  EXPECT_EQ(hex(a.payload), "05 00");
  a = request({0x06, 0x00, 0x04});
  EXPECT_FALSE(a.ec);
  EXPECT_EQ(hex(a.payload), "05 01");
  EXPECT_TRUE(device->exists());
  // A report is answered with the current ready state, and the device must count exactly one
  // report.
  a = request({0x06, 0x00, 0x0c, 0, 0, 0, 0, 0, 0, 0, 0});
  EXPECT_EQ(hex(a.payload), "05 01");
  EXPECT_EQ(device->reports(), 1);

  // The client goes (its connection closes) while holding the device.
  client.reset();
  // Destroying the client closes its connection; the server then removes the device that only this
  // client held and logs why.
  EXPECT_TRUE(log.wait_containing("virtual mouse removed (no client holds it)"));
  EXPECT_FALSE(device->exists());
  EXPECT_EQ(log.count_containing("disconnected while holding the virtual mouse"), 1u);
}

} // namespace
