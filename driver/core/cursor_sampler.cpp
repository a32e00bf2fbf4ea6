// The cursor sampler's thread and its stop.
#include "driver/core/cursor_sampler.h"

#include <utility>

namespace qor::core {

CursorSampler::CursorSampler(Body body) {
  std::packaged_task<std::uint64_t()> task(
      [body = std::move(body), stop = stop_] { return body(*stop); });
  count_ = task.get_future();
  thread_ = std::thread(std::move(task));
}

CursorSampler::~CursorSampler() { join(); }

std::uint64_t CursorSampler::stop(CursorSampler sampler) { return sampler.join(); }

std::uint64_t CursorSampler::join() {
  if (!thread_.joinable()) return 0;
  stop_->store(true, std::memory_order_relaxed);
  thread_.join();
  try {
    return count_.get();
  } catch (...) {
    return 0;  // the body failed
  }
}

}  // namespace qor::core
