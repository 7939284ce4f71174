// The helper's loop acts on a change of the flag file at once, not at its next timed read: the
// timed read is set an hour apart, so only the watch on the file can bring each change in time.

#include "flag_loop.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <stdlib.h>

namespace {

using namespace std::chrono_literals;

// Reached only when the loop misses a change.
constexpr auto patience = 10s;

class FlagLoopTest : public ::testing::Test {
protected:
  void SetUp() override {
    char path[] = "/tmp/trevlo-flag-loop-test-XXXXXX";
    ASSERT_NE(::mkdtemp(path), nullptr);
    directory_ = path;
    flag_ = directory_ / "state";
  }

  void TearDown() override {
    if (loop_) {
      loop_->stop();
      thread_.join();
    }
    std::filesystem::remove_all(directory_);
  }

  void start() {
    loop_ = std::make_unique<trevlo::helper::flag_loop>(flag_, trevlo::helper::flag_loop::timing{1h, 1h, true}, [this](bool on) {
      std::lock_guard lock(mutex_);
      acts_.push_back(on);
      changed_.notify_all();
    });
    thread_ = std::thread([this] { loop_->run(exit_); });
  }

  // Whether an act saying `on` comes after the first `before` acts. (One change may wake the loop
  // twice, through the file's watch and the directory's; the second read repeats the first.)
  bool acted(size_t before, bool on) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, patience, [&] {
      return std::find(acts_.begin() + static_cast<std::ptrdiff_t>(before), acts_.end(), on) != acts_.end();
    });
  }

  size_t acts() {
    std::lock_guard lock(mutex_);
    return acts_.size();
  }

  void write_in_place(const std::string& word) { std::ofstream(flag_, std::ios::binary | std::ios::trunc) << word; }

  void write_and_rename(const std::string& word) {
    auto temporary = directory_ / "state.new";
    std::ofstream(temporary, std::ios::binary | std::ios::trunc) << word;
    std::filesystem::rename(temporary, flag_);
  }

  std::filesystem::path directory_;
  std::filesystem::path flag_;
  std::atomic<bool> exit_{false};
  std::unique_ptr<trevlo::helper::flag_loop> loop_;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<bool> acts_;
};

TEST_F(FlagLoopTest, ActsOnEveryChangeOfTheFlagBeforeTheNextTimedRead) {
  // No file yet: the read at start says off.
  start();
  ASSERT_TRUE(acted(0, false));

  struct step {
    const char* what;
    std::function<void()> change;
    bool on;
  };
  const step steps[] = {
      {"created and written in place", [&] { write_in_place("on"); }, true},
      {"written in place", [&] { write_in_place("off"); }, false},
      {"replaced by a rename", [&] { write_and_rename("on"); }, true},
      {"the replacement written in place", [&] { write_in_place("off\n"); }, false},
      {"replaced by a rename again", [&] { write_and_rename("on\n"); }, true},
      {"removed", [&] { std::filesystem::remove(flag_); }, false},
      {"created anew", [&] { write_in_place("on"); }, true},
      {"renamed away", [&] { std::filesystem::rename(flag_, directory_ / "elsewhere"); }, false},
  };
  // Each step turns the flag over, so an act saying the new word can only come from this change.
  for (const auto& s : steps) {
    auto before = acts();
    s.change();
    ASSERT_TRUE(acted(before, s.on)) << "not acted on when the flag was " << s.what;
  }
}

} // namespace
