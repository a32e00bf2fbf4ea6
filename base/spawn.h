// The settings of one posix_spawn that every child of this program gets: default signal handling
// and nothing blocked whatever this process set for itself, chosen descriptors on the standard
// streams, and no other descriptor inherited.
#pragma once

#include <spawn.h>

namespace base {

class SpawnSettings {
 public:
  SpawnSettings();
  ~SpawnSettings();
  SpawnSettings(const SpawnSettings&) = delete;
  SpawnSettings& operator=(const SpawnSettings&) = delete;

  // Puts `fd` on the child's descriptor `target`, or /dev/null opened with `null_flags` when `fd`
  // is -1.
  void redirect(int fd, int target, int null_flags);
  // Closes every descriptor above standard error in the child; comes after the redirections.
  void close_the_rest();

  // The first error (an errno value) met while building the settings; 0 when they are usable.
  int error() const { return error_; }
  const posix_spawn_file_actions_t* actions() const { return &actions_; }
  const posix_spawnattr_t* attributes() const { return &attributes_; }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attributes_;
  bool have_actions_ = false;
  bool have_attributes_ = false;
  int error_ = 0;
};

}  // namespace base
