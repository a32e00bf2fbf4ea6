// The share picker on GTK: a chooser of the applications that open plain text, centred over the
// notch; the chosen one is started on a private file holding the text.
#include <gtk/gtk.h>
#include <unistd.h>

#include <filesystem>
#include <optional>

#include "base/crypto.h"
#include "base/files.h"
#include "platform/share_picker.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

constexpr const char* kShareContentType = "text/plain";

// The file handed to the last chosen application: it must outlive the start of that application,
// which reads it later, so it goes only at the next share or with the picker.
class SharedFile {
 public:
  ~SharedFile() { remove(); }
  void remove() {
    if (path_) ::unlink(path_->c_str());
    path_.reset();
  }
  void keep(fs::path path) {
    remove();
    path_ = std::move(path);
  }

 private:
  std::optional<fs::path> path_;
};

struct PendingShare {
  std::shared_ptr<SharedFile> file;
  std::string text;
  SharePicker::Done done;
};

void forget_pending_share(gpointer data, GClosure*) { delete static_cast<PendingShare*>(data); }

bool launch(GAppInfo* info, const std::string& text, SharedFile& file) {
  const fs::path folder = g_get_user_runtime_dir();
  const fs::path path = folder / ("veldro-share-" + base::uuid_v4() + ".txt");
  if (!base::write_atomic(path, text, 0600, ".veldro-share-")) return false;
  file.keep(path);
  GFile* target = g_file_new_for_path(path.c_str());
  GList list{target, nullptr, nullptr};
  GdkAppLaunchContext* context = gdk_display_get_app_launch_context(gdk_display_get_default());
  GError* error = nullptr;
  const bool launched = g_app_info_launch(info, &list, G_APP_LAUNCH_CONTEXT(context), &error);
  if (error != nullptr) g_error_free(error);
  g_object_unref(context);
  g_object_unref(target);
  if (!launched) file.remove();
  return launched;
}

void on_share_response(GtkDialog* dialog, gint response, gpointer data) {
  auto* pending = static_cast<PendingShare*>(data);
  SharePicker::Done done = std::move(pending->done);
  ShareChoice choice = ShareChoice::kClosed;
  if (response == GTK_RESPONSE_OK) {
    if (GAppInfo* info = gtk_app_chooser_get_app_info(GTK_APP_CHOOSER(dialog))) {
      choice = launch(info, pending->text, *pending->file) ? ShareChoice::kOpened
                                                           : ShareChoice::kOpenFailed;
      g_object_unref(info);
    }
  }
  // Destroying the dialog also disconnects this handler and frees `pending`.
  gtk_widget_destroy(GTK_WIDGET(dialog));
  if (done) done(choice);
}

// The dialog goes away without a response when the window it belongs to is destroyed (it is
// destroyed with its parent): that closes it without a choice. After a response `done` is gone.
void on_destroy(GtkWidget*, gpointer data) {
  auto* pending = static_cast<PendingShare*>(data);
  SharePicker::Done done = std::move(pending->done);
  if (done) done(ShareChoice::kClosed);
}

class GtkSharePicker final : public SharePicker {
 public:
  std::expected<void, std::string> show(void* parent, std::string text, Done done) override {
    if (gdk_display_get_default() == nullptr) {
      return std::unexpected(std::string("no display to show the share picker on"));
    }
    if (parent == nullptr || !GTK_IS_WINDOW(parent)) {
      return std::unexpected(std::string("no window to show the share picker over"));
    }
    file_->remove();
    GtkWidget* dialog = gtk_app_chooser_dialog_new_for_content_type(
        GTK_WINDOW(parent), GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
        kShareContentType);
    if (dialog == nullptr) return std::unexpected(std::string("the share picker was not created"));
    gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER_ON_PARENT);
    // The notch stays above other windows; its picker must not open behind it.
    gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
    auto* pending = new PendingShare{file_, std::move(text), std::move(done)};
    // "destroy" comes before the handlers are let go, so `pending` is still there for it; it is
    // freed with the "response" handler.
    g_signal_connect(dialog, "destroy", G_CALLBACK(on_destroy), pending);
    g_signal_connect_data(dialog, "response", G_CALLBACK(on_share_response), pending,
                          forget_pending_share, GConnectFlags(0));
    gtk_widget_show(dialog);
    return {};
  }

 private:
  std::shared_ptr<SharedFile> file_ = std::make_shared<SharedFile>();
};

}  // namespace

std::shared_ptr<SharePicker> make_gtk_share_picker() { return std::make_shared<GtkSharePicker>(); }

}  // namespace platform
