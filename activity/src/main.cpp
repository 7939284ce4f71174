// trevlo-activity: tells the user at the machine when each pointing device was last used, to the
// second, and nothing more. It reads the event nodes of pointers only (never a node that can type,
// never a touchpad, never the service's own virtual mouse) and keeps the activity file (common's
// trevlo/activity_file.hpp) up to date: one line per device that has been used since it started
// and is still present. A node's input wakes it once; the node then rests and is looked at again
// after a pause (node_watch.hpp), so a moving mouse costs a wake-up per pause and a still one none.
//
//   trevlo-activity          run as the daemon
//   trevlo-activity --list   print every input event node with what is done with it, and exit:
//                            "<node> read|typing-keys|touchpad|not-a-pointer|virtual-mouse|unnamed
//                            <hid-id> <name>"; nothing is opened
//
// TREVLO_ACTIVITY_FILE replaces the file's path (tests and packaging only), read once at start.
// SIGINT and SIGTERM stop it: the file is removed (no daemon, no file) and the exit status is 0.
// Log lines go to standard output, one per event, prefixed "trevlo-activity: ".
//
// Threads: one. Everything runs on the main thread's asio loop.

#include "activity_writer.hpp"
#include "device_discovery.hpp"
#include "node_watch.hpp"

#include <trevlo/activity_file.hpp>

#include <asio.hpp>

#include <grp.h>

#include <csignal>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

namespace {

namespace activity = trevlo::activity;
namespace activity_file = trevlo::activity_file;

// A write that failed is tried again this often until it works.
constexpr std::chrono::seconds write_retry{5};

void log_line(const std::string& text) {
  const std::string line = "trevlo-activity: " + text + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

void print_usage(std::FILE* out) {
  std::fputs("usage: trevlo-activity [--list]\n"
             "  --list   print every input event node and whether it is read, then exit\n"
             "environment: TREVLO_ACTIVITY_FILE replaces the activity file's path (default /run/trevlo/activity)\n",
             out);
}

int list_nodes() {
  std::error_code ec;
  const auto reports = activity::device_discovery::survey(ec);
  if (ec) {
    std::fprintf(stderr, "trevlo-activity: cannot reach udev: %s\n", ec.message().c_str());
    return 1;
  }
  for (const auto& report : reports) {
    std::printf("%s\n", report.line().c_str());
  }
  return 0;
}

std::optional<gid_t> file_group() {
  if (const group* g = ::getgrnam(activity_file::group_name)) {
    return g->gr_gid;
  }
  log_line(std::string("there is no group ") + activity_file::group_name + "; the activity file is root's alone");
  return std::nullopt;
}

// Hands every list to the writer; a failed write is tried again until it works.
class publisher {
public:
  publisher(asio::io_context& context, activity::activity_writer& writer) : writer_(writer), retry_(context) {}

  void operator()(const std::vector<activity_file::entry>& entries) {
    pending_ = entries;
    flush();
  }

private:
  void flush() {
    if (auto ec = writer_.write(pending_)) {
      if (!failing_) {
        log_line("cannot write " + writer_.path().string() + ": " + ec.message() + "; trying again every " +
                 std::to_string(write_retry.count()) + " s");
        failing_ = true;
        retry_.expires_after(write_retry);
        retry_.async_wait([this](const std::error_code& error) { retried(error); });
      }
      return;
    }
    if (failing_) {
      failing_ = false;
      retry_.cancel();
      log_line("wrote " + writer_.path().string() + " again");
    }
  }

  void retried(const std::error_code& error) {
    if (error || !failing_) {
      return;
    }
    failing_ = false;
    flush();
  }

  activity::activity_writer& writer_;
  asio::steady_timer retry_;
  std::vector<activity_file::entry> pending_;
  bool failing_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg(argv[i]);
    if (arg == "--list" && argc == 2) {
      return list_nodes();
    }
    if (arg == "--help" || arg == "-h") {
      print_usage(stdout);
      return 0;
    }
    std::fprintf(stderr, "trevlo-activity: unknown option %s\n", argv[i]);
    print_usage(stderr);
    return 2;
  }

  // A log reader that went away must not end the daemon; a hang-up means nothing to it.
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGHUP, SIG_IGN);

  asio::io_context context;
  activity::activity_writer writer(activity_file::path(), file_group(), log_line);
  publisher publish(context, writer);
  // The file exists from the start, empty: a daemon runs and nothing has been used yet.
  publish({});

  activity::node_watch watch(context.get_executor(), activity::node_watch::default_pause,
                             [&publish](const std::vector<activity_file::entry>& entries) { publish(entries); });
  activity::device_discovery discovery(context.get_executor(), watch, log_line,
                                       activity::device_discovery::events::automatic);

  asio::signal_set stop(context, SIGINT, SIGTERM);
  int status = 0;
  stop.async_wait([&](const std::error_code& ec, int signal_number) {
    if (!ec) {
      log_line(std::string("stopping (") + (signal_number == SIGINT ? "SIGINT" : "SIGTERM") + ")");
    }
    context.stop();
  });

  log_line("writing " + writer.path().string() + "; a pointer rests " +
           std::to_string(std::chrono::duration_cast<std::chrono::seconds>(activity::node_watch::default_pause).count()) +
           " s after its input before it is looked at again");
  if (auto ec = discovery.start()) {
    log_line("cannot reach udev: " + ec.message());
    status = 1;
  } else {
    context.run();
  }
  writer.remove();
  if (status == 0) {
    log_line("stopped");
  }
  return status;
}
