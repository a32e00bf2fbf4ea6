// A channel with room for one value, between a dialog on the main thread and the command that
// waits for it on a worker: offering never waits, and the channel closes once every sender is
// gone, so a dropped main-thread task ends the wait instead of leaving it forever.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace veldro {

template <class T>
class AnswerChannel {
  struct Shared {
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<T> value;
    int senders = 0;
    bool receiver_gone = false;
  };

 public:
  class Sender {
   public:
    explicit Sender(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) { add(); }
    Sender(const Sender& other) : shared_(other.shared_) { add(); }
    Sender(Sender&& other) noexcept : shared_(std::move(other.shared_)) {}
    Sender& operator=(const Sender&) = delete;
    Sender& operator=(Sender&&) = delete;
    ~Sender() { release(); }

    // Offers `value` without waiting; false (and the value dropped) when the channel already
    // holds one or its receiver is gone.
    bool offer(T value) const {
      if (!shared_) return false;
      std::lock_guard lock(shared_->mutex);
      if (shared_->value || shared_->receiver_gone) return false;
      shared_->value.emplace(std::move(value));
      shared_->changed.notify_all();
      return true;
    }

   private:
    void add() {
      if (!shared_) return;
      std::lock_guard lock(shared_->mutex);
      ++shared_->senders;
    }
    void release() {
      if (!shared_) return;
      std::lock_guard lock(shared_->mutex);
      if (--shared_->senders == 0) shared_->changed.notify_all();
    }
    std::shared_ptr<Shared> shared_;
  };

  AnswerChannel() : shared_(std::make_shared<Shared>()) {}
  ~AnswerChannel() {
    std::lock_guard lock(shared_->mutex);
    shared_->receiver_gone = true;
  }
  AnswerChannel(const AnswerChannel&) = delete;
  AnswerChannel& operator=(const AnswerChannel&) = delete;

  Sender sender() const { return Sender(shared_); }

  // Waits without a bound for the value; nothing once every sender is gone without one. The
  // channel takes no further value afterwards.
  std::optional<T> receive() {
    std::unique_lock lock(shared_->mutex);
    shared_->changed.wait(lock, [&] { return shared_->value || shared_->senders == 0; });
    shared_->receiver_gone = true;
    return std::exchange(shared_->value, std::nullopt);
  }

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace veldro
