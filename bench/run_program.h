// Running another program to its end from a bench: its standard output and whether it
// succeeded, for the reference tools (curl, find) and for a bench's own child runs.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <string>

extern char** environ;

namespace bench {

struct RunOptions {
  bool search_path = true;    // `program` is looked up in PATH, as a shell would
  bool keep_output = true;    // standard output is read and returned, else sent to /dev/null
  bool quiet_errors = false;  // standard error goes to /dev/null
};

// Runs `program` with `argv` (null-terminated, argv[0] included) to its end; its standard
// output (empty unless kept) when it exits with status 0, nothing otherwise.
inline std::optional<std::string> run_program(const char* program, char* const argv[],
                                              RunOptions options = {}) {
  int out[2] = {-1, -1};
  if (options.keep_output && ::pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (options.keep_output) {
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  }
  if (options.quiet_errors) posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int spawned = options.search_path
                          ? ::posix_spawnp(&pid, program, &actions, nullptr, argv, environ)
                          : ::posix_spawn(&pid, program, &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  std::string text;
  if (options.keep_output) {
    ::close(out[1]);
    char buffer[4096];
    for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, n);
    ::close(out[0]);
  }
  int status = 0;
  if (spawned != 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0) {
    return std::nullopt;
  }
  return text;
}

}  // namespace bench
