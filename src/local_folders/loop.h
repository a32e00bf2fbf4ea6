// The file-request loop: while a folder-sharing pairing is in force, long-polls the company relay
// for requests on the shared folders, runs each through the bounded file operations and posts the
// outcome back, backing off while the relay cannot be reached.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/json.h"
#include "platform/webview/app.h"
#include "src/desktop/relay_client.h"
#include "src/local_folders/refusals.h"

namespace veldro::local_folders {

inline constexpr std::uint64_t kPollWaitMs = 20'000;
inline constexpr std::uint64_t kPollReplyCap = 1'048'576;
inline constexpr std::uint64_t kCompletedReplyCap = 65'536;
// Peers read this member as the relay records it for desktop pairings.
inline constexpr std::string_view kPollPlatform = "macos";
inline constexpr std::int64_t kQuickPollMs = 1'000;
inline constexpr std::int64_t kSleepSliceMs = 250;
inline constexpr std::uint64_t kDefaultSearchLimit = 100;
inline constexpr std::uint64_t kDefaultReadLength = 65'536;
inline constexpr std::string_view kNotShared =
    R"({"error":"folder_not_shared","message":"That folder is no longer shared."})";

// One file request offered by the relay.
struct Offer {
  std::string id;
  std::string action;
  std::string arguments;  // JSON text of an Arguments record

  static std::expected<Offer, std::string> read(const base::json::Value& value);
  friend bool operator==(const Offer&, const Offer&) = default;
};

// The relay's answer to a poll.
struct Poll {
  std::optional<Offer> request;
  bool enabled = false;

  static std::expected<Poll, std::string> read(const base::json::Value& value);
  friend bool operator==(const Poll&, const Poll&) = default;
};

struct Arguments {
  std::string folder_id;
  std::string path;
  std::optional<std::string> pattern;
  std::optional<std::uint64_t> limit;
  std::optional<std::uint64_t> offset;
  std::optional<std::uint64_t> length;

  // From the offer's arguments text: strict JSON, no unknown or repeated member.
  static std::expected<Arguments, std::string> read(std::string_view text);
  friend bool operator==(const Arguments&, const Arguments&) = default;
};

// The body of a poll reporting `folders` ([{"id","name"}]) that the relay may hold `wait_ms`.
base::json::Value poll_body(base::json::Value folders, std::uint64_t wait_ms);
// The body that reports the outcome text of the request `request_id`.
base::json::Value completion(std::string_view request_id, std::string_view outcome);

// Asks the relay whether it still takes the pairing `client` holds, before anything is shared
// under it: one poll reporting no folders that the relay may not hold. Success when the relay
// answered it; otherwise why not (kFailed too for a reply that is no poll's). A request the relay
// offers all the same is answered as not shared.
std::expected<void, relay::Failure> confirm(const relay::Client& client,
                                            std::stop_token cancel = {});

// Starts a loop for the pairing in force when none runs (no `stop` flag) and the relay client can
// be built from it.
void start(const platform::webview::App& app);

// The outcome text of one request (what `raw_json` carries); never fails.
std::string run(const platform::webview::App& app, std::uint64_t generation,
                const std::atomic<bool>& stop, const Offer& offer);

// Waits `ms` in 250 ms slices while the work stays current (and `cancel` holds).
void pause(const platform::webview::App& app, std::uint64_t generation,
           const std::atomic<bool>& stop, std::int64_t ms, std::stop_token cancel = {});

// The wait after the `failures`-th failed poll in a row: the relay clients' back-off.
using relay::backoff_ms;

}  // namespace veldro::local_folders
