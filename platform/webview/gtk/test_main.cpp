// The entry point of a GoogleTest program whose cases need a desktop: it runs itself again inside
// a private session (see test_session.h), then runs its cases there.
#include <gtest/gtest.h>

#include "platform/webview/gtk/gtk.h"
#include "platform/webview/gtk/test_session.h"

int main(int argc, char** argv) {
  if (auto status = platform::webview::gtk::session::reenter_in_session(argc, argv)) {
    return *status;
  }
  // Built away from the application: its pages get held bytes through the build's extension.
  platform::webview::gtk::set_page_extension_folder(VELDRO_PAGE_EXTENSIONS);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
