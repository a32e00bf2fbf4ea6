// Child processes through posix_spawn, with explicit descriptors and environment, always reaped.
#include "driver/sdk/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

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
  base::SpawnSettings setup;
  setup.redirect(request.stdin_fd, STDIN_FILENO, O_RDONLY);
  setup.redirect(request.stdout_fd, STDOUT_FILENO, O_WRONLY);
  if (!request.inherit_stderr) setup.redirect(-1, STDERR_FILENO, O_WRONLY);
  setup.close_the_rest();
  if (setup.error() != 0) return std::unexpected(system_text(setup.error()));

  std::vector<std::string> argv_texts;
  argv_texts.reserve(request.args.size() + 1);
  argv_texts.push_back(request.program);
  argv_texts.insert(argv_texts.end(), request.args.begin(), request.args.end());
  std::vector<std::string> env_texts = request.environment;
  auto argv = pointers(argv_texts);
  auto envp = pointers(env_texts);

  ChildProcess child;
  const int error = ::posix_spawn(&child.pid_, request.program.c_str(), setup.actions(),
                                  setup.attributes(), argv.data(), envp.data());
  if (error != 0) {
    child.pid_ = -1;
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
