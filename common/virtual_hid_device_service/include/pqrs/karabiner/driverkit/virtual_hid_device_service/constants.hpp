#pragma once

// Where the virtual HID device service listens.
//
//   macOS: /Library/Application Support/org.pqrs/tmp/rootonly/karabiner_virtual_hid_device_service.sock
//   Linux: /run/trevlo-vhid/rootonly/vhid.sock
//
// The environment variable TREVLO_VHID_SOCKET, when set and not empty, replaces the path (tests and
// packaging only). It is read once, on the first call.

#include <trevlo/this_platform.hpp>

#include <cstdlib>
#include <filesystem>

namespace pqrs::karabiner::driverkit::virtual_hid_device_service::constants {

inline constexpr const char* socket_file_path_environment_variable = "TREVLO_VHID_SOCKET";

inline std::filesystem::path get_default_server_socket_file_path() {
  return std::filesystem::path(trevlo::this_platform.vhid_socket_directory) / trevlo::this_platform.vhid_socket_name;
}

inline std::filesystem::path get_server_socket_file_path() {
  static const std::filesystem::path path = [] {
    const char* value = std::getenv(socket_file_path_environment_variable);
    if (value != nullptr && *value != '\0') {
      return std::filesystem::path(value);
    }
    return get_default_server_socket_file_path();
  }();
  return path;
}

} // namespace pqrs::karabiner::driverkit::virtual_hid_device_service::constants
