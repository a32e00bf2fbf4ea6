// The driver core's diagnostics facade: warnings go to whoever subscribed, and to nobody
// otherwise (the program writes no log).
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

namespace qor::core::diagnostics {

using Sink = std::function<void(std::string_view target, std::string_view message)>;

// Hands the warning to every current subscriber.
void warn(std::string_view target, std::string_view message);

// A subscription that ends when the value is destroyed.
class Subscription {
 public:
  explicit Subscription(Sink sink);
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;
  ~Subscription();

 private:
  std::uint64_t id_;
};

}  // namespace qor::core::diagnostics
