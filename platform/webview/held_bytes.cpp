// Held reply bytes: sealed memory files, and the table that hands each once to its document.
#include "platform/webview/held_bytes.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "base/crypto.h"
#include "base/memory.h"
#include "platform/webview/core.h"

namespace platform::webview {
namespace {

// Counts bytes across the tables of all applications. Each table changes it under its own mutex,
// so two tables may do so at once and it has to be atomic.
std::atomic<std::size_t> total_held{0};

// Reads errno, so call it right after the failing call, before anything else can overwrite it.
Error failed(std::string_view what) {
  return Error(std::string(what) + ": " + std::strerror(errno));
}

std::expected<base::UniqueFd, Error> memory_file() {
  // MFD_ALLOW_SEALING is what lets add_seals() work later; a memory file made without it refuses
  // new seals.
  base::UniqueFd file(::memfd_create("veldro-reply", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (!file.valid()) return std::unexpected(failed("cannot make a memory file"));
  return file;
}

std::expected<void, Error> fill(const base::UniqueFd& file, std::string_view bytes) {
  // write_all returns the error number, which goes into errno because failed() takes its text from
  // there. Writing continues at the file's current position, so repeated calls append.
  if (const int error = base::write_all(file.get(), bytes); error != 0) {
    errno = error;
    return std::unexpected(failed("cannot fill a memory file"));
  }
  return {};
}

std::expected<void, Error> add_seals(const base::UniqueFd& file) {
  // Has to follow the last write: F_SEAL_WRITE stops further writing, and F_SEAL_SEAL fixes the
  // set of seals itself.
  if (::fcntl(file.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) !=
      0) {
    return std::unexpected(failed("cannot seal a memory file"));
  }
  return {};
}

}  // namespace

std::expected<HeldBytes, Error> seal_bytes(std::string_view bytes) {
  auto file = memory_file();
  if (!file) return std::unexpected(file.error());
  if (auto filled = fill(*file, bytes); !filled) return std::unexpected(filled.error());
  if (auto done = add_seals(*file); !done) return std::unexpected(done.error());
  return HeldBytes{std::move(*file), bytes.size()};
}

void ReplyBytes::expect(std::size_t size) {
  // A body that will go into the file is not gathered in memory first.
  if (may_hold_ && size >= kHeldBytesMin) return;
  memory_.reserve(size);
  // The advice is about the buffer's address, so it comes after reserve() has allocated it.
  base::prefer_huge_pages(memory_.data(), memory_.capacity());
}

std::expected<void, Error> ReplyBytes::append(std::string_view piece) {
  size_ += piece.size();
  // Once the file exists memory_ stays empty, and later pieces land behind the earlier ones. With
  // three pieces of 30,000 bytes, the first two stay in memory (60,000), the third reaches 90,000
  // and moves everything to the file.
  if (file_.valid()) return fill(file_, piece);
  memory_.append(piece);
  if (!may_hold_ || memory_.size() < kHeldBytesMin) return {};
  // Enough to be held apart: from here on straight into the file.
  auto file = memory_file();
  if (!file) return std::unexpected(file.error());
  file_ = std::move(*file);
  auto filled = fill(file_, memory_);
  // Swapping with a temporary frees the buffer, whose capacity clear() could keep.
  std::string().swap(memory_);
  return filled;
}

std::expected<HeldBytes, Error> ReplyBytes::seal() && {
  // On failure the bytes stay here, for text().
  if (!file_.valid()) return seal_bytes(memory_);
  if (auto done = add_seals(file_); !done) return std::unexpected(done.error());
  return HeldBytes{std::move(file_), size_};
}

std::expected<std::string, Error> ReplyBytes::text() && {
  if (!file_.valid()) return std::move(memory_);
  return read_held(HeldBytes{std::move(file_), size_});
}

std::expected<std::string, Error> read_held(const HeldBytes& held) {
  std::string out(held.size, '\0');
  std::size_t at = 0;
  while (at < out.size()) {
    // pread takes its own offset, so it starts at byte 0 although filling left the file position
    // at the end. Short reads continue from `at`.
    const ssize_t got =
        ::pread(held.file.get(), out.data() + at, out.size() - at, static_cast<off_t>(at));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return std::unexpected(failed("cannot read a memory file"));
    at += static_cast<std::size_t>(got);
  }
  return out;
}

std::size_t held_bytes_total() { return total_held.load(); }

namespace detail {

HeldTable::~HeldTable() {
  // The sweeper is joined before the lock is taken: it needs the mutex to leave its wait, so
  // joining under the lock would deadlock.
  if (sweeper_.joinable()) {
    sweeper_.request_stop();
    sweeper_.join();
  }
  std::lock_guard lock(mutex_);
  while (!entries_.empty()) erase(entries_.begin());
}

std::expected<std::string, Error> HeldTable::hold(const WebViewCore& owner, std::uint64_t document,
                                                  HeldBytes&& bytes) {
  std::string id = base::random_hex32();
  std::lock_guard lock(mutex_);
  sweep_locked();
  // Under the lock that end_document takes: a document that ends after this check takes these
  // bytes with it.
  if (!owner.alive.load() || owner.document.load() != document) {
    return std::unexpected(Error(ErrorKind::kClosed, "the page has gone"));
  }
  const std::int64_t deadline = base::deadline_after(clock_->monotonic_ms(), kHeldBound.count());
  // Both counters are raised before the move and lowered wherever an entry goes, so they match
  // what is held.
  bytes_ += bytes.size;
  total_held += bytes.size;
  entries_.emplace(id, Entry{&owner, document, deadline, std::move(bytes)});
  // Checked under the lock, so only one sweeper starts. The notify below wakes it if it was asleep
  // on an empty table.
  if (!sweeper_.joinable()) {
    sweeper_ = std::jthread([this](std::stop_token stop) { sweeper(stop); });
  }
  changed_.notify_all();
  return id;
}

std::expected<HeldBytes, Error> HeldTable::take(const WebViewCore& caller, std::string_view id) {
  std::lock_guard lock(mutex_);
  // Sweeping first makes expired bytes look like an unknown id. All mismatches give the same error
  // and leave the entry in place.
  sweep_locked();
  auto it = entries_.find(id);
  if (it == entries_.end() || it->second.owner != &caller || !caller.alive.load() ||
      it->second.document != caller.document.load()) {
    return std::unexpected(Error(ErrorKind::kNotFound, "no such bytes are held for this page"));
  }
  HeldBytes out = std::move(it->second.bytes);
  bytes_ -= out.size;
  total_held -= out.size;
  entries_.erase(it);
  return out;
}

void HeldTable::end_document(WebViewCore& webview) {
  std::lock_guard lock(mutex_);
  // The number moves under the same lock that hold() checks it under, so no entry for the old
  // document can slip in after the loop below.
  ++webview.document;
  for (auto it = entries_.begin(); it != entries_.end();) {
    // Fetched before the erase, which invalidates only the erased iterator.
    auto next = std::next(it);
    if (it->second.owner == &webview) erase(it);
    it = next;
  }
}

void HeldTable::sweep() {
  std::lock_guard lock(mutex_);
  sweep_locked();
}

std::size_t HeldTable::bytes() const {
  std::lock_guard lock(mutex_);
  return bytes_;
}

std::size_t HeldTable::count() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

void HeldTable::erase(Table::iterator it) {
  bytes_ -= it->second.bytes.size;
  total_held -= it->second.bytes.size;
  entries_.erase(it);
}

void HeldTable::sweep_locked() {
  const std::int64_t now = clock_->monotonic_ms();
  for (auto it = entries_.begin(); it != entries_.end();) {
    auto next = std::next(it);
    // The deadline itself counts as expired: held at 0 ms, an entry can still be taken at 29,999
    // but not at 30,000.
    if (now >= it->second.deadline_ms) erase(it);
    it = next;
  }
}

void HeldTable::sweeper(std::stop_token stop) {
  std::unique_lock lock(mutex_);
  while (!stop.stop_requested()) {
    // Asleep while nothing is held; about once a second otherwise.
    changed_.wait(lock, stop, [this] { return !entries_.empty(); });
    // The predicate is constantly false, so new holds don't cut the second short; only a stop
    // request does. The mutex is free while waiting.
    changed_.wait_for(lock, stop, std::chrono::seconds(1), [] { return false; });
    sweep_locked();
  }
}

}  // namespace detail
}  // namespace platform::webview
