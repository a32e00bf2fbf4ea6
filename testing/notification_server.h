// A notification server of our own for tests: takes org.freedesktop.Notifications on the session
// bus this process is on, records what it is sent and emits the signals a test asks for.
#pragma once

#include <gio/gio.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace fixtures {

// A notification server on its own connection and thread: records what it is sent and emits the
// signals a test asks for.
class NotificationServer {
 public:
  struct Posted {
    std::string app_name;
    std::string summary;
    std::string body;
    std::vector<std::string> actions;
    std::uint32_t id = 0;
  };

  NotificationServer() {
    thread_ = std::thread([this] { run(); });
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return started_; });
  }
  ~NotificationServer() {
    answer_held();
    if (loop_ != nullptr) g_main_loop_quit(loop_);
    thread_.join();
  }
  bool owns_name() const { return owns_name_; }

  std::vector<Posted> posted() const {
    std::lock_guard lock(mutex_);
    return posted_;
  }
  std::vector<std::uint32_t> closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }
  // The employee acts on notice `id` (the click on the notice itself is "default").
  void invoke(std::uint32_t id, const char* action);
  // From now on the server records each notice sent but does not answer, as a hung server; until
  // answer_held(), which answers the calls kept so far as usual (so does the destructor).
  void hold_answers();
  void answer_held();
  // How many calls are kept unanswered.
  std::size_t held() const;

 private:
  static void on_call(GDBusConnection*, const char*, const char*, const char*, const char* method,
                      GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data);
  void run();

  std::thread thread_;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* connection_ = nullptr;
  bool owns_name_ = false;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool started_ = false;
  std::vector<Posted> posted_;
  std::vector<std::uint32_t> closed_;
  bool holding_ = false;
  std::vector<std::pair<GDBusMethodInvocation*, std::uint32_t>> held_;  // call, notice id
};

// Runs this test program again, limited to the test `test`, inside a D-Bus session of its own
// that starts no service on demand (so no installed notification server takes the name a test's
// own server asks for) and has no display; whether that run passed. There
// in_private_session() is true.
bool run_in_private_session(const std::string& test);
bool in_private_session();

}  // namespace fixtures
