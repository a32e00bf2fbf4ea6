// File helpers for state that must not be lost or read unbounded, and the application's local
// data folder.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace base {

// Owns one file descriptor and closes it on scope exit unless released; close errors that matter
// are checked with `close`.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  ~UniqueFd();

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes now and reports the errno of a failed close (0 when it succeeded).
  int close();

 private:
  int fd_ = -1;
};

// Writes all of `bytes` to `fd`, resuming after short writes and interruptions; 0 or the errno.
int write_all(int fd, std::string_view bytes);

// A file written and synced beside its target, not yet in place: `commit` renames it over the
// target, `settle` then syncs the folder where it can (its outcome decides nothing). Dropped
// before `commit`, the file is removed and the target is untouched.
class StagedFile {
 public:
  StagedFile(std::filesystem::path target, std::filesystem::path temporary)
      : target_(std::move(target)), temporary_(std::move(temporary)) {}
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;
  StagedFile(StagedFile&& other) noexcept;
  StagedFile& operator=(StagedFile&&) = delete;
  ~StagedFile();

  // Renames the file over the target; on failure the file is removed. Once only.
  std::expected<void, std::string> commit();
  void settle() const;

 private:
  std::filesystem::path target_;
  std::filesystem::path temporary_;  // empty once committed or moved from
};

// The first half of `write_atomic`: the temporary file created, written and synced, so the slow
// part is done before whatever the caller must check and hold while the file is put in place.
std::expected<StagedFile, std::string> stage_atomic(const std::filesystem::path& target,
                                                    std::string_view bytes, mode_t mode = 0600,
                                                    std::string_view temporary_prefix = {});

// Writes `bytes` to `target` atomically: a temporary file created exclusively beside the target
// with `mode`, written, fsynced and renamed over the target; the folder is then fsynced where it
// can be, which does not decide the outcome. On any failure the temporary file is removed and the
// target is untouched. The error is a short English text.
// The temporary file is named "." + the target's name + ".tmp-" + 32 random hex digits, or, when
// `temporary_prefix` is given, that prefix + a fresh version-4 UUID.
std::expected<void, std::string> write_atomic(const std::filesystem::path& target,
                                              std::string_view bytes, mode_t mode = 0600,
                                              std::string_view temporary_prefix = {});

// Writes the whole file in one plain write (create or truncate, `mode` for a new file).
std::expected<void, std::string> write_whole(const std::filesystem::path& target,
                                             std::string_view bytes, mode_t mode = 0600);

enum class ReadFailure { kNotFound, kTooLarge, kIo };
struct ReadError {
  ReadFailure failure;
  std::string message;
};

// Reads at most `max_bytes`; a file with more (it reads up to max_bytes + 1 to know) is
// kTooLarge, so an endless or huge file is never read whole. A missing file is kNotFound; a
// folder, pipe or socket is kIo.
std::expected<std::string, ReadError> read_bounded(const std::filesystem::path& path,
                                                   std::size_t max_bytes);

// The application's local data folder: $XDG_DATA_HOME/<identifier>, or
// $HOME/.local/share/<identifier> when XDG_DATA_HOME is unset or not absolute. Nothing is created.
// An error when neither variable is an absolute path, or `identifier` is not one folder name.
std::expected<std::filesystem::path, std::string> local_data_dir(std::string_view identifier);

// Creates `dir` (and missing parents) with mode 0700 if absent; the new folder gets exactly 0700
// whatever the umask. An existing folder is left as it is.
std::expected<void, std::string> ensure_private_dir(const std::filesystem::path& dir);

// The AppImage this process runs from: `appimage` (the APPIMAGE variable) when it is an absolute
// path to a regular file that is the running executable `exe`, or the image whose mount `appdir`
// (APPDIR) holds `exe`. A variable inherited from another AppImage names neither.
std::optional<std::filesystem::path> running_appimage(const char* appimage, const char* appdir,
                                                      const std::filesystem::path& exe);
// The same for this process's environment and running executable.
std::optional<std::filesystem::path> running_appimage();

namespace files_testing {
// What a whole-system test makes the disk answer. Before each open of a file for writing by
// write_atomic and write_whole, and before each of their writes, `fault` gets the file's path and
// whether the call is a write; a non-zero errno fails that call as the system would (a write
// after half of its bytes went out, as a disk that fills up does). Process-wide; the program
// never sets it.
using Fault = std::function<int(const std::filesystem::path& path, bool write)>;
void set_fault(Fault fault);
}  // namespace files_testing

}  // namespace base
