// The entry point of a GoogleTest program whose cases need a desktop: it runs itself again inside
// a private session (see test_session.h), then runs its cases there.
#include <gtest/gtest.h>

#include "platform/webview/gtk/test_session.h"

int main(int argc, char** argv) {
  if (auto status = platform::webview::gtk::session::reenter_in_session(argc, argv)) {
    return *status;
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
