// Small text rules shared by policies, manifests and the runtime's path rules: trimming as the
// files' readers trim, counting characters, splitting paths, showing paths in messages.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace qor::core::text {

// `text` without the white space (Unicode White_Space) at either end.
std::string_view trim(std::string_view text);
// The number of Unicode scalar values in valid UTF-8 text.
std::size_t char_count(std::string_view text);
// The components of a path as its readers see them: the segments between "/", empty and "."
// segments dropped (".." kept).
std::vector<std::string_view> components(std::string_view path);
// A path as text for messages: bytes that are not UTF-8 become U+FFFD.
std::string display(const std::filesystem::path& path);

}  // namespace qor::core::text
