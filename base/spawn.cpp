// Spawn settings shared by every child process of the program.
#include "base/spawn.h"

#include <signal.h>
#include <unistd.h>

#include <initializer_list>

namespace base {

// Builds the file actions and attributes for one posix_spawn, keeping the first failure in error_.
// Once that is set, redirect and close_the_rest do nothing, so a caller can make all its calls and
// check error() once.
SpawnSettings::SpawnSettings() {
  error_ = posix_spawn_file_actions_init(&actions_);
  if (error_ != 0) return;
  have_actions_ = true;
  error_ = posix_spawnattr_init(&attributes_);
  if (error_ != 0) return;
  have_attributes_ = true;
  sigset_t none;
  sigset_t defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (const int signal : {SIGPIPE, SIGCHLD, SIGINT, SIGTERM}) sigaddset(&defaults, signal);
  error_ = posix_spawnattr_setsigmask(&attributes_, &none);
  if (error_ == 0) error_ = posix_spawnattr_setsigdefault(&attributes_, &defaults);
  if (error_ == 0) {
    // posix_spawn applies the mask and the default set only when these flags are set.
    error_ = posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
}

SpawnSettings::~SpawnSettings() {
  // Only what was initialised may be destroyed.
  if (have_attributes_) posix_spawnattr_destroy(&attributes_);
  if (have_actions_) posix_spawn_file_actions_destroy(&actions_);
}

void SpawnSettings::redirect(int fd, int target, int null_flags) {
  if (error_ != 0) return;
  error_ = fd >= 0
               ? posix_spawn_file_actions_adddup2(&actions_, fd, target)
               : posix_spawn_file_actions_addopen(&actions_, target, "/dev/null", null_flags, 0);
}

void SpawnSettings::close_the_rest() {
  // File actions run in the order added, so closing earlier would take away descriptors that a
  // later dup2 needs.
  if (error_ == 0) error_ = posix_spawn_file_actions_addclosefrom_np(&actions_, STDERR_FILENO + 1);
}

}  // namespace base
