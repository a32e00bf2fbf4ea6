// The notice commands and the console lookups behind them.
#include "src/workspace_notices.h"

#include <utility>

#include "platform/webview/command.h"
#include "src/access/connection_state.h"
#include "src/workspace_bridge.h"
#include "src/workspace_policy.h"

namespace veldro::workspace {

namespace wv = ::platform::webview;

namespace {

// Every function here reports errors as a `std::string`, so this one result converts to whichever
// `std::expected<T, std::string>` the caller returns.
std::unexpected<std::string> fail(const char* text) { return std::unexpected(std::string(text)); }

std::string task_page_path(const DeliveryRef& reference) {
  // Both ids passed the typed id check: nothing in them needs escaping.
  return "/hosted/task-page?task_id=" + reference.task_id + "&session_id=" + reference.session_id +
         "&limit=1";
}

}  // namespace

// The commands take the bridge as a parameter, so a test can pass its own pair of functions. These
// lambdas capture nothing and find all state through their arguments.
NoticeBridge notice_bridge() {
  NoticeBridge bridge;
  bridge.authorize = [](const wv::App& app,
                        const wv::WebView& caller) -> std::expected<std::uint64_t, std::string> {
    auto binding = authorize(app, caller);
    // Only the generation leaves this check. The commands look the binding up again with
    // `notification_binding`, which also compares the nonce the page sent.
    if (!binding) return std::unexpected(binding.error());
    return binding->generation;
  };
  bridge.get = [](const WorkspaceState::Binding& binding,
                  const std::string& path) -> std::expected<ConsoleReply, std::string> {
    auto url = workspace_policy::request_url(binding.console, path, "GET", std::nullopt);
    if (!url) return std::unexpected(url.error());
    // A binding can lack a client. It has to be tested before the dereference in the read below.
    if (!binding.client) return fail(kNoContact);
    base::HttpRequest request;
    request.method = "GET";
    request.url = url->href();
    request.bearer = binding.access;
    request.headers = {{"accept", "application/json"}};
    request.total_timeout_ms = kNoticeTimeoutMs;
    // The reply is cut off at `kNoticeReplyLimit` while it is read, so an oversized body ends in
    // an error instead of filling memory.
    auto reply = read_response_bounded(*binding.client, request, kNoticeReplyLimit);
    if (!reply) return std::unexpected(reply.error());
    return ConsoleReply{reply->status, std::move(reply->content_type), std::move(reply->bytes)};
  };
  return bridge;
}

std::expected<WorkspaceState::Binding, std::string> notification_binding(const wv::App& app,
                                                                         std::uint64_t generation,
                                                                         std::string_view nonce) {
  // The binding is copied under the mutex and judged after the lock is released. Callers then hold
  // their own copy through slow requests without blocking other users of the state.
  std::optional<WorkspaceState::Binding> copy;
  if (auto state = app.state<WorkspaceState>()) {
    std::lock_guard lock(state->mutex);
    copy = state->binding;
  }
  auto gate = app.state<ConnectionState>();
  // `copy` is tested first because the later terms dereference it. Comparing both generation and
  // nonce rejects a page left over from an earlier binding, and `is_active` rejects a connection
  // that ended while its binding was still stored.
  if (!copy || copy->generation != generation || copy->nonce != nonce || !copy->handshaken ||
      !gate || !gate->is_active(generation)) {
    return fail(kConnectionCancelled);
  }
  return std::move(*copy);
}

std::expected<base::json::Value, std::string> notification_json(
    const wv::App& app, const NoticeBridge& bridge, const WorkspaceState::Binding& binding,
    const std::string& path) {
  auto before = notification_binding(app, binding.generation, binding.nonce);
  if (!before) return std::unexpected(before.error());
  // The request uses the copy just taken, not the `binding` argument, which supplies only the
  // generation and nonce. A caller may therefore keep one binding across several lookups.
  auto reply = bridge.get(*before, path);
  if (!reply) return std::unexpected(reply.error());
  // Checked before the reply is looked at, so an answer that arrives after the connection changed
  // is reported as cancelled, whatever its status or body.
  if (auto after = notification_binding(app, binding.generation, binding.nonce); !after) {
    return std::unexpected(after.error());
  }
  // Parameters after the first semicolon are dropped: "application/json; charset=utf-8" becomes
  // "application/json". With no semicolon, `find` gives `npos` and the whole value stays. The
  // comparison below is exact, so capitals or a space before the semicolon fail.
  const std::string_view type =
      std::string_view(reply->content_type).substr(0, reply->content_type.find(';'));
  if (reply->status != 200 || type != "application/json") return fail(kDeliveryUnverified);
  auto parsed = base::json::parse(reply->body);
  if (!parsed) return fail(kDeliveryUnverified);
  return std::move(*parsed);
}

std::expected<std::string, std::string> notification_worker(const base::json::Value& me,
                                                            std::string_view worker_id) {
  // Gives null when `me` is not an object, the key is absent or its value is not a string, so the
  // checks below need no separate type tests. The pointer refers into `me` and is valid only while
  // that value lives.
  auto text = [&](const char* key) -> const std::string* {
    if (!me.is_object()) return nullptr;
    auto it = me.find(key);
    return it != me.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
  };
  const std::string* role = text("role");
  const std::string* subject = text("subject_id");
  if (!notifications::identifier(worker_id, "wk-") || role == nullptr || *role != "worker" ||
      subject == nullptr || *subject != worker_id) {
    return fail(kConnectWorker);
  }
  const std::string* company = text("company_id");
  // The length counts bytes: 1 to 120 pass, while 0 and 121 are refused.
  if (company == nullptr || company->empty() || company->size() > kCompanyIdMaxBytes) {
    return fail(kCompanyUnverified);
  }
  return *company;
}

std::expected<bool, std::string> notification_delivery(const wv::App& app,
                                                       const NoticeBridge& bridge,
                                                       const NoticeContext& context,
                                                       const DeliveryRef& reference) {
  // The reference is validated before its ids are placed in any path, which `task_page_path` and
  // the session path below rely on, since neither escapes them.
  if (!notifications::valid_reference(reference) || reference.worker_id != context.worker_id ||
      !notifications::is_current(app, context)) {
    return fail(kConnectionCancelled);
  }
  auto binding = notification_binding(app, context.generation, context.nonce);
  if (!binding) return std::unexpected(binding.error());
  // `notification_json` watches the connection, while this watches the notice context. Both can
  // change during a request, so it is asked again after each one and a stale offer stops before
  // the next fetch.
  auto still = [&] { return notifications::is_current(app, context); };
  if (!still()) return fail(kConnectionCancelled);

  auto me = notification_json(app, bridge, *binding, "/hosted/me");
  if (!me) return std::unexpected(me.error());
  auto company = notification_worker(*me, context.worker_id);
  if (!company) return std::unexpected(company.error());
  // The company must still be the one stored when notices were enabled. A match on the worker
  // alone does not suffice.
  if (*company != context.company_id || !still()) return fail(kConnectionCancelled);

  auto session =
      notification_json(app, bridge, *binding, "/hosted/sessions/" + reference.session_id);
  if (!session) return std::unexpected(session.error());
  if (!still()) return fail(kConnectionCancelled);

  auto task_page = notification_json(app, bridge, *binding, task_page_path(reference));
  if (!task_page) return std::unexpected(task_page.error());
  if (!still()) return fail(kConnectionCancelled);

  return notifications::verified_delivery(reference, *me, *session, *task_page);
}

std::expected<base::json::Ordered, std::string> workspace_notifications(
    const wv::App& app, const NoticeBridge& bridge, const wv::WebView& caller,
    const WorkspaceNotificationsArgs& args) {
  auto generation = bridge.authorize(app, caller);
  if (!generation) return std::unexpected(generation.error());
  auto binding = notification_binding(app, *generation, args.nonce);
  if (!binding) return std::unexpected(binding.error());
  auto state = app.state<NotificationState>();
  if (!state) return fail(notifications::kEnableFailed);
  // `enabled` is optional. False and absent both count as not enabling, so a call without it turns
  // notices off and reports the status.
  const bool enable = args.enabled == true;

  // Disabling comes before this call takes its epoch. A disable during the lookup cancels a
  // waiting call, so in the other order this call would cancel itself.
  if (!enable) notifications::disable(app, *generation);
  // `fetch_add` returns the old value, so the sum is this call's own number. If the counter stood
  // at 4, this call holds 5; a second call then takes 6, and the first finds that 5 is no longer
  // current.
  const std::uint64_t epoch = state->epoch.fetch_add(1) + 1;

  auto me = notification_json(app, bridge, *binding, "/hosted/me");
  if (!me) return std::unexpected(me.error());
  if (auto worker = notification_worker(*me, args.worker_id); !worker) {
    return std::unexpected(worker.error());
  }
  // Stops an overtaken call before the system is asked, so it causes no permission prompt.
  if (state->epoch.load() != epoch) return fail(notifications::kRequestCancelled);

  auto authorization = notifications::permission(app, *generation, epoch, enable);
  if (!authorization) return std::unexpected(authorization.error());

  // The lookup re-checks the binding before it asks (the connection may have moved on while the
  // system was asked) and asks with the binding as it is then.
  auto me_again = notification_json(app, bridge, *binding, "/hosted/me");
  if (!me_again) return std::unexpected(me_again.error());
  // The context below stores the company from this second reply, so it reflects what the console
  // says after the system's answer.
  auto company = notification_worker(*me_again, args.worker_id);
  if (!company) return std::unexpected(company.error());

  const bool authorized = *authorization == Authorization::kAuthorized;
  if (!authorized) notifications::disable(app, *generation);
  if (enable && authorized) {
    NoticeContext context{args.nonce,  args.worker_id, std::move(*company),
                          args.review, *generation,    epoch};
    if (auto enabled = notifications::enable(app, std::move(context), epoch); !enabled) {
      return std::unexpected(enabled.error());
    }
  }
  // The flag is read back from the stored state instead of being copied from `enable`, so a
  // request made while the system denies notices reports false.
  return notifications::status_json(notifications::enabled(app, *generation, args.worker_id),
                                    *authorization);
}

std::expected<OfferOutcome, std::string> workspace_notify(const wv::App& app,
                                                          const NoticeBridge& bridge,
                                                          const wv::WebView& caller,
                                                          const WorkspaceNotifyArgs& args) {
  auto generation = bridge.authorize(app, caller);
  if (!generation) return std::unexpected(generation.error());
  if (auto binding = notification_binding(app, *generation, args.nonce); !binding) {
    return std::unexpected(binding.error());
  }
  if (!notifications::valid_reference(args.reference) ||
      (args.language != "es" && args.language != "en")) {
    return fail(kBadNoticeReference);
  }
  auto context = notifications::current(app, *generation, args.reference);
  // Notices being off, or a task of another worker, is an ordinary outcome and not an error.
  if (!context) return OfferOutcome::kIgnored;
  // The task is reserved before the system or the console is asked, and no later failure here
  // gives it back. A task whose check fails is therefore ignored when offered again.
  if (!notifications::reserve(app, *generation, args.reference)) return OfferOutcome::kIgnored;

  // No epoch is passed because an offer does not compete with enabling calls, and false means the
  // authorization is read without prompting.
  auto authorization = notifications::permission(app, *generation, std::nullopt, false);
  if (!authorization) return std::unexpected(authorization.error());
  if (*authorization != Authorization::kAuthorized) {
    notifications::disable(app, *generation);
    return fail(kNoticesUnauthorized);
  }
  auto failed = notification_delivery(app, bridge, *context, args.reference);
  if (!failed) return std::unexpected(failed.error());
  // `*failed` is the task's result and not an error of this call; it selects the wording of the
  // notice.
  if (auto shown = notifications::show(app, *context, args.reference, args.language, *failed);
      !shown) {
    return std::unexpected(shown.error());
  }
  return OfferOutcome::kSubmitted;
}

wv::Reply notifications_body(const wv::App& app, const wv::WebView& caller,
                             const WorkspaceNotificationsArgs& args) {
  auto status = workspace_notifications(app, notice_bridge(), caller, args);
  if (!status) return std::unexpected(status.error());
  return wv::json_text(base::json::write_ordered(*status));
}

wv::Reply notify_body(const wv::App& app, const wv::WebView& caller,
                      const WorkspaceNotifyArgs& args) {
  auto outcome = workspace_notify(app, notice_bridge(), caller, args);
  if (!outcome) return std::unexpected(outcome.error());
  return base::json::Value(std::string(outcome_text(*outcome)));
}

}  // namespace veldro::workspace
