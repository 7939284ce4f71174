// trevlo-vhid-service: the virtual HID device service for Linux. It listens on a socket in a
// directory only root can enter and keeps one virtual mouse (through uinput) while a client asks
// for it. See server.hpp for who keeps the device and what every request gets as an answer.
//
//   trevlo-vhid-service [--simulate] [--touchpad=grab|leave]
//
// --simulate keeps the device in memory instead of creating it through uinput (for demonstrations
// and tests on machines without uinput); every log line then says "(simulated)".
// --touchpad=grab (the default) takes every built-in touchpad exclusively while the virtual mouse
// exists, so that the touchpad obeys Trevlo alone (see touchpad_guard.hpp); --touchpad=leave keeps
// only the virtual mouse, and the desktop's own "disable touchpad while a mouse is connected"
// setting decides. The virtual mouse is made in both modes.
// TREVLO_VHID_SOCKET replaces the socket path (tests and packaging only).
// SIGINT and SIGTERM stop the service: connections are closed, the device is removed, the socket
// file is deleted, and the exit status is 0.

#include "server.hpp"
#include "simulated_pointing_device.hpp"
#include "socket_directory.hpp"
#include "touchpad_guard.hpp"
#include "uinput_pointing_device.hpp"

#include <pqrs/dispatcher/extra/shared_dispatcher.hpp>
#include <pqrs/karabiner/driverkit/virtual_hid_device_service/constants.hpp>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <string>
#include <string_view>

namespace {

namespace vhs = pqrs::karabiner::driverkit::virtual_hid_device_service;

class log_sink final {
public:
  explicit log_sink(bool simulated)
      : prefix_(simulated ? "trevlo-vhid-service (simulated): " : "trevlo-vhid-service: ") {}

  void operator()(const std::string& line) {
    std::lock_guard lock(mutex_);
    std::fputs((prefix_ + line + "\n").c_str(), stdout);
    std::fflush(stdout);
  }

private:
  std::string prefix_;
  std::mutex mutex_;
};

void print_usage(std::FILE* out) {
  std::fputs("usage: trevlo-vhid-service [--simulate] [--touchpad=grab|leave]\n"
             "  --simulate          keep the virtual mouse in memory instead of creating it through /dev/uinput\n"
             "  --touchpad=grab     while the virtual mouse exists, take the built-in touchpads so that no\n"
             "                      other program reads them (the default)\n"
             "  --touchpad=leave    make the virtual mouse only; the desktop's own setting decides\n"
             "environment: TREVLO_VHID_SOCKET replaces the socket path (default /run/trevlo-vhid/rootonly/vhid.sock)\n",
             out);
}

} // namespace

int main(int argc, char** argv) {
  bool simulate = false;
  bool grab_touchpad = true;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg(argv[i]);
    if (arg == "--simulate") {
      simulate = true;
    } else if (arg == "--touchpad=grab") {
      grab_touchpad = true;
    } else if (arg == "--touchpad=leave") {
      grab_touchpad = false;
    } else if (arg == "--help" || arg == "-h") {
      print_usage(stdout);
      return 0;
    } else {
      std::fprintf(stderr, "trevlo-vhid-service: unknown option %s\n", argv[i]);
      print_usage(stderr);
      return 2;
    }
  }

  auto log = std::make_shared<log_sink>(simulate);
  auto log_line = [log](const std::string& line) { (*log)(line); };

  // The signals are taken by sigwait on the main thread; every thread started below inherits the
  // blocked mask, so none of them is interrupted.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  auto socket_file_path = vhs::constants::get_server_socket_file_path();
  if (auto problem = trevlo::vhid_service::prepare_socket_directory(socket_file_path.parent_path()); !problem.empty()) {
    log_line("cannot use the socket directory: " + problem);
    return 1;
  }

  std::shared_ptr<trevlo::vhid_service::virtual_pointing_device> device;
  if (simulate) {
    device = std::make_shared<trevlo::vhid_service::simulated_pointing_device>();
  } else {
    device = std::make_shared<trevlo::vhid_service::uinput_pointing_device>();
  }

  auto shared = pqrs::dispatcher::extra::shared_dispatcher::get_shared_dispatcher();
  shared->initialize();

  int status = 0;
  {
    trevlo::vhid_service::server server(shared->get_dispatcher(), socket_file_path, device, log_line);
    // A simulated mouse is no mouse to the desktop, so the touchpad is left alone then too.
    bool grab = grab_touchpad && !simulate;
    if (grab) {
      server.set_touchpad_holder(std::make_shared<trevlo::vhid_service::touchpad_guard>(server.executor(), log_line));
    }
    if (auto ec = server.start()) {
      log_line("cannot listen on " + socket_file_path.string() + ": " + ec.message());
      status = 1;
    } else {
      log_line("listening on " + socket_file_path.string() + "; virtual mouse " +
               (simulate ? "kept in memory" : "through /dev/uinput") + "; built-in touchpads " +
               (grab ? "taken while it exists" : "left alone"));
      int signal_number = 0;
      while (sigwait(&stop_signals, &signal_number) != 0) {
      }
      log_line(std::string("stopping (") + (signal_number == SIGINT ? "SIGINT" : "SIGTERM") + ")");
    }
  }

  shared->terminate();
  if (status == 0) {
    log_line("stopped");
  }
  return status;
}
