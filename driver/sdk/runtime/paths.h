// Turning the paths an agent names into the one canonical, absolute, link-free text that consent
// is asked for, refusing whatever could make the consented path differ from the one the tool uses.
// Only metadata queries and canonicalisation touch the file system; nothing is created or opened.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "driver/sdk/runtime/core_types.h"

namespace qor::runtime {

// A value, or the refusal (code "protected_resource_scope_invalid") to answer the call with.
template <class T>
using Refusable = std::expected<T, ToolResult>;

// "~" and "~/..." against HOME, then a relative path joined to the current directory. Nothing is
// normalised: "." and ".." and links stay for the caller to resolve.
Refusable<std::filesystem::path> expanded_path(std::string_view path);

// The member `name` of `arguments` when it is a non-empty JSON string.
Refusable<std::string> required_path_arg(const Json& arguments, std::string_view name);

// A clipboard source: an absolute path naming a regular file itself, not a link to one.
Refusable<std::string> canonical_existing_file(std::string_view path);

// A directory that must exist (a replay source, a download destination), itself not a link.
Refusable<std::string> canonical_existing_directory(std::string_view path);

// An output that may not exist yet: an existing path (a link included) gives its target; otherwise
// the canonical deepest existing directory followed by the missing names.
Refusable<std::string> canonical_proposed_path(std::string_view path);

// The member "files": 1 to 32 absolute paths of regular files, canonical, in the order given.
Refusable<std::vector<std::string>> canonical_upload_files(const Json& arguments);

}  // namespace qor::runtime
