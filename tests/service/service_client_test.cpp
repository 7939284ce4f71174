// The service against the helper's own service client, the way trevlo-helper uses it.

#include "server.hpp"
#include "simulated_pointing_device.hpp"
#include "socket_directory.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>
#include <pqrs/dispatcher/extra/shared_dispatcher.hpp>
#include <pqrs/karabiner/driverkit/virtual_hid_device_service.hpp>

#include <cstdlib>

namespace {

using namespace service_test;
namespace vhs = pqrs::karabiner::driverkit::virtual_hid_device_service;

TEST(ServiceWithServiceClientTest, PointingDeviceFollowsTheClientsRequestsAndItsLife) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root: the service client trusts only a service run by root";
  }
  temp_dir dir;
  auto socket_path = dir.path() / "rootonly" / "vhid.sock";
  // The client reads the path once per process; this is the only test here that asks for it.
  ::setenv("TREVLO_VHID_SOCKET", socket_path.c_str(), 1);
  ASSERT_EQ(vhs::constants::get_server_socket_file_path(), socket_path);
  ASSERT_EQ(trevlo::vhid_service::prepare_socket_directory(socket_path.parent_path()), "");

  auto shared = pqrs::dispatcher::extra::shared_dispatcher::get_shared_dispatcher();
  shared->initialize();
  line_log log;
  line_log events;
  auto device = std::make_shared<trevlo::vhid_service::simulated_pointing_device>();
  auto srv = std::make_unique<trevlo::vhid_service::server>(shared->get_dispatcher(), socket_path, device, log.sink());
  ASSERT_FALSE(srv->start());

  auto client = std::make_unique<vhs::client>();
  client->connected.connect([&] { events.add("connected"); });
  client->virtual_hid_pointing_ready.connect([&](bool ready) { events.add(ready ? "ready 1" : "ready 0"); });
  client->warning_reported.connect([&](const std::string& w) { events.add("warning " + w); });
  client->async_start();
  ASSERT_TRUE(events.wait_containing("connected"));
  // The client's poll: status_check answered "not ready".
  ASSERT_TRUE(events.wait_containing("ready 0"));

  client->async_virtual_hid_pointing_initialize(false);
  EXPECT_TRUE(events.wait_containing("ready 1"));
  EXPECT_TRUE(device->exists());
  client->async_post_report({});
  EXPECT_TRUE(eventually([&] { return device->reports() == 1; }));
  client->async_virtual_hid_pointing_terminate();
  EXPECT_TRUE(log.wait_containing("virtual mouse removed (no client holds it)"));
  EXPECT_FALSE(device->exists());
  // The client must have seen the answer before it is asked again (it skips an initialize while
  // it believes the device ready).
  EXPECT_TRUE(eventually([&] { return events.last_containing("ready") == "ready 0"; }));

  // Held again, then the client goes away: so does the device.
  client->async_virtual_hid_pointing_initialize(false);
  EXPECT_TRUE(log.wait_containing("virtual mouse created", 2));
  client.reset();
  EXPECT_TRUE(log.wait_containing("virtual mouse removed (no client holds it)", 2));
  EXPECT_FALSE(device->exists());
  EXPECT_EQ(events.count_containing("warning"), 0u);

  srv.reset();
  shared->terminate();
}

} // namespace
