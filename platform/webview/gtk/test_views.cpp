// Walking a GTK widget tree for its web view, and the top-level windows for a dialog.
#include "platform/webview/gtk/test_views.h"

#include <memory>

#include "platform/webview/gtk/test_loop.h"

namespace platform::webview::gtk::session {

WebKitWebView* find_web_view(GtkWidget* widget) {
  if (WEBKIT_IS_WEB_VIEW(widget)) return WEBKIT_WEB_VIEW(widget);
  if (!GTK_IS_CONTAINER(widget)) return nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
  WebKitWebView* found = nullptr;
  for (GList* it = children; it != nullptr && found == nullptr; it = it->next) {
    found = find_web_view(GTK_WIDGET(it->data));
  }
  g_list_free(children);
  return found;
}

GtkWindow* mapped_dialog() {
  GtkWindow* found = nullptr;
  GList* windows = gtk_window_list_toplevels();
  for (GList* item = windows; item != nullptr; item = item->next) {
    if (GTK_IS_DIALOG(item->data) && gtk_widget_get_mapped(GTK_WIDGET(item->data))) {
      found = GTK_WINDOW(item->data);
    }
  }
  g_list_free(windows);
  return found;
}

namespace {

// One question to the page: shared with WebKit's callback, which always comes (with an error
// once cancelled) and may come after the asker gave up.
struct Question {
  bool answered = false;
  std::optional<std::string> answer;
  GCancellable* cancel = g_cancellable_new();
  ~Question() { g_object_unref(cancel); }
};

void on_answer(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<std::shared_ptr<Question>> held(static_cast<std::shared_ptr<Question>*>(data));
  Question& question = **held;
  GError* error = nullptr;
  JSCValue* value =
      webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (value != nullptr) {
    char* text = jsc_value_to_string(value);
    if (text != nullptr) question.answer = text;
    g_free(text);
    g_object_unref(value);
  }
  if (error != nullptr) g_error_free(error);
  question.answered = true;
}

}  // namespace

std::optional<std::string> evaluate(WebKitWebView* view, const std::string& expression,
                                    std::chrono::milliseconds bound) {
  if (view == nullptr) return std::nullopt;
  auto question = std::make_shared<Question>();
  webkit_web_view_evaluate_javascript(
      view, expression.data(), static_cast<gssize>(expression.size()), nullptr, nullptr,
      question->cancel, &on_answer, new std::shared_ptr<Question>(question));
  if (!spin_until([&] { return question->answered; }, bound)) {
    // Given up: the callback still comes, cancelled, and lets go of its share.
    g_cancellable_cancel(question->cancel);
    spin_until([&] { return question->answered; }, std::chrono::seconds(5));
    return std::nullopt;
  }
  return question->answer;
}

}  // namespace platform::webview::gtk::session
