// The recorder's folders and files, reached from the recording folder's own descriptor and never
// through a link: whoever else can write into the recording folder cannot turn one of the
// recorder's writes towards a file of their choosing.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/files.h"
#include "base/json.h"

namespace qor::core::recording::detail {

// The recording folder, created owner-only with its missing parents when absent. A link in its
// place is refused.
std::expected<base::UniqueFd, std::string> open_recording_folder(const std::filesystem::path& path);

// The folder named by `path`'s last name inside the open folder `parent` (`path` names it in
// error texts), created owner-only when absent. Anything but a folder there, a link included, is
// refused.
std::expected<base::UniqueFd, std::string> open_child_folder(int parent,
                                                             const std::filesystem::path& path);

// Writes `bytes` into a new file (mode 0600) named by `path`'s last name inside the open folder
// `folder`. A regular file already there is replaced, never written into; anything else (a link,
// a pipe, a folder) is refused.
std::expected<void, std::string> write_new_file(int folder, const std::filesystem::path& path,
                                                std::string_view bytes);

// Pretty-printed JSON (two spaces, keys in order, no final newline) written as a new file through
// the target's name with the extension "tmp", then renamed over the target; a target that is
// anything but a regular file is refused.
std::expected<void, std::string> write_json_file(int folder, const std::filesystem::path& path,
                                                 const base::json::Value& value);

}  // namespace qor::core::recording::detail
