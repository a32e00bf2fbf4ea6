// Child processes in tests: building a child's argument and environment lists (this process's
// environment less some names, or with folders of its own, the null-terminated pointer arrays
// posix_spawn and exec take), starting one with its output in a log, waiting on what it does,
// and checking that none is left.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

namespace fixtures {

// This process's environment without the entries whose name `drop(name)` accepts.
template <typename Drop>
std::vector<std::string> environment_without(Drop drop) {
  std::vector<std::string> env;
  for (char** at = environ; *at != nullptr; ++at) {
    const std::string_view entry = *at;
    if (!drop(entry.substr(0, entry.find('=')))) env.emplace_back(entry);
  }
  return env;
}

// The null-terminated pointer array over `strings`, which must outlive it unchanged.
class CStrings {
 public:
  explicit CStrings(std::vector<std::string>& strings) {
    pointers_.reserve(strings.size() + 1);
    for (auto& text : strings) pointers_.push_back(text.data());
    pointers_.push_back(nullptr);
  }
  char* const* get() const { return pointers_.data(); }

 private:
  std::vector<char*> pointers_;
};

// Calls `done` every `every` until it holds (true) or `bound` has passed (false): for what another
// process does, which no injected clock can move.
inline bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds bound,
                     std::chrono::milliseconds every = std::chrono::milliseconds(100)) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(every);
  }
  return true;
}

// True when this process has no child left, running or unreaped.
inline bool no_child_left() { return ::waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD; }

// This process's environment for a program that runs with a home and XDG folders of its own under
// `root` (made here, for the owner only).
inline std::vector<std::string> isolated_environment(const std::filesystem::path& root) {
  auto env = environment_without(
      [](std::string_view name) { return name == "HOME" || name.starts_with("XDG_"); });
  const std::pair<const char*, const char*> folders[] = {{"home", "HOME"},
                                                         {"data", "XDG_DATA_HOME"},
                                                         {"config", "XDG_CONFIG_HOME"},
                                                         {"cache", "XDG_CACHE_HOME"},
                                                         {"state", "XDG_STATE_HOME"},
                                                         {"runtime", "XDG_RUNTIME_DIR"}};
  for (const auto& [sub, name] : folders) {
    std::filesystem::create_directories(root / sub);
    std::filesystem::permissions(root / sub, std::filesystem::perms::owner_all);
    env.push_back(std::string(name) + "=" + (root / sub).string());
  }
  return env;
}

// Starts `program` (no arguments) with `env`, its standard output and error appended to `log`;
// its pid, or -1. With `own_group` it leads a process group of its own, as a job a shell starts
// does, so that a signal to the group (a terminal's Ctrl+C) reaches it and all it started.
inline pid_t spawn_logged(const std::string& program, std::vector<std::string> env,
                          const std::filesystem::path& log, bool own_group = false) {
  std::vector<std::string> args = {program};
  CStrings argv(args);
  CStrings envp(env);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  if (own_group) {
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
  }
  pid_t pid = -1;
  if (posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.get(), envp.get()) != 0) {
    pid = -1;
  }
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

}  // namespace fixtures
