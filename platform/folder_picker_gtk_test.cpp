// GTK's folder chooser under a private Xvfb display: its title and buttons, a chosen folder,
// Escape and a closed window as cancel, any other response as a failure.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/folder_picker.h"
#include "platform/webview/gtk/test_keys.h"
#include "platform/webview/gtk/test_loop.h"
#include "platform/webview/gtk/test_session.h"

namespace platform {
namespace {

namespace session = webview::gtk::session;
using namespace std::chrono_literals;

constexpr const char* kTitle = "Compartir una carpeta con VeldroBot";

GtkWidget* find_chooser() {
  GtkWidget* found = nullptr;
  GList* windows = gtk_window_list_toplevels();
  for (GList* item = windows; item != nullptr; item = item->next) {
    auto* window = GTK_WIDGET(item->data);
    const char* title = gtk_window_get_title(GTK_WINDOW(window));
    if (GTK_IS_FILE_CHOOSER_DIALOG(window) && gtk_widget_get_visible(window) && title != nullptr &&
        std::string(title) == kTitle) {
      found = window;
    }
  }
  g_list_free(windows);
  return found;
}

class GtkChooser : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    picker_ = make_gtk_folder_picker();
    picker_->choose({kTitle, "Compartir", "Cancelar"},
                    [this](FolderAnswer answer) { answer_ = answer; });
    // The chooser's first start reads fonts and icons into a fresh home: slow on a loaded
    // machine with the sanitizers.
    ASSERT_TRUE(session::spin_until([&] { return (dialog_ = find_chooser()) != nullptr; }, 120s));
  }

  std::optional<FolderAnswer> wait_answer() {
    session::spin_until([&] { return answer_.has_value(); }, 60s);
    return answer_;
  }

  std::shared_ptr<FolderPicker> picker_;
  GtkWidget* dialog_ = nullptr;
  std::optional<FolderAnswer> answer_;
};

TEST_F(GtkChooser, ChoosesOneFolderWithTheSharingButton) {
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog_);
  EXPECT_EQ(gtk_file_chooser_get_action(chooser), GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER);
  EXPECT_FALSE(gtk_file_chooser_get_select_multiple(chooser));
  EXPECT_FALSE(gtk_file_chooser_get_create_folders(chooser));
  EXPECT_TRUE(gtk_window_get_modal(GTK_WINDOW(dialog_)));
  GtkWidget* accept = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog_), GTK_RESPONSE_ACCEPT);
  ASSERT_NE(accept, nullptr);
  EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(accept)), "Compartir");
  // The cancel button is the caller's too, not the toolkit's in the system's language.
  GtkWidget* cancel = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog_), GTK_RESPONSE_CANCEL);
  ASSERT_NE(cancel, nullptr);
  EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(cancel)), "Cancelar");

  const auto folder = std::filesystem::canonical(std::filesystem::temp_directory_path());
  ASSERT_TRUE(gtk_file_chooser_set_current_folder(chooser, folder.c_str()));
  // The chooser changes folder on its own time: the choice is made once it is there.
  ASSERT_TRUE(session::spin_until(
      [&] {
        char* current = gtk_file_chooser_get_current_folder(chooser);
        const bool there = current != nullptr && folder == current;
        g_free(current);
        return there;
      },
      60s));
  gtk_button_clicked(GTK_BUTTON(accept));
  auto answer = wait_answer();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->outcome, FolderAnswer::Outcome::kChosen);
  EXPECT_EQ(answer->path, folder);
  EXPECT_EQ(find_chooser(), nullptr);
}

TEST_F(GtkChooser, EscapeCancels) {
  gtk_window_present(GTK_WINDOW(dialog_));
  ASSERT_TRUE(
      session::spin_until([&] { return gtk_window_is_active(GTK_WINDOW(dialog_)) != FALSE; }, 60s));
  // The chooser takes the keyboard a moment after it is active: a press that came too early is
  // made again.
  EXPECT_TRUE(session::press_until({"Escape"}, [&] { return answer_.has_value(); }));
  auto answer = wait_answer();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->outcome, FolderAnswer::Outcome::kCancelled);
}

TEST_F(GtkChooser, ClosingItsWindowCancels) {
  gtk_window_close(GTK_WINDOW(dialog_));
  auto answer = wait_answer();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->outcome, FolderAnswer::Outcome::kCancelled);
}

TEST_F(GtkChooser, AnyOtherResponseIsAFailure) {
  gtk_dialog_response(GTK_DIALOG(dialog_), GTK_RESPONSE_HELP);
  auto answer = wait_answer();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->outcome, FolderAnswer::Outcome::kFailed);
}

}  // namespace
}  // namespace platform

int main(int argc, char** argv) {
  // The chooser reads its settings through GSettings: kept in memory, no settings daemon is
  // started that would outlive the session.
  ::setenv("GSETTINGS_BACKEND", "memory", 1);
  if (auto status = platform::webview::gtk::session::reenter_in_session(argc, argv)) {
    return *status;
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
