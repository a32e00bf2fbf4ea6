// Child processes in tests: building a child's argument and environment lists (this process's
// environment less some names, the null-terminated pointer arrays posix_spawn and exec take), and
// checking that none is left.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>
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

// True when this process has no child left, running or unreaped.
inline bool no_child_left() { return ::waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD; }

}  // namespace fixtures
