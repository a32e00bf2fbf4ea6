// Decoding and dispatching the pages' commands.
#include "src/dispatcher.h"

#include <array>
#include <utility>

#include "src/shell_commands.h"

namespace veldro {
namespace {

using platform::webview::Args;
using platform::webview::Error;
using platform::webview::ErrorKind;

// Maps each command name to where its body runs, and so steers the whole dispatch: make_dispatcher
// turns away a name that is absent here, decodes the arguments of a listed one, then runs its body
// on the spot or on a pool thread and passes any reply to the call's responder. The same names are
// compared again in decode_args, which picks the argument type, and in run_body, which picks the
// body, so a new command needs an entry or branch in all three places.
constexpr std::array<CommandInfo, 22> kCommands{{
    {"console_address", Runs::kMainThread},     {"open_in_browser", Runs::kMainThread},
    {"expand_setup", Runs::kMainThread},        {"quit_app", Runs::kMainThread},
    {"open_console", Runs::kAsyncTask},         {"cancel_connection", Runs::kAsyncTask},
    {"access_saved", Runs::kAsyncTask},         {"forget_access", Runs::kAsyncTask},
    {"link_device", Runs::kAsyncTask},          {"desktop_pair_pending", Runs::kAsyncTask},
    {"desktop_consent", Runs::kAsyncTask},      {"desktop_permission_status", Runs::kMainThread},
    {"desktop_permissions", Runs::kMainThread}, {"desktop_return", Runs::kMainThread},
    {"desktop_stop", Runs::kMainThread},        {"desktop_restart", Runs::kMainThread},
    {"workspace_handshake", Runs::kMainThread}, {"workspace_request", Runs::kAsyncTask},
    {"workspace_save", Runs::kAsyncTask},       {"workspace_share", Runs::kAsyncTask},
    {"workspace_notify", Runs::kAsyncTask},     {"workspace_notifications", Runs::kAsyncTask},
}};

// Reads the fields in order; the first failure ends the decoding.
#define VELDRO_READ(target, expr)                      \
  do {                                                 \
    auto read_ = (expr);                               \
    if (!read_) return std::unexpected(read_.error()); \
    target = std::move(*read_);                        \
  } while (false)

// The framework's argument error, for an argument that no reader of the framework reads.
Error invalid_argument(std::string_view command, std::string_view key, std::string_view reason) {
  // For a null reference this gives: invalid argument "reference" of command "workspace_notify":
  // missing required key.
  return Error(ErrorKind::kInvalidArgs, "invalid argument \"" + std::string(key) +
                                            "\" of command \"" + std::string(command) +
                                            "\": " + std::string(reason));
}

// Reads a delivery reference in three stages, each with its own error: the lookup's error is
// passed on unchanged, a null is reported as a missing key, and a value that read_delivery_ref
// refuses gets one fixed reason.
std::expected<DeliveryRef, Error> delivery_ref(std::string_view command, const Args& a,
                                               std::string_view key) {
  auto value = a.value(key);
  if (!value) return std::unexpected(value.error());
  // Tested before the reference reader runs, so that a null is reported as missing and not as a
  // malformed reference.
  if (value->is_null())
    return std::unexpected(invalid_argument(command, key, "missing required key"));
  auto reference = notifications::read_delivery_ref(*value);
  if (!reference) {
    return std::unexpected(invalid_argument(command, key, "expected a delivery reference"));
  }
  return std::move(*reference);
}

// Builds the argument struct that belongs to the command. Each VELDRO_READ returns from this
// function on failure, so a half-filled struct never leaves it, and with several bad arguments the
// page hears only of the first in reading order: a link_device call with both address and remember
// wrong is told about address. The struct chosen here must be the one run_body asks for under the
// same name, because std::get throws on a mismatch.
std::expected<CommandArgs, Error> decode_args(std::string_view name, const Args& a) {
  if (name == "console_address" || name == "quit_app" || name == "cancel_connection") {
    return NoArgs{};
  }
  if (name == "open_in_browser" || name == "access_saved" || name == "forget_access") {
    AddressArgs out;
    VELDRO_READ(out.address, a.text("address"));
    return out;
  }
  if (name == "link_device") {
    LinkDeviceArgs out;
    VELDRO_READ(out.address, a.text("address"));
    VELDRO_READ(out.remember, a.optional_boolean("remember"));
    return out;
  }
  if (name == "expand_setup") {
    ExpandSetupArgs out;
    VELDRO_READ(out.expanded, a.boolean("expanded"));
    VELDRO_READ(out.animate, a.boolean("animate"));
    return out;
  }
  if (name == "open_console") {
    OpenConsoleArgs out;
    VELDRO_READ(out.address, a.text("address"));
    VELDRO_READ(out.access, a.optional_text("access"));
    VELDRO_READ(out.remember, a.optional_boolean("remember"));
    VELDRO_READ(out.show_chat, a.optional_boolean("showChat"));
    return out;
  }
  // These five carry nothing but the presentation number. desktop_permissions and desktop_consent
  // also name a presentation but need more fields, so they have branches of their own.
  if (name == "desktop_pair_pending" || name == "desktop_permission_status" ||
      name == "desktop_return" || name == "desktop_stop" || name == "desktop_restart") {
    PresentationArgs out;
    VELDRO_READ(out.presentation, a.number("presentation"));
    return out;
  }
  if (name == "desktop_consent") {
    DesktopConsentArgs out;
    VELDRO_READ(out.presentation, a.number("presentation"));
    VELDRO_READ(out.approved, a.boolean("approved"));
    VELDRO_READ(out.mode, a.text("mode"));
    VELDRO_READ(out.duration_seconds, a.number("durationSeconds"));
    VELDRO_READ(out.duration, a.optional_text("duration"));
    return out;
  }
  if (name == "desktop_permissions") {
    DesktopPermissionsArgs out;
    VELDRO_READ(out.presentation, a.number("presentation"));
    VELDRO_READ(out.approved, a.boolean("approved"));
    return out;
  }
  if (name == "workspace_handshake") {
    HandshakeArgs out;
    VELDRO_READ(out.protocol, a.small_number("protocol"));
    VELDRO_READ(out.ui_version, a.text("uiVersion"));
    return out;
  }
  if (name == "workspace_request") {
    WorkspaceRequestArgs out;
    VELDRO_READ(out.nonce, a.text("nonce"));
    VELDRO_READ(out.path, a.text("path"));
    VELDRO_READ(out.method, a.text("method"));
    VELDRO_READ(out.accept, a.text("accept"));
    VELDRO_READ(out.body, a.optional_text("body"));
    // Assigned directly, without VELDRO_READ: the document has no failure to report here, unlike
    // the arguments read by key.
    out.document = a.document();
    return out;
  }
  if (name == "workspace_save") {
    WorkspaceSaveArgs out;
    VELDRO_READ(out.nonce, a.text("nonce"));
    VELDRO_READ(out.name, a.text("name"));
    VELDRO_READ(out.bytes, a.bytes("bytes"));
    return out;
  }
  if (name == "workspace_share") {
    WorkspaceShareArgs out;
    VELDRO_READ(out.nonce, a.text("nonce"));
    VELDRO_READ(out.name, a.text("name"));
    VELDRO_READ(out.bytes, a.bytes("bytes"));
    VELDRO_READ(out.sha256, a.text("sha256"));
    return out;
  }
  if (name == "workspace_notify") {
    WorkspaceNotifyArgs out;
    VELDRO_READ(out.nonce, a.text("nonce"));
    // The command name goes along because delivery_ref writes its own error text, which quotes it.
    VELDRO_READ(out.reference, delivery_ref(name, a, "reference"));
    VELDRO_READ(out.language, a.text("language"));
    return out;
  }
  if (name == "workspace_notifications") {
    WorkspaceNotificationsArgs out;
    VELDRO_READ(out.nonce, a.text("nonce"));
    VELDRO_READ(out.worker_id, a.text("workerId"));
    VELDRO_READ(out.enabled, a.optional_boolean("enabled"));
    VELDRO_READ(out.review, a.channel("review"));
    return out;
  }
  // Every name now in kCommands has a branch above, so a call that came through decode gets here
  // only if a command was added to the table without one; it is then refused as not found.
  return std::unexpected(Error(ErrorKind::kNotFound, platform::webview::not_found_text(name)));
}

#undef VELDRO_READ

// A body's outcome: a reply, or none at all (the application restarts).
using Outcome = std::optional<Reply>;

// Turns a success without a value into a JSON null, so the page still gets an answer; a failure
// keeps its text as the error of the reply.
Reply from_void(const std::expected<void, std::string>& done) {
  if (!done) return std::unexpected(done.error());
  return base::json::Value(nullptr);
}

// Calls the body that matches the decoded name, on whichever thread the dispatcher chose. An empty
// Outcome and a Reply holding an error are different things: the first leaves the call unanswered,
// the second is delivered to the page.
Outcome run_body(const ShellServices& services, const platform::webview::App& app,
                 const platform::webview::WebView& caller, const DecodedCall& call) {
  const std::string_view name = call.command.name;
  CommandBodies& bodies = *services.bodies;
  const CommandArgs& args = call.args;
  if (name == "console_address") {
    auto address = shell::console_address(app);
    if (!address) return Reply(std::unexpected(address.error()));
    return Reply(base::json::Value(*address));
  }
  if (name == "open_in_browser") {
    // Needs services.opener to be set: make_dispatcher supplies a default for the bodies only.
    return from_void(shell::open_in_browser(*services.opener, std::get<AddressArgs>(args).address));
  }
  if (name == "expand_setup") {
    const auto& a = std::get<ExpandSetupArgs>(args);
    return from_void(shell::expand_setup(app, a.expanded, a.animate));
  }
  if (name == "quit_app") {
    shell::quit_app(app);
    return Reply(base::json::Value(nullptr));
  }
  if (name == "desktop_stop") {
    return shell::desktop_stop(app, caller, std::get<PresentationArgs>(args).presentation);
  }
  if (name == "desktop_restart") {
    // A value coming back is the reason for a refusal and is sent as an error. No value means the
    // restart was accepted, and then the page gets no reply.
    auto refused =
        shell::desktop_restart(app, caller, std::get<PresentationArgs>(args).presentation);
    if (refused) return Reply(std::unexpected(*refused));
    return std::nullopt;
  }
  // From here on the work belongs to the CommandBodies object. Commands tied to a particular view
  // also receive the caller; the connection and access commands get only the application.
  if (name == "open_console") return bodies.open_console(app, std::get<OpenConsoleArgs>(args));
  if (name == "cancel_connection") return bodies.cancel_connection(app);
  if (name == "access_saved") return bodies.access_saved(app, std::get<AddressArgs>(args));
  if (name == "forget_access") return bodies.forget_access(app, std::get<AddressArgs>(args));
  if (name == "link_device") return bodies.link_device(app, std::get<LinkDeviceArgs>(args));
  if (name == "desktop_pair_pending") {
    return bodies.desktop_pair_pending(app, caller, std::get<PresentationArgs>(args));
  }
  if (name == "desktop_consent") {
    return bodies.desktop_consent(app, caller, std::get<DesktopConsentArgs>(args));
  }
  if (name == "desktop_permission_status") {
    return bodies.desktop_permission_status(app, caller, std::get<PresentationArgs>(args));
  }
  if (name == "desktop_permissions") {
    return bodies.desktop_permissions(app, caller, std::get<DesktopPermissionsArgs>(args));
  }
  if (name == "desktop_return") {
    return bodies.desktop_return(app, caller, std::get<PresentationArgs>(args));
  }
  if (name == "workspace_handshake") {
    return bodies.workspace_handshake(app, caller, std::get<HandshakeArgs>(args));
  }
  if (name == "workspace_request") {
    return bodies.workspace_request(app, caller, std::get<WorkspaceRequestArgs>(args));
  }
  if (name == "workspace_save") {
    return bodies.workspace_save(app, caller, std::get<WorkspaceSaveArgs>(args));
  }
  if (name == "workspace_share") {
    return bodies.workspace_share(app, caller, std::get<WorkspaceShareArgs>(args));
  }
  if (name == "workspace_notify") {
    return bodies.workspace_notify(app, caller, std::get<WorkspaceNotifyArgs>(args));
  }
  // Reached without comparing the name, as workspace_notifications is the one command left. A
  // command that has a table entry and a decoding branch but none above would also end here, and
  // std::get would throw if its arguments are of another type.
  return bodies.workspace_notifications(app, caller, std::get<WorkspaceNotificationsArgs>(args));
}

}  // namespace

// The span views a constant with static storage, so it stays valid for the whole run of the
// program.
std::span<const CommandInfo> command_table() { return kCommands; }

// Exact, case-sensitive match by linear scan; on a duplicate name the earlier entry would win.
std::optional<CommandInfo> find_command(std::string_view name) {
  for (const CommandInfo& info : kCommands) {
    if (info.name == name) return info;
  }
  return std::nullopt;
}

// Checks the name itself, so it can be called without the dispatcher, which has already made the
// same check by the time it gets here.
std::expected<DecodedCall, Error> decode(std::string_view command, const Args& args) {
  auto info = find_command(command);
  if (!info) {
    return std::unexpected(Error(ErrorKind::kNotFound, platform::webview::not_found_text(command)));
  }
  auto decoded = decode_args(info->name, args);
  if (!decoded) return std::unexpected(decoded.error());
  // The table entry and the arguments travel together because run_body picks the std::get type
  // from the entry's name alone.
  return DecodedCall{*info, std::move(*decoded)};
}

// Returns a handler that answers false for a name outside the table, leaving the responder
// untouched, and true once it has taken charge of the call, even when the call was rejected or its
// reply will come later from another thread.
platform::webview::InvokeHandler make_dispatcher(ShellServices services) {
  // run_body dereferences the bodies without a test, so an absent object is replaced before the
  // services are frozen as const.
  if (!services.bodies) services.bodies = std::make_shared<UnavailableBodies>();
  // Shared ownership lets copies of the handler and bodies still running on pool threads use one
  // set of services, which lives until the last of them is done.
  auto shared = std::make_shared<const ShellServices>(std::move(services));
  return [shared](platform::webview::Invoke& call) -> bool {
    if (!find_command(call.command)) return false;
    // Decoding comes before the choice of thread, so a call with bad arguments is rejected at once
    // and never takes up a pool thread.
    auto decoded = decode(call.command, call.args());
    if (!decoded) {
      call.responder.reject(decoded.error().text());
      return true;
    }
    auto app = call.webview.app();
    if (!app) {
      call.responder.reject("the application is shutting down");
      return true;
    }
    if (decoded->command.runs == Runs::kMainThread) {
      // Runs inside the handler, which returns only when the body has finished, so a command
      // marked kMainThread must be quick.
      if (Outcome outcome = run_body(*shared, *app, call.webview, *decoded)) {
        call.responder.reply(std::move(*outcome));
      }
      return true;
    }
    // Each such body may wait for long (on the employee in a dialog, on the console, on a device
    // link), so it waits on a thread of its own, from the pool that grows as its threads wait:
    // never on a thread that another command needs.
    auto started = app->spawn_blocking([shared, app = *app, caller = call.webview,
                                        decoded = std::move(*decoded),
                                        responder = call.responder](std::stop_token) mutable {
      // Works only on what the lambda owns (the application, the view, the arguments and a
      // responder), since the handler may have returned and its call reference may be gone. The
      // stop token is unnamed and unread: a body that has begun is not interrupted from here.
      if (Outcome outcome = run_body(*shared, app, caller, decoded)) {
        responder.reply(std::move(*outcome));
      }
    });
    // The lambda took a copy of the responder, so the original can still report that the task did
    // not start. The decoded arguments were moved away and must not be read after the spawn.
    if (!started) call.responder.reject(started.error().text());
    return true;
  };
}

// ---- bodies of other parts, not available yet

namespace {
// An error reply, not an empty Outcome, so the page is told at once instead of being left without
// an answer.
Reply unavailable() { return std::unexpected(std::string(kNotAvailable)); }
}  // namespace

// An implementation of a command marked kAsyncTask, like this one, may block, but must expect
// calls from several pool threads at the same time on the one shared bodies object.
Reply CommandBodies::open_console(const App&, const OpenConsoleArgs&) { return unavailable(); }
Reply CommandBodies::cancel_connection(const App&) { return unavailable(); }
Reply CommandBodies::access_saved(const App&, const AddressArgs&) { return unavailable(); }
Reply CommandBodies::forget_access(const App&, const AddressArgs&) { return unavailable(); }
Reply CommandBodies::link_device(const App&, const LinkDeviceArgs&) { return unavailable(); }
Reply CommandBodies::desktop_pair_pending(const App&, const WebView&, const PresentationArgs&) {
  return unavailable();
}
Reply CommandBodies::desktop_consent(const App&, const WebView&, const DesktopConsentArgs&) {
  return unavailable();
}
// This command, desktop_permissions, desktop_return and workspace_handshake are the bodies of this
// class that the table puts on the main thread; waiting in one of them would hold up the user
// interface.
Reply CommandBodies::desktop_permission_status(const App&, const WebView&,
                                               const PresentationArgs&) {
  return unavailable();
}
Reply CommandBodies::desktop_permissions(const App&, const WebView&,
                                         const DesktopPermissionsArgs&) {
  return unavailable();
}
Reply CommandBodies::desktop_return(const App&, const WebView&, const PresentationArgs&) {
  return unavailable();
}
Reply CommandBodies::workspace_handshake(const App&, const WebView&, const HandshakeArgs&) {
  return unavailable();
}
Reply CommandBodies::workspace_request(const App&, const WebView&, const WorkspaceRequestArgs&) {
  return unavailable();
}
Reply CommandBodies::workspace_save(const App&, const WebView&, const WorkspaceSaveArgs&) {
  return unavailable();
}
Reply CommandBodies::workspace_share(const App&, const WebView&, const WorkspaceShareArgs&) {
  return unavailable();
}
Reply CommandBodies::workspace_notify(const App&, const WebView&, const WorkspaceNotifyArgs&) {
  return unavailable();
}
// As with the other defaults, the arguments were decoded before this point, so a malformed call
// gets its argument error and only a well-formed one learns that the command is unavailable.
Reply CommandBodies::workspace_notifications(const App&, const WebView&,
                                             const WorkspaceNotificationsArgs&) {
  return unavailable();
}

}  // namespace veldro
