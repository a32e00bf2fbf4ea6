// The helper's socket file: default path, stale-socket removal, privacy check, owned clean-up.
#include "driver/sdk/embedded_endpoint.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "base/encoding.h"
#include "driver/core/socket_io.h"
#include "driver/sdk/embedded_options.h"

namespace qor::sdk {
namespace {

constexpr std::size_t kDefaultPathLimit = 100;
constexpr std::int64_t kProbeConnectTimeoutMs = 1'000;

std::string system_text(int code) { return std::system_category().message(code); }

// lstat of the path; the error is the errno value.
std::expected<struct stat, int> status_of(std::string_view path) {
  struct stat info {};
  if (::lstat(std::string(path).c_str(), &info) != 0) return std::unexpected(errno);
  return info;
}

EndpointIdentity identity_of(const struct stat& info) {
  return EndpointIdentity{static_cast<std::int64_t>(info.st_dev),
                          static_cast<std::uint64_t>(info.st_ino)};
}

}  // namespace

std::string default_socket_path(std::string_view instance_id) {
  const std::string name =
      "qor-" + std::to_string(::getpid()) + "-" + std::string(instance_id.substr(0, 8)) + ".sock";
  const char* tmpdir = std::getenv("TMPDIR");
  const std::filesystem::path folder = tmpdir != nullptr && *tmpdir != '\0' ? tmpdir : "/tmp";
  const std::string joined = (folder / name).string();
  if (base::utf8_lossy(joined).size() < kDefaultPathLimit) return joined;
  return "/tmp/" + name;
}

std::expected<void, EndpointError> prepare_endpoint(std::string_view path) {
  if (auto valid = validate_socket_path(path); !valid) {
    return std::unexpected(EndpointError{true, std::string(path), valid.error()});
  }
  const auto fail = [&](std::string message) {
    return std::unexpected(EndpointError{false, std::string(path), std::move(message)});
  };
  auto first = status_of(path);
  if (!first) {
    if (first.error() == ENOENT) return {};
    return fail(system_text(first.error()));
  }
  if (!S_ISSOCK(first->st_mode)) return fail("refusing to replace a non-socket path or symlink");
  if (auto live = core::socket_io::connect_unix(path, kProbeConnectTimeoutMs)) {
    return fail("a process is already accepting connections");
  }
  // Nobody accepts on it: stale, unless it was swapped for another file meanwhile.
  auto second = status_of(path);
  if (!second) return fail("stale socket changed during preflight: " + system_text(second.error()));
  if (!S_ISSOCK(second->st_mode) || identity_of(*second) != identity_of(*first)) {
    return fail("stale socket identity changed during preflight");
  }
  if (::unlink(std::string(path).c_str()) != 0) {
    return fail("cannot remove stale socket: " + system_text(errno));
  }
  return {};
}

bool endpoint_may_be_ready(std::string_view path) {
  auto info = status_of(path);
  return info && S_ISSOCK(info->st_mode);
}

std::expected<EndpointIdentity, std::string> capture_endpoint_identity(std::string_view path) {
  auto info = status_of(path);
  if (!info)
    return std::unexpected("inspect embedded socket after readiness: " + system_text(info.error()));
  if (!S_ISSOCK(info->st_mode) || (info->st_mode & 0777) != 0600) {
    return std::unexpected(std::string("embedded endpoint is not a private 0600 Unix socket"));
  }
  return identity_of(*info);
}

void cleanup_owned_endpoint(std::string_view path, const EndpointIdentity& identity) {
  auto info = status_of(path);
  if (info && identity_of(*info) == identity) ::unlink(std::string(path).c_str());
}

}  // namespace qor::sdk
