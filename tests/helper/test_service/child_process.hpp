#pragma once

// A child process for tests: started with posix_spawn (no shell) with its own argument list and
// environment, its standard output collected line by line on a reader thread. The destructor kills
// a child that is still running.

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <mutex>
#include <optional>
#include <poll.h>
#include <spawn.h>
#include <stdexcept>
#include <string>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace trevlo::testing {

class child_process {
public:
  // `environment_overrides`: "NAME=value" entries added to (or replacing in) the test's environment.
  child_process(const std::vector<std::string>& arguments,
                const std::vector<std::string>& environment_overrides = {}) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) {
      throw std::runtime_error("pipe2");
    }

    std::vector<std::string> environment;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string entry(*e);
      auto name = entry.substr(0, entry.find('=') + 1);
      bool replaced = false;
      for (const auto& o : environment_overrides) {
        if (o.compare(0, name.size(), name) == 0) {
          replaced = true;
        }
      }
      if (!replaced) {
        environment.push_back(entry);
      }
    }
    environment.insert(environment.end(), environment_overrides.begin(), environment_overrides.end());

    std::vector<char*> argv;
    for (const auto& a : arguments) {
      argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& e : environment) {
      envp.push_back(const_cast<char*>(e.c_str()));
    }
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    int rc = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (rc != 0) {
      ::close(out[0]);
      throw std::runtime_error("posix_spawn " + arguments[0] + ": " + std::strerror(rc));
    }

    pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
    read_fd_ = out[0];
    reader_ = std::thread([this] { read_lines(); });
  }

  ~child_process() {
    if (!exit_status_) {
      ::kill(pid_, SIGKILL);
      wait_exit(std::chrono::seconds(10));
    }
    reader_.join();
    ::close(read_fd_);
    if (pidfd_ >= 0) {
      ::close(pidfd_);
    }
  }

  child_process(const child_process&) = delete;
  child_process& operator=(const child_process&) = delete;

  pid_t pid() const { return pid_; }

  void send_signal(int signal) { ::kill(pid_, signal); }

  // The exit status as from waitpid, or nullopt if the child was still running after `timeout`.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout) {
    if (exit_status_) {
      return exit_status_;
    }
    if (pidfd_ >= 0) {
      pollfd p{pidfd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) {
        return std::nullopt;
      }
    }
    int status = 0;
    if (::waitpid(pid_, &status, 0) == pid_) {
      exit_status_ = status;
    }
    return exit_status_;
  }

  std::vector<std::string> lines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }

  // Waits until `predicate` holds for the lines so far; false if `timeout` passed first.
  bool wait_for(const std::function<bool(const std::vector<std::string>&)>& predicate,
                std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return predicate(lines_); });
  }

  // Waits until standard output has been closed (the child has exited).
  void wait_output_closed() const {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return output_closed_; });
  }

private:
  void read_lines() {
    std::string partial;
    char buffer[4096];
    for (;;) {
      ssize_t n = ::read(read_fd_, buffer, sizeof(buffer));
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n <= 0) {
        break;
      }
      partial.append(buffer, static_cast<size_t>(n));
      size_t newline;
      while ((newline = partial.find('\n')) != std::string::npos) {
        {
          std::lock_guard<std::mutex> lock(mutex_);
          lines_.push_back(partial.substr(0, newline));
        }
        changed_.notify_all();
        partial.erase(0, newline + 1);
      }
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!partial.empty()) {
        lines_.push_back("[unterminated] " + partial); // never equal to a proper line
      }
      output_closed_ = true;
    }
    changed_.notify_all();
  }

  pid_t pid_ = -1;
  int pidfd_ = -1;
  int read_fd_ = -1;
  std::optional<int> exit_status_;
  std::thread reader_;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::string> lines_;
  bool output_closed_ = false;
};

} // namespace trevlo::testing
