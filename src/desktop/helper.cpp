// The helper file check: status, open, digest and signature, each step followed by a re-check
// that the path still names the file first seen.
#include "src/desktop/helper.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <span>
#include <vector>

#include "base/encoding.h"
#include "base/files.h"
#include "desktop/helper_pin.h"

namespace veldro::desktop {
namespace {

// What a status query says about a file that a swap would change.
struct Identity {
  dev_t device;
  ino_t inode;
  mode_t mode;
  time_t mtime_seconds;
  long mtime_nanoseconds;
  off_t size;

  bool operator==(const Identity&) const = default;
};

Identity identity_of(const struct stat& status) {
  return {status.st_dev,         status.st_ino,          status.st_mode,
          status.st_mtim.tv_sec, status.st_mtim.tv_nsec, status.st_size};
}

// The path, not following a final link, still names the file `identity` describes.
bool still_same(const std::filesystem::path& path, const Identity& identity) {
  struct stat status;
  return ::lstat(path.c_str(), &status) == 0 && identity_of(status) == identity;
}

}  // namespace

std::optional<HelperTrust> HelperTrust::of_build() {
  if (!build::kHelperPinned) return std::nullopt;
  const auto digest = base::hex_decode(build::kHelperSha256);
  if (!digest || digest->size() != base::Sha256Digest{}.size()) return std::nullopt;
  HelperTrust trust;
  trust.pin.size = build::kHelperSize;
  std::copy(digest->begin(), digest->end(), trust.pin.digest.begin());
  trust.pin.requirement = std::string(build::kHelperRequirement);
  trust.signature = platform::system_code_signature(trust.pin.requirement);
  return trust;
}

std::expected<PinnedHelper, Refused> PinnedHelper::in_resources(
    const std::filesystem::path& resources, HelperTrust trust) {
  PinnedHelper helper(resources / "desktop" / "qor-driver", std::move(trust));
  if (!helper.verify()) return std::unexpected(Refused{});
  return helper;
}

std::expected<PinnedHelper, Refused> PinnedHelper::in_resources(
    const std::filesystem::path& resources) {
  auto trust = HelperTrust::of_build();
  if (!trust) return std::unexpected(Refused{});
  return in_resources(resources, std::move(*trust));
}

std::optional<base::UniqueFd> PinnedHelper::verify() const {
  if (!trust_.signature) return std::nullopt;
  struct stat status;
  if (::lstat(path_.c_str(), &status) != 0) return std::nullopt;
  // Only this user or root may have changed it: whoever else owns it could rewrite it in place
  // between the check and the launch.
  const bool owner_ok = status.st_uid == ::geteuid() || status.st_uid == 0;
  const bool shape_ok = S_ISREG(status.st_mode) && status.st_nlink == 1 && owner_ok &&
                        (status.st_mode & 022) == 0 && (status.st_mode & 0111) != 0 &&
                        status.st_size >= 0 &&
                        static_cast<std::uint64_t>(status.st_size) == trust_.pin.size;
  if (!shape_ok) return std::nullopt;
  const Identity identity = identity_of(status);
  if (trust_.checkpoint) trust_.checkpoint(helper::Checkpoint::kExamined);

  // O_NONBLOCK: a pipe swapped in after the status query must not hang the open; the identity
  // check below refuses it anyway.
  base::UniqueFd file(::open(path_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!file.valid()) return std::nullopt;
  struct stat opened;
  if (::fstat(file.get(), &opened) != 0 || identity_of(opened) != identity) return std::nullopt;

  const auto digest = helper::digest(file.get());
  if (!digest || *digest != trust_.pin.digest) return std::nullopt;
  if (trust_.checkpoint) trust_.checkpoint(helper::Checkpoint::kHashed);
  if (!still_same(path_, identity)) return std::nullopt;
  if (!trust_.signature->verify(path_)) return std::nullopt;
  if (!still_same(path_, identity)) return std::nullopt;
  return file;
}

namespace helper {

std::optional<base::Sha256Digest> digest(int fd) {
  base::Sha256Stream stream;
  std::vector<std::uint8_t> block(kDigestBlockBytes);
  std::uint64_t total = 0;
  for (;;) {
    const ssize_t got = ::read(fd, block.data(), block.size());
    if (got < 0) return std::nullopt;
    if (got == 0) return stream.finish();
    total += static_cast<std::uint64_t>(got);
    if (total > kMaxHelperBytes) return std::nullopt;
    stream.update(std::span(block).first(static_cast<std::size_t>(got)));
  }
}

}  // namespace helper
}  // namespace veldro::desktop
