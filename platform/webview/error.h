// The web-view framework's error value: what failed, as one text, with a kind for the few
// failures that callers treat differently (a bound that ran out, a window that is gone).
#pragma once

#include <string>
#include <utility>

namespace platform::webview {

enum class ErrorKind {
  kFailed,       // the operation itself failed (the backend said no)
  kNotFound,     // no window, web view, command or asset of that name
  kClosed,       // the window, web view, page or application is gone
  kTimeout,      // a bounded wait on the main thread ran out
  kInvalidArgs,  // a command's argument could not be decoded
  kRefused,      // a command was not granted to the calling page
};

struct Error {
  ErrorKind kind = ErrorKind::kFailed;
  std::string message;

  Error() = default;
  Error(ErrorKind k, std::string m) : kind(k), message(std::move(m)) {}
  explicit Error(std::string m) : message(std::move(m)) {}

  const std::string& text() const { return message; }
};

}  // namespace platform::webview
