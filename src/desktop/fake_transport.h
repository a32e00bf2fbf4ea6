// A relay transport for the desktop bridge's tests: replies scripted per relay path and taken in
// order, each with the exchange time it reports; every request recorded. An exchange with nothing
// scripted fails at once, as does one cancelled before it starts.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "src/desktop/relay.h"

namespace veldro::desktop::testing_desktop {

class FakeTransport final : public relay::Transport {
 public:
  struct Request {
    std::string path;
    base::json::Value body;
    std::optional<std::string> bearer;
    std::uint64_t reply_cap = 0;
  };

  // A reply (nullopt: the exchange fails) reporting `elapsed_ms`.
  void script(std::string_view path, std::optional<base::json::Value> reply,
              std::uint64_t elapsed_ms = 0) {
    std::lock_guard lock(mutex_);
    scripts_[std::string(path)].push_back({std::move(reply), elapsed_ms});
  }
  // The reply of `path` whenever nothing is scripted for it (nullopt: none, the exchange fails).
  void script_always(std::string_view path, std::optional<base::json::Value> reply,
                     std::uint64_t elapsed_ms = 0) {
    std::lock_guard lock(mutex_);
    always_[std::string(path)] = Scripted{std::move(reply), elapsed_ms};
  }
  // Runs once in the next exchange on `path`, before it answers (outside the transport's lock).
  void during_next(std::string_view path, std::function<void()> action) {
    std::lock_guard lock(mutex_);
    during_[std::string(path)] = std::move(action);
  }
  // Runs once in the next exchange on `path`, once its answer is settled and past any stop
  // (outside the transport's lock): a stop that comes just after the reply.
  void after_next(std::string_view path, std::function<void()> action) {
    std::lock_guard lock(mutex_);
    after_[std::string(path)] = std::move(action);
  }
  std::vector<Request> requests(std::string_view path = {}) const {
    std::lock_guard lock(mutex_);
    std::vector<Request> out;
    for (const Request& request : requests_) {
      if (path.empty() || request.path == path) out.push_back(request);
    }
    return out;
  }
  // Every path asked, in order.
  std::vector<std::string> paths() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const Request& request : requests_) out.push_back(request.path);
    return out;
  }

 protected:
  relay::Sent exchange(std::string_view path, const base::json::Value& body,
                       std::optional<std::string_view> bearer, std::uint64_t reply_cap,
                       std::stop_token cancel) const override {
    const auto failed = std::unexpected(relay::Failure::kFailed);
    std::function<void()> during;
    {
      std::lock_guard lock(mutex_);
      requests_.push_back({std::string(path), body,
                           bearer ? std::optional<std::string>(*bearer) : std::nullopt, reply_cap});
      if (auto found = during_.find(path); found != during_.end()) {
        during = std::move(found->second);
        during_.erase(found);
      }
    }
    if (during) during();
    if (cancel.stop_requested()) return failed;
    Scripted next;
    std::function<void()> after;
    {
      std::lock_guard lock(mutex_);
      auto& queue = scripts_[std::string(path)];
      if (!queue.empty()) {
        next = std::move(queue.front());
        queue.pop_front();
      } else if (auto always = always_.find(path); always != always_.end()) {
        next = always->second;
      }
      if (auto found = after_.find(path); found != after_.end()) {
        after = std::move(found->second);
        after_.erase(found);
      }
    }
    if (after) after();
    if (!next.reply) return failed;
    return relay::Reply{std::move(*next.reply), next.elapsed_ms};
  }

 private:
  struct Scripted {
    std::optional<base::json::Value> reply;
    std::uint64_t elapsed_ms = 0;
  };
  mutable std::mutex mutex_;
  mutable std::map<std::string, std::deque<Scripted>, std::less<>> scripts_;
  mutable std::map<std::string, Scripted, std::less<>> always_;
  mutable std::map<std::string, std::function<void()>, std::less<>> during_;
  mutable std::map<std::string, std::function<void()>, std::less<>> after_;
  mutable std::vector<Request> requests_;
};

}  // namespace veldro::desktop::testing_desktop
