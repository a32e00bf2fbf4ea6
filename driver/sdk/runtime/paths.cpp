// Path canonicalisation for protected resources. Canonical paths are handed on as text; one that
// is not valid UTF-8 is refused rather than converted lossily, since a lossy text would name a
// different file than the one the tool would use.
#include "driver/sdk/runtime/paths.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <system_error>

#include "driver/core/call_args.h"
#include "driver/core/policy/text.h"
#include "driver/sdk/runtime/refusals.h"

namespace qor::runtime {
namespace {

namespace fs = std::filesystem;

std::unexpected<ToolResult> refuse(std::string_view message) {
  return std::unexpected(protected_scope_refusal(message));
}

// The result of one metadata query: the entry's mode, or the errno of the failure.
struct Entry {
  bool found = false;
  mode_t mode = 0;
  int error = 0;
};

Entry query(const fs::path& path, bool follow_links) {
  struct stat info {};
  const int rc = follow_links ? ::stat(path.c_str(), &info) : ::lstat(path.c_str(), &info);
  if (rc != 0) return Entry{false, 0, errno};
  return Entry{true, info.st_mode, 0};
}

// The canonical text of an existing path: every link resolved, absolute, no "." or "..".
std::optional<std::string> canonical_text(const fs::path& path) {
  std::error_code error;
  const fs::path canonical = fs::canonical(path, error);
  if (error) return std::nullopt;
  if (!base::json::is_valid_utf8(canonical.native())) return std::nullopt;
  return canonical.native();
}

// A NUL ends the path for every C call: the tool would use a shorter path than the one consented
// to, so such a text names no file at all.
bool holds_nul(const fs::path& path) { return path.native().find('\0') != std::string::npos; }

// A missing name is appended to the canonical ancestor only when it is one normal component.
bool is_normal_component(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

// The refusals of one caller of `canonical_regular_file`.
struct RegularFileTexts {
  std::string_view not_absolute;
  std::string_view missing;
  std::string_view not_regular;
  std::string_view not_canonical;
};

// An absolute path naming a regular file itself (a link to one does not count), canonical.
Refusable<std::string> canonical_regular_file(const fs::path& given,
                                              const RegularFileTexts& texts) {
  if (!given.is_absolute()) return refuse(texts.not_absolute);
  if (holds_nul(given)) return refuse(texts.not_canonical);
  const Entry entry = query(given, false);
  if (!entry.found) return refuse(texts.missing);
  if (!S_ISREG(entry.mode)) return refuse(texts.not_regular);
  auto canonical = canonical_text(given);
  if (!canonical) return refuse(texts.not_canonical);
  return *std::move(canonical);
}

constexpr RegularFileTexts kClipboardTexts = {
    "clipboard file paths must be absolute",
    "the exact clipboard path does not exist",
    "clipboard paths must name regular files directly, not links or directories",
    "the clipboard path could not be canonicalized",
};

constexpr RegularFileTexts kUploadTexts = {
    "every upload path must be absolute",
    "an exact upload path does not exist",
    "upload paths must name regular files directly, not links or directories",
    "an upload path could not be canonicalized",
};

}  // namespace

Refusable<fs::path> expanded_path(std::string_view path) {
  fs::path expanded;
  if (path == "~" || path.starts_with("~/")) {
    const char* home = std::getenv("HOME");
    if (home == nullptr) return refuse("the home directory is unavailable");
    expanded = path == "~" ? fs::path(home) : fs::path(home) / fs::path(path.substr(2));
  } else {
    expanded = fs::path(path);
  }
  if (expanded.is_absolute()) return expanded;
  std::error_code error;
  const fs::path current = fs::current_path(error);
  if (error) return refuse("the current directory is unavailable");
  return current / expanded;
}

Refusable<std::string> required_path_arg(const Json& arguments, std::string_view name) {
  const Json* value = core::call_args::member(arguments, name);
  if (!core::call_args::is_nonempty_string(value)) {
    return refuse("missing exact path field `" + std::string(name) + "`");
  }
  return value->get<std::string>();
}

Refusable<std::string> canonical_existing_file(std::string_view path) {
  return canonical_regular_file(fs::path(path), kClipboardTexts);
}

Refusable<std::string> canonical_existing_directory(std::string_view path) {
  auto expanded = expanded_path(path);
  if (!expanded) return std::unexpected(std::move(expanded.error()));
  if (holds_nul(*expanded)) return refuse("the exact directory could not be canonicalized");
  const Entry entry = query(*expanded, false);
  if (!entry.found) return refuse("the exact directory does not exist");
  if (!S_ISDIR(entry.mode)) {
    return refuse("the exact path must name a directory directly, not a link or file");
  }
  auto canonical = canonical_text(*expanded);
  if (!canonical) return refuse("the exact directory could not be canonicalized");
  return *std::move(canonical);
}

Refusable<std::string> canonical_proposed_path(std::string_view path) {
  auto expanded = expanded_path(path);
  if (!expanded) return std::unexpected(std::move(expanded.error()));
  if (holds_nul(*expanded)) return refuse("the output path contains an unsafe component");
  if (query(*expanded, true).found) {
    auto canonical = canonical_text(*expanded);
    if (!canonical) return refuse("the exact path could not be canonicalized");
    return *std::move(canonical);
  }

  // Walk up to the deepest ancestor that exists, collecting the missing names, nearest last.
  fs::path current = *std::move(expanded);
  std::vector<std::string> missing;
  while (!query(current, true).found) {
    const Entry entry = query(current, false);
    if (entry.found) {
      return refuse(S_ISLNK(entry.mode)
                        ? "the output path contains a broken symbolic link"
                        : "the output path contains an unavailable filesystem entry");
    }
    if (entry.error == ENOTDIR) return refuse("an ancestor of the output path is not a directory");
    if (entry.error != ENOENT) return refuse("the output path could not be inspected safely");
    const auto parts = core::text::components(current.native());
    if (parts.empty() || parts.back() == "..") {
      return refuse("the output path has no existing ancestor");
    }
    missing.emplace_back(parts.back());
    std::string parent = "/";
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
      if (i > 0) parent += '/';
      parent += parts[i];
    }
    current = fs::path(std::move(parent));
  }

