// Atomic and bounded file access over POSIX calls, and the application's local data folder.
#include "base/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>

#include "base/crypto.h"

namespace base {
namespace {

namespace fs = std::filesystem;

constexpr int kTemporaryNameAttempts = 16;
// How much of the target's name a temporary name repeats: with "." before it and ".tmp-" and 32
// hex digits after, the whole stays within the usual 255-byte name limit.
constexpr std::size_t kTemporaryNameKeep = 120;
constexpr std::size_t kReadChunk = 64 * 1024;

std::string describe(std::string_view what, const fs::path& path, int error) {
  std::string out(what);
  out += ' ';
  out += path.string();
  out += ": ";
  out += std::strerror(error);
  return out;
}

using Fd = UniqueFd;

std::mutex g_fault_mutex;
std::condition_variable g_fault_done;
std::shared_ptr<const files_testing::Fault> g_fault;  // guarded by g_fault_mutex
int g_fault_calls = 0;                                // running; guarded by g_fault_mutex

// The fault is called outside the lock, so that a test's fault may hold one write while others
// go on; set_fault waits for the calls still running.
int injected(const fs::path& path, bool write) {
  std::shared_ptr<const files_testing::Fault> fault;
  {
    std::lock_guard lock(g_fault_mutex);
    if (!g_fault || !*g_fault) return 0;
    fault = g_fault;
    ++g_fault_calls;
  }
  const int error = (*fault)(path, write);
  std::lock_guard lock(g_fault_mutex);
  --g_fault_calls;
  g_fault_done.notify_all();
  return error;
}

// write_all, unless a fault is injected for `path`: then half the bytes, and the fault's errno.
int write_all(int fd, std::string_view bytes, const fs::path& path) {
  if (const int error = injected(path, true)) {
    (void)!::write(fd, bytes.data(), bytes.size() / 2);
    return error;
  }
  return base::write_all(fd, bytes);
}

int open_retrying(const char* path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(path, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

fs::path folder_of(const fs::path& target) {
  fs::path folder = target.parent_path();
  return folder.empty() ? fs::path(".") : folder;
}

// Syncs a folder, where it can be, so a rename inside it is more likely to survive a crash.
void sync_folder(const fs::path& folder) {
  Fd fd(open_retrying(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() >= 0) (void)::fsync(fd.get());
}

// An identifier becomes one folder name: no separators, nothing that climbs out.
bool valid_identifier(std::string_view identifier) {
  return !identifier.empty() && identifier != "." && identifier != ".." &&
         identifier.find('/') == std::string_view::npos &&
         identifier.find('\0') == std::string_view::npos;
}

int make_folder(const fs::path& dir) {
  if (::mkdir(dir.c_str(), 0700) == 0) return 0;
  const int error = errno;
  struct stat st {};
  if (error == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return EEXIST;
  return error == EEXIST ? ENOTDIR : error;
}

}  // namespace

int write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

int UniqueFd::close() {
  const int fd = release();
  if (fd < 0) return 0;
  return ::close(fd) == 0 ? 0 : errno;
}

StagedFile::StagedFile(StagedFile&& other) noexcept
    : target_(std::move(other.target_)), temporary_(std::exchange(other.temporary_, {})) {}

StagedFile::~StagedFile() {
  if (!temporary_.empty()) ::unlink(temporary_.c_str());
}

std::expected<void, std::string> StagedFile::commit() {
  if (temporary_.empty()) return std::unexpected("cannot replace " + target_.string() + ": gone");
  const fs::path temporary = std::exchange(temporary_, {});
  if (::rename(temporary.c_str(), target_.c_str()) != 0) {
    const int error = errno;
    ::unlink(temporary.c_str());
    return std::unexpected(describe("cannot replace", target_, error));
  }
  return {};
}

void StagedFile::settle() const {
  // The new content is in place from here on: a folder that cannot be synced (one the writer may
  // not read, say) only makes the rename less sure to survive a crash, and a caller told that
  // the write failed would wrongly believe the old content is still there.
  sync_folder(folder_of(target_));
}

std::expected<StagedFile, std::string> stage_atomic(const fs::path& target, std::string_view bytes,
                                                    mode_t mode,
                                                    std::string_view temporary_prefix) {
  if (target.filename().empty()) {
    return std::unexpected("cannot write " + target.string() + ": not a file name");
  }
  if (const int error = injected(target, false)) {
    return std::unexpected(describe("cannot create a file beside", target, error));
  }
  const fs::path folder = folder_of(target);
  fs::path temporary;
  int fd_number = -1;
  for (int attempt = 0; attempt < kTemporaryNameAttempts && fd_number < 0; ++attempt) {
    temporary = temporary_prefix.empty()
                    ? folder / ("." + target.filename().string().substr(0, kTemporaryNameKeep) +
                                ".tmp-" + random_hex32())
                    : folder / (std::string(temporary_prefix) + uuid_v4());
    fd_number =
        open_retrying(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode & 07777);
    if (fd_number < 0 && errno != EEXIST) break;
  }
  if (fd_number < 0) return std::unexpected(describe("cannot create a file beside", target, errno));
  Fd fd(fd_number);
  StagedFile staged(target, temporary);  // removes the file on every failure below

  auto fail = [&](std::string_view what, int error) -> std::expected<StagedFile, std::string> {
    if (fd.get() >= 0) fd.close();
    return std::unexpected(describe(what, target, error));
  };
  // The creation mode went through the umask; the caller asked for this exact one.
  if (::fchmod(fd.get(), mode & 07777) != 0) return fail("cannot set the mode of", errno);
  if (const int error = write_all(fd.get(), bytes, target)) return fail("cannot write", error);
  if (::fsync(fd.get()) != 0) return fail("cannot sync", errno);
  if (const int error = fd.close()) return fail("cannot close", error);
  return staged;
}

std::expected<void, std::string> write_atomic(const fs::path& target, std::string_view bytes,
                                              mode_t mode, std::string_view temporary_prefix) {
  auto staged = stage_atomic(target, bytes, mode, temporary_prefix);
  if (!staged) return std::unexpected(staged.error());
  if (auto committed = staged->commit(); !committed) return committed;
  staged->settle();
  return {};
}

std::expected<void, std::string> write_whole(const fs::path& target, std::string_view bytes,
                                             mode_t mode) {
  if (const int error = injected(target, false)) {
    return std::unexpected(describe("cannot open", target, error));
  }
  Fd fd(open_retrying(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode & 07777));
  if (fd.get() < 0) return std::unexpected(describe("cannot open", target, errno));
  if (const int error = write_all(fd.get(), bytes, target)) {
    return std::unexpected(describe("cannot write", target, error));
  }
  if (const int error = fd.close()) return std::unexpected(describe("cannot write", target, error));
  return {};
}

std::expected<std::string, ReadError> read_bounded(const fs::path& path, std::size_t max_bytes) {
  auto fail = [&](ReadFailure failure, std::string message) {
    return std::unexpected(ReadError{failure, std::move(message)});
  };
  // Non-blocking only while opening, so a named pipe with no writer cannot hang us.
  Fd fd(open_retrying(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) {
    const int error = errno;
    return fail(error == ENOENT ? ReadFailure::kNotFound : ReadFailure::kIo,
                describe("cannot open", path, error));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0)
    return fail(ReadFailure::kIo, describe("cannot read", path, errno));
  if (S_ISDIR(st.st_mode)) return fail(ReadFailure::kIo, describe("cannot read", path, EISDIR));
  if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)) {
    return fail(ReadFailure::kIo, "cannot read " + path.string() + ": not a regular file");
  }
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return fail(ReadFailure::kIo, describe("cannot read", path, errno));
  }

  // One byte past the limit is enough to know the file is too large.
  const std::size_t limit =
      max_bytes == std::numeric_limits<std::size_t>::max() ? max_bytes : max_bytes + 1;
  std::string out;
  if (S_ISREG(st.st_mode) && st.st_size > 0) {
    out.reserve(std::min(limit, static_cast<std::size_t>(st.st_size)));
  }
  std::array<char, kReadChunk> chunk;
  while (out.size() < limit) {
    const std::size_t want = std::min(chunk.size(), limit - out.size());
    const ssize_t n = ::read(fd.get(), chunk.data(), want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(ReadFailure::kIo, describe("cannot read", path, errno));
    }
    if (n == 0) break;
    out.append(chunk.data(), static_cast<std::size_t>(n));
  }
  if (out.size() > max_bytes) {
    return fail(ReadFailure::kTooLarge, "cannot read " + path.string() + ": larger than " +
                                            std::to_string(max_bytes) + " bytes");
  }
  return out;
}

std::expected<fs::path, std::string> local_data_dir(std::string_view identifier) {
  if (!valid_identifier(identifier)) {
    return std::unexpected("not a usable folder name: \"" + std::string(identifier) + "\"");
  }
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && xdg[0] == '/') {
    return fs::path(xdg) / identifier;
  }
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') {
    return fs::path(home) / ".local" / "share" / identifier;
  }
  return std::unexpected(
      std::string("no local data folder: neither XDG_DATA_HOME nor HOME is an absolute path"));
}

std::expected<void, std::string> ensure_private_dir(const fs::path& dir) {
  if (dir.empty()) return std::unexpected(std::string("cannot create a folder with no name"));
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return std::unexpected(describe("cannot create folder", dir, ENOTDIR));
  }
  if (errno != ENOENT) return std::unexpected(describe("cannot create folder", dir, errno));

