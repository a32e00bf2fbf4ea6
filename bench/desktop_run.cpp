// Runs of desktop programs for the benchmarks, their keyring and the connected start.
#include "bench/desktop_run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <thread>

#include "base/crypto.h"
#include "base/files.h"
#include "platform/secret_store.h"
#include "src/access/saved_access.h"
#include "src/shell_commands.h"
#include "testing/child.h"
#include "testing/fake_console.h"
#include "testing/processes.h"

namespace bench {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Signal 0 delivers nothing and only tests the pid. EPERM still means the process is there, under
// another user; a zombie counts as existing until it is reaped.
bool exists(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

// Direct children only; a grandchild appears here once its parent has ended and it has been handed
// to this process.
std::set<pid_t> children() {
  std::set<pid_t> out;
  for (const auto& [pid, info] : fixtures::all_processes()) {
    if (info.parent == ::getpid()) out.insert(pid);
  }
  return out;
}

}  // namespace

// Each pass asks for the listed pids one by one, so the exit status of an unrelated child is never
// taken. A pid that is not yet a child makes waitpid fail and is merely probed; a later pass can
// reap it after it is reparented. `patience` bounds the wait before SIGKILL, not the call: the
// loop goes on until nothing is left.
void reap_all(const std::set<pid_t>& tree, std::chrono::milliseconds patience) {
  const auto give_up = Clock::now() + patience;
  bool killed = false;
  for (;;) {
    bool left = false;
    for (pid_t pid : tree) {
      if (::waitpid(pid, nullptr, WNOHANG) == pid) continue;
      if (exists(pid)) left = true;
    }
    if (!left) return;
    if (!killed && Clock::now() > give_up) {
      for (pid_t pid : tree) ::kill(pid, SIGKILL);
      killed = true;
    }
    std::this_thread::sleep_for(10ms);
  }
}

bool Keyring::start() {
  const std::string password = base::random_hex32();
  const std::string script =
      "printf %s " + password +
      " | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1";
  // Taken before the daemon is launched, because the destructor ends whatever children are not in
  // this set.
  before_ = children();
  return std::system(script.c_str()) == 0;
}

Keyring::~Keyring() {
  // The daemon left its starter behind; as subreaper this process is now its parent.
  std::set<pid_t> started;
  for (pid_t pid : children()) {
    if (!before_.contains(pid)) started.insert(pid);
  }
  for (pid_t pid : started) ::kill(pid, SIGTERM);
  reap_all(started, 5s);
}

bool Run::start(const Subject& subject) {
  int fds[2];
  // Close-on-exec keeps both pipe ends out of the subject; the copy made on descriptor 1 lacks the
  // flag and survives the exec.
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  std::vector<std::string> args{subject.program};
  args.insert(args.end(), subject.args.begin(), subject.args.end());
  // The inherited value is dropped first, so the subject sees a single XDG_DATA_HOME.
  std::vector<std::string> env =
      fixtures::environment_without([](std::string_view name) { return name == "XDG_DATA_HOME"; });
  env.push_back("XDG_DATA_HOME=" + subject.data_home.string());
  const fixtures::CStrings argv(args);
  const fixtures::CStrings envp(env);
  const int spawned =
      ::posix_spawn(&pid_, subject.program.c_str(), &actions, nullptr, argv.get(), envp.get());
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (spawned != 0) {
    // After a failed spawn the pid is unspecified; -1 keeps the destructor from signalling a
    // stranger.
    pid_ = -1;
    ::close(fds[0]);
    return false;
  }
  out_ = fds[0];
  return true;
}

// Output piles up in `seen_` across calls, so a line printed before the call is found at once. The
// line end is part of the match: "window 1" is not met by "window 12".
bool Run::wait_for_line(std::string_view line, std::chrono::milliseconds bound) {
  const std::string wanted = std::string(line) + "\n";
  const auto deadline = Clock::now() + bound;
  while (seen_.find(wanted) == std::string::npos) {
    if (out_ < 0 || Clock::now() >= deadline) return false;
    pollfd p{out_, POLLIN, 0};
    // Waits a second at most before the deadline is checked again, so the return can come about
    // that much after `bound`.
    if (::poll(&p, 1, 1000) < 0) return false;
    // Readable data goes before a hangup, since a subject that has ended may have left its last
    // lines in the pipe.
    if ((p.revents & POLLIN) == 0) {
      if ((p.revents & (POLLHUP | POLLERR)) != 0) return false;
      continue;
    }
    char chunk[256];
    const ssize_t n = ::read(out_, chunk, sizeof(chunk));
    if (n <= 0) return false;
    seen_.append(chunk, static_cast<std::size_t>(n));
  }
  return true;
}

Run::~Run() {
  if (pid_ > 0) {
    // Listed before the signal: once the subject is gone, its children have another parent and
    // could not be traced from its pid.
    const std::set<pid_t> tree = fixtures::process_tree(pid_);
    ::kill(pid_, SIGTERM);
    // WebKit's processes end once their parent is gone; nothing of the run may outlive it.
    reap_all(tree, 10s);
  }
  // Closed last, so that processes still writing while they end do not meet a broken pipe.
  if (out_ >= 0) ::close(out_);
}

std::expected<void, std::string> prepare_connected_start(const fs::path& data_home,
                                                         std::string_view identifier,
                                                         const std::string& console,
                                                         std::string_view access) {
  const fs::path folder = data_home / identifier;
  // A folder that could not be made shows up as the failed write below.
  std::error_code ignored;
  fs::create_directories(folder, ignored);
  if (auto written = base::write_whole(folder / veldro::shell::kConsoleUrlFile, console);
      !written) {
    return std::unexpected(std::string("cannot write the console address"));
  }
  auto store = platform::make_secret_service_store();
  if (auto saved = veldro::access_vault::platform::write(*store, console, access); !saved) {
    return std::unexpected("cannot save the access: " + saved.error());
  }
  return {};
}

std::expected<base::json::Value, std::string> read_console_script(const fs::path& path) {
  auto text = base::read_bounded(path, 16u << 20);
  if (!text) return std::unexpected("cannot read the console script " + path.string());
  return fixtures::FakeConsole::load_script(*text);
}

}  // namespace bench
