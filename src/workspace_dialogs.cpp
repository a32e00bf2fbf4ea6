// The save and share commands of the workspace page.
#include "src/workspace_dialogs.h"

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
  // Under the gate's lock, so the connection cannot change between this check and the write.
  auto written = gate->with_owned(
      first->generation, [&] { return save_dialog::write_selected(**choice, args.bytes); });
  if (!written) return fail(kConnectionCancelled);
  if (!*written) return fail(written->error());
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
