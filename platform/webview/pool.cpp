// The worker and blocking pools: threads that take queued tasks in order and stop together.
#include <algorithm>
#include <list>

#include "platform/webview/core.h"

namespace platform::webview::detail {

struct TaskPool::Shared {
  struct Thread {
    std::jthread thread;
    bool ended = false;  // guarded by `mutex`
  };
  std::mutex mutex;
  std::condition_variable_any wake;
  std::condition_variable_any ended;  // a thread left its loop
  std::deque<std::function<void(std::stop_token)>> tasks;
  // A list, so that a thread's entry stays where it is while others are added; kept until the
  // pool's state goes, since a thread left running at shutdown still marks its own entry.
  std::list<Thread> threads;
  std::stop_source stop;
  std::size_t idle = 0;
  std::size_t limit = 0;  // most threads at once (per_task: grows as tasks wait)
  bool per_task = false;
  bool closed = false;
};

TaskPool::TaskPool(std::size_t threads, bool per_task) : shared_(std::make_shared<Shared>()) {
  shared_->limit = std::max<std::size_t>(threads, 1);
  shared_->per_task = per_task;
}

TaskPool::~TaskPool() { shutdown(); }

bool TaskPool::spawn(std::function<void(std::stop_token)> task) {
  std::shared_ptr<Shared> shared = shared_;
  std::lock_guard lock(shared->mutex);
  if (shared->closed) return false;
  shared->tasks.push_back(std::move(task));
  // Start a thread when none is idle: up to the limit for the worker pool, always for the
  // blocking pool, whose tasks may wait on the system for long.
  if (shared->idle < shared->tasks.size() &&
      (shared->per_task || shared->threads.size() < shared->limit)) {
    Shared::Thread& entry = shared->threads.emplace_back();
    entry.thread = std::jthread([shared, &entry] {
      std::stop_token stop = shared->stop.get_token();
      std::unique_lock lock(shared->mutex);
      for (;;) {
        ++shared->idle;
        shared->wake.wait(lock, stop, [&] { return !shared->tasks.empty(); });
        --shared->idle;
        if (stop.stop_requested()) break;
        auto next = std::move(shared->tasks.front());
        shared->tasks.pop_front();
        lock.unlock();
        // A task that throws must not end the process (an exception leaving a thread does):
        // what it held, a responder say, is released below and answers for it.
        try {
          next(stop);
        } catch (...) {
        }
        next = nullptr;  // drop what the task holds before waiting again
        lock.lock();
      }
      entry.ended = true;
      shared->ended.notify_all();
    });
  } else {
    shared->wake.notify_one();
  }
  return true;
}

void TaskPool::close() {
  std::shared_ptr<Shared> shared = shared_;
  std::deque<std::function<void(std::stop_token)>> dropped;
  {
    std::lock_guard lock(shared->mutex);
    if (shared->closed) return;
    shared->closed = true;
    dropped.swap(shared->tasks);
  }
  // Dropped tasks are destroyed outside the lock: what they hold (a responder answering its
  // page, say) may run code of its own.
  dropped.clear();
  shared->stop.request_stop();
  shared->wake.notify_all();
}

void TaskPool::join(std::optional<std::chrono::steady_clock::time_point> until) {
  std::shared_ptr<Shared> shared = shared_;
  std::unique_lock lock(shared->mutex);
  const auto all_ended = [&] {
    return std::ranges::all_of(shared->threads, [&](const Shared::Thread& entry) {
      return entry.ended || !entry.thread.joinable() ||
             entry.thread.get_id() == std::this_thread::get_id();
    });
  };
  if (until) shared->ended.wait_until(lock, *until, all_ended);
  for (Shared::Thread& entry : shared->threads) {
    if (!entry.thread.joinable()) continue;
    // The last handle on the application may be dropped by one of its own tasks; a task still
    // running past the bound (a keyring that does not answer, say) is left to end on its own.
    if (entry.thread.get_id() == std::this_thread::get_id() || (until && !entry.ended)) {
      entry.thread.detach();
      continue;
    }
    lock.unlock();
    entry.thread.join();
    lock.lock();
  }
}

void TaskPool::shutdown(std::optional<std::chrono::steady_clock::time_point> until) {
  close();
  join(until);
}

}  // namespace platform::webview::detail
