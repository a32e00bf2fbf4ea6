// The OS permissions of this build and the fake for tests.
#include "platform/os_permissions.h"

namespace platform {

std::shared_ptr<OsPermissions> system_os_permissions() {
  static const std::shared_ptr<OsPermissions> permissions = std::make_shared<LinuxOsPermissions>();
  return permissions;
}

MacOsPermissionStatus FakeOsPermissions::request_mac_os_permissions() {
  std::lock_guard lock(mutex_);
  ++requests_;
  // A request can grant, never take back what was granted.
  status_.accessibility = status_.accessibility || granted_on_request_.accessibility;
  status_.screen_capture = status_.screen_capture || granted_on_request_.screen_capture;
  return status_;
}

MacOsPermissionStatus FakeOsPermissions::current_mac_os_permission_status() {
  std::lock_guard lock(mutex_);
  return status_;
}

void FakeOsPermissions::set_status(MacOsPermissionStatus status) {
  std::lock_guard lock(mutex_);
  status_ = status;
}

void FakeOsPermissions::grant_on_request(MacOsPermissionStatus granted) {
  std::lock_guard lock(mutex_);
  granted_on_request_ = granted;
}

int FakeOsPermissions::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

}  // namespace platform
