// Keeps an application's worker pool (its threads for short tasks) busy until released, so a test
// can show that some work does not wait behind short tasks.
#pragma once

#include <cstddef>
#include <future>

#include "platform/webview/app.h"

namespace fixtures {

class BusyWorkers {
 public:
  // As many waiting tasks as the pool can ever have threads: every thread is taken, and the rest
  // wait in its queue.
  static constexpr std::size_t kMostWorkers = 8;

  explicit BusyWorkers(const platform::webview::App& app) {
    const std::shared_future<void> released = release_.get_future().share();
    for (std::size_t i = 0; i < kMostWorkers; ++i) {
      spawned_ = app.spawn([released](std::stop_token) { released.wait(); }).has_value() &&
                 (i == 0 || spawned_);
    }
  }
  ~BusyWorkers() { release(); }
  BusyWorkers(const BusyWorkers&) = delete;
  BusyWorkers& operator=(const BusyWorkers&) = delete;

  bool spawned() const { return spawned_; }
  void release() {
    if (released_) return;
    released_ = true;
    release_.set_value();
  }

 private:
  std::promise<void> release_;
  bool spawned_ = false;
  bool released_ = false;
};

}  // namespace fixtures
