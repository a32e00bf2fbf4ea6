// The real system services of the desktop bridge.
#include "src/desktop/services.h"

#include <system_error>

#include "base/crypto.h"

namespace veldro::desktop {

std::optional<std::filesystem::path> executable_folder() {
  std::error_code error;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error || !exe.has_parent_path()) return std::nullopt;
  return exe.parent_path();
}

std::uint64_t uuid_random() {
  const auto bytes = base::uuid_v4_bytes();
  std::uint64_t r = 0;
  for (std::size_t i = 8; i < 16; ++i) r = (r << 8) | bytes[i];
  return r;
}

}  // namespace veldro::desktop
