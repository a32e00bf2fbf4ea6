/*
 * Takes snapshots of /proc: one pass maps each process to its parent and command, and the
 * descendants of a process are found by turning that map round into parent-to-children and walking
 * it.
 */
#include "testing/processes.h"

#include <sys/wait.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <vector>

namespace fixtures {

std::map<pid_t, ProcessInfo> all_processes() {
  std::map<pid_t, ProcessInfo> out;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    // A process may end between the listing and this read; it is then left out.
    if (!std::getline(stat, line)) continue;
    // The command is in parentheses and may hold spaces; the parent follows it.
    const auto open = line.find('(');
    // The last parenthesis, since the command may hold some itself: "7 (a) b) S 1" gives the
    // command "a) b", state S and parent 1.
    const auto close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    char state = 0;
    int parent = 0;
    if (std::sscanf(line.c_str() + close + 1, " %c %d", &state, &parent) != 2) continue;
    out[std::stoi(name)] = {parent, line.substr(open + 1, close - open - 1)};
  }
  return out;
}

std::set<pid_t> process_tree(pid_t root) {
  const auto processes = all_processes();
  std::multimap<pid_t, pid_t> children;
  for (const auto& [pid, info] : processes) children.emplace(info.parent, pid);
  std::set<pid_t> tree{root};
  std::vector<pid_t> pending{root};
  while (!pending.empty()) {
    const pid_t next = pending.back();
    pending.pop_back();
    auto [begin, end] = children.equal_range(next);
    for (auto it = begin; it != end; ++it) {
      // Only a newly inserted pid is queued, so the walk ends even if the snapshot held a loop.
      if (tree.insert(it->second).second) pending.push_back(it->second);
    }
  }
  return tree;
}

std::string command_of(pid_t pid) {
  std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(comm, name);
  return name;
}

// A running child makes waitpid() return 0. One that has exited is reaped by this very call, which
// still gives false; a later call may then give true.
bool no_children_left() { return ::waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD; }

}  // namespace fixtures
