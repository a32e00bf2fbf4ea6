// The trust a test gives its stand-in helper: pinned by the helper file's own size and SHA-256,
// with no signature check (as on Linux).
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "base/crypto.h"
#include "base/files.h"
#include "platform/code_signature.h"
#include "src/desktop/helper.h"

namespace veldro::desktop {

inline HelperTrust pinned_trust(const std::filesystem::path& helper) {
  const std::string bytes =
      base::read_bounded(helper, helper::kMaxHelperBytes).value_or(std::string());
  return {.pin = {.size = bytes.size(), .digest = base::sha256(bytes), .requirement = "="},
          .signature = std::make_shared<platform::PinnedOnlyCodeSignature>()};
}

}  // namespace veldro::desktop
