// The updater as the rest of the program sees it: its managed state, the seed drawn at start,
// the nonce binding of a connection and the publication of its status into the notch page. The
// update engine (checks, downloads, installs) joins it later; until then page actions are ignored.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "platform/webview/app.h"
#include "src/updater/state.h"

namespace veldro::updater {

inline constexpr std::string_view kVersion = "0.1.21";

// The updater's managed state: its state behind one lock, and the public key the updater
// plug-in was configured with at start.
class Runtime {
 public:
  explicit Runtime(state::State state) : state_(std::move(state)) {}

  template <class F>
  auto with(F&& f) {
    std::lock_guard lock(mutex_);
    return std::forward<F>(f)(state_);
  }
  state::State snapshot() const {
    std::lock_guard lock(mutex_);
    return state_;
  }

  void configure_plugin(std::string public_key) {
    std::lock_guard lock(mutex_);
    plugin_key_ = std::move(public_key);
  }
  std::string plugin_key() const {
    std::lock_guard lock(mutex_);
    return plugin_key_;
  }

 private:
  mutable std::mutex mutex_;
  state::State state_;
  std::string plugin_key_;
};

// The seed of the check schedule: the first eight bytes of a version-4 UUID, big-endian.
std::uint64_t seed_from_uuid(const std::array<std::uint8_t, 16>& uuid);

// Binds the connection's window nonce (replacing any earlier one) and forgets the last page
// activity.
void attach(const platform::webview::App& app, std::string_view nonce);
// Forgets the nonce and the last page activity.
void detach(const platform::webview::App& app);

// The script that defines the frozen `__VELDRO_UPDATE_STATE` and announces it.
std::string publish_script(const state::Status& status);
// Evaluates the publish script of the current status in "notch"; failures are ignored.
void publish(const platform::webview::App& app);

// A page action carrying `nonce`: ignored until the update engine exists.
void handle(const platform::webview::App& app, std::string_view action, std::string_view nonce);

}  // namespace veldro::updater
