// The updater's connection binding, page actions and status publication.
#include "src/updater/updater.h"

#include "base/json.h"
#include "platform/webview/webview.h"
#include "src/updater/engine.h"

namespace veldro::updater {

// Connects the page in "notch" with the updater's state. attach stores the nonce that handle later
// compares, handle records activity or starts engine work, and publish sends the status back as a
// script. State is touched only inside Runtime::with, while engine calls and script evaluation
// happen after its lock is released.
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
         base::json::write_ordered(state::to_json(status)) +
         "),writable:false,configurable:true});window.dispatchEvent(new "
         "Event('veldro-native-update')); ";
}

void publish(const platform::webview::App& app) {
  auto runtime = app.state<Runtime>();
  if (!runtime) return;
  // Copies the status under the lock and evaluates afterwards; the mutex is not recursive, so code
  // reached from eval could not take it again.
  const state::Status status = runtime->with([](state::State& s) { return s.status; });
  if (auto notch = app.webview("notch")) (void)notch->eval(publish_script(status));
}

void handle(const platform::webview::App& app, std::string_view action, std::string_view nonce) {
  auto runtime = app.state<Runtime>();
  if (!runtime) return;
  // The test for an empty stored nonce matters after detach: without it an empty nonce from the
  // page would match.
  const bool attached =
      runtime->with([nonce](state::State& s) { return !s.nonce.empty() && s.nonce == nonce; });
  if (!attached) return;
  if (action == "check") return engine::check(app, true);
  if (action == "download") return engine::download(app);
  if (action == "install") return engine::install(app);
  if (action != "idle" && action != "busy" && action != "signed-out") return;

  const std::int64_t now = runtime->services().clock->monotonic_ms();
  const bool lifted = runtime->with([&](state::State& s) {
    if (action == "signed-out") {
      s.activity.reset();
      return false;
    }
    s.activity = state::Activity{now, action == "busy"};
    // Only idle lifts a block; for busy the && stops before lift_block can change the phase.
    return action == "idle" && s.lift_block();
  });
  if (lifted) publish(app);
  // A signed-out page has just lost its activity record, so no automatic check is tried.
  if (action != "signed-out") engine::check(app, false);
}

}  // namespace veldro::updater
