// A child process started with an explicit argument vector and environment, its standard streams
// wired as asked and no other descriptor inherited; it is always reaped, and killed first if it
// still runs when its handle goes.
#pragma once

#include <sys/types.h>

#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace qor::sdk {

// How a child ended, from its raw wait status.
struct ExitStatus {
  int raw = 0;
  std::optional<int> code() const;  // the value passed to exit; none when a signal ended it
  bool success() const { return raw == 0; }
};

struct SpawnRequest {
  std::string program;  // what runs, and the child's argv[0]
  // When set, the file open on this descriptor runs instead of whatever `program` names now, so
  // a file checked through the descriptor cannot be swapped before it starts. A script works
  // too: its interpreter then reads it through the descriptor, left open for it.
  int executable_fd = -1;
  std::vector<std::string> args;         // without the program name
  std::vector<std::string> environment;  // "NAME=value" entries, the child's whole environment
  int stdin_fd = -1;                     // becomes the child's standard input; /dev/null when -1
  int stdout_fd = -1;                    // /dev/null when -1
  bool inherit_stderr = false;           // this process' standard error, else /dev/null
};

class ChildProcess {
 public:
  // The error is the system's text.
  static std::expected<ChildProcess, std::string> spawn(const SpawnRequest& request);

  ChildProcess() = default;
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // Kills and reaps a child that still runs.
  ~ChildProcess();

  pid_t pid() const { return pid_; }
  bool running() const { return pid_ > 0 && !status_; }

  // The exit status if the child has ended (reaping it), without waiting; an error is the
  // system's text.
  std::expected<std::optional<ExitStatus>, std::string> try_wait();
  // Sends SIGKILL unless the child was already reaped.
  std::expected<void, std::string> kill();
  // Waits for the child to end and reaps it.
  std::expected<ExitStatus, std::string> wait();

 private:
  void kill_and_reap();
  static std::expected<ChildProcess, std::string> spawn_from_descriptor(const SpawnRequest& request,
                                                                        char* const* argv,
                                                                        char* const* envp);

  pid_t pid_ = -1;
  std::optional<ExitStatus> status_;
};

}  // namespace qor::sdk
