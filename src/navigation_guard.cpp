// owned_navigation: the window-bridge routes in their order, then the local workspace document.
#include "src/navigation_guard.h"

#include <utility>

#include "src/access/console_url.h"
#include "src/connection.h"
#include "src/connector_authorization.h"
#include "src/notch/apply.h"
#include "src/notch/command.h"
#include "src/notch/window.h"
#include "src/workspace_policy.h"

namespace veldro::navigation {
namespace {

namespace wv = platform::webview;

// peek, compact, notice, expand, card, workspace, review and fit (with or without "-instant").
bool is_layout(const notch::NotchCommand& command) {
  return command.kind == notch::NotchCommand::Kind::kLayout;
}

void start_confirm_task(const wv::App& app, ConnectionState& state, const Context& context) {
  AccessOwner owner{context.console, state, context.generation};
  auto pending = context.pending;
  // Only an access to remember is written; without one there is nothing to keep.
  // A slot that cannot be looked at is left to the confirm, which says so.
  bool keeping = false;
  if (pending && !pending->with_lock(
                     [&](std::optional<std::string>& access) { keeping = access.has_value(); })) {
    keeping = true;
  }
  if (!keeping) return;
  // The write takes its place in the keyring's order now, when the page confirmed, and is in
  // flight from here: the connection's end before its turn has decided notes it at once.
  auto write = std::make_shared<AccessKeeper::Write>(
      owner.keep(connection::access_keeper(app, context.secrets), KeyringPlace::take()));
  // An access to remember held the notch back (open_console); it shows once the access is kept,
  // or once the keyring has had a second to answer.
  auto held = std::make_shared<notch::HeldNotch>();
  (void)app.spawn_blocking([app, owner, pending, write, held](std::stop_token) {
    notch::run_confirm_task(
        app, owner.generation,
        [&]() -> std::expected<void, std::string> {
          auto done = owner.confirm(*pending, std::move(*write));
          if (!done) return std::unexpected(done.error());
          return {};
        },
        [app] { connection::show_access_save_failure(app); }, held);
  });
  notch::release_after_a_while(app, owner.generation, held);
}

void sign_out(const wv::App& app, ConnectionState& state, const Context& context) {
  // The delete takes its place in the keyring's order here, before the connection ends: a read
  // or write of any connection begun after the sign-out comes after it, and only such a write
  // may keep an item.
  auto place = std::make_shared<KeyringPlace>(KeyringPlace::take());
  auto next = state.cancel_owned(context.generation);
  if (!next) return;
  if (context.linked) context.linked->clear();
  // On disk before the panel says the person signed out.
  const AccessKeeper keeper = connection::access_keeper(app, context.secrets);
  (void)keeper.note_forget(context.console.href(), *place);
  connection::retire_access_views(app, state, *next);
  AccessOwner owner{context.console, state, *next};
  auto pending = context.pending ? context.pending : std::make_shared<PendingAccess>();
  (void)app.spawn_blocking([app, owner, pending, keeper, place](std::stop_token) {
    notch::run_forget_task(app, owner.generation,
                           [&] { return owner.forget(*pending, keeper, std::move(*place)); });
  });
}

}  // namespace

bool owned_navigation(const wv::App& app, ConnectionState& state, const Context& context,
                      std::string_view target_text) {
  // 1. Nothing of a notch that no longer belongs to the live connection goes anywhere.
  if (!state.is_active(context.generation)) return false;
  auto parsed = base::Url::parse(target_text);
  if (!parsed) return false;
  const base::Url& target = *parsed;
  const window_routes::Owners& owners = context.owners;
  // 2, 3. Desktop and folder routes, while the connection is still the current one.
  if (state.owns(context.generation) &&
      owners.desktop->offer(app, target, context.console, context.nonce)) {
    return false;
  }
  if (state.owns(context.generation) &&
      owners.folders->offer(app, target, context.console, context.nonce)) {
    return false;
  }
  // 4. The global shortcut.
  if (auto accelerator = owners.shortcut->control(context.console, target, context.nonce)) {
    (void)owners.shortcut->register_accelerator(app, *accelerator);
    return false;
  }
  // 5. Update actions and the activity heartbeat.
  if (auto action = owners.update->control(context.console, target, context.nonce)) {
    owners.update->handle(app, *action, context.nonce);
    return false;
  }
  // 6. A connector's link page, opened only under the live connection's lock.
  if (auto page =
          connector_authorization::authorization_control(context.console, target, context.nonce)) {
    std::shared_ptr<platform::Opener> opener =
        context.opener ? context.opener : platform::system_opener();
    (void)state.with_active(context.generation,
                            [&] { (void)connector_authorization::launch(*opener, *page); });
    return false;
  }
  // 7. Confirm-access and sign-out.
  if (auto access = console_url::access_control(context.console, target)) {
    if (*access == console_url::AccessControl::kConfirm) {
      if (state.signal(context.generation, ConnectionState::Flag::kConfirmed)) {
        start_confirm_task(app, state, context);
      }
    } else {
      sign_out(app, state, context);
    }
    return false;
  }
  // 8. Notch commands; a layout also says the notch is presented.
  if (auto command = notch::control(context.console, target)) {
    if (state.owns(context.generation) && is_layout(*command)) {
      (void)state.signal(context.generation, ConnectionState::Flag::kPresented);
    }
    notch::apply(app, *command);
    return false;
  }
  // 9. Only the local workspace document itself.
  return workspace_policy::local_document("notch", "notch", target_text);
}

}  // namespace veldro::navigation
