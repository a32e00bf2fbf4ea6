// The bounded file operations hosted agents may run inside one shared folder: list a directory,
// read a byte range of a regular file, search entries by name. Every path is confined to the
// shared folder, every operation has fixed limits, and failures carry a code and an English text.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/files.h"
#include "base/json.h"

namespace veldro::local_folders {
namespace fs {

enum class Failure {
  kInvalidPath,
  kPathOutsideFolder,
  kNotFound,
  kNotADirectory,
  kNotAFile,
  kPermissionDenied,
  kFolderUnavailable,
  kCancelled,
  kReadFailed,
};

std::string_view code(Failure failure);     // e.g. "not_found"
std::string_view message(Failure failure);  // the English sentence shown as written

template <class T>
using Result = std::expected<T, Failure>;

inline constexpr std::size_t kMaxPathBytes = 4'096;
inline constexpr std::size_t kMaxListEntries = 1'000;
inline constexpr std::uint64_t kMaxReadLength = 1'048'576;
inline constexpr std::size_t kReadChunk = 65'536;
inline constexpr std::size_t kMaxPatternCharacters = 256;
inline constexpr std::uint64_t kMaxSearchResults = 500;
inline constexpr std::uint64_t kMaxSearchExamined = 200'000;
inline constexpr std::int64_t kMaxSearchMs = 15'000;
// A search's reply as written; matches past it are left out, with `truncated`.
inline constexpr std::size_t kMaxSearchReplyBytes = 8u << 20;

// What bounds one search besides its result limit; tests shrink the caps and bring their clock.
struct SearchBounds {
  std::uint64_t max_examined = kMaxSearchExamined;
  std::int64_t max_ms = kMaxSearchMs;
  std::size_t max_reply_bytes = kMaxSearchReplyBytes;
  const base::Clock* clock = &base::real_clock();
};

// The canonical path of the shared folder stored as `stored`: "folder_unavailable" when it is gone,
// is no directory, or any component of it has become a symbolic link.
Result<std::filesystem::path> root(const std::filesystem::path& stored);

// The components of a path relative to the shared folder (empty: the folder itself), or
// "invalid_path" for a path that is too long, absolute, climbs with "..", or holds a NUL byte, a
// backslash or a drive colon.
Result<std::vector<std::string>> relative(std::string_view text);

// The canonical target of `text` below `root`; "path_outside_folder" when it leads out.
Result<std::filesystem::path> resolve(const std::filesystem::path& root, std::string_view text);

// A path relative to the shared folder as text: components joined with "/", invalid UTF-8 shown
// as U+FFFD.
std::string display(std::string_view relative_path);

// Opens a canonical path (as `resolve` gives it) from "/" one component at a time without
// following any symbolic link, so a component swapped for a link after the check is refused with
// "path_outside_folder" rather than followed. `flags` apply to the last component.
Result<base::UniqueFd> open_confined(const std::filesystem::path& target, int flags);

// Replies are JSON objects, written with members in ascending key order. A listing's reply says
// `truncated` when it stopped at 1,000 entries, left out an entry whose metadata it could not
// read, or the system broke off reading the directory. A search's reply says `truncated` when it
// stopped at a limit (results, entries examined, time, the reply's size) or passed over anything
// it could not open or read to its end; it keeps a bounded number of descriptors open
// however deep the folder goes, and checks its time and the cancel flag at every entry, every
// folder and every step taken to reach a folder again.
Result<base::json::Value> list(const std::filesystem::path& root, std::string_view path);
Result<base::json::Value> read(const std::filesystem::path& root, std::string_view path,
                               std::uint64_t offset, std::uint64_t length,
                               const std::atomic<bool>& cancel);
Result<base::json::Value> search(const std::filesystem::path& root, std::string_view path,
                                 std::string_view pattern, std::uint64_t limit,
                                 const std::atomic<bool>& cancel, const SearchBounds& bounds = {});

// Case-insensitive (full Unicode lowercase) name match: a pattern with "*" or "?" must match the
// whole name, any other pattern any contiguous part of it. Both are UTF-8 text.
bool matches(std::string_view pattern, std::string_view name);

}  // namespace fs

// {"error":code,"message":text}
std::string failure(fs::Failure failure);

}  // namespace veldro::local_folders
