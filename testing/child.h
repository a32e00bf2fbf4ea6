// Building a child process's argument and environment lists in tests: this process's environment
// less some names, and the null-terminated pointer arrays posix_spawn and exec take.
#pragma once

#include <unistd.h>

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

}  // namespace fixtures
