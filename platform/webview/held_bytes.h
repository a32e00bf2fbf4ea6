// Byte strings of command replies that travel apart from the reply's text: each sealed in a
// memory file and held for the page document that made the call, which takes it once by an
// unguessable id; dropped with that document or after kHeldBound.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "base/clock.h"
#include "base/files.h"
#include "platform/webview/error.h"

namespace platform::webview {

// Byte strings this large or larger are held apart when the backend can hand them over so;
// smaller ones are cheaper inline in the reply's text.
inline constexpr std::size_t kHeldBytesMin = 64 * 1024;
// How long held bytes wait for their page to take them.
inline constexpr std::chrono::milliseconds kHeldBound{30'000};

// Bytes in a memory file that nobody can write, grow or shrink any more: a receiver may map it
// and rely on what it reads.
struct HeldBytes {
  base::UniqueFd file;
  std::size_t size = 0;
};

// `bytes` copied into a sealed memory file.
std::expected<HeldBytes, Error> seal_bytes(std::string_view bytes);

// A reply's bytes as they are read: in memory while they are few and, when they may be held
// apart, written straight into a memory file from kHeldBytesMin on, so that a large body is
// held without another copy of it.
class ReplyBytes {
 public:
  explicit ReplyBytes(bool may_hold) : may_hold_(may_hold) {}
  // The reply declared `size` bytes.
  void expect(std::size_t size);
  std::expected<void, Error> append(std::string_view piece);
  std::size_t size() const { return size_; }
  // The bytes sealed in a memory file (copied into one when they were still in memory); on
  // failure they stay for text().
  std::expected<HeldBytes, Error> seal() &&;
  // The bytes themselves (read back when they went into the file).
  std::expected<std::string, Error> text() &&;

 private:
  bool may_hold_;
  std::string memory_;
  base::UniqueFd file_;
  std::size_t size_ = 0;
};

// The bytes of a sealed memory file (tests, and backends that hand bytes over in-process).
std::expected<std::string, Error> read_held(const HeldBytes& held);

// The bytes held over every application of the process, for tests that look for what is left.
std::size_t held_bytes_total();

namespace detail {

struct WebViewCore;

// The held byte strings of one application, by id. Each belongs to one web view's document:
// only that web view, while it still shows that document, takes it, once; a new document or
// the web view's end drops what its old one left, and whatever waits longer than kHeldBound is
// dropped too (checked at every hold and take, and by a sweeper that wakes about once a second
// while anything is held). Thread-safe.
class HeldTable {
 public:
  explicit HeldTable(const base::Clock& clock) : clock_(&clock) {}
  ~HeldTable();
  HeldTable(const HeldTable&) = delete;
  HeldTable& operator=(const HeldTable&) = delete;

  // Holds `bytes` for document `document` of `owner`; the id to take them by. kClosed when the
  // web view has gone or shows another document already: `bytes` are then left as they were.
  std::expected<std::string, Error> hold(const WebViewCore& owner, std::uint64_t document,
                                         HeldBytes&& bytes);
  // What `id` holds, for `caller` (its current document): once. Nothing for an unknown id,
  // another web view, another document or bytes past their bound; a wrong caller leaves them
  // for the right one.
  std::expected<HeldBytes, Error> take(const WebViewCore& caller, std::string_view id);
  // `webview`'s document ends: its document number moves on and what it held goes. Every
  // change of a web view's document goes through here, so that a hold for the old one either
  // lands before (and goes with it) or is refused.
  void end_document(WebViewCore& webview);
  // Drops what waited past the bound.
  void sweep();
  std::size_t bytes() const;
  std::size_t count() const;

 private:
  struct Entry {
    const WebViewCore* owner;
    std::uint64_t document;
    std::int64_t deadline_ms;
    HeldBytes bytes;
  };
  using Table = std::map<std::string, Entry, std::less<>>;
  void erase(Table::iterator it);  // the lock held
  void sweep_locked();
  void sweeper(std::stop_token stop);

  const base::Clock* clock_;
  mutable std::mutex mutex_;
  std::condition_variable_any changed_;
  Table entries_;
  std::size_t bytes_ = 0;
  std::jthread sweeper_;  // started at the first hold
};

}  // namespace detail
}  // namespace platform::webview
