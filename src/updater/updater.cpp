// The updater's connection binding and status publication.
#include "src/updater/updater.h"

#include "base/json.h"
#include "platform/webview/webview.h"

namespace veldro::updater {

std::uint64_t seed_from_uuid(const std::array<std::uint8_t, 16>& uuid) {
  std::uint64_t seed = 0;
  for (std::size_t i = 0; i < 8; ++i) seed = (seed << 8) | uuid[i];
  return seed;
}

void attach(const platform::webview::App& app, std::string_view nonce) {
  auto runtime = app.state<Runtime>();
  if (!runtime) return;
  runtime->with([nonce](state::State& s) {
    s.nonce = std::string(nonce);
    s.activity.reset();
  });
}

void detach(const platform::webview::App& app) {
  auto runtime = app.state<Runtime>();
  if (!runtime) return;
  runtime->with([](state::State& s) {
    s.nonce.clear();
    s.activity.reset();
  });
}

std::string publish_script(const state::Status& status) {
  return "Object.defineProperty(window,'__VELDRO_UPDATE_STATE',{value:Object.freeze(" +
         base::json::write(state::to_json(status)) +
         "),writable:false,configurable:true});window.dispatchEvent(new "
         "Event('veldro-native-update')); ";
}

void publish(const platform::webview::App& app) {
  auto runtime = app.state<Runtime>();
  if (!runtime) return;
  const state::Status status = runtime->snapshot().status;
  if (auto notch = app.webview("notch")) (void)notch->eval(publish_script(status));
}

void handle(const platform::webview::App&, std::string_view, std::string_view) {
  // Checks, downloads, installs and activity reports are the update engine's.
}

}  // namespace veldro::updater
