// The system opener as a child process: posix_spawn with an argument vector, only the standard
// streams inherited, and a waiter thread that reaps each child.
#include "platform/opener.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <thread>

#include "base/spawn.h"

extern char** environ;

namespace platform {
namespace {

void reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

struct ProcessOpener::Waiters {
  std::mutex mutex;
  std::condition_variable idle;
  int running = 0;

  void started() {
    std::lock_guard lock(mutex);
    ++running;
  }
  void finished() {
    std::lock_guard lock(mutex);
    if (--running == 0) idle.notify_all();
  }
};

ProcessOpener::ProcessOpener(std::string program)
    : program_(std::move(program)), waiters_(std::make_shared<Waiters>()) {}

ProcessOpener::~ProcessOpener() = default;

std::expected<void, std::error_code> ProcessOpener::open(std::string_view target) {
  auto started = start(target);
  if (!started) return std::unexpected(started.error());
  return {};
}

std::expected<pid_t, std::error_code> ProcessOpener::start(std::string_view target) {
  // A target that the program would read as an option, or that cannot be one argument, is
  // never handed over.
  if (target.empty() || target.front() == '-' || target.find('\0') != std::string_view::npos) {
    return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  }
  // Nothing but the standard streams reaches the opener, whatever this process has open.
  base::SpawnSettings setup;
  setup.close_the_rest();
  if (setup.error() != 0)
    return std::unexpected(std::error_code(setup.error(), std::generic_category()));

  std::string argument(target);
  std::string program = program_;
  char* argv[] = {program.data(), argument.data(), nullptr};
  pid_t pid = 0;
  const int error =
      posix_spawn(&pid, program_.c_str(), setup.actions(), setup.attributes(), argv, environ);
  if (error != 0) return std::unexpected(std::error_code(error, std::generic_category()));

  waiters_->started();
  try {
    std::thread([pid, waiters = waiters_] {
      reap(pid);
      waiters->finished();
    }).detach();
  } catch (const std::system_error&) {
    // No thread to wait in: reap here rather than leave a zombie behind.
    reap(pid);
    waiters_->finished();
  }
  return pid;
}

void ProcessOpener::wait_reaped() {
  std::unique_lock lock(waiters_->mutex);
  waiters_->idle.wait(lock, [this] { return waiters_->running == 0; });
}

std::shared_ptr<Opener> system_opener() {
  static const std::shared_ptr<Opener> opener = std::make_shared<ProcessOpener>();
  return opener;
}

std::optional<SettingsProgram> notification_settings_program(std::string_view current_desktop) {
  struct Known {
    std::string_view desktop;
    SettingsProgram settings;
  };
  static constexpr Known kKnown[] = {
      {"GNOME", {"/usr/bin/gnome-control-center", "notifications"}},
      {"Unity", {"/usr/bin/gnome-control-center", "notifications"}},
      {"KDE", {"/usr/bin/systemsettings", "kcm_notifications"}},
      {"X-Cinnamon", {"/usr/bin/cinnamon-settings", "notifications"}},
  };
  std::string_view rest = current_desktop;
  while (true) {
    const std::size_t colon = rest.find(':');
    const std::string_view name = rest.substr(0, colon);
    for (const Known& known : kKnown) {
      if (name == known.desktop) return known.settings;
    }
    if (colon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
}

std::expected<void, std::error_code> FakeOpener::open(std::string_view target) {
  std::lock_guard lock(mutex_);
  if (failure_) return std::unexpected(failure_);
  opened_.emplace_back(target);
  return {};
}

std::vector<std::string> FakeOpener::opened() const {
  std::lock_guard lock(mutex_);
  return opened_;
}

void FakeOpener::fail_with(std::error_code error) {
  std::lock_guard lock(mutex_);
  failure_ = error;
}

}  // namespace platform
