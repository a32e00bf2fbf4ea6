// The driver helper executable in the application's resources, checked against the pin the build
// fixed (size, SHA-256, code signature) with a re-check between the steps that the path still
// names the same file, so it cannot be swapped while it is being checked.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/crypto.h"
#include "base/files.h"
#include "platform/code_signature.h"
#include "src/desktop/authority.h"

namespace veldro::desktop {

struct HelperPin {
  std::uint64_t size = 0;
  base::Sha256Digest digest{};
  // The signing requirement argument: "=" followed by the requirement text.
  std::string requirement = {};
};

namespace helper {

// Steps of the check at which a test may change the file, to see the re-check that follows
// refuse it.
enum class Checkpoint {
  kExamined,  // its status was read, the file not yet opened
  kHashed,    // its digest was taken, the path not yet looked at again
};

}  // namespace helper

// What a helper file is checked against.
struct HelperTrust {
  HelperPin pin;
  std::shared_ptr<platform::CodeSignature> signature;
  // Tests only: runs at each checkpoint of the check.
  std::function<void(helper::Checkpoint)> checkpoint = {};

  // The helper this build pins, with the system's signature check; nothing when the build was
  // configured without a helper.
  static std::optional<HelperTrust> of_build();
};

class PinnedHelper {
 public:
  // "<resources>/desktop/qor-driver", given only when it passes `verify` now.
  static std::expected<PinnedHelper, Refused> in_resources(const std::filesystem::path& resources,
                                                           HelperTrust trust);
  // The same against the build's pin; refused when the build pins no helper.
  static std::expected<PinnedHelper, Refused> in_resources(const std::filesystem::path& resources);

  // The file, open for reading, when it still matches its pin: a regular file with one link,
  // owned by this user or root, writable by nobody else, executable, of the pinned size and
  // digest; nothing otherwise. Launch the helper from this descriptor, so the bytes checked are
  // the bytes run. Blocks (file reads, the signature check); every caller checks again, nothing
  // is remembered.
  std::optional<base::UniqueFd> verify() const;

  const std::filesystem::path& path() const { return path_; }

 private:
  PinnedHelper(std::filesystem::path path, HelperTrust trust)
      : path_(std::move(path)), trust_(std::move(trust)) {}

  std::filesystem::path path_;
  HelperTrust trust_;
};

namespace helper {

inline constexpr std::size_t kDigestBlockBytes = 65'536;
inline constexpr std::uint64_t kMaxHelperBytes = 268'435'456;

// SHA-256 of what `fd` reads from its position to the end; nothing on a read error or past
// 256 MiB.
std::optional<base::Sha256Digest> digest(int fd);

}  // namespace helper
}  // namespace veldro::desktop
