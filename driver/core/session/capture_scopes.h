// The driver core's table of session capture scopes, as sessions need it: cleared for a session
// when it ends and for a runtime's sessions when they are forgotten. Until the core's table
// exists, whoever owns the scopes installs itself here; without an installation nothing is kept,
// so there is nothing to clear.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

namespace qor::core::session {

class CaptureScopes {
 public:
  virtual ~CaptureScopes() = default;
  virtual void clear_session(std::string_view session_key) = 0;
  // The number of entries removed.
  virtual std::size_t clear_sessions_with_prefix(std::string_view prefix) = 0;
};

// Replaces the installed table (nullptr removes it).
void install_capture_scopes(std::shared_ptr<CaptureScopes> scopes);

namespace capture_scope {
void clear_session(std::string_view session_key);
std::size_t clear_sessions_with_prefix(std::string_view prefix);
}  // namespace capture_scope

}  // namespace qor::core::session
