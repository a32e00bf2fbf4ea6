// A value behind a mutex that remembers a holder which failed: a step that throws while holding
// it leaves the value possibly half changed, so every later lock refuses instead of trusting it.
#pragma once

#include <exception>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

namespace veldro::desktop {

template <class T>
class Guarded {
 public:
  // The held lock and access to the value. Destroyed while an exception that began after the
  // lock was taken is unwinding, it marks the value broken.
  class Held {
   public:
    Held(Held&&) noexcept = default;
    Held& operator=(Held&&) = delete;
    ~Held() {
      if (lock_.owns_lock() && std::uncaught_exceptions() > exceptions_) owner_->broken_ = true;
    }
    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }

   private:
    friend class Guarded;
    explicit Held(Guarded& owner)
        : owner_(&owner), lock_(owner.mutex_), exceptions_(std::uncaught_exceptions()) {}
    Guarded* owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
  };

  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}

  // The held lock, or nothing when an earlier holder failed.
  std::optional<Held> lock() {
    Held held(*this);
    if (broken_) return std::nullopt;
    return std::optional<Held>(std::move(held));
  }

  // Runs `step` on the value under the lock: its result, or nothing when the lock is broken or
  // `step` throws (which breaks it). For a void step, whether it ran.
  template <class Step>
  auto with(Step&& step) {
    using R = std::invoke_result_t<Step, T&>;
    if constexpr (std::is_void_v<R>) {
      auto held = lock();
      if (!held) return false;
      try {
        std::forward<Step>(step)(**held);
      } catch (...) {
        broken_ = true;
        return false;
      }
      return true;
    } else {
      std::optional<R> out;
      auto held = lock();
      if (!held) return out;
      try {
        out.emplace(std::forward<Step>(step)(**held));
      } catch (...) {
        broken_ = true;
      }
      return out;
    }
  }

  // Tests only: whether an earlier holder failed.
  bool broken() {
    std::lock_guard lock(mutex_);
    return broken_;
  }

 private:
  std::mutex mutex_;
  T value_{};
  bool broken_ = false;  // guarded by mutex_
};

}  // namespace veldro::desktop
