// The installed table of session capture scopes.
#include "driver/core/session/capture_scopes.h"

#include <mutex>

namespace qor::core::session {

namespace {

struct Installed {
  std::mutex mutex;
  std::shared_ptr<CaptureScopes> scopes;
};

Installed& installed() {
  static Installed instance;
  return instance;
}

// Hands out a shared copy, so callers use the table after the lock is released and it stays alive
// even if another thread replaces it meanwhile. The result is null when nothing is installed.
std::shared_ptr<CaptureScopes> current() {
  std::lock_guard lock(installed().mutex);
  return installed().scopes;
}

}  // namespace

void install_capture_scopes(std::shared_ptr<CaptureScopes> scopes) {
  std::lock_guard lock(installed().mutex);
  installed().scopes = std::move(scopes);
}

namespace capture_scope {

void clear_session(std::string_view session_key) {
  if (auto scopes = current()) {
    scopes->clear_session(session_key);
  }
}

std::size_t clear_sessions_with_prefix(std::string_view prefix) {
  auto scopes = current();
  // Without an installed table the count is 0, the same as when no entry matched.
  return scopes ? scopes->clear_sessions_with_prefix(prefix) : 0;
}

}  // namespace capture_scope

}  // namespace qor::core::session
