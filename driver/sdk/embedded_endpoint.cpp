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

// The comparison in fits is strict, so the longest default path is 99 bytes, inside the 103 that
// validate_socket_path accepts.
constexpr std::size_t kDefaultPathLimit = 100;
constexpr std::int64_t kProbeConnectTimeoutMs = 1'000;

std::string system_text(int code) { return std::system_category().message(code); }

// lstat of the path; the error is the errno value.
std::expected<struct stat, int> status_of(std::string_view path) {
  struct stat info {};
  if (::lstat(std::string(path).c_str(), &info) != 0) return std::unexpected(errno);
  return info;
}

// An inode number is unique only within one device, so the two are kept and compared together.
EndpointIdentity identity_of(const struct stat& info) {
  return EndpointIdentity{static_cast<std::int64_t>(info.st_dev),
                          static_cast<std::uint64_t>(info.st_ino)};
}

bool fits(const std::string& path) { return base::utf8_lossy(path).size() < kDefaultPathLimit; }

// A real folder of this user that nobody else may enter or list.
bool private_folder(const char* path) {
  struct stat info {};
  // Because lstat does not follow links, a symlink to a private folder is refused too. The mask
  // tests group and other bits: 0700 passes, while 0750 leaves 050 and fails.
  return ::lstat(path, &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::geteuid() &&
         (info.st_mode & 077) == 0;
}

// A fresh folder "qor-XXXXXX" (mode 0700) in `parent`.
std::expected<std::string, std::string> fresh_folder(const std::filesystem::path& parent) {
  // mkdtemp overwrites the six X characters in place, so the string must be writable and holds the
  // real folder name afterwards.
  std::string pattern = (parent / "qor-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    return std::unexpected("cannot create a socket folder in " + parent.string() + ": " +
                           system_text(errno));
  }
  return pattern;
}

}  // namespace

SocketFolder& SocketFolder::operator=(SocketFolder&& other) noexcept {
  // Without this test a self-move would delete the very folder the object is meant to keep.
  if (this != &other) {
    remove();
    // Emptying the source keeps its destructor from removing the folder that now belongs here.
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

SocketFolder::~SocketFolder() { remove(); }

void SocketFolder::remove() {
  // rmdir removes only an empty folder, so the socket has to be unlinked first. A failure is
  // ignored, and the path is forgotten either way, so there is no second attempt.
  if (!path_.empty()) ::rmdir(path_.c_str());
  path_.clear();
}

std::expected<DefaultSocket, std::string> default_socket_path(std::string_view instance_id) {
  // Process 4242 with an instance id starting "1b9d6bcd-" gets "qor-4242-1b9d6bcd.sock".
  const std::string name =
      "qor-" + std::to_string(::getpid()) + "-" + std::string(instance_id.substr(0, 8)) + ".sock";
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && *runtime == '/' && private_folder(runtime)) {
    std::string joined = (std::filesystem::path(runtime) / name).string();
    // The empty SocketFolder means nothing is removed later: the runtime folder was not made here.
    if (fits(joined)) return DefaultSocket{std::move(joined), SocketFolder()};
  }
  const char* tmpdir = std::getenv("TMPDIR");
  std::filesystem::path parent = tmpdir != nullptr && *tmpdir != '\0' ? tmpdir : "/tmp";
  // The fresh folder's name is as long as its pattern.
  if (!fits((parent / "qor-XXXXXX" / name).string())) parent = "/tmp";
  auto folder = fresh_folder(parent);
  if (!folder) return std::unexpected(folder.error());
  // The path must be built before the folder string is moved into the SocketFolder below.
  std::string joined = (std::filesystem::path(*folder) / name).string();
  return DefaultSocket{std::move(joined), SocketFolder(std::move(*folder))};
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
    // Nothing at the path is the normal case and needs no clearing. Any other lstat error, such as
    // a denied parent folder, stops the launch.
    if (first.error() == ENOENT) return {};
    return fail(system_text(first.error()));
  }
  if (!S_ISSOCK(first->st_mode)) return fail("refusing to replace a non-socket path or symlink");
  if (auto live = core::socket_io::connect_unix(path, kProbeConnectTimeoutMs)) {
    return fail("a process is already accepting connections");
  }
  // Nobody accepts on it: stale, unless it was swapped for another file meanwhile.
  auto second = status_of(path);
  // A socket that vanishes between the two looks also ends here, unlike one that was absent from
  // the beginning.
  if (!second) return fail("stale socket changed during preflight: " + system_text(second.error()));
  if (!S_ISSOCK(second->st_mode) || identity_of(*second) != identity_of(*first)) {
    return fail("stale socket identity changed during preflight");
  }
  if (::unlink(std::string(path).c_str()) != 0) {
    return fail("cannot remove stale socket: " + system_text(errno));
  }
  return {};
}

// bind creates the file before listen is called, so true means only that connecting is worth a
// try.
bool endpoint_may_be_ready(std::string_view path) {
  auto info = status_of(path);
  return info && S_ISSOCK(info->st_mode);
}

std::expected<EndpointIdentity, std::string> capture_endpoint_identity(std::string_view path) {
  auto info = status_of(path);
  if (!info)
    return std::unexpected("inspect embedded socket after readiness: " + system_text(info.error()));
  // The match is exact: 0700 and 0400 are refused along with modes open to others.
  if (!S_ISSOCK(info->st_mode) || (info->st_mode & 0777) != 0600) {
    return std::unexpected(std::string("embedded endpoint is not a private 0600 Unix socket"));
  }
  // A socket of another user is theirs to serve, whatever its mode says.
  if (info->st_uid != ::geteuid()) {
    return std::unexpected(std::string("embedded endpoint is not owned by this user"));
  }
  return identity_of(*info);
}

void cleanup_owned_endpoint(std::string_view path, const EndpointIdentity& identity) {
  auto info = status_of(path);
  if (info && identity_of(*info) == identity) ::unlink(std::string(path).c_str());
}

void remove_left_socket(std::string_view path) {
  auto info = status_of(path);
  // No identity is compared here, so type and owner decide alone; a plain file or another user's
  // socket stays.
  if (info && S_ISSOCK(info->st_mode) && info->st_uid == ::geteuid()) {
    ::unlink(std::string(path).c_str());
  }
}

}  // namespace qor::sdk
