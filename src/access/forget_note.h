// The saved-access deletes asked for and not done yet, noted in a file of the local data folder,
// so that a delete that a quit cut off is done at the next start, before anything reads the
// keyring.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace veldro::forget_note {

// In the application's local data folder: one console address a line, one line for each delete
// still to do; written whole and atomically, mode 0600.
inline constexpr const char* kFileName = "access-to-forget";
inline constexpr std::size_t kMaxBytes = 64 * 1024;

// Notes one more delete for `address`.
std::expected<void, std::string> add(const std::filesystem::path& file, std::string_view address);
// Takes one delete for `address` off; the file goes with the last one.
std::expected<void, std::string> remove(const std::filesystem::path& file,
                                        std::string_view address);
// The lines noted, one a delete, in order: none when there is no file or it cannot be read. A
// file over kMaxBytes, which no run of ours writes, is removed unread.
std::vector<std::string> read(const std::filesystem::path& file);

}  // namespace veldro::forget_note
