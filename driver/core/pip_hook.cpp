// The set-once picture-in-picture slot: filled under a lock once, read without one afterwards.
#include "driver/core/pip_hook.h"

#include <atomic>
#include <mutex>

namespace qor::core::pip_hook {
namespace {

struct Slot {
  std::mutex fill_mutex;
  std::atomic<bool> filled{false};
  PushFn push;  // written once, before `filled` is set
};

Slot& slot() {
  static Slot instance;
  return instance;
}

}  // namespace

bool install_pip_push(PushFn push) {
  auto& s = slot();
  std::lock_guard lock(s.fill_mutex);
  if (s.filled.load(std::memory_order_acquire) || !push) return false;
  s.push = std::move(push);
  s.filled.store(true, std::memory_order_release);
  return true;
}

bool pip_enabled() { return slot().filled.load(std::memory_order_acquire); }

void push_pip_frame(PipFrame frame) {
  auto& s = slot();
  if (s.filled.load(std::memory_order_acquire)) s.push(std::move(frame));
}

}  // namespace qor::core::pip_hook
