// Child processes through posix_spawn, with explicit descriptors and environment, always reaped.
#include "driver/sdk/child_process.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <system_error>
#include <utility>

#include "base/files.h"
#include "base/spawn.h"

namespace qor::sdk {
namespace {

std::string system_text(int code) { return std::system_category().message(code); }

std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (auto& text : texts) out.push_back(text.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

std::optional<int> ExitStatus::code() const {
  if (WIFEXITED(raw)) return WEXITSTATUS(raw);
  return std::nullopt;
}

std::expected<ChildProcess, std::string> ChildProcess::spawn(const SpawnRequest& request) {
  std::vector<std::string> argv_texts;
  argv_texts.reserve(request.args.size() + 1);
  argv_texts.push_back(request.program);
  argv_texts.insert(argv_texts.end(), request.args.begin(), request.args.end());
  std::vector<std::string> env_texts = request.environment;
  auto argv = pointers(argv_texts);
  auto envp = pointers(env_texts);
  if (request.executable_fd >= 0) return spawn_from_descriptor(request, argv.data(), envp.data());

  base::SpawnSettings setup;
  setup.redirect(request.stdin_fd, STDIN_FILENO, O_RDONLY);
  setup.redirect(request.stdout_fd, STDOUT_FILENO, O_WRONLY);
  if (!request.inherit_stderr) setup.redirect(-1, STDERR_FILENO, O_WRONLY);
  setup.close_the_rest();
  if (setup.error() != 0) return std::unexpected(system_text(setup.error()));

  ChildProcess child;
  const int error = ::posix_spawn(&child.pid_, request.program.c_str(), setup.actions(),
                                  setup.attributes(), argv.data(), envp.data());
  if (error != 0) {
    child.pid_ = -1;
    return std::unexpected(system_text(error));
  }
  return child;
}

// posix_spawn can only run a path; this is the same child made by hand: default signal handling
// and nothing blocked, the standard streams wired as asked, no other descriptor inherited, and
// the program run from its descriptor. Between fork and exec only async-signal-safe calls.
std::expected<ChildProcess, std::string> ChildProcess::spawn_from_descriptor(
    const SpawnRequest& request, char* const* argv, char* const* envp) {
  base::UniqueFd null_device(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!null_device.valid()) return std::unexpected(system_text(errno));
  int report[2];  // the child's exec error, if any; closed by a successful exec
  if (::pipe2(report, O_CLOEXEC) != 0) return std::unexpected(system_text(errno));
  base::UniqueFd report_read(report[0]);
  base::UniqueFd report_write(report[1]);
  const int input = request.stdin_fd >= 0 ? request.stdin_fd : null_device.get();
  const int output = request.stdout_fd >= 0 ? request.stdout_fd : null_device.get();
  const int executable = request.executable_fd;
  // For kernels without close_range's close-on-exec flag: every descriptor number up to the limit.
  const long open_max = ::sysconf(_SC_OPEN_MAX);
  const int last_fd = open_max > 0 && open_max < INT_MAX ? static_cast<int>(open_max) - 1 : 65'535;

  sigset_t all;
  sigset_t previous;
  sigfillset(&all);
  // No handler of this process may run in the child before its exec.
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);
  const pid_t pid = ::fork();
  if (pid == 0) {
    struct sigaction defaults {};
    defaults.sa_handler = SIG_DFL;
    for (const int signal : {SIGPIPE, SIGCHLD, SIGINT, SIGTERM}) {
      ::sigaction(signal, &defaults, nullptr);
    }
    const bool wired = ::dup2(input, STDIN_FILENO) >= 0 && ::dup2(output, STDOUT_FILENO) >= 0 &&
                       (request.inherit_stderr || ::dup2(null_device.get(), STDERR_FILENO) >= 0);
    // Everything above standard error goes at the exec; the report pipe and the executable's
    // descriptor are close-on-exec already.
    if (::close_range(STDERR_FILENO + 1, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
      for (int fd = STDERR_FILENO + 1; fd <= last_fd; ++fd) (void)::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    if (wired) {
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      ::fexecve(executable, argv, envp);
      // A script's interpreter reopens it through /dev/fd/N, which must outlive the exec.
      if (errno == ENOENT && ::fcntl(executable, F_SETFD, 0) == 0) {
        ::fexecve(executable, argv, envp);
      }
    }
    const int error = errno;
    (void)!::write(report_write.get(), &error, sizeof error);
    ::_exit(127);
  }
  const int fork_error = errno;
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (pid < 0) return std::unexpected(system_text(fork_error));

  ChildProcess child;
  child.pid_ = pid;
  (void)report_write.close();
  int error = 0;
  ssize_t got;
  while ((got = ::read(report_read.get(), &error, sizeof error)) < 0 && errno == EINTR) {
  }
  if (got == static_cast<ssize_t>(sizeof error)) {
    (void)child.wait();
    return std::unexpected(system_text(error));
  }
  return child;
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), status_(std::exchange(other.status_, std::nullopt)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    kill_and_reap();
    pid_ = std::exchange(other.pid_, -1);
    status_ = std::exchange(other.status_, std::nullopt);
  }
  return *this;
}

ChildProcess::~ChildProcess() { kill_and_reap(); }

void ChildProcess::kill_and_reap() {
  if (!running()) return;
  // Once killed the child ends at once; waiting here is only the kernel's teardown, and it keeps
  // a zombie from outliving its handle.
  (void)kill();
  (void)wait();
}

std::expected<std::optional<ExitStatus>, std::string> ChildProcess::try_wait() {
  if (status_) return status_;
  if (pid_ <= 0) return std::unexpected(system_text(ECHILD));
  int raw = 0;
  pid_t reaped;
  while ((reaped = ::waitpid(pid_, &raw, WNOHANG)) < 0 && errno == EINTR) {
  }
  if (reaped < 0) return std::unexpected(system_text(errno));
  if (reaped == 0) return std::optional<ExitStatus>();
  status_ = ExitStatus{raw};
  return status_;
}

std::expected<void, std::string> ChildProcess::kill() {
  if (!running()) return {};
  if (::kill(pid_, SIGKILL) != 0) return std::unexpected(system_text(errno));
  return {};
}

std::expected<ExitStatus, std::string> ChildProcess::wait() {
  if (status_) return *status_;
  if (pid_ <= 0) return std::unexpected(system_text(ECHILD));
  int raw = 0;
  while (::waitpid(pid_, &raw, 0) < 0) {
    if (errno != EINTR) return std::unexpected(system_text(errno));
  }
  status_ = ExitStatus{raw};
  return *status_;
}

}  // namespace qor::sdk
