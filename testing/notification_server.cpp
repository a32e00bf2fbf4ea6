// The tests' notification server: a GDBus object on a connection and main loop of its own.
#include "testing/notification_server.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "testing/child.h"

namespace fixtures {
namespace {

// The introspection data run() registers the object with. GDBus checks a call's arguments against
// these signatures before on_call() sees it, so the formats read there must agree: Notify's eight
// inputs s, u, s, s, s, as, a{sv}, i are what "(&su&s&s&sasa{sv}i)" unpacks.
constexpr const char* kServerXml = R"(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/>
      <arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
  </interface>
</node>)";

constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";

}  // namespace

// Broadcast, as no destination is given. The id is not looked up in posted_, so a test may name a
// notice that was never sent.
void NotificationServer::invoke(std::uint32_t id, const char* action) {
  g_dbus_connection_emit_signal(connection_, nullptr, kPath, kInterface, "ActionInvoked",
                                g_variant_new("(us)", id, action), nullptr);
}

void NotificationServer::hold_answers() {
  std::lock_guard lock(mutex_);
  holding_ = true;
}

void NotificationServer::answer_held() {
  // Returning a value uses up the invocation, so each must be answered once. Swapping the list out
  // under the lock leaves held_ empty for the next call, the destructor's included, and the
  // replies go out without the lock held.
  std::vector<std::pair<GDBusMethodInvocation*, std::uint32_t>> held;
  {
    std::lock_guard lock(mutex_);
    holding_ = false;
    held.swap(held_);
  }
  for (auto [invocation, id] : held) {
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", id));
  }
}

std::size_t NotificationServer::held() const {
  std::lock_guard lock(mutex_);
  return held_.size();
}

// Runs on the server's thread, from the loop in run(), while the test reads the records from its
// own thread; hence the lock around posted_, closed_, holding_ and held_.
void NotificationServer::on_call(GDBusConnection*, const char*, const char*, const char*,
                                 const char* method, GVariant* parameters,
                                 GDBusMethodInvocation* invocation, gpointer data) {
  auto* self = static_cast<NotificationServer*>(data);
  const std::string name = method;
  if (name == "GetServerInformation") {
    g_dbus_method_invocation_return_value(invocation,
                                          g_variant_new("(ssss)", "fake", "veldro", "1", "1.2"));
  } else if (name == "GetCapabilities") {
    const char* caps[] = {"actions", "body", nullptr};
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", caps));
  } else if (name == "Notify") {
    const char* app = nullptr;
    const char* summary = nullptr;
    const char* body = nullptr;
    GVariantIter* actions = nullptr;
    // The "&s" strings belong to `parameters` and are copied into Posted below; the iterator is
    // ours to free. The null slots skip the replaced id, the icon, the hints and the time-out, so
    // a replacing notice is recorded as a new one.
    g_variant_get(parameters, "(&su&s&s&sasa{sv}i)", &app, nullptr, nullptr, &summary, &body,
                  &actions, nullptr, nullptr);
    Posted posted{app, summary, body, {}, 0};
    // Keys and labels stay in one flat list, as sent: an action "default" labelled "Open" gives
    // two entries.
    const char* action = nullptr;
    while (g_variant_iter_loop(actions, "&s", &action)) posted.actions.emplace_back(action);
    g_variant_iter_free(actions);
    {
      std::lock_guard lock(self->mutex_);
      // Ids count from 1 and posted_ never shrinks, so notice n is posted()[n - 1]. Taking the id
      // and appending under one lock keeps that true.
      posted.id = static_cast<std::uint32_t>(self->posted_.size() + 1);
      self->posted_.push_back(posted);
      if (self->holding_) {
        self->held_.emplace_back(invocation, posted.id);
        // No reply yet: the invocation waits in held_ with its id until answer_held() returns that
        // id to the caller.
        return;
      }
    }
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", posted.id));
  } else if (name == "CloseNotification") {
    std::uint32_t id = 0;
    g_variant_get(parameters, "(u)", &id);
    {
      std::lock_guard lock(self->mutex_);
      self->closed_.push_back(id);
    }
    // Reason 3 is the specification's code for a notice closed by this call. The signal goes out
    // before the reply, and also for an id that was never posted.
    g_dbus_connection_emit_signal(self->connection_, nullptr, kPath, kInterface,
                                  "NotificationClosed", g_variant_new("(uu)", id, 3u), nullptr);
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }
}

