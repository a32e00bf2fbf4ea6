// The operating system's privacy permissions the driver helper needs to see and operate the
// desktop: Accessibility and screen capture. One call asks for both (the system may show its own
// prompts), the other only reads their state. Linux under X11 has no such gates: its
// implementation reports both granted and asks nothing.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

namespace platform {

struct MacOsPermissionStatus {
  bool accessibility = false;   // the process is trusted to use the accessibility interface
  bool screen_capture = false;  // the process may capture the screen
  friend bool operator==(const MacOsPermissionStatus&, const MacOsPermissionStatus&) = default;
};

class OsPermissions {
 public:
  virtual ~OsPermissions() = default;
  // Asks for Accessibility, then for screen capture, and gives the state after each request.
  virtual MacOsPermissionStatus request_mac_os_permissions() = 0;
  // The current state; never prompts.
  virtual MacOsPermissionStatus current_mac_os_permission_status() = 0;
};

// X11 lets any client read the screen and send input: both are always granted.
class LinuxOsPermissions final : public OsPermissions {
 public:
  MacOsPermissionStatus request_mac_os_permissions() override { return {true, true}; }
  MacOsPermissionStatus current_mac_os_permission_status() override { return {true, true}; }
};

// The permissions the application uses unless told otherwise.
std::shared_ptr<OsPermissions> system_os_permissions();

// Holds a state a test sets; a request grants what `grant_on_request` says and counts the ask.
class FakeOsPermissions final : public OsPermissions {
 public:
  MacOsPermissionStatus request_mac_os_permissions() override;
  MacOsPermissionStatus current_mac_os_permission_status() override;

  void set_status(MacOsPermissionStatus status);
  // What the next requests turn the state into (the employee's answer to the prompts).
  void grant_on_request(MacOsPermissionStatus granted);
  int requests() const;

 private:
  mutable std::mutex mutex_;
  MacOsPermissionStatus status_;
  MacOsPermissionStatus granted_on_request_;
  int requests_ = 0;
};

}  // namespace platform
