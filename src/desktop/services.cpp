// The real system services of the desktop bridge.
#include "src/desktop/services.h"

#include <system_error>

namespace veldro::desktop {

std::optional<std::filesystem::path> executable_folder() {
  std::error_code error;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error || !exe.has_parent_path()) return std::nullopt;
  return exe.parent_path();
}

}  // namespace veldro::desktop
