// Tests of the OS permissions: the Linux answer and the fake the desktop bridge's tests use.
#include "platform/os_permissions.h"

#include <gtest/gtest.h>

namespace platform {
namespace {

TEST(OsPermissions, LinuxReportsBothGrantedWithoutAsking) {
  auto permissions = system_os_permissions();
  EXPECT_EQ(permissions->current_mac_os_permission_status(), (MacOsPermissionStatus{true, true}));
  EXPECT_EQ(permissions->request_mac_os_permissions(), (MacOsPermissionStatus{true, true}));
}

TEST(OsPermissions, FakeKeepsTheTwoApartAndCountsRequests) {
  FakeOsPermissions fake;
  fake.set_status({.accessibility = true, .screen_capture = false});
  EXPECT_EQ(fake.current_mac_os_permission_status(), (MacOsPermissionStatus{true, false}));
  EXPECT_EQ(fake.requests(), 0);
  fake.grant_on_request({.accessibility = false, .screen_capture = true});
  EXPECT_EQ(fake.request_mac_os_permissions(), (MacOsPermissionStatus{true, true}));
  EXPECT_EQ(fake.requests(), 1);
}

}  // namespace
}  // namespace platform
