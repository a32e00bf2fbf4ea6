// Canonical forms of what a capability manifest names (browser origins, executables, file paths)
// and the rule that decides whether a path is covered by the manifest's exact paths and
// directory roots.
#pragma once

#include <cstdint>
#include <expected>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace qor::core::session_manifest {

// A directory root: the folder and its direct entries, or everything below it when recursive.
struct PathGrant {
  std::string path;  // canonical manifest path
  bool recursive = false;
  friend bool operator==(const PathGrant&, const PathGrant&) = default;
};

// One entry of files.read or files.write: an exact path, or a directory root.
struct RawDirectoryRoot {
  std::string dir;
  bool recursive = false;
};
using RawPathResource = std::variant<std::string, RawDirectoryRoot>;

struct ValidatedPaths {
  std::set<std::string> exact;
  std::vector<PathGrant> directories;  // in file order
};

// "scheme://host[:port]" (the port only when not the scheme's default), or "about:blank".
std::expected<std::string, std::string> canonical_origin(std::string_view text);

// The absolute path with every existing part resolved (links followed, "." and ".." removed) and
// the parts that do not exist yet appended as plain names; bytes that are not UTF-8 become U+FFFD.
std::expected<std::string, std::string> canonical_manifest_path(std::string_view text);

// Validates paths written in a manifest under `label` and gives their canonical texts. A path
// must be absolute, written in its normalized spelling (no repeated separators or "." and ".."
// segments), name no filesystem root, not end in a separator, and resolve safely; a path that
// repeats one already validated is refused.
std::expected<std::set<std::string>, std::string> validate_manifest_paths(
    std::string_view label, std::span<const std::string> paths);

// files.read or files.write (`label`) of a manifest of `version`: exact paths and directory roots.
std::expected<ValidatedPaths, std::string> validate_manifest_path_resources(
    std::string_view label, std::span<const RawPathResource> resources, std::uint32_t version);

// Whether `path` (already canonical) is an exact path, a root, an entry of a non-recursive root,
// or below a recursive root. Compares path components; touches no file system.
bool path_allowed(std::string_view path, const std::set<std::string>& exact,
                  std::span<const PathGrant> roots);

}  // namespace qor::core::session_manifest
