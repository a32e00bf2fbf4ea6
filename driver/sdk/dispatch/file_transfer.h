// The exact resource of a file transfer: for every tool that moves data between the driver and
// local storage, the file, directory or install it touches, by canonical path, and what the
// person granting it is told.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "driver/sdk/runtime/paths.h"

namespace qor::runtime {

struct FileTransferScope {
  Json resource;        // "kind", "direction" and the row's members
  std::string summary;  // without the " using <tool>" the request adds
};

// The scope of the tool's call, with the path argument of `public_arguments` rewritten to its
// canonical form; none for "stop_recording" while the recording has no directory
// (`recording_directory`); the refusal of an unreviewed tool or a path that is not canonical.
Refusable<std::optional<FileTransferScope>> file_transfer_scope(
    std::string_view tool, Json& public_arguments,
    const std::optional<std::string>& recording_directory);

}  // namespace qor::runtime
