// The saved-access deletes asked for and not done yet, noted in a file of the local data folder,
// so that a delete that a quit cut off, or that found no keyring to ask, is done at a later start,
// before anything reads the keyring.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace veldro::forget_note {

// In the application's local data folder: one console address a line, one line for each console
// origin with a delete still to do; written whole and atomically, mode 0600.
inline constexpr const char* kFileName = "access-to-forget";
inline constexpr std::size_t kMaxBytes = 64 * 1024;

// Notes a delete for `address` placed at `place` in the keyring's order. A console already noted
// keeps its one line; the latest place asked for is remembered by this process.
std::expected<void, std::string> add(const std::filesystem::path& file, std::string_view address,
                                     std::uint64_t place);
// The keyring call at `place` has settled what is kept for the consoles of `addresses` (a delete
// that ran, or a write that supersedes the deletes asked for before it): their lines go, except
// that of a console whose delete was asked for at a later place and has not run yet. Lines noted
// by an earlier run come before every place of this one. A line that is no console address is
// matched as it stands.
std::expected<void, std::string> settle(const std::filesystem::path& file,
                                        const std::vector<std::string>& addresses,
                                        std::uint64_t place);
// The lines noted, one a console, in order: none when there is no file or it cannot be read. A
// file over kMaxBytes, which no run of ours writes, is removed unread.
std::vector<std::string> read(const std::filesystem::path& file);

}  // namespace veldro::forget_note
