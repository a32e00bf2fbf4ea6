// Canonical origins and manifest paths, path validation and coverage.
#include "driver/core/policy/manifest_paths.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "base/encoding.h"
#include "base/url.h"
#include "driver/core/policy/text.h"

namespace qor::core::session_manifest {
namespace {

using text::components;

// Turns text into one canonical form, so that two spellings of the same origin or path compare
// equal. Manifest paths go through validate_one, which checks the written text first and only then
// calls canonical_manifest_path to look at the file system; its result is the text stored in sets
// and grants. path_allowed later compares a path with those stored texts without touching the
// disk, so its caller must pass a canonical path too. Failures travel as message strings in
// std::expected, and the first one ends the call.
std::string join(bool absolute, std::span<const std::string_view> parts) {
  std::string out = absolute ? "/" : "";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  return out;
}

std::string error_text(int error) { return std::strerror(error); }

// With a null buffer realpath allocates its result with malloc, so the pointer is released with
// std::free, not delete. errno is read right after the failed call, before anything else can
// overwrite it.
std::expected<std::string, std::string> real_path(const std::string& path) {
  const std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr),
                                                             &std::free);
  if (!resolved) return std::unexpected(error_text(errno));
  return std::string(resolved.get());
}

// Absolute and without a ".." component (`parts` are the path's components).
bool absolute_without_parent_steps(std::string_view path, std::span<const std::string_view> parts) {
  return path.starts_with('/') && std::ranges::find(parts, "..") == parts.end();
}

// Written without repeated separators and without "." segments.
bool is_normalized_spelling(std::string_view path) {
  // Checked apart from the loop, which lets empty segments pass: the leading "/" of each absolute
  // path already yields one.
  if (path.find("//") != std::string_view::npos) return false;
  std::size_t start = 0;
  // The bound is inclusive and the last segment ends at path.size(), so a trailing "." is seen: in
  // "/a/." the segments are "", "a" and ".", the last one starting at 3.
  while (start <= path.size()) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    if (path.substr(start, end - start) == ".") return false;
    start = end + 1;
  }
  return true;
}

// A written path as messages show it: a NUL byte as "\0", so that the message is not cut there.
std::string shown(std::string_view written) {
  std::string out;
  for (const char c : written) {
    if (c == '\0') {
      out += "\\0";
    } else {
      out += c;
    }
  }
  return out;
}

// The checks on the text come first, so a path refused for its spelling causes no file system
// access. Messages quote the path as written, with its surrounding blanks, while the checks run on
// the trimmed text.
std::expected<std::string, std::string> validate_one(std::string_view label,
                                                     std::string_view written) {
  const std::string_view path = text::trim(written);
  const std::string quoted = std::string(label) + " path '" + shown(written) + "'";
  const auto parts = components(path);
  if (!absolute_without_parent_steps(path, parts)) {
    return std::unexpected(quoted + " must be absolute and contain no '..' components");
  }
  // Precedes the separator check so that "/" and "//", which have no components, are reported as a
  // root and not as a trailing separator.
  if (parts.empty()) return std::unexpected(quoted + " must not name a filesystem root");
  if (path.size() > 1 && (path.ends_with('/') || path.ends_with('\\'))) {
    return std::unexpected(quoted + " must not end with a directory separator");
  }
  if (!is_normalized_spelling(path)) {
    return std::unexpected(quoted + " must use its normalized spelling");
  }
  auto canonical = canonical_manifest_path(path);
  if (!canonical) {
    return std::unexpected(quoted + " could not be resolved safely: " + canonical.error());
  }
  return canonical;
}

}  // namespace

std::expected<std::string, std::string> canonical_origin(std::string_view text) {
  const std::string_view trimmed = text::trim(text);
  if (trimmed == "about:blank") return std::string("about:blank");
  // Quotes the untrimmed input, so a message shows the blanks that were there.
  const std::string quoted = "'" + std::string(text) + "'";
  const auto url = base::Url::parse(trimmed);
  if (!url) return std::unexpected("invalid browser URL or origin " + quoted);
  if (url->scheme() != "http" && url->scheme() != "https") {
    return std::unexpected("browser URL or origin " + quoted + " must use http or https");
  }
  if (!url->has_host() || url->hostname().empty()) {
    return std::unexpected("browser URL or origin " + quoted + " has no host");
  }
  std::string origin = url->scheme() + "://" + url->hostname();
  if (url->port()) origin += ":" + std::to_string(*url->port());
  return origin;
}

