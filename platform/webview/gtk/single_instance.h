// One running instance per user: the first launch claims a lock and listens on a Unix socket in
// the user's runtime folder; a later launch hands its arguments and working directory over.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/webview/error.h"

namespace platform::webview::gtk {

// What a second launch sends: its argument vector and working directory.
struct Handover {
  std::vector<std::string> argv;
  std::string cwd;
};

// The runtime folder for the instance socket: $XDG_RUNTIME_DIR when it is an absolute path to
// a folder of ours that nobody else may write, else a private folder made under the temporary
// folder ("veldro-<uid>", mode 0700, refused when it is not ours or not private).
std::expected<std::filesystem::path, Error> runtime_folder();

// Encodes and decodes one hand-over message (one JSON object: {"argv":[...],"cwd":"..."}).
std::string encode_handover(const Handover& handover);
std::expected<Handover, Error> decode_handover(std::string_view text);

class SingleInstance {
 public:
  enum class Role { kPrimary, kHandedOver };

  // Claims the instance named `identifier` (letters, digits, ".", "-", "_") in `folder`, or,
  // when another process of this user holds it, hands `handover` to that process and waits for
  // its acknowledgement. Every descriptor made here is close-on-exec.
  static std::expected<std::unique_ptr<SingleInstance>, Error> claim(
      std::string_view identifier, const std::filesystem::path& folder, const Handover& handover);

  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  Role role() const { return role_; }

  // Primary only: serves hand-overs on a thread of its own until close(); `deliver` runs on
  // that thread for each hand-over from a process of the same user.
  void serve(std::function<void(Handover)> deliver);
  // Stops serving, removes the socket and the lock file and releases the claim (at the end, and
  // before a restart, so the new process claims the instance afresh).
  void close();

 private:
  SingleInstance() = default;
  struct Server;
  Role role_ = Role::kHandedOver;
  int lock_fd_ = -1;
  std::filesystem::path lock_path_;
  int listen_fd_ = -1;
  std::filesystem::path socket_path_;
  std::unique_ptr<Server> server_;
};

}  // namespace platform::webview::gtk
