// Link-free writes of the recorder: every name is opened relative to an open folder with
// O_NOFOLLOW, files are always new (O_EXCL), and a link where a name should be is an error.
#include "driver/core/history/recording_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/encoding.h"

namespace qor::core::recording::detail {
namespace {

namespace fs = std::filesystem;

constexpr mode_t kFileMode = 0600;
constexpr mode_t kFolderMode = 0700;

std::string failure(std::string_view what, const fs::path& path, std::string_view why) {
  return std::string(what) + " " + base::utf8_lossy(path.native()) + ": " + std::string(why);
}

std::unexpected<std::string> fail(std::string_view what, const fs::path& path, int error) {
  return std::unexpected(failure(what, path, std::strerror(error)));
}

// Why an entry that is not what the recorder writes there is refused.
std::unexpected<std::string> refuse(std::string_view what, const fs::path& path, mode_t mode) {
  return std::unexpected(failure(
      what, path, S_ISLNK(mode) ? "a symbolic link is in its place" : "not a regular file"));
}

// The entry `name` of `folder` as it is, links not followed; false with errno when it is absent
// or cannot be looked at.
bool entry_of(int folder, const std::string& name, struct stat& out) {
  return ::fstatat(folder, name.c_str(), &out, AT_SYMLINK_NOFOLLOW) == 0;
}

int open_retrying(int folder, const char* name, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::openat(folder, name, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Opens a folder without following a link at its last name; refuses anything else there.
std::expected<base::UniqueFd, std::string> open_folder_at(int parent, const std::string& name,
                                                          const fs::path& shown) {
  base::UniqueFd fd(
      open_retrying(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.valid()) return fd;
  const int error = errno;
  struct stat entry {};
  if ((error == ELOOP || error == ENOTDIR) && entry_of(parent, name, entry)) {
    return refuse("cannot open folder", shown, entry.st_mode);
  }
  return fail("cannot open folder", shown, error);
}

}  // namespace

std::expected<base::UniqueFd, std::string> open_recording_folder(const fs::path& path) {
  if (auto made = base::ensure_private_dir(path); !made) return std::unexpected(made.error());
  // "rec/" names the folder "rec": a final separator would make the open follow a link.
  fs::path folder = path.lexically_normal();
  if (!folder.has_filename()) folder = folder.parent_path();
  return open_folder_at(AT_FDCWD, folder.native(), path);
}

std::expected<base::UniqueFd, std::string> open_child_folder(int parent, const fs::path& path) {
  const std::string name = path.filename().native();
  const bool made = ::mkdirat(parent, name.c_str(), kFolderMode) == 0;
  if (!made && errno != EEXIST) return fail("cannot create folder", path, errno);
  auto folder = open_folder_at(parent, name, path);
  // mkdir's mode went through the umask; a turn folder is exactly owner-only.
  if (folder && made && ::fchmod(folder->get(), kFolderMode) != 0) {
    return fail("cannot set the mode of folder", path, errno);
  }
  return folder;
}

std::expected<void, std::string> write_new_file(int folder, const fs::path& path,
                                                std::string_view bytes) {
  const std::string name = path.filename().native();
  struct stat entry {};
  if (entry_of(folder, name, entry)) {
    if (!S_ISREG(entry.st_mode)) return refuse("cannot write", path, entry.st_mode);
    // A new file replaces the old one, so nothing linked to the old one is ever written.
    if (::unlinkat(folder, name.c_str(), 0) != 0 && errno != ENOENT) {
      return fail("cannot replace", path, errno);
    }
  } else if (errno != ENOENT) {
    return fail("cannot write", path, errno);
  }
  base::UniqueFd fd(open_retrying(folder, name.c_str(),
                                  O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kFileMode));
  if (!fd.valid()) return fail("cannot create", path, errno);
  if (const int error = base::write_all(fd.get(), bytes)) return fail("cannot write", path, error);
  if (const int error = fd.close()) return fail("cannot write", path, error);
  return {};
}

std::expected<void, std::string> write_json_file(int folder, const fs::path& path,
                                                 const base::json::Value& value) {
  const std::string name = path.filename().native();
  struct stat entry {};
  if (entry_of(folder, name, entry) && !S_ISREG(entry.st_mode)) {
    return refuse("cannot write", path, entry.st_mode);
  }
  fs::path temporary = path;
  temporary.replace_extension("tmp");
  const std::string bytes = value.dump(2, ' ', false, base::json::Value::error_handler_t::replace);
  if (auto written = write_new_file(folder, temporary, bytes); !written) return written;
  const std::string temporary_name = temporary.filename().native();
  if (::renameat(folder, temporary_name.c_str(), folder, name.c_str()) != 0) {
    const int error = errno;
    ::unlinkat(folder, temporary_name.c_str(), 0);
    return std::unexpected("cannot move " + base::utf8_lossy(temporary.native()) + " over " +
                           base::utf8_lossy(path.native()) + ": " + std::strerror(error));
  }
  return {};
}

}  // namespace qor::core::recording::detail