std::expected<std::string, std::string> canonical_manifest_path(std::string_view text) {
  // The system reads a path up to its first NUL: "/etc/passwd\0.png" would name /etc/passwd.
  if (text.find('\0') != std::string_view::npos) {
    return std::unexpected(std::string("path contains an unsafe component"));
  }
  const std::string path(text);
  struct stat info {};
  // When the whole path exists, realpath settles it in one step, including a ".." that follows a
  // link. The loop below handles just the paths for which this stat fails.
  if (::stat(path.c_str(), &info) == 0) {
    auto resolved = real_path(path);
    if (!resolved) return resolved;
    return base::utf8_lossy(*resolved);
  }
  const bool absolute = path.starts_with('/');
  const auto parts = components(path);
  std::size_t kept = parts.size();  // the candidate is the first `kept` components
  // Climbs from the full path towards the root until a candidate exists. For "/link/new/deeper",
  // where only /link exists and points to /r, kept falls from 3 to 1, /link resolves to /r, and
  // "new" and "deeper" are appended to give "/r/new/deeper".
  while (true) {
    const std::string candidate = join(absolute, std::span(parts).first(kept));
    if (::stat(candidate.c_str(), &info) == 0) {
      // Names can only be appended to a directory. A regular file /a/f written as "/a/f/." gets
      // here: the stat above fails, but the candidate rebuilt from components is "/a/f", which
      // exists.
      if (!S_ISDIR(info.st_mode)) {
        return std::unexpected(std::string("deepest existing ancestor is not a directory"));
      }
      auto resolved = real_path(candidate);
      if (!resolved) return resolved;
      std::string out = std::move(*resolved);
      for (const std::string_view name : std::span(parts).subspan(kept)) {
        if (name.empty() || name == "." || name == ".." || name.find('/') != name.npos) {
          return std::unexpected(std::string("path contains an unsafe component"));
        }
        // The resolved ancestor may be "/" itself, which already ends in a separator; adding
        // another would give "//name".
        if (!out.ends_with('/')) out += '/';
        out += name;
      }
      return base::utf8_lossy(out);
    }
    // stat follows links and lstat does not, so an entry that only lstat finds is there but leads
    // nowhere. This has to come before the climb: otherwise a dangling link would count as a
    // missing name and be appended unresolved.
    if (::lstat(candidate.c_str(), &info) == 0) {
      return std::unexpected(std::string(S_ISLNK(info.st_mode)
                                             ? "path contains a broken symbolic link"
                                             : "path contains an unavailable filesystem entry"));
    }
    // errno here comes from the lstat just above, the last call that failed.
    if (errno == ENOTDIR) {
      return std::unexpected(std::string("an ancestor of the path is not a directory"));
    }
    // Any other error, such as denied access, does not prove the entry absent, so climbing past it
    // could append the name of something that exists, perhaps a link.
    if (errno != ENOENT) return std::unexpected(error_text(errno));
    // Not found: remember its name and try its parent. A ".." or the root has no name to keep.
    if (kept == 0 || parts[kept - 1] == "..") {
      return std::unexpected(std::string("path has no existing ancestor"));
    }
    --kept;
  }
}

std::expected<std::set<std::string>, std::string> validate_manifest_paths(
    std::string_view label, std::span<const std::string> paths) {
  std::set<std::string> out;
  for (const std::string& path : paths) {
    auto canonical = validate_one(label, path);
    if (!canonical) return std::unexpected(canonical.error());
    // Compares canonical texts, so a link and its target listed together count as a repeat.
    if (!out.insert(*canonical).second) {
      return std::unexpected(std::string(label) + " repeats path '" + *canonical + "'");
    }
  }
  return out;
}

std::expected<ValidatedPaths, std::string> validate_manifest_path_resources(
    std::string_view label, std::span<const RawPathResource> resources, std::uint32_t version) {
  ValidatedPaths out;
  const std::string name(label);
  for (const RawPathResource& resource : resources) {
    if (const auto* exact = std::get_if<std::string>(&resource)) {
      auto canonical = validate_one(label, *exact);
      if (!canonical) return std::unexpected(canonical.error());
      // Stricter than merging: a path written twice in one list is a mistake worth showing.
      if (!out.exact.insert(*canonical).second) {
        return std::unexpected(name + " repeats path '" + *canonical + "'");
      }
      continue;
    }
    const auto& root = std::get<RawDirectoryRoot>(resource);
    if (version < 2) {
      return std::unexpected(name +
                             " directory roots require capability manifest version 2 or later");
    }
    auto canonical = validate_one(label, root.dir);
    if (!canonical) return std::unexpected(canonical.error());
    struct stat info {};
    // A root that does not exist yet is accepted, since a failing stat skips this refusal; only an
    // existing entry of another kind is turned down.
    if (::stat(canonical->c_str(), &info) == 0 && !S_ISDIR(info.st_mode)) {
      return std::unexpected(name + " directory root must name a directory");
    }
    const PathGrant grant{*canonical, root.recursive};
    // The recursive flag is part of the identity: the same folder may appear once as recursive and
    // once as not, and both grants are kept.
    const bool repeated = std::ranges::any_of(out.directories, [&](const PathGrant& earlier) {
      return earlier.recursive == grant.recursive &&
             std::ranges::equal(components(earlier.path), components(grant.path));
    });
    if (repeated) return std::unexpected(name + " repeats directory root '" + grant.path + "'");
    out.directories.push_back(grant);
  }
  return out;
}

bool path_allowed(std::string_view path, const std::set<std::string>& exact,
                  std::span<const PathGrant> roots) {
  // Components compare only in absolute paths without "..": "/granted/../x" or a relative path
  // would otherwise pass as lying below a root.
  const auto parts = components(path);
  if (!absolute_without_parent_steps(path, parts)) return false;
  // No canonical path holds a NUL; one that does names a shorter path to the system.
  if (path.find('\0') != std::string_view::npos) return false;
  // Exact paths match as whole text, so "/e/" does not match "/e", whereas roots below match by
  // components and ignore such differences.
  if (exact.contains(std::string(path))) return true;
  return std::ranges::any_of(roots, [&](const PathGrant& root) {
    const auto root_parts = components(root.path);
    // The size test must come first, because first(n) requires n to be at most the span's size.
    // Comparing whole components keeps "/rx" from matching the root "/r".
    if (parts.size() < root_parts.size() ||
        !std::ranges::equal(std::span(parts).first(root_parts.size()), root_parts)) {
      return false;
    }
    // Counts the components under the root. For a non-recursive root /r, "/r" gives 0 and "/r/x"
    // gives 1, both covered; "/r/x/y" gives 2 and needs a recursive root.
    const std::size_t below = parts.size() - root_parts.size();
    return below == 0 || root.recursive || below == 1;
  });
}

}  // namespace qor::core::session_manifest
