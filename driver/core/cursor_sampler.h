// A thread that samples the cursor until told to stop, and gives how many samples it took. What
// it samples is the embedding host's: the body is given when the sampler starts.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <thread>

namespace qor::core {

class CursorSampler {
 public:
  // The body runs on a thread of its own and should return once `stop` is set.
  using Body = std::function<std::uint64_t(const std::atomic<bool>& stop)>;

  CursorSampler() = default;  // no thread: stopping gives 0
  explicit CursorSampler(Body body);
  CursorSampler(CursorSampler&&) noexcept = default;
  CursorSampler& operator=(CursorSampler&&) = delete;
  ~CursorSampler();  // a sampler that was never stopped is stopped here

  // Sets the stop flag, waits for the thread and gives its count; 0 when there was no thread or
  // its body failed.
  static std::uint64_t stop(CursorSampler sampler);

 private:
  std::uint64_t join();

  std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);
  std::future<std::uint64_t> count_;
  std::thread thread_;
};

}  // namespace qor::core
