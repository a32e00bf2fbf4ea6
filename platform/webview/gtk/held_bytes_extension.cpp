// The web process side of held reply bytes: a WebKit web extension that reads the sealed memory
// file the application sends with a page's held bytes into a Uint8Array of the page's main frame
// and hands that to the page-side transport. The copy runs on the web process's thread; the
// application's own main thread only passes the file on.
#include <fcntl.h>
#include <gio/gunixfdlist.h>
#include <sys/stat.h>
#include <unistd.h>
#include <webkit2/webkit-web-extension.h>

#include <cerrno>
#include <cstring>

namespace {

// The message's name, shared with platform/webview/gtk/webview.cpp.
constexpr const char* kMessage = "veldro-held-bytes";
// What this extension tells the application as its process starts, shared with
// platform/webview/gtk/backend.cpp: until then, large replies travel inline.
constexpr const char* kReady = "veldro-held-bytes-ready";

// Reads the `size` bytes of `file` into `into`.
bool read_all(int file, char* into, guint64 size) {
  guint64 at = 0;
  while (at < size) {
    const ssize_t got = ::pread(file, into + at, size - at, static_cast<off_t>(at));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    at += static_cast<guint64>(got);
  }
  return true;
}

// Hands the `size` bytes of `file` to the transport of the page in `frame` as held bytes `id`.
bool deliver(WebKitFrame* frame, const char* id, int file, guint64 size) {
  struct stat info {};
  if (::fstat(file, &info) != 0 || info.st_size < 0 || static_cast<guint64>(info.st_size) != size) {
    return false;
  }
  bool delivered = false;
  JSCContext* context = webkit_frame_get_js_context(frame);
  JSCValue* ipc = jsc_context_get_value(context, "__VELDRO_IPC__");
  JSCValue* held = jsc_value_is_object(ipc) ? jsc_value_object_get_property(ipc, "held") : nullptr;
  if (held != nullptr && jsc_value_is_function(held)) {
    // The page's engine keeps its arrays in memory of its own: the bytes are read into one.
    JSCValue* array = jsc_value_new_typed_array(context, JSC_TYPED_ARRAY_UINT8, size);
    gsize length = 0;
    void* into = array != nullptr ? jsc_value_typed_array_get_data(array, &length) : nullptr;
    if ((into != nullptr || size == 0) && length == size &&
        read_all(file, static_cast<char*>(into), size)) {
      JSCValue* done =
          jsc_value_function_call(held, G_TYPE_STRING, id, JSC_TYPE_VALUE, array, G_TYPE_NONE);
      delivered = done != nullptr && jsc_context_get_exception(context) == nullptr;
      if (done != nullptr) g_object_unref(done);
      jsc_context_clear_exception(context);
    }
    if (array != nullptr) g_object_unref(array);
  }
  if (held != nullptr) g_object_unref(held);
  g_object_unref(ipc);
  g_object_unref(context);
  return delivered;
}

gboolean on_message(WebKitWebPage* page, WebKitUserMessage* message, gpointer) {
  if (std::strcmp(webkit_user_message_get_name(message), kMessage) != 0) return FALSE;
  bool delivered = false;
  GVariant* parameters = webkit_user_message_get_parameters(message);
  GUnixFDList* files = webkit_user_message_get_fd_list(message);
  if (parameters != nullptr && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(st)")) &&
      files != nullptr && g_unix_fd_list_get_length(files) == 1) {
    const char* id = nullptr;
    guint64 size = 0;
    g_variant_get(parameters, "(&st)", &id, &size);
    const int file = g_unix_fd_list_get(files, 0, nullptr);
    if (file >= 0) {
      // Deprecated in this API without a replacement; the main frame is the page's own.
      G_GNUC_BEGIN_IGNORE_DEPRECATIONS
      WebKitFrame* frame = webkit_web_page_get_main_frame(page);
      G_GNUC_END_IGNORE_DEPRECATIONS
      delivered = deliver(frame, id, file, size);
      ::close(file);
    }
  }
  webkit_user_message_send_reply(
      message, webkit_user_message_new(kMessage, g_variant_new_boolean(delivered)));
  return TRUE;
}

void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
  g_signal_connect(page, "user-message-received", G_CALLBACK(&on_message), nullptr);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension* extension) {
  g_signal_connect(extension, "page-created", G_CALLBACK(&on_page_created), nullptr);
  // Its pages answer from now on. Sent before any page of this process can call the application,
  // on the same connection, so it arrives first.
  webkit_web_extension_send_message_to_context(extension, webkit_user_message_new(kReady, nullptr),
                                               nullptr, nullptr, nullptr);
}