  const Entry ancestor = query(current, true);
  if (!ancestor.found) return refuse("the output ancestor is unavailable");
  if (!S_ISDIR(ancestor.mode)) {
    return refuse("the output path's deepest existing ancestor is not a directory");
  }
  auto canonical = canonical_text(current);
  if (!canonical) return refuse("the output ancestor could not be canonicalized");
  fs::path result(*std::move(canonical));
  for (auto name = missing.rbegin(); name != missing.rend(); ++name) {
    if (!is_normal_component(*name)) return refuse("the output path contains an unsafe component");
    result /= *name;
  }
  // The missing names come from the agent's text or from HOME and the current directory.
  if (!base::json::is_valid_utf8(result.native())) {
    return refuse("the exact path could not be canonicalized");
  }
  return result.native();
}

Refusable<std::vector<std::string>> canonical_upload_files(const Json& arguments) {
  const Json* files = core::call_args::member(arguments, "files");
  if (files == nullptr || !files->is_array() || files->empty() || files->size() > 32) {
    return refuse("files must contain between 1 and 32 paths");
  }
  std::vector<std::string> canonical_paths;
  canonical_paths.reserve(files->size());
  for (const Json& file : *files) {
    if (!file.is_string()) return refuse("every upload path must be a string");
    auto canonical =
        canonical_regular_file(fs::path(file.get_ref<const std::string&>()), kUploadTexts);
    if (!canonical) return std::unexpected(std::move(canonical.error()));
    canonical_paths.push_back(*std::move(canonical));
  }
  return canonical_paths;
}

}  // namespace qor::runtime
