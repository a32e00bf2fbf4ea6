// The save and share commands of the workspace page.
#include "src/workspace_dialogs.h"

#include "platform/webview/blocking.h"
#include "src/access/connection_state.h"
#include "src/save_dialog.h"
#include "src/share_dialog.h"
#include "src/workspace_state.h"

namespace veldro::workspace {
namespace {

using platform::webview::Reply;

Reply fail(std::string text) { return std::unexpected(std::move(text)); }

// The check both commands start with: the bridge's own, then a completed handshake and the
// connection's nonce, byte for byte.
std::expected<CallerBinding, std::string> check_caller(const platform::webview::App& app,
                                                       const platform::webview::WebView& caller,
                                                       const std::string& nonce,
                                                       const Authorize& authorize) {
  auto binding = authorize(app, caller);
  if (!binding) return std::unexpected(binding.error());
  if (!binding->handshaken || binding->nonce != nonce) {
    return std::unexpected(std::string(kConnectionCancelled));
  }
  return binding;
}

}  // namespace

std::expected<CallerBinding, std::string> bridge_caller(const platform::webview::App& app,
                                                        const platform::webview::WebView& caller) {
  auto binding = authorize(app, caller);
  if (!binding) return std::unexpected(binding.error());
  return CallerBinding{binding->nonce, binding->generation, binding->handshaken};
}

Reply save(const platform::webview::App& app, const platform::webview::WebView& caller,
           const WorkspaceSaveArgs& args, const Authorize& authorize) {
  auto first = check_caller(app, caller, args.nonce, authorize);
  if (!first) return fail(first.error());
  if (auto valid = save_dialog::validate(args.name, args.bytes); !valid) return fail(valid.error());
  auto choice = save_dialog::choose(app, args.name);
  if (!choice) return fail(choice.error());
  if (!*choice) return base::json::Value("cancelled");

  // The panel may have stayed open across a sign-out or a new connection.
  auto again = authorize(app, caller);
  if (!again) return fail(again.error());
  if (again->generation != first->generation || again->nonce != args.nonce) {
    return fail(kConnectionCancelled);
  }
  auto gate = app.state<ConnectionState>();
  if (!gate) return fail(kConnectionCancelled);
  // The bytes go to disk on the blocking pool and outside the gate's lock, which the notch's
  // navigations and every cancel take; only the rename waits under it, so the connection cannot
  // change between this check and the file appearing. A file staged for a connection that has
  // gone meanwhile is removed.
  using Staged = std::expected<base::StagedFile, std::string>;
  auto staged = platform::webview::on_blocking_pool<Staged>(
      app, [&] { return save_dialog::stage_selected(**choice, args.bytes); });
  if (!staged) return fail(save_dialog::kWriteFailed);
  if (!*staged) return fail(staged->error());
  base::StagedFile& file = **staged;
  auto placed = gate->with_owned(first->generation, [&] { return file.commit(); });
  if (!placed) return fail(kConnectionCancelled);
  if (!*placed) return fail(save_dialog::kWriteFailed);
  file.settle();
  return base::json::Value("saved");
}

Reply share(const platform::webview::App& app, const platform::webview::WebView& caller,
            const WorkspaceShareArgs& args, const Authorize& authorize) {
  auto binding = check_caller(app, caller, args.nonce, authorize);
  if (!binding) return fail(binding.error());
  auto text = share_dialog::validate(args.name, args.bytes, args.sha256);
  if (!text) return fail(text.error());
  auto outcome = share_dialog::choose(app, binding->generation, std::move(*text));
  if (!outcome) return fail(outcome.error());
  return base::json::Value(std::string(share_dialog::outcome_text(*outcome)));
}

}  // namespace veldro::workspace
