// Runs a test or benchmark program inside its own Xvfb display and D-Bus session, with a
// throw-away home, so desktop tests never touch the real display or the user's files.
#include "platform/webview/gtk/test_session.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "testing/own_environment.h"

namespace platform::webview::gtk::session {
namespace {

// Starts Xvfb on a free display (it reports the number on a pipe); nullopt on failure.
std::optional<std::pair<pid_t, int>> start_xvfb() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  const pid_t pid = ::fork();
  if (pid < 0) return std::nullopt;
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    ::fcntl(fds[1], F_SETFD, 0);  // the one descriptor Xvfb must inherit
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0) ::dup2(null, 2);
    const std::string fd = std::to_string(fds[1]);
    ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-nolisten", "tcp", "-screen", "0",
             "1280x800x24", "-nocursor", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[1]);
  std::string number;
  pollfd p{fds[0], POLLIN, 0};
  for (;;) {
    if (::poll(&p, 1, 20000) <= 0) break;
    char c = 0;
    const ssize_t n = ::read(fds[0], &c, 1);
    if (n <= 0 || c == '\n') break;
    number.push_back(c);
  }
  ::close(fds[0]);
  if (number.empty()) {
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    return std::nullopt;
  }
  return std::pair<pid_t, int>{pid, std::atoi(number.c_str())};
}

// This process's children other than `except`.
std::vector<pid_t> children_except(pid_t except) {
  std::vector<pid_t> out;
  const std::string own = std::to_string(::getpid());
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::FILE* stat = std::fopen((entry.path() / "stat").c_str(), "r");
    if (stat == nullptr) continue;
    char line[512] = {};
    const bool read = std::fgets(line, sizeof line, stat) != nullptr;
    std::fclose(stat);
    // The parent follows the command, which is in parentheses and may hold spaces.
    const char* close = read ? std::strrchr(line, ')') : nullptr;
    char state = 0;
    int parent = 0;
    if (close == nullptr || std::sscanf(close + 1, " %c %d", &state, &parent) != 2) continue;
    const pid_t pid = std::atoi(name.c_str());
    if (std::to_string(parent) == own && pid != except) out.push_back(pid);
  }
  return out;
}

// Ends what the session left running (services the bus started, processes whose parent went
// first: as subreaper this process inherited them), so that none of them still uses the
// display or the folders when those go. Asked to end first, killed after a while.
void end_leftovers(pid_t keep) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  std::set<pid_t> asked;
  for (;;) {
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    const std::vector<pid_t> left = children_except(keep);
    if (left.empty()) return;
    const bool late = std::chrono::steady_clock::now() > give_up;
    for (pid_t pid : left) {
      if (late) {
        ::kill(pid, SIGKILL);
      } else if (asked.insert(pid).second) {
        ::kill(pid, SIGTERM);
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace

std::optional<int> reenter_in_session(int argc, char** argv) {
  if (std::getenv(kSessionMarker) != nullptr) return std::nullopt;
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]).starts_with("--gtest_list_tests")) return std::nullopt;
  }

  char pattern[] = "/tmp/veldro-gtk-session-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) {
    std::perror("mkdtemp");
    return 2;
  }
  const std::filesystem::path root = pattern;
  fixtures::use_own_folders(root);
  // The caller's language and formats reach neither the cases nor the pages.
  fixtures::use_plain_locale();

  auto xvfb = start_xvfb();
  if (!xvfb) {
    std::fprintf(stderr, "the Xvfb server could not be started\n");
    std::filesystem::remove_all(root);
    return 2;
  }
  const std::string display = ":" + std::to_string(xvfb->second);
  ::setenv("DISPLAY", display.c_str(), 1);
  ::unsetenv("WAYLAND_DISPLAY");
  ::setenv("GDK_BACKEND", "x11", 1);
  ::setenv("NO_AT_BRIDGE", "1", 1);
  ::setenv(kSessionMarker, "1", 1);

  char self[4096];
  const ssize_t length = ::readlink("/proc/self/exe", self, sizeof(self) - 1);
  if (length <= 0) return 2;
  self[length] = '\0';

  std::vector<char*> args;
  std::string runner = "dbus-run-session";
  std::string separator = "--";
  args.push_back(runner.data());
  args.push_back(separator.data());
  args.push_back(self);
  for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
  args.push_back(nullptr);

  // Whatever the session starts and leaves behind comes back here to be ended and reaped.
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  int status = 2;
  const pid_t child = ::fork();
  if (child == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  if (child > 0) {
    int raw = 0;
    while (::waitpid(child, &raw, 0) < 0 && errno == EINTR) {
    }
    status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
  }
  end_leftovers(xvfb->first);
  ::kill(xvfb->first, SIGTERM);
  ::waitpid(xvfb->first, nullptr, 0);
  std::error_code ignored;
  std::filesystem::remove_all(root, ignored);
  return status;
}

}  // namespace platform::webview::gtk::session
