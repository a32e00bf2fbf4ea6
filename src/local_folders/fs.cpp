// The bounded file operations over POSIX calls. Paths are checked as text, resolved to their
// canonical form and confined to the shared folder; what is then opened is opened again from "/"
// without following links, so a link swapped in after the check is refused, not followed.
#include "src/local_folders/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <optional>

#include "base/encoding.h"
#include "src/local_folders/name_match.h"
#include "src/local_folders/path_text.h"

namespace veldro::local_folders {
namespace fs {
namespace {

using base::UniqueFd;
using base::json::Value;
using Path = std::filesystem::path;

struct Text {
  std::string_view code;
  std::string_view message;
};

constexpr std::array<Text, 9> kTexts = {{
    {"invalid_path", "Use a path relative to the folder, with / separators and without '..'."},
    {"path_outside_folder",
     "That path leads outside the shared folder (for example through a symbolic link) and was "
     "refused."},
    {"not_found", "Nothing exists at that path in the shared folder."},
    {"not_a_directory", "That path is not a directory."},
    {"not_a_file", "That path is not a regular file."},
    {"permission_denied",
     "The computer's system denied access. The person can allow VeldroBot in the system privacy "
     "settings; the VeldroBot notch shows how."},
    {"folder_unavailable", "The shared folder was moved, removed or its disk is not connected."},
    {"cancelled", "The operation was cancelled."},
    {"read_failed", "The computer could not read that path."},
}};

// A system error as a failure: a missing path, a refusal, or anything else.
Failure mapped(int error) {
  if (error == ENOENT) return Failure::kNotFound;
  if (error == EACCES || error == EPERM) return Failure::kPermissionDenied;
  return Failure::kReadFailed;
}

// The canonical form of `path` (every link resolved), or the errno.
std::expected<std::string, int> canonical(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr),
                                                       &std::free);
  if (!resolved) return std::unexpected(errno);
  return std::string(resolved.get());
}

// The components of `target` below `root`, joined with "/"; nullopt when it is not inside.
std::optional<std::string> below(const Path& root, const Path& target) {
  const auto base = components(root.native());
  const auto full = components(target.native());
  if (full.size() < base.size() || !std::equal(base.begin(), base.end(), full.begin())) {
    return std::nullopt;
  }
  std::string out;
  for (std::size_t i = base.size(); i < full.size(); ++i) {
    if (!out.empty()) out += '/';
    out += full[i];
  }
  return out;
}

std::string display_below(const Path& root, const Path& target) {
  return display(below(root, target).value_or(""));
}

int open_at(int dir, const char* name, int flags) {
  int fd;
  do {
    fd = ::openat(dir, name, flags | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

bool is_link_at(int dir, const char* name) {
  struct stat st {};
  return ::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

// Opens a directory to read its entries, from the path `resolve` gave.
Result<UniqueFd> open_directory(const Path& target) {
  return open_confined(target, O_RDONLY | O_DIRECTORY | O_NONBLOCK);
}

// The entries of a directory, but "." and "..", in the order the system gives them, read with
// getdents64 from a descriptor the caller keeps open (a search opens what it finds below from
// it). A read the system ends with an error rather than at the end is remembered: what came
// before it is then only part of the directory, and a reply built from it must say so.
class Entries {
 public:
  explicit Entries(int fd) : fd_(fd) {}
  Entries(const Entries&) = delete;
  Entries& operator=(const Entries&) = delete;

  // The next entry; nullptr once the directory is exhausted or its reading failed.
  const dirent64* next() {
    for (;;) {
      if (at_ == size_) {
        if (ended_) return nullptr;
        ssize_t n;
        do {
          n = ::getdents64(fd_, buffer_.data(), buffer_.size());
        } while (n < 0 && errno == EINTR);
        if (n <= 0) {
          ended_ = true;
          failed_ = n < 0;
          return nullptr;
        }
        size_ = static_cast<std::size_t>(n);
        at_ = 0;
      }
      const auto* entry = reinterpret_cast<const dirent64*>(buffer_.data() + at_);
      at_ += entry->d_reclen;
      const std::string_view name = entry->d_name;
      if (name != "." && name != "..") return entry;
    }
  }
  // Whether the reading ended in an error rather than at the directory's end.
  bool failed() const { return failed_; }

 private:
  int fd_;
  alignas(dirent64) std::array<char, 32 * 1024> buffer_;
  std::size_t size_ = 0;
  std::size_t at_ = 0;
  bool ended_ = false;
  bool failed_ = false;
};

std::optional<std::uint64_t> modified_seconds(const struct stat& st) {
  if (st.st_mtim.tv_sec < 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_mtim.tv_sec);
}

std::string_view kind_of(mode_t mode) {
  if (S_ISDIR(mode)) return "dir";
  if (S_ISREG(mode)) return "file";
  if (S_ISLNK(mode)) return "symlink";
  return "other";
}

Value size_of(const struct stat& st) {
  return S_ISREG(st.st_mode) ? Value(static_cast<std::uint64_t>(st.st_size)) : Value(nullptr);
}

std::string name_text(std::string_view name) {
  return is_ascii(name) ? std::string(name) : base::utf8_lossy(name);
}

// When `bytes` is valid UTF-8 up to an incomplete sequence at its very end, the length before
// that sequence; nullopt otherwise (an invalid sequence earlier, or nothing incomplete).
std::optional<std::size_t> before_incomplete_tail(std::string_view bytes) {
  for (std::size_t back = 1; back <= 3 && back <= bytes.size(); ++back) {
    const auto lead = static_cast<unsigned char>(bytes[bytes.size() - back]);
    if ((lead & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    std::size_t need;
    if (lead >= 0xC2 && lead <= 0xDF) {
      need = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      need = 3;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      need = 4;
    } else {
      return std::nullopt;
    }
    if (back >= need) return std::nullopt;
    // The tail is a true beginning when some continuation completes it: the smallest second
    // byte the lead allows, then 0x80s.
    std::string completed(bytes.substr(bytes.size() - back));
    if (back == 1) completed += static_cast<char>(lead == 0xE0 ? 0xA0 : lead == 0xF0 ? 0x90 : 0x80);
    completed.append(need - completed.size(), static_cast<char>(0x80));
    const std::string_view head = bytes.substr(0, bytes.size() - back);
    if (!base::json::is_valid_utf8(completed) || !base::json::is_valid_utf8(head)) {
      return std::nullopt;
    }
    return head.size();
  }
  return std::nullopt;
}

// What a search may still spend: it ends when cancelled, or, with `truncated`, past its time or
// the entries it may examine. Checked before every entry, every folder opened and every step
// taken to reach a folder again, so no part of a walk runs unchecked, whatever the tree.
class Pace {
 public:
  enum class State { kGoing, kBound, kCancelled };

  Pace(const SearchBounds& bounds, const std::atomic<bool>& cancel)
      : bounds_(bounds), cancel_(cancel), started_(bounds.clock->monotonic_ms()) {}

  // False once the search must end; `examined` entries are counted first. `full`: the results
  // reached their limit.
  bool go(std::uint64_t examined = 0, bool full = false) {
    if (state_ != State::kGoing) return false;
    if (cancel_.load(std::memory_order_acquire)) {
      state_ = State::kCancelled;
    } else if (full || (examined_ += examined) > bounds_.max_examined ||
               bounds_.clock->monotonic_ms() - started_ > bounds_.max_ms) {
      state_ = State::kBound;
    }
    return state_ == State::kGoing;
  }
  // Ends the search as if at a bound (the reply's size).
  void stop() { state_ = State::kBound; }
  State state() const { return state_; }

 private:
  const SearchBounds& bounds_;
  const std::atomic<bool>& cancel_;
  std::int64_t started_;
  std::uint64_t examined_ = 0;
  State state_ = State::kGoing;
};

// The levels of a search's current path that stay open: most trees end within them, and deeper
// ones are reached again from the directory being read or its parent.
constexpr std::size_t kOpenLevels = 16;

// Which directory a descriptor stands for.
struct Identity {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const Identity&) const = default;
};

std::optional<Identity> identity_of(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return Identity{st.st_dev, st.st_ino};
}

// A search's depth-first walk: the directories found, as a tree of names below the start, and
// the descriptors of the current path, that is the first kOpenLevels levels, the directory being
// read and its parent, so that a walk of any depth holds a bounded number. A directory further
// up is reached again through ".." from the parent (which was entered to open the directory
// below it, so it can be climbed from even when that directory cannot), each step checked
// against the directory recorded at that level; when something was moved meanwhile, by name
// down from the last open level, checked the same way. A link is never followed either way.
// Every step is a step of the search's pace, so a tree built to make the walk climb and descend
// costs the search its time bound, not more.
//
// What the walk cannot see: a folder moved out of the shared folder while the walk is below it
// is still walked where it now is, until the walk climbs past it (then it leads nowhere), and
// what lies below it is listed under the names it had inside. Only a program that can write to
// the shared folder can do that, and it could as well move those folders in; reads and listings
// resolve and confine each path afresh.
class Walk {
 public:
  Walk(UniqueFd start, Pace& pace) : pace_(pace) {
    dirs_.push_back({0, 0, {}, {}, false});
    path_.push_back({0, std::move(start)});
  }

  // Notes a subdirectory `name` of `parent`, to visit later; gives its number.
  std::size_t found(std::size_t parent, std::string_view name) {
    dirs_.push_back({parent, dirs_[parent].depth + 1, std::string(name), {}, false});
    return dirs_.size() - 1;
  }

  // Opens `dir` to read its entries; its parent must lie on the current path, as it does for
  // every directory still to visit in depth-first order. The walk keeps the descriptor; -1 when
  // the directory cannot be reached or opened, or the pace ran out on the way.
  int open(std::size_t dir) {
    if (dir == 0) return path_[0].fd.get();
    const Dir& wanted = dirs_[dir];
    const int parent = reach(wanted.parent);
    if (parent < 0) return -1;
    UniqueFd fd(open_at(parent, wanted.name.c_str(), kReadFlags));
    if (!fd.valid()) return -1;
    if (wanted.depth >= kOpenLevels) {
      // All zeros, should the system not say, which no later step can match.
      dirs_[dir].identity = identity_of(fd.get()).value_or(Identity{});
      // Beyond the open levels only the directory being read and its parent stay open.
      if (path_.size() - 1 > kOpenLevels) path_[path_.size() - 2].fd = UniqueFd();
    }
    path_.push_back({dir, std::move(fd)});
    return path_.back().fd.get();
  }

  // Where entry `name` of `dir` lies below the start, as display text.
  std::string location(std::size_t dir, std::string_view name) const {
    std::vector<std::string_view> names = {name};
    for (; dir != 0; dir = dirs_[dir].parent) names.push_back(dirs_[dir].name);
    std::string out;
    for (auto it = names.rbegin(); it != names.rend(); ++it) {
      if (!out.empty()) out += '/';
      out += name_text(*it);
    }
    return out;
  }

 private:
  static constexpr int kReadFlags = O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_NOFOLLOW;
  static constexpr int kStepFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW;

  struct Dir {
    std::size_t parent;
    std::size_t depth;
    std::string name;   // as the system gave it
    Identity identity;  // recorded when opened beyond the open levels
    bool lost;          // could not be reached again
  };
  struct Level {
    std::size_t dir;
    UniqueFd fd;  // open for the first levels, the last and the one before it
  };

  // A descriptor of `dir`, on the current path, which then ends there; -1 when it cannot be
  // reached again or the pace ran out.
  int reach(std::size_t dir) {
    if (dirs_[dir].lost) return -1;
    const std::size_t level = dirs_[dir].depth;
    if (!path_[level].fd.valid()) {
      UniqueFd fd = climb(level);
      if (!fd.valid() && pace_.state() == Pace::State::kGoing) fd = descend(level);
      if (!fd.valid()) {
        dirs_[dir].lost = true;
        return -1;
      }
      path_[level].fd = std::move(fd);
    }
    path_.resize(level + 1);
    return path_[level].fd.get();
  }

  // Up through ".." from the nearest open level below `level`; each step must arrive in the
  // directory recorded for its level, so a directory moved elsewhere leads nowhere.
  UniqueFd climb(std::size_t level) {
    std::size_t from = level + 1;
    while (!path_[from].fd.valid()) ++from;
    UniqueFd fd;
    int at = path_[from].fd.get();
    for (std::size_t step = from; step-- > level;) {
      if (!pace_.go()) return UniqueFd();
      fd = step_to(at, "..", dirs_[path_[step].dir].identity);
      if (!fd.valid()) break;
      at = fd.get();
    }
    return fd;
  }

  // Down by name from the nearest open level above `level`, each step checked the same way.
  UniqueFd descend(std::size_t level) {
    std::size_t from = level;
    while (!path_[from - 1].fd.valid()) --from;
    UniqueFd fd;
    int at = path_[from - 1].fd.get();
    for (std::size_t step = from; step <= level; ++step) {
      if (!pace_.go()) return UniqueFd();
      const Dir& dir = dirs_[path_[step].dir];
      fd = step_to(at, dir.name.c_str(), dir.identity);
      if (!fd.valid()) break;
      at = fd.get();
    }
    return fd;
  }

  static UniqueFd step_to(int at, const char* name, const Identity& expected) {
    UniqueFd fd(open_at(at, name, kStepFlags));
    if (fd.valid() && identity_of(fd.get()) != expected) return UniqueFd();
    return fd;
  }

  Pace& pace_;
  std::vector<Dir> dirs_;
  std::vector<Level> path_;
};

}  // namespace

std::string_view code(Failure failure) { return kTexts[static_cast<std::size_t>(failure)].code; }

std::string_view message(Failure failure) {
  return kTexts[static_cast<std::size_t>(failure)].message;
}

Result<Path> root(const Path& stored) {
  auto resolved = canonical(stored.native());
  if (!resolved) {
    const Failure failure = mapped(resolved.error());
    return std::unexpected(failure == Failure::kNotFound ? Failure::kFolderUnavailable : failure);
  }
  // A component of the stored path that became a link (or the folder replaced by one) changes
  // the canonical form: that is no longer the folder that was shared.
  if (components(*resolved) != components(stored.native())) {
    return std::unexpected(Failure::kFolderUnavailable);
  }
  struct stat st {};
  if (::stat(resolved->c_str(), &st) != 0) return std::unexpected(mapped(errno));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(Failure::kFolderUnavailable);
  return Path(*resolved);
}

Result<std::vector<std::string>> relative(std::string_view text) {
  if (text.size() > kMaxPathBytes || text.find('\0') != std::string_view::npos ||
      text.find('\\') != std::string_view::npos || (text.size() >= 2 && text[1] == ':') ||
      text.starts_with('/')) {
    return std::unexpected(Failure::kInvalidPath);
  }
  std::vector<std::string> out;
  for (const std::string_view piece : components(text)) {
    if (piece == "..") return std::unexpected(Failure::kInvalidPath);
    out.emplace_back(piece);
  }
  return out;
}

Result<Path> resolve(const Path& root, std::string_view text) {
  auto pieces = relative(text);
  if (!pieces) return std::unexpected(pieces.error());
  std::string joined = root.native();
  for (const std::string& piece : *pieces) {
    if (!joined.ends_with('/')) joined += '/';
    joined += piece;
  }
  auto target = canonical(joined);
  if (!target) return std::unexpected(mapped(target.error()));
  if (!below(root, *target)) return std::unexpected(Failure::kPathOutsideFolder);
  return Path(*target);
}

std::string display(std::string_view relative_path) {
  std::string joined;
  for (const std::string_view piece : components(relative_path)) {
    if (!joined.empty()) joined += '/';
    joined += piece;
  }
  return base::utf8_lossy(joined);
}

Result<UniqueFd> open_confined(const Path& target, int flags) {
  const auto pieces = components(target.native());
  UniqueFd dir(open_at(AT_FDCWD, "/", pieces.empty() ? flags : O_PATH | O_DIRECTORY));
  if (!dir.valid()) return std::unexpected(mapped(errno));
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    const bool last = i + 1 == pieces.size();
    const std::string name(pieces[i]);
    UniqueFd next(
        open_at(dir.get(), name.c_str(), (last ? flags : O_PATH | O_DIRECTORY) | O_NOFOLLOW));
    if (!next.valid()) {
      const int error = errno;
      // O_NOFOLLOW makes a link fail with ELOOP, or ENOTDIR where a directory was asked for.
      if ((error == ELOOP || error == ENOTDIR) && is_link_at(dir.get(), name.c_str())) {
        return std::unexpected(Failure::kPathOutsideFolder);
      }
      if (error == ENOTDIR && last && (flags & O_DIRECTORY) != 0) {
        return std::unexpected(Failure::kNotADirectory);
      }
      return std::unexpected(mapped(error));
    }
    dir = std::move(next);
  }
  return dir;
}

Result<Value> list(const Path& root, std::string_view path) {
  auto target = resolve(root, path);
  if (!target) return std::unexpected(target.error());
  auto fd = open_directory(*target);
  if (!fd) return std::unexpected(fd.error());

  struct Entry {
    std::string name;
    Value object;
  };
  std::vector<Entry> entries;
  bool truncated = false;
  Entries reading(fd->get());
  while (const dirent64* entry = reading.next()) {
    // The entries kept are the first the system returns, not the first by name.
    if (entries.size() == kMaxListEntries) {
      truncated = true;
      break;
    }
    struct stat st {};
    // An entry left out says so, as a search does: an empty listing of a folder whose entries
    // could not be looked up must not read as an empty folder.
    if (::fstatat(fd->get(), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      truncated = true;
      continue;
    }
    std::string text = name_text(entry->d_name);
    const auto modified = modified_seconds(st);
    Value object = {{"kind", kind_of(st.st_mode)},
                    {"modified", modified ? Value(*modified) : Value(nullptr)},
                    {"name", text},
                    {"size", size_of(st)}};
    entries.push_back({std::move(text), std::move(object)});
  }
  // A reading the system broke off part-way lists only part of the folder.
  truncated = truncated || reading.failed();
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Entry& a, const Entry& b) { return a.name < b.name; });
  Value items = Value::array();
  for (Entry& entry : entries) items.push_back(std::move(entry.object));
  return Value{{"entries", std::move(items)},
               {"path", display_below(root, *target)},
               {"truncated", truncated}};
}

Result<Value> read(const Path& root, std::string_view path, std::uint64_t offset,
                   std::uint64_t length, const std::atomic<bool>& cancel) {
  auto target = resolve(root, path);
  if (!target) return std::unexpected(target.error());
  // The target is first taken without opening it (no link followed) and its type checked on
  // that; only a regular file is then opened, the same file, through the descriptor. Opening
  // anything else could act: a device (a terminal allocated per open), a pipe.
  auto handle = open_confined(*target, O_PATH);
  if (!handle) return std::unexpected(handle.error());
  struct stat st {};
  if (::fstat(handle->get(), &st) != 0) return std::unexpected(mapped(errno));
  // O_PATH with O_NOFOLLOW takes a link itself: one swapped in after the check leads out.
  if (S_ISLNK(st.st_mode)) return std::unexpected(Failure::kPathOutsideFolder);
  if (!S_ISREG(st.st_mode)) return std::unexpected(Failure::kNotAFile);
  const std::string reopen = "/proc/self/fd/" + std::to_string(handle->get());
  UniqueFd fd(open_at(AT_FDCWD, reopen.c_str(), O_RDONLY | O_NONBLOCK));
  if (!fd.valid()) {
    // The file is held, so "not found" can only mean that /proc is missing.
    const int error = errno;
    return std::unexpected(error == ENOENT ? Failure::kReadFailed : mapped(error));
  }

  length = std::clamp<std::uint64_t>(length, 1, kMaxReadLength);
  const auto size = static_cast<std::uint64_t>(st.st_size);
  const std::uint64_t start = std::min(offset, size);
  const auto wanted = static_cast<std::size_t>(std::min(length, size - start));

  std::string bytes(wanted, '\0');
  std::size_t got = 0;
  while (got < wanted) {
    if (cancel.load(std::memory_order_acquire)) return std::unexpected(Failure::kCancelled);
    const std::size_t chunk = std::min(kReadChunk, wanted - got);
    const ssize_t n = ::pread(fd.get(), bytes.data() + got, chunk, static_cast<off_t>(start + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(mapped(errno));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  bytes.resize(got);

  std::string encoding = "base64";
  std::size_t covered = bytes.size();
  std::string data;
  if (bytes.find('\0') == std::string::npos) {
    if (base::json::is_valid_utf8(bytes)) {
      encoding = "utf-8";
    } else if (start + bytes.size() < size) {
      // A range that ends inside a character: hand back the whole characters, and the reader's
      // next range starts with the cut bytes.
      if (auto cut = before_incomplete_tail(bytes); cut && *cut > 0) {
        encoding = "utf-8";
        covered = *cut;
        bytes.resize(covered);
      }
    }
  }
  data = encoding == "utf-8" ? std::move(bytes) : base::base64_encode(bytes);
  return Value{{"data", std::move(data)},
               {"encoding", encoding},
               {"eof", start + covered >= size},
               {"length", static_cast<std::uint64_t>(covered)},
               {"offset", offset},
               {"path", display_below(root, *target)},
               {"size", size}};
}

Result<Value> search(const Path& root, std::string_view path, std::string_view pattern,
                     std::uint64_t limit, const std::atomic<bool>& cancel,
                     const SearchBounds& bounds) {
  std::u32string characters;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if ((static_cast<unsigned char>(pattern[i]) & 0xC0) != 0x80) characters.push_back(0);
  }
  if (characters.empty() || characters.size() > kMaxPatternCharacters) {
    return std::unexpected(Failure::kInvalidPath);
  }
  auto target = resolve(root, path);
  if (!target) return std::unexpected(target.error());
  auto start_fd = open_directory(*target);
  if (!start_fd) return std::unexpected(start_fd.error());

  limit = std::clamp<std::uint64_t>(limit, 1, kMaxSearchResults);
  Pace pace(bounds, cancel);
  NameMatcher matcher(pattern);

  const std::string start_display = display_below(root, *target);
  Walk walk(std::move(*start_fd), pace);
  std::vector<std::size_t> to_visit = {0};
  Value found = Value::array();
  // The reply's bytes as written, {"matches":[m1,m2],"truncated":false}: 31 and each match with
  // its comma, once there is one.
  std::size_t reply_bytes = 31;
  // Whether something was passed over: a directory that could not be opened or read to its end,
  // or an entry whose metadata could not be read.
  bool passed_over = false;

  while (pace.state() == Pace::State::kGoing && !to_visit.empty()) {
    const std::size_t dir = to_visit.back();
    to_visit.pop_back();
    // Each folder is a step of its own: one that holds nothing reaches no entry's check.
    if (dir != 0 && !pace.go()) break;
    const int fd = walk.open(dir);
    if (fd < 0) {
      passed_over = true;
      continue;
    }
    // The descriptor stays the walk's, for opening the children found in it.
    Entries entries(fd);
    while (pace.state() == Pace::State::kGoing) {
      const dirent64* entry = entries.next();
      if (entry == nullptr) break;
      const std::string_view name = entry->d_name;
      if (!pace.go(1, found.size() == limit)) break;
      // The type from the directory saves a stat per entry; an entry's metadata is read when
      // it matches (its size is reported) or when the directory gives no type.
      unsigned char type = entry->d_type;
      const std::string text = name_text(name);
      const bool match = matcher(text);
      struct stat st {};
      if (match || type == DT_UNKNOWN) {
        if (::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
          passed_over = true;
          continue;
        }
        type = S_ISDIR(st.st_mode) ? DT_DIR : DT_REG;
      }
      if (match) {
        std::string location = walk.location(dir, name);
        if (!start_display.empty()) location = start_display + "/" + location;
        Value object = {
            {"kind", kind_of(st.st_mode)}, {"path", std::move(location)}, {"size", size_of(st)}};
        // The reply stays within its size however deep and long the names: a match that
        // would pass it ends the search.
        const std::size_t bytes = base::json::write(object).size() + 1;
        if (reply_bytes + bytes > bounds.max_reply_bytes) {
          pace.stop();
          break;
        }
        reply_bytes += bytes;
        found.push_back(std::move(object));
      }
      if (type == DT_DIR) to_visit.push_back(walk.found(dir, name));
    }
    passed_over = passed_over || entries.failed();
  }
  if (pace.state() == Pace::State::kCancelled) return std::unexpected(Failure::kCancelled);
  return Value{{"matches", std::move(found)},
               {"truncated", pace.state() == Pace::State::kBound || passed_over}};
}

bool matches(std::string_view pattern, std::string_view name) { return NameMatcher(pattern)(name); }

}  // namespace fs

std::string failure(fs::Failure failure) {
  return base::json::write(
      base::json::Value{{"error", fs::code(failure)}, {"message", fs::message(failure)}});
}

}  // namespace veldro::local_folders
