// What the desktop bridge's pairing, consent and permission commands and its relay pump use of the
// system; tests substitute each member.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "base/clock.h"
#include "base/http.h"
#include "platform/opener.h"
#include "platform/os_permissions.h"
#include "src/desktop/embedded.h"
#include "src/desktop/helper.h"
#include "src/desktop/relay_client.h"

namespace veldro::desktop {

// Takes the System Settings pane addresses and opens nothing: they name macOS panes, and on
// Linux the permissions they grant are never missing.
class IgnoredPanes final : public platform::Opener {
 public:
  std::expected<void, std::error_code> open(std::string_view) override { return {}; }
};

// The folder of the running executable: the application's resources, where the driver helper
// lives ("desktop/qor-driver" inside it). None when it cannot be read.
std::optional<std::filesystem::path> executable_folder();

struct Services {
  const base::Clock* clock = &base::real_clock();
  base::Sleeper* sleeper = &base::real_sleeper();
  // The pump's back-off draws.
  std::function<std::uint64_t()> random = relay::backoff_random;
  std::shared_ptr<platform::OsPermissions> permissions = platform::system_os_permissions();
  // Opens the System Settings pane of a missing permission.
  std::shared_ptr<platform::Opener> panes = std::make_shared<IgnoredPanes>();
  // The application's resource folder; none when it cannot be resolved.
  std::function<std::optional<std::filesystem::path>()> resources = executable_folder;
  // What the helper file is checked against; none refuses every helper.
  std::optional<HelperTrust> trust = HelperTrust::of_build();
  EmbeddedHost::Timing timing;
  // Tests only: how the relay's address is reached (loopback mapping, test CA).
  base::HttpRouting routing;
};

}  // namespace veldro::desktop
