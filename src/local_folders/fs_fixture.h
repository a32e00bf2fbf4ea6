// What the tests of the bounded file operations work on: a shared folder and a folder outside it,
// side by side in a temporary folder, and a clock that acts while a search reads it.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>

#include "base/clock.h"
#include "src/local_folders/fs.h"
#include "testing/test_certs.h"

namespace veldro::local_folders::fs {

// A still clock that runs `action` at every `every`-th reading; the search reads it once per
// entry.
class ActingClock final : public base::Clock {
 public:
  ActingClock(int every, std::function<void(int)> action)
      : every_(every), action_(std::move(action)) {}
  std::int64_t wall_ms() const override { return 0; }
  std::int64_t monotonic_ms() const override {
    if (++reads_ % every_ == 0) action_(reads_);
    return 0;
  }

 private:
  int every_;
  std::function<void(int)> action_;
  mutable int reads_ = 0;
};

// A clock that moves one second (or `step_`) each time it is read, and may raise a flag after some
// reads.
class SteppingClock final : public base::Clock {
 public:
  std::int64_t wall_ms() const override { return 0; }
  std::int64_t monotonic_ms() const override {
    if (++reads_ == raise_after_ && flag_ != nullptr) flag_->store(true);
    return now_ += step_;
  }
  std::int64_t step_ = 1'000;
  mutable std::int64_t now_ = 0;
  mutable int reads_ = 0;
  int raise_after_ = 0;
  std::atomic<bool>* flag_ = nullptr;
};

class SharedFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    shared_ = dir_.path() / "shared";
    outside_ = dir_.path() / "outside";
    std::filesystem::create_directories(shared_);
    std::filesystem::create_directories(outside_);
    auto canonical = fs::root(shared_);
    ASSERT_TRUE(canonical.has_value());
    root_ = *canonical;
  }

  fixtures::TempDir dir_;
  std::filesystem::path shared_;
  std::filesystem::path outside_;
  std::filesystem::path root_;  // the shared folder as the operations take it
};

}  // namespace veldro::local_folders::fs