  // Missing parents get 0700 too (subject to the umask): nobody else needs into them.
  fs::path normal = dir.lexically_normal();
  if (!normal.has_filename()) normal = normal.parent_path();  // "a/b/" names "a/b"
  fs::path partial;
  for (const fs::path& part : normal.parent_path()) {
    partial /= part;
    if (const int error = make_folder(partial); error != 0 && error != EEXIST) {
      return std::unexpected(describe("cannot create folder", partial, error));
    }
  }
  const int error = make_folder(normal);
  if (error == EEXIST) return {};  // another process made it meanwhile
  if (error != 0) return std::unexpected(describe("cannot create folder", dir, error));
  // mkdir's mode went through the umask; the folder must be exactly owner-only.
  if (::chmod(normal.c_str(), 0700) != 0) {
    return std::unexpected(describe("cannot set the mode of folder", dir, errno));
  }
  return {};
}

std::optional<fs::path> running_appimage(const char* appimage, const char* appdir,
                                         const fs::path& exe) {
  if (appimage == nullptr || *appimage == '\0') return std::nullopt;
  const fs::path image(appimage);
  std::error_code ec;
  if (!image.is_absolute() || !fs::is_regular_file(image, ec)) return std::nullopt;
  const fs::path running = fs::canonical(exe, ec);
  if (ec) return std::nullopt;
  if (fs::equivalent(image, running, ec)) return image;
  if (appdir == nullptr || *appdir == '\0' || !fs::path(appdir).is_absolute()) return std::nullopt;
  // Inside an AppImage the executable lies in the image's mount, not in the image itself.
  const fs::path mount = fs::canonical(appdir, ec);
  if (ec) return std::nullopt;
  auto m = mount.begin();
  auto r = running.begin();
  for (; m != mount.end(); ++m, ++r) {
    if (r == running.end() || *m != *r) return std::nullopt;
  }
  if (r == running.end()) return std::nullopt;
  return image;
}

namespace files_testing {
void set_fault(Fault fault) {
  std::unique_lock lock(g_fault_mutex);
  g_fault_done.wait(lock, [] { return g_fault_calls == 0; });
  g_fault = std::make_shared<const Fault>(std::move(fault));
}
}  // namespace files_testing

std::optional<fs::path> running_appimage() {
  std::error_code ec;
  std::string exe = fs::read_symlink("/proc/self/exe", ec).string();
  if (ec) return std::nullopt;
  // A replaced executable is still named, with this mark after it.
  constexpr std::string_view kDeleted = " (deleted)";
  if (exe.ends_with(kDeleted)) exe.resize(exe.size() - kDeleted.size());
  return running_appimage(std::getenv("APPIMAGE"), std::getenv("APPDIR"), exe);
}

}  // namespace base