void NotificationServer::run() {
  GMainContext* context = g_main_context_new();
  // Must come before the object is registered: GDBus delivers the object's calls to the context
  // that is the thread's default at that moment, which is the one loop_ runs.
  g_main_context_push_thread_default(context);
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  // A connection of its own rather than the process's shared one, so code under test in this
  // process talks to the server as a separate bus client. If it fails, run() still goes on to set
  // started_, and owns_name_ stays false.
  connection_ = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kServerXml, nullptr);
  static const GDBusInterfaceVTable vtable{on_call, nullptr, nullptr, {}};
  if (connection_ != nullptr) {
    // Registered before the name is requested, so a client that finds the name taken also finds
    // the object behind it.
    g_dbus_connection_register_object(connection_, kPath, node->interfaces[0], &vtable, this,
                                      nullptr, nullptr);
    // Flag 4 tells the bus not to queue the request: if another server holds the name, the result
    // is not 1 and owns_name_ stays false.
    GVariant* reply = g_dbus_connection_call_sync(
        connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", kInterface, 4u), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    if (reply != nullptr) {
      std::uint32_t result = 0;
      g_variant_get(reply, "(u)", &result);
      owns_name_ = result == 1;  // primary owner
      g_variant_unref(reply);
    }
  }
  loop_ = g_main_loop_new(context, FALSE);
  {
    // Set last, because the constructor waits for it: loop_, connection_ and owns_name_ are
    // written by then, and this lock makes them visible to the test's thread, which reads them
    // without one.
    std::lock_guard lock(mutex_);
    started_ = true;
  }
  changed_.notify_all();
  // Blocks until the destructor quits the loop; the cleanup then happens on this same thread,
  // before the destructor's join returns.
  g_main_loop_run(loop_);
  g_main_loop_unref(loop_);
  g_dbus_node_info_unref(node);
  if (connection_ != nullptr) {
    g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    g_object_unref(connection_);
  }
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);
}

namespace {

constexpr const char* kInSession = "VELDRO_TEST_IN_NOTICE_SESSION";

// A session bus that starts no service on demand.
constexpr const char* kBusConfig = R"(<!DOCTYPE busconfig PUBLIC
 "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:tmpdir=/tmp</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";

}  // namespace

// Only the variable's presence counts, not its value.
bool in_private_session() { return std::getenv(kInSession) != nullptr; }

// Runs this executable under dbus-run-session with a temporary bus configuration and blocks until
// it ends. A folder that cannot be made, a failed spawn, a death by signal and a nonzero exit all
// give false.
bool run_in_private_session(const std::string& test) {
  std::string dir_template =
      (std::filesystem::temp_directory_path() / "notice-bus-XXXXXX").string();
  if (::mkdtemp(dir_template.data()) == nullptr) return false;
  const std::filesystem::path dir = dir_template;
  const std::filesystem::path config = dir / "session.conf";
  // The unnamed stream is closed at the end of this statement, so the file is written out before
  // the bus starts.
  std::ofstream(config) << kBusConfig;
  std::vector<std::string> env = environment_without(
      [](std::string_view name) { return name.starts_with("DBUS_") || name == "DISPLAY"; });
  env.push_back(std::string(kInSession) + "=1");
  // Resolved here because /proc/self/exe would mean dbus-run-session once that program reads it.
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::vector<std::string> args = {"dbus-run-session", "--config-file=" + config.string(), "--",
                                   self, "--gtest_filter=" + test};
  const CStrings argv(args);
  const CStrings envp(env);
  pid_t pid = 0;
  int status = 0;
  // posix_spawnp() returns 0 on success; only then is there a pid to wait for, and `status` is
  // read below only if the wait succeeded.
  const bool ran =
      ::posix_spawnp(&pid, "dbus-run-session", nullptr, nullptr, argv.get(), envp.get()) == 0 &&
      ::waitpid(pid, &status, 0) == pid;
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  return ran && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace fixtures
