// Between the delivery notices and the system notice centre.
#include "src/notifications/system.h"

#include <utility>

#include "src/access/connection_state.h"

namespace veldro::notifications::platform {

namespace wv = ::platform::webview;

namespace {

// Without a managed ConnectionState the answer is false, so callers treat a missing gate like an
// ended generation.
bool generation_active(const wv::App& app, std::uint64_t generation) {
  auto gate = app.state<ConnectionState>();
  return gate && gate->is_active(generation);
}

}  // namespace

::platform::NoticeCenter* centre(const wv::App& app) {
  // The returned pointer is borrowed: the managed state keeps ownership, so callers use it and
  // never delete it. Concurrent first callers wait in call_once until the receiver is in place, so
  // none gets the centre before that.
  auto state = app.state<NotificationState>();
  if (!state || !state->services.centre) return nullptr;
  // The receiver must not keep the application alive from inside its own managed state.
  std::call_once(state->receiver_installed, [&] {
    state->services.centre->on_activated([weak = wv::WeakApp(app)](const std::string& id) {
      if (auto app = weak.lock()) activate(*app, id);
    });
  });
  return state->services.centre.get();
}

void permission(const wv::App& app, std::uint64_t generation, bool request,
                AuthorizationReply reply) {
  auto* system = centre(app);
  if (system == nullptr) {
    reply(std::unexpected(std::string(kSystemPermissionFailed)));
    return;
  }
  if (!request) {
    settings(app, generation, std::move(reply));
    return;
  }
  // The lambda holds its own copy of `reply` because the answer may come after this function has
  // returned.
  system->request_authorization(
      [weak = wv::WeakApp(app), generation, reply](std::optional<std::string> error) {
        auto app = weak.lock();
        // Checked before `error`, so a caller whose generation has ended hears "cancelled" even
        // when the request failed too.
        if (!app || !generation_active(*app, generation)) {
          reply(std::unexpected(std::string(kConnectionCancelled)));
        } else if (error) {
          reply(std::unexpected(std::string(kSystemPermissionFailed)));
        } else {
          // No error only means the request went through, not that it was granted; the actual
          // decision is read back here, with a second generation check once that answer arrives.
          settings(*app, generation, reply);
        }
      });
}

void settings(const wv::App& app, std::uint64_t generation, AuthorizationReply reply) {
  auto* system = centre(app);
  if (system == nullptr) {
    reply(std::unexpected(std::string(kSystemPermissionFailed)));
    return;
  }
  system->read_authorization(
      [weak = wv::WeakApp(app), generation, reply](::platform::NoticeAuthorization read) {
        auto app = weak.lock();
        if (!app || !generation_active(*app, generation)) {
          reply(std::unexpected(std::string(kConnectionCancelled)));
          return;
        }
        switch (read) {
          case ::platform::NoticeAuthorization::kNotDetermined:
            reply(Authorization::kNotDetermined);
            return;
          case ::platform::NoticeAuthorization::kAuthorized:
            reply(Authorization::kAuthorized);
            return;
          // Leaves the switch for the reply below it, which also turns a value outside the three
          // enumerators into kDenied.
          case ::platform::NoticeAuthorization::kDenied:
            break;
        }
        reply(Authorization::kDenied);
      });
}

void show(const wv::App& app, std::uint64_t generation, const std::string& identifier,
          std::string_view language, bool failed, ShowReply reply) {
  auto* system = centre(app);
  if (system == nullptr) {
    reply(std::unexpected(std::string(kSystemShowFailed)));
    return;
  }
  ::platform::Notice notice{identifier, std::string(kTitle),
                            std::string(notice_body(language, failed))};
  // `identifier` is a reference parameter, so it is captured by value to outlive this call.
  system->post(notice, [weak = wv::WeakApp(app), generation, identifier,
                        reply](std::optional<std::string> error) {
    auto app = weak.lock();
    if (!app) {
      reply(std::unexpected(std::string(kConnectionCancelled)));
      return;
    }
    // Runs for failures and ended generations too, and before active_id is asked, so the check
    // below sees the state after completion. A post the centre accepted can therefore still be
    // answered with kConnectionCancelled, when the identifier is no longer active.
    completed(*app, generation, identifier, !error);
    if (error) {
      reply(std::unexpected(std::string(kSystemShowFailed)));
    } else if (active_id(*app, generation, identifier)) {
      reply({});
    } else {
      reply(std::unexpected(std::string(kConnectionCancelled)));
    }
  });
}

void remove(const wv::App& app, std::vector<std::string> identifiers) {
  if (identifiers.empty()) return;
  // Looks the centre up directly instead of through centre(), so withdrawing notices doesn't
  // install the click receiver.
  auto state = app.state<NotificationState>();
  if (!state || !state->services.centre) return;
  state->services.centre->remove(std::move(identifiers));
}

}  // namespace veldro::notifications::platform
