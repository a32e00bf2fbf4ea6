// The processes of this machine as /proc shows them: for tests and benchmarks that look at what
// a program spawned (WebKit's web and network processes, their sandbox helpers).
#pragma once

#include <sys/types.h>

#include <map>
#include <set>
#include <string>

namespace fixtures {

struct ProcessInfo {
  pid_t parent = 0;
  std::string command;
};

// Every process that could be read, by id.
std::map<pid_t, ProcessInfo> all_processes();

// The process and all its descendants.
std::set<pid_t> process_tree(pid_t root);

// The command name of a process (its comm, at most 15 characters); empty once it is gone.
std::string command_of(pid_t pid);

// Whether this process has no child left, running or unreaped.
bool no_children_left();

}  // namespace fixtures
