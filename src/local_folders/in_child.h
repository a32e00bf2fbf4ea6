// Runs a check in a child process, as the unprivileged user "nobody" when asked and the tests run
// as root, so the system's own access checks apply to it.
#pragma once

#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <string>

namespace veldro::local_folders {

inline constexpr uid_t kNobody = 65534;

// Runs `body` in a child process (as "nobody" when asked and we are root) and gives what it
// returned, or nullopt when no answer came within `guard_ms` (the child is then killed).
inline std::optional<std::string> in_child(const std::function<std::string()>& body, int guard_ms,
                                           bool unprivileged) {
  int fds[2];
  if (::pipe(fds) != 0) return std::nullopt;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    if (unprivileged && ::geteuid() == 0 &&
        (::setgroups(0, nullptr) != 0 || ::setresgid(kNobody, kNobody, kNobody) != 0 ||
         ::setresuid(kNobody, kNobody, kNobody) != 0)) {
      ::_exit(1);
    }
    const std::string answer = body();
    if (::write(fds[1], answer.data(), answer.size()) < 0) ::_exit(1);
    ::_exit(0);
  }
  ::close(fds[1]);
  std::optional<std::string> answer;
  pollfd ready{fds[0], POLLIN, 0};
  if (pid > 0 && ::poll(&ready, 1, guard_ms) == 1) {
    answer.emplace();
    char chunk[4096];
    ssize_t n;
    while ((n = ::read(fds[0], chunk, sizeof chunk)) > 0)
      answer->append(chunk, static_cast<std::size_t>(n));
  }
  if (pid > 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  ::close(fds[0]);
  return answer;
}

}  // namespace veldro::local_folders
