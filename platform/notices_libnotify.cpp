// System notices over libnotify. libnotify's calls wait for the notification server's answer,
// for as long as D-Bus lets them, so none of them runs on a caller's thread: all of libnotify runs
// on one thread of its own, with a main context of its own where its D-Bus proxy also delivers
// the server's signals. Every call is queued there and answered from there, so no answer ever
// arrives inside the call.
#include <libnotify/notify.h>

#include <map>
#include <thread>
#include <utility>

#include "platform/notices.h"

namespace platform {
namespace {

using Work = std::function<void()>;

gboolean run_work(gpointer data) {
  (*static_cast<Work*>(data))();
  return G_SOURCE_REMOVE;
}

void free_work(gpointer data) { delete static_cast<Work*>(data); }

// The thread libnotify runs on. libnotify keeps one connection to the server for the whole
// process, bound to the main context it was made on, so there is one such thread per process,
// started on first use and kept until the process ends (a call stuck on a server that does not
// answer must not hold up the end of anything else).
class NoticeThread {
 public:
  static NoticeThread& get() {
    static NoticeThread* const thread = new NoticeThread();
    return *thread;
  }

  // Queues `work` on the thread; it runs after every piece queued before it.
  void queue(Work work) {
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(source, run_work, new Work(std::move(work)), free_work);
    g_source_attach(source, context_);
    g_source_unref(source);
  }

 private:
  NoticeThread() : context_(g_main_context_new()) {
    thread_ = std::thread([context = context_] {
      g_main_context_push_thread_default(context);
      GMainLoop* loop = g_main_loop_new(context, FALSE);
      g_main_loop_run(loop);
    });
  }

  GMainContext* context_;
  std::thread thread_;
};

void on_notice_thread(Work work) { NoticeThread::get().queue(std::move(work)); }

constexpr const char* kDefaultAction = "default";

struct State : std::enable_shared_from_this<State> {
  explicit State(std::string name) : app_name(std::move(name)) {}
  ~State() {
    for (auto& [id, notification] : shown) g_object_unref(notification);
  }

  bool ready() {
    if (!notify_is_initted()) notify_init(app_name.c_str());
    return notify_is_initted();
  }

  // A reachable server answers its information request.
  bool server_reachable() {
    if (!ready()) return false;
    char* name = nullptr;
    char* vendor = nullptr;
    char* version = nullptr;
    char* protocol_version = nullptr;
    const bool reachable = notify_get_server_info(&name, &vendor, &version, &protocol_version);
    g_free(name);
    g_free(vendor);
    g_free(version);
    g_free(protocol_version);
    return reachable;
  }

  NoticeCenter::Activated handler() {
    std::lock_guard lock(handler_mutex);
    return activated;
  }

  std::string app_name;
  std::mutex handler_mutex;
  NoticeCenter::Activated activated;  // guarded by handler_mutex
  // Notices shown and not yet closed, by identifier; the notice thread only.
  std::map<std::string, NotifyNotification*> shown;
};

// What a notice's signal handlers need: kept alive by GLib until the handler is disconnected.
struct NoticeLink {
  std::weak_ptr<State> state;
  std::string identifier;
};

void free_link(gpointer data) { delete static_cast<NoticeLink*>(data); }
void free_link_closure(gpointer data, GClosure*) { free_link(data); }

void on_action(NotifyNotification*, char* action, gpointer data) {
  auto* link = static_cast<NoticeLink*>(data);
  if (action == nullptr || std::string_view(action) != kDefaultAction) return;
  auto state = link->state.lock();
  if (!state) return;
  if (auto handler = state->handler()) handler(link->identifier);
}

// Lets a notice go once libnotify is done with it: a signal handler (a click that withdraws its
// own notice, say) must not drop the last reference while libnotify still reads the object.
void release_later(NotifyNotification* notification) {
  on_notice_thread([notification] { g_object_unref(notification); });
}

// The server closed the notice (expired, dismissed or clicked): it can no longer be withdrawn.
void on_closed(NotifyNotification* notification, gpointer data) {
  auto* link = static_cast<NoticeLink*>(data);
  auto state = link->state.lock();
  if (!state) return;
  auto it = state->shown.find(link->identifier);
  if (it == state->shown.end() || it->second != notification) return;
  state->shown.erase(it);
  release_later(notification);
}

class LibnotifyCenter final : public NoticeCenter {
 public:
  explicit LibnotifyCenter(std::string app_name)
      : state_(std::make_shared<State>(std::move(app_name))) {}

  void on_activated(Activated handler) override {
    std::lock_guard lock(state_->handler_mutex);
    state_->activated = std::move(handler);
  }

  // There is no prompt on this desktop: the answer is the read that follows.
  void request_authorization(Answered done) override {
    on_notice_thread([done = std::move(done)] {
      if (done) done(std::nullopt);
    });
  }

  void read_authorization(AuthorizationRead done) override {
    on_notice_thread([weak = std::weak_ptr(state_), done = std::move(done)] {
      auto state = weak.lock();
      const bool reachable = state && state->server_reachable();
      if (done) done(reachable ? NoticeAuthorization::kAuthorized : NoticeAuthorization::kDenied);
    });
  }

  void post(const Notice& notice, Answered done) override {
    on_notice_thread([weak = std::weak_ptr(state_), notice, done = std::move(done)] {
      auto state = weak.lock();
      std::optional<std::string> error = show(state.get(), notice);
      if (done) done(error);
    });
  }

  void remove(std::vector<std::string> identifiers) override {
    on_notice_thread([weak = std::weak_ptr(state_), identifiers = std::move(identifiers)] {
      auto state = weak.lock();
      if (!state) return;
      for (const std::string& id : identifiers) {
        auto it = state->shown.find(id);
        if (it == state->shown.end()) continue;
        NotifyNotification* notification = it->second;
        state->shown.erase(it);
        (void)notify_notification_close(notification, nullptr);
        release_later(notification);
      }
    });
  }

 private:
  static std::optional<std::string> show(State* state, const Notice& notice) {
    if (state == nullptr) return "the notice centre has ended";
    if (!state->ready()) return "libnotify could not start";
    NotifyNotification* notification =
        notify_notification_new(notice.title.c_str(), notice.body.c_str(), nullptr);
    // The default action is the click on the notice itself; its label is not shown by servers
    // that support it that way.
    notify_notification_add_action(notification, kDefaultAction, notice.title.c_str(), on_action,
                                   new NoticeLink{state->weak_from_this(), notice.identifier},
                                   free_link);
    g_signal_connect_data(notification, "closed", G_CALLBACK(on_closed),
                          new NoticeLink{state->weak_from_this(), notice.identifier},
                          free_link_closure, GConnectFlags{});
    GError* error = nullptr;
    if (!notify_notification_show(notification, &error)) {
      std::string text = error != nullptr ? error->message : "the notification server refused";
      g_clear_error(&error);
      g_object_unref(notification);
      return text;
    }
    auto [it, added] = state->shown.emplace(notice.identifier, notification);
    if (!added) {
      g_object_unref(it->second);
      it->second = notification;
    }
    return std::nullopt;
  }

  std::shared_ptr<State> state_;
};

}  // namespace

std::shared_ptr<NoticeCenter> make_libnotify_center(std::string app_name) {
  return std::make_shared<LibnotifyCenter>(std::move(app_name));
}

}  // namespace platform
