// Waiting, from an async task, for work run on the application's blocking pool.
#pragma once

#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <stop_token>

#include "platform/webview/app.h"

namespace platform::webview {

// Runs `work` on the blocking pool and waits for its result; nothing when the task could not be
// started, was dropped by a shutdown, or threw.
template <class T>
std::optional<T> on_blocking_pool(const App& app, std::function<T()> work) {
  auto promise = std::make_shared<std::promise<T>>();
  auto result = promise->get_future();
  auto started = app.spawn_blocking([promise, work = std::move(work)](std::stop_token) {
    try {
      promise->set_value(work());
    } catch (...) {
      promise->set_exception(std::current_exception());
    }
  });
  if (!started) return std::nullopt;
  try {
    return result.get();
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace platform::webview
