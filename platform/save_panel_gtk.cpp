// The save panel on GTK: the native file chooser in save mode, answered through its response
// signal so the main loop keeps running while it is open.
#include <gtk/gtk.h>

#include "platform/save_panel.h"

namespace platform {
namespace {

struct Pending {
  SavePanel::Done done;
};

void forget_pending(gpointer data, GClosure*) { delete static_cast<Pending*>(data); }

SavePanelAnswer read_answer(GtkNativeDialog* dialog, gint response) {
  if (response == GTK_RESPONSE_CANCEL || response == GTK_RESPONSE_DELETE_EVENT) {
    return {SavePanelResponse::kCancelled, std::nullopt};
  }
  if (response != GTK_RESPONSE_ACCEPT) return {SavePanelResponse::kOther, std::nullopt};
  SavePanelAnswer answer{SavePanelResponse::kChosen, std::nullopt};
  if (GFile* file = gtk_file_chooser_get_file(GTK_FILE_CHOOSER(dialog))) {
    if (char* path = g_file_get_path(file)) {
      answer.path = path;
      g_free(path);
    }
    g_object_unref(file);
  }
  return answer;
}

void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  auto* pending = static_cast<Pending*>(data);
  SavePanel::Done done = std::move(pending->done);
  const SavePanelAnswer answer = read_answer(dialog, response);
  // Our reference from creation; releasing it also disconnects this handler and frees `pending`.
  g_object_unref(dialog);
  if (done) done(answer);
}

class GtkSavePanel final : public SavePanel {
 public:
  std::expected<void, std::string> show(const SavePanelRequest& request, Done done) override {
    if (gdk_display_get_default() == nullptr) {
      return std::unexpected(std::string("no display to show the save panel on"));
    }
    GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
        request.title.c_str(), nullptr, GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
    if (chooser == nullptr) return std::unexpected(std::string("the save panel was not created"));
    GtkFileChooser* as_chooser = GTK_FILE_CHOOSER(chooser);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
    gtk_file_chooser_set_current_name(as_chooser, request.suggested_name.c_str());
    gtk_file_chooser_set_create_folders(as_chooser, request.can_create_folders ? TRUE : FALSE);
    // Replacing a file asks first, as the save panels of other desktops do.
    gtk_file_chooser_set_do_overwrite_confirmation(as_chooser, TRUE);
    g_signal_connect_data(chooser, "response", G_CALLBACK(on_response),
                          new Pending{std::move(done)}, forget_pending, GConnectFlags(0));
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
    return {};
  }
};

}  // namespace

std::shared_ptr<SavePanel> make_gtk_save_panel() { return std::make_shared<GtkSavePanel>(); }

}  // namespace platform
