// The updater as the rest of the program sees it: its managed state, the seed drawn at start,
// the nonce binding of a connection, the page's update actions and the publication of its
// status into the notch page.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "base/clock.h"
#include "base/http.h"
#include "platform/webview/app.h"
#include "src/updater/install.h"
#include "src/updater/state.h"

namespace veldro::updater {

inline constexpr std::string_view kVersion = "0.1.21";

// What the updater works with besides its state: the clock of every timing rule, where the
// update host really is (empty in production), and the installer (none where this copy of the
// program cannot replace itself).
struct Services {
  const base::Clock* clock = &base::real_clock();
  base::HttpRouting routing;
  std::shared_ptr<install::Installer> installer;
};

// The updater's managed state: its state behind one lock, its services, and the update key it
// was configured with at start.
class Runtime {
 public:
  explicit Runtime(state::State state, Services services = {})
      : state_(std::move(state)), services_(std::move(services)) {}

  template <class F>
  auto with(F&& f) {
    std::lock_guard lock(mutex_);
    return std::forward<F>(f)(state_);
  }
  state::State snapshot() const {
    std::lock_guard lock(mutex_);
    return state_;
  }

  // Fixed once built.
  const Services& services() const { return services_; }

  void configure_plugin(std::string public_key) {
    std::lock_guard lock(mutex_);
    plugin_key_ = std::move(public_key);
  }
  // The update key every signature is checked with.
  std::string plugin_key() const {
    std::lock_guard lock(mutex_);
    return plugin_key_;
  }

 private:
  mutable std::mutex mutex_;
  state::State state_;
  const Services services_;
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

// A page action on the update route carrying `nonce`; ignored unless `nonce` is the attached
// one. "check", "download" and "install" start that work; "idle", "busy" and "signed-out" record
// the page's activity, and the first two then try an automatic check.
void handle(const platform::webview::App& app, std::string_view action, std::string_view nonce);

}  // namespace veldro::updater
