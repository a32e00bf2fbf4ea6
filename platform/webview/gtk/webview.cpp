// Native web views: WebKitGTK views with the framework's scripts as user scripts, navigation,
// new-window and download decisions through the framework, page-load events, script evaluation,
// and command calls over a script-message handler whose reply settles the page's promise.
#include <gio/gunixfdlist.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>

#include "base/encoding.h"
#include "base/json.h"
#include "platform/webview/gtk/internal.h"
#include "platform/webview/gtk/test_views.h"
#include "platform/webview/origin.h"

namespace platform::webview::gtk {
namespace {

constexpr const char* kLabelKey = "veldro-webview-label";
constexpr std::uint64_t kMaxCallId = std::uint64_t{1} << 53;

int points(double value) { return static_cast<int>(std::lround(value)); }

Error gone() { return Error(ErrorKind::kClosed, "the web view is gone"); }

bool holds_binary(const base::json::Value& value) {
  if (value.is_binary()) return true;
  if (value.is_array() || value.is_object()) {
    for (const base::json::Value& item : value) {
      if (holds_binary(item)) return true;
    }
  }
  return false;
}

// Byte strings travel as base64 in a marker object that the page-side transport turns into a
// Uint8Array: a few bytes of text per byte instead of one JSON number each.
base::json::Value mark_bytes(const base::json::Value& value) {
  if (value.is_binary()) {
    const auto& bytes = value.get_binary();
    base::json::Value marker = base::json::Value::object();
    marker[std::string(kBytesKey)] =
        base::base64_encode(std::span<const std::uint8_t>(bytes.data(), bytes.size()));
    return marker;
  }
  if (value.is_array()) {
    base::json::Value out = base::json::Value::array();
    for (const base::json::Value& item : value) out.push_back(mark_bytes(item));
    return out;
  }
  if (value.is_object()) {
    base::json::Value out = base::json::Value::object();
    for (auto it = value.begin(); it != value.end(); ++it) out[it.key()] = mark_bytes(it.value());
    return out;
  }
  return value;
}

// What comes before a successful reply's JSON text in its message.
std::string message_head(std::uint64_t id, bool marked) {
  return "{\"id\":" + std::to_string(id) + ",\"ok\":true," + (marked ? "\"bytes\":true," : "") +
         "\"value\":";
}

// The message that settles a call in the page: {"id":…,"ok":…,"value":…} with "bytes":true when
// the value holds byte-string markers. Written on the thread that answers, so the main thread
// only hands the finished text over. `marked` tells whether the value holds byte-string markers.
std::string call_message(std::uint64_t id, const Reply& answer, bool& marked) {
  marked = false;
  if (auto text = answer ? json_text_of(*answer) : std::nullopt) {
    // Already JSON: spliced in as it is, copied once.
    marked = holds_bytes_markers(*answer);
    std::string message = message_head(id, marked);
    message.reserve(message.size() + text->size() + 1);
    message += *text;
    message += '}';
    return message;
  }
  base::json::Value result = base::json::Value::object();
  result["id"] = id;
  result["ok"] = answer.has_value();
  if (!answer) {
    result["value"] = answer.error();
  } else if (holds_binary(*answer)) {
    result["value"] = mark_bytes(*answer);
    result["bytes"] = true;
    marked = true;
  } else {
    result["value"] = *answer;
  }
  return base::json::write(result);
}

// A reply text longer than this reaches the page in pieces of at most this many bytes: the page
// asks for them one after another, so that each is one short turn of the main thread, and puts
// them together itself.
constexpr std::size_t kReplyPieceBytes = 1024 * 1024;

// The bytes of pieces held for pages, over every web view (main thread).
std::size_t held_piece_bytes = 0;

// A long reply cut into pieces on the thread that answers. The byte strings of a reply that
// holds them travel apart, as their base64 text, cut at whole groups of four characters so that
// the page decodes each piece straight into the bytes it assembles; in the rest of the text each
// is left as {"<bytes key>":n}, n its place in `bytes`. The pieces are views of `kept`.
struct ReplyPieces {
  struct Kept {
    Reply reply;          // holds the JSON text the byte strings are read from
    std::string message;  // or this
    std::string rest;     // the message but its byte strings
  };
  std::shared_ptr<const Kept> kept;
  std::vector<std::string_view> pieces;  // the rest's, then each byte string's in turn
  std::size_t text_pieces = 0;
  std::size_t text_length = 0;  // in UTF-16 code units, as the page counts it
  struct Bytes {
    std::size_t pieces = 0;
    std::size_t size = 0;  // decoded
  };
  std::vector<Bytes> bytes;

  // What the page is handed first: {"pieces":key,"text":[n,length],"bytes":[[n,size],...]}.
  std::string head(std::uint64_t key) const {
    std::string out = "{\"pieces\":" + std::to_string(key) + ",\"text\":[" +
                      std::to_string(text_pieces) + "," + std::to_string(text_length) +
                      "],\"bytes\":[";
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      out += (i > 0 ? ",[" : "[") + std::to_string(bytes[i].pieces) + "," +
             std::to_string(bytes[i].size) + "]";
    }
    return out + "]}";
  }
};

void cut_text(std::string_view text, ReplyPieces& out) {
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = std::min(text.size(), at + kReplyPieceBytes);
    // Never inside a UTF-8 sequence: each piece must be text of its own.
    while (end < text.size() && end > at + 1 &&
           (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) {
      --end;
    }
    out.pieces.push_back(text.substr(at, end - at));
    ++out.text_pieces;
    at = end;
  }
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    out.text_length += static_cast<std::size_t>((byte & 0xC0) != 0x80) + (byte >= 0xF0 ? 1 : 0);
  }
}

void cut_base64(std::string_view base64, ReplyPieces& out) {
  constexpr std::size_t kStep = kReplyPieceBytes / 4 * 4;
  ReplyPieces::Bytes bytes;
  for (std::size_t at = 0; at < base64.size(); at += kStep) {
    out.pieces.push_back(base64.substr(at, kStep));
    ++bytes.pieces;
  }
  std::size_t padding = 0;
  while (padding < 2 && padding < base64.size() && base64[base64.size() - 1 - padding] == '=') {
    ++padding;
  }
  bytes.size = base64.size() / 4 * 3 - padding;
  out.bytes.push_back(bytes);
}

// The pieces of the message `head` + text + `tail`, the text being the JSON text of `reply`, or
// else `message`. `marked`: the text holds byte-string markers, as append_bytes_marker and
// mark_bytes write them.
ReplyPieces cut_into_pieces(std::string head, Reply reply, std::string message,
                            std::string_view tail, bool marked) {
  auto kept = std::make_shared<ReplyPieces::Kept>();
  kept->reply = std::move(reply);  // the text's buffer moves along, it is not copied
  kept->message = std::move(message);
  const auto json = kept->reply ? json_text_of(*kept->reply) : std::nullopt;
  const std::string_view text = json ? *json : std::string_view(kept->message);
  std::string& rest = kept->rest;
  rest = std::move(head);
  std::vector<std::string_view> strings;
  if (!marked) {
    rest.append(text);
  } else {
    // A marker cannot sit inside a JSON string (its quotes would be escaped there), so each
    // match is one; one that is not followed by its closing "} is left as it is.
    const std::string open = "{\"" + std::string(kBytesKey) + "\":\"";
    std::size_t at = 0;
    for (std::size_t found; (found = text.find(open, at)) != std::string_view::npos;) {
      const std::size_t start = found + open.size();
      const std::size_t end = text.find('"', start);
      if (end == std::string_view::npos || text.substr(end, 2) != "\"}" || (end - start) % 4 != 0) {
        rest.append(text.substr(at, start - at));
        at = start;
        continue;
      }
      rest.append(text.substr(at, found - at));
      rest += "{\"" + std::string(kBytesKey) + "\":" + std::to_string(strings.size()) + "}";
      strings.push_back(text.substr(start, end - start));
      at = end + 2;
    }
    rest.append(text.substr(at));
  }
  rest.append(tail);
  ReplyPieces out;
  cut_text(rest, out);
  for (std::string_view base64 : strings) cut_base64(base64, out);
  out.kept = std::move(kept);
  return out;
}

// The replies of one web view that its page still fetches piece by piece (main thread). Only
// the document that made the call gets them: a new document drops them all.
class HeldReplies {
 public:
  ~HeldReplies() { drop_all(); }

  std::uint64_t document() const { return document_; }
  void new_document() {
    ++document_;
    drop_all();
  }
  // Takes the pieces of `pieces` (its description stays).
  std::uint64_t hold(ReplyPieces& pieces) {
    for (std::string_view piece : pieces.pieces) held_piece_bytes += piece.size();
    replies_.emplace(++last_key_, Held{std::move(pieces.kept), std::move(pieces.pieces), 0});
    return last_key_;
  }
  struct Piece {
    std::shared_ptr<const ReplyPieces::Kept> kept;  // what `text` is a view of
    std::string_view text;
  };
  // Piece `index` of reply `key`; pieces are handed out once, in order.
  std::expected<Piece, std::string> take(std::uint64_t key, std::uint64_t index) {
    auto it = replies_.find(key);
    if (it == replies_.end()) return std::unexpected(std::string("the reply is no longer held"));
    Held& held = it->second;
    if (index != held.next) {
      drop(it);
      return std::unexpected(std::string("a piece of the reply was asked out of order"));
    }
    Piece piece{held.kept, held.pieces[held.next++]};
    held_piece_bytes -= piece.text.size();
    if (held.next == held.pieces.size()) replies_.erase(it);
    return piece;
  }
  void drop(std::uint64_t key) {
    if (auto it = replies_.find(key); it != replies_.end()) drop(it);
  }

 private:
  struct Held {
    std::shared_ptr<const ReplyPieces::Kept> kept;
    std::vector<std::string_view> pieces;
    std::size_t next = 0;
  };
  using Table = std::map<std::uint64_t, Held>;
  void drop(Table::iterator it) {
    for (std::size_t i = it->second.next; i < it->second.pieces.size(); ++i) {
      held_piece_bytes -= it->second.pieces[i].size();
    }
    replies_.erase(it);
  }
  void drop_all() {
    while (!replies_.empty()) drop(replies_.begin());
  }

  std::uint64_t document_ = 0;
  std::uint64_t last_key_ = 0;
  Table replies_;
};

// Hands `text` to the page as the value of `reply`.
void return_text(WebKitScriptMessageReply* reply, JSCContext* context, std::string_view text) {
  GBytes* bytes = g_bytes_new_static(text.data(), text.size());
  JSCValue* value = jsc_value_new_string_from_bytes(context, bytes);
  g_bytes_unref(bytes);
  webkit_script_message_reply_return_value(reply, value);
  g_object_unref(value);
}

// One call waiting for its answer; the reply may come from any thread.
struct PendingCall {
  WebKitScriptMessageReply* reply = nullptr;
  JSCContext* context = nullptr;
  std::uint64_t id = 0;
  std::weak_ptr<HeldReplies> held;  // of the calling web view
  std::uint64_t document = 0;       // the calling document's number there
  ~PendingCall() { release(); }
  // Main thread; drops the WebKit objects at once so that nothing of WebKit is released on
  // the thread that happens to drop the last reference. The page gets the message as text and
  // parses it itself: a large reply is never turned into script values on this thread.
  void answer(const std::string& message) {
    if (reply == nullptr) return;
    return_text(reply, context, message);
    release();
  }
  // Main thread: a large message, cut into pieces already. The page gets how to fetch them.
  void answer(ReplyPieces cut) {
    if (reply == nullptr) return;
    auto table = held.lock();
    if (!table || table->document() != document) {
      // The calling document is gone: nobody would fetch them.
      webkit_script_message_reply_return_error_message(reply, "the page has gone");
    } else {
      const std::uint64_t key = table->hold(cut);
      return_text(reply, context, cut.head(key));
    }
    release();
  }
  void release() {
    if (reply != nullptr) webkit_script_message_reply_unref(std::exchange(reply, nullptr));
    if (context != nullptr) g_object_unref(std::exchange(context, nullptr));
  }
};

class GtkNativeWebView final : public NativeWebView {
 public:
  GtkNativeWebView(std::shared_ptr<GtkBackend> backend, GtkOverlay* overlay,
                   const WebViewSettings& settings, std::optional<NativeWindow::Bounds> bounds)
      : backend_(std::move(backend)), label_(settings.label), child_(bounds.has_value()) {
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    auto add_scripts = [content](const std::vector<std::string>& sources,
                                 WebKitUserContentInjectedFrames frames) {
      for (const std::string& source : sources) {
        WebKitUserScript* script = webkit_user_script_new(
            source.c_str(), frames, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(content, script);
        webkit_user_script_unref(script);
      }
    };
    add_scripts(settings.init_scripts, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME);
    add_scripts(settings.frame_scripts, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, kMessageHandler,
                                                                           nullptr);
    const std::string signal =
        std::string("script-message-with-reply-received::") + kMessageHandler;
    g_signal_connect(content, signal.c_str(), G_CALLBACK(&on_message), this);
    content_ = content;

    WebKitSettings* web_settings = webkit_settings_new();
    webkit_settings_set_enable_developer_extras(web_settings, settings.devtools);
    webkit_settings_set_javascript_can_open_windows_automatically(web_settings, FALSE);
    webkit_settings_set_enable_back_forward_navigation_gestures(web_settings, FALSE);

    // The windows' own pages run in one web process: each new one is related to a window page
    // that is still alive. A second process would bring its own sandbox, libraries and start-up
    // time for pages of the same embedded origin. A child view (the consent view over the notch)
    // gets a process of its own, so that what the page under it renders cannot reach it. A
    // related view takes its web context from the view it is related to.
    WebKitWebView* peer = child_ ? nullptr : backend_->live_view();
    view_ = WEBKIT_WEB_VIEW(
        peer ? g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", peer, "user-content-manager",
                            content, "settings", web_settings, nullptr)
             : g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", backend_->web_context(),
                            "user-content-manager", content, "settings", web_settings, nullptr));
    if (!child_) backend_->add_view(view_);
    g_object_unref(web_settings);
    g_object_ref_sink(view_);  // ours until we drop it, whatever the container does
    g_object_set_data_full(G_OBJECT(view_), kLabelKey, g_strdup(label_.c_str()), g_free);
    if (settings.transparent) {
      const GdkRGBA clear{0, 0, 0, 0};
      webkit_web_view_set_background_color(view_, &clear);
    }

    g_signal_connect(view_, "decide-policy", G_CALLBACK(&on_decide_policy), this);
    g_signal_connect(view_, "create", G_CALLBACK(&on_create), this);
    g_signal_connect(view_, "load-changed", G_CALLBACK(&on_load_changed), this);
    g_signal_connect(view_, "load-failed", G_CALLBACK(&on_load_failed), this);
    g_signal_connect(view_, "notify::uri", G_CALLBACK(&on_uri_changed), this);
    g_signal_connect(view_, "destroy", G_CALLBACK(&on_destroy), this);
    g_signal_connect(view_, "web-process-terminated", G_CALLBACK(&on_process_ended), this);

    GtkWidget* widget = GTK_WIDGET(view_);
    if (bounds) {
      gtk_widget_set_halign(widget, GTK_ALIGN_START);
      gtk_widget_set_valign(widget, GTK_ALIGN_START);
      place(bounds->position, bounds->size);
      gtk_overlay_add_overlay(overlay, widget);
      overlay_ = overlay;
      // Always on screen, so that its page renders; unseen until shown (see set_seen).
      gtk_widget_show(widget);
      set_seen(settings.visible);
    } else {
      gtk_container_add(GTK_CONTAINER(overlay), widget);
      gtk_widget_show(widget);
    }
    if (settings.focus) gtk_widget_grab_focus(widget);
  }

  ~GtkNativeWebView() override {
    backend_->remove_view(view_);
    g_signal_handlers_disconnect_by_data(content_, this);
    g_signal_handlers_disconnect_by_data(view_, this);
    if (!gone_) gtk_widget_destroy(GTK_WIDGET(view_));
    g_object_unref(view_);
    g_object_unref(content_);
  }

  std::expected<std::string, Error> url() override {
    if (gone_) return std::unexpected(gone());
    return committed_url_;
  }
  std::expected<void, Error> eval(std::string_view script) override {
    if (gone_) return std::unexpected(gone());
    webkit_web_view_evaluate_javascript(view_, script.data(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
    return {};
  }
  std::expected<void, Error> load(std::string_view url) override {
    if (gone_) return std::unexpected(gone());
    const std::string address(url);
    // Whatever answers on the HTTP stand-in host is not ours, yet would pass the grant check:
    // the application's own navigations do not get to load it either.
    if (is_embedded_http_form(canonical_url(address))) {
      return std::unexpected(Error("the HTTP form of the embedded origin is not served here"));
    }
    // The framework has approved this one already; its policy decision must not ask again.
    own_navigation_ = canonical_url(address);
    webkit_web_view_load_uri(view_, address.c_str());
    return {};
  }
  std::expected<void, Error> reload() override {
    if (gone_) return std::unexpected(gone());
    // A page whose process ended has nothing left to reload: its address is loaded anew.
    if (ended_url_) return load(*ended_url_);
    if (const char* uri = webkit_web_view_get_uri(view_)) own_navigation_ = canonical_url(uri);
    webkit_web_view_reload(view_);
    return {};
  }
  std::expected<void, Error> show() override {
    if (gone_) return std::unexpected(gone());
    if (child_) {
      set_seen(true);
    } else {
      gtk_widget_show(GTK_WIDGET(view_));
    }
    return {};
  }
  std::expected<void, Error> hide() override {
    if (gone_) return std::unexpected(gone());
    if (child_) {
      set_seen(false);
    } else {
      gtk_widget_hide(GTK_WIDGET(view_));
    }
    return {};
  }
  std::expected<void, Error> focus() override {
    if (gone_) return std::unexpected(gone());
    gtk_widget_grab_focus(GTK_WIDGET(view_));
    return {};
  }
  std::expected<void, Error> set_bounds(LogicalPosition position, LogicalSize size) override {
    if (gone_) return std::unexpected(gone());
    if (!child_) return std::unexpected(Error("the window's own web view fills its window"));
    place(position, size);
    return {};
  }
  std::expected<void, Error> close() override {
    if (gone_) return std::unexpected(gone());
    // A child view's process is its own: it ends with the view, at once. Left to end by itself it
    // winds down as any page's does, and one that has only just started (a view closed within a
    // second or two of being made, longer on a loaded machine) then prints GLib criticals of its
    // half-made D-Bus proxies. WebKit kills no process that is still starting.
    if (child_) {
      closing_ = true;
      webkit_web_view_terminate_web_process(view_);
    }
    gtk_widget_destroy(GTK_WIDGET(view_));
    return {};
  }

 private:
  // A child view that is not shown stays mapped: WebKit renders only a page whose view is on
  // screen, and one that starts only when shown shows an empty pane until its first frame. It is
  // fully transparent instead, lets every click through to what lies under it and takes no
  // focus, so that showing it puts a page already drawn on screen at once.
  void set_seen(bool seen) {
    GtkWidget* widget = GTK_WIDGET(view_);
    gtk_widget_set_opacity(widget, seen ? 1.0 : 0.0);
    gtk_overlay_set_overlay_pass_through(overlay_, widget, !seen);
    // The overlay's pass-through covers the native window it puts around the view, not the view's
    // own (there from the start: a window is realized when it is made).
    if (GdkWindow* native = gtk_widget_get_window(widget);
        native != nullptr && gtk_widget_get_has_window(widget)) {
      gdk_window_set_pass_through(native, !seen);
    }
    gtk_widget_set_can_focus(widget, seen);
  }

  void place(LogicalPosition position, LogicalSize size) {
    GtkWidget* widget = GTK_WIDGET(view_);
    gtk_widget_set_margin_start(widget, std::max(0, points(position.x)));
    gtk_widget_set_margin_top(widget, std::max(0, points(position.y)));
    gtk_widget_set_size_request(widget, std::max(1, points(size.width)),
                                std::max(1, points(size.height)));
  }

  BackendHost* host() const { return gone_ ? nullptr : backend_->host(); }

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer data) {
    auto* self = static_cast<GtkNativeWebView*>(data);
    BackendHost* host = self->host();
    if (host == nullptr) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    switch (type) {
      case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
        WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
            WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        const std::string url = uri ? uri : "";
        // This backend serves embedded pages from its own scheme only: a page on the HTTP
        // stand-in host would come from whatever listens on loopback, yet pass the grant check.
        // Checked first, so that no approval (our own load, a reload) lets one through.
        if (is_embedded_http_form(url)) {
          webkit_policy_decision_ignore(decision);
          return TRUE;
        }
        if (self->own_navigation_ && *self->own_navigation_ == url) {
          self->own_navigation_.reset();
          webkit_policy_decision_use(decision);
          return TRUE;
        }
        // Decided here, before WebKit makes any request for it.
        const std::string label = self->label_;
        if (host->navigation_requested(label, url)) {
          webkit_policy_decision_use(decision);
        } else {
          webkit_policy_decision_ignore(decision);
        }
        return TRUE;
      }
      case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION: {
        WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
            WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        // Pages never get a second web view; the application only hears of the request.
        webkit_policy_decision_ignore(decision);
        const std::string label = self->label_;
        host->new_window_requested(label, uri ? uri : "");
        return TRUE;
      }
      case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
        auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
        if (webkit_response_policy_decision_is_mime_type_supported(response)) {
          webkit_policy_decision_use(decision);
          return TRUE;
        }
        const char* uri =
            webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response));
        const std::string url = uri ? uri : "";
        const std::string label = self->label_;
        if (host->download_requested(label, url)) {
          self->backend_->approved_downloads().insert(url);
          webkit_policy_decision_download(decision);
        } else {
          webkit_policy_decision_ignore(decision);
        }
        return TRUE;
      }
      default:
        return FALSE;
    }
  }

  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
    auto* self = static_cast<GtkNativeWebView*>(data);
    if (BackendHost* host = self->host()) {
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      const std::string label = self->label_;
      host->new_window_requested(label, uri ? uri : "");
    }
    return nullptr;
  }

  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    auto* self = static_cast<GtkNativeWebView*>(data);
    const char* uri = webkit_web_view_get_uri(view);
    const std::string url = uri ? uri : "";
    // The framework's "started" means a new document: the old page's channels and replies end
    // there. A provisional load may still end without one (a response taken as a download, a
    // refused response), and the old page then keeps running, so it is reported at commit.
    switch (event) {
      case WEBKIT_LOAD_STARTED:
        self->provisional_ = true;
        self->committed_ = false;
        break;
      case WEBKIT_LOAD_COMMITTED:
        // From here on the new document is the one that runs and calls commands.
        self->ended_url_.reset();
        self->provisional_ = false;
        self->committed_ = true;
        self->committed_url_ = url;
        // The old document's replies go with it, fetched or not.
        self->held_->new_document();
        if (BackendHost* host = self->host()) {
          const std::string label = self->label_;
          host->page_load(label, PageLoadEvent::kStarted, url);
        }
        break;
      case WEBKIT_LOAD_FINISHED: {
        self->provisional_ = false;
        // A load of ours that WebKit settled without a decision must not approve a later one.
        if (self->own_navigation_ == url) self->own_navigation_.reset();
        if (!std::exchange(self->committed_, false)) break;
        self->committed_url_ = url;
        if (BackendHost* host = self->host()) {
          const std::string label = self->label_;
          host->page_load(label, PageLoadEvent::kFinished, url);
        }
        break;
      }
      default:
        break;
    }
  }

  // A load that ended in an error (WebKit then shows its own error page in the view). One that
  // another load replaced, or whose response was refused or taken as a download, leaves the
  // page it was to replace running: no failure.
  static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error,
                                 gpointer data) {
    auto* self = static_cast<GtkNativeWebView*>(data);
    if (g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
        g_error_matches(error, WEBKIT_POLICY_ERROR,
                        WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE)) {
      return FALSE;
    }
    if (BackendHost* host = self->host()) {
      const std::string label = self->label_;
      host->page_load(label, PageLoadEvent::kFailed, uri != nullptr ? uri : "");
    }
    return FALSE;
  }

  static void on_uri_changed(WebKitWebView* view, GParamSpec*, gpointer data) {
    auto* self = static_cast<GtkNativeWebView*>(data);
    // During a provisional load the old document still runs: keep its address until commit. A
    // page whose process ended keeps its address until a page is loaded again.
    if (self->provisional_ || self->ended_url_) return;
    if (const char* uri = webkit_web_view_get_uri(view)) self->committed_url_ = uri;
  }

  // The page's web process ended (it crashed, ran out of memory or was ended): nothing of the
  // page draws or answers any more, and WebKit brings nothing back by itself.
  static void on_process_ended(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                               gpointer data) {
    auto* self = static_cast<GtkNativeWebView*>(data);
    // Ended by its own close: nothing to tell.
    if (self->closing_) return;
    if (!self->ended_url_ && !self->committed_url_.empty()) {
      self->ended_url_ = self->committed_url_;
    }
    self->provisional_ = false;
    self->committed_ = false;
    self->own_navigation_.reset();
    // The document's replies went with it.
    self->held_->new_document();
    BackendHost* host = self->host();
    if (host == nullptr) return;
    WebProcessEnd end = WebProcessEnd::kCrashed;
    if (reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT) end = WebProcessEnd::kExceededMemory;
    if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) end = WebProcessEnd::kEndedByApi;
    // The application may close this web view in its handler: nothing of it is used after.
    const std::string label = self->label_;
    host->web_process_ended(label, end);
  }

  static void on_destroy(GtkWidget*, gpointer data) {
    auto* self = static_cast<GtkNativeWebView*>(data);
    self->gone_ = true;
    self->backend_->remove_view(self->view_);
    self->held_->new_document();
  }

  static gboolean on_message(WebKitUserContentManager*, JSCValue* value,
                             WebKitScriptMessageReply* reply, gpointer data) {
    auto* self = static_cast<GtkNativeWebView*>(data);
    BackendHost* host = self->host();
    if (host == nullptr || !jsc_value_is_string(value)) {
      webkit_script_message_reply_return_error_message(reply, "not a command call");
      return TRUE;
    }
    char* raw = jsc_value_to_string(value);
    std::string text = raw ? raw : "";
    g_free(raw);
    const std::string& token = self->backend_->ipc_token();
    if (text.size() < token.size() || CRYPTO_memcmp(text.data(), token.data(), token.size()) != 0) {
      webkit_script_message_reply_return_error_message(reply, "not a command call");
      return TRUE;
    }
    // From here on the message comes from our own script: what cannot be read is answered
    // with an error, which fails the page's call rather than leaving it waiting.
    constexpr const char* kUnreadable = "the command call could not be read";
    auto parsed = base::json::parse(std::string_view(text).substr(token.size()));
    if (!parsed || !parsed->is_object()) {
      webkit_script_message_reply_return_error_message(reply, kUnreadable);
      return TRUE;
    }
    if (parsed->contains("piece") || parsed->contains("drop")) {
      self->serve_piece(*parsed, value, reply);
      return TRUE;
    }
    if (parsed->contains("held")) {
      self->hand_over_held(*parsed, value, reply);
      return TRUE;
    }
    auto id = parsed->find("id");
    if (id == parsed->end() || !id->is_number_unsigned() || id->get<std::uint64_t>() > kMaxCallId) {
      webkit_script_message_reply_return_error_message(reply, kUnreadable);
      return TRUE;
    }
    auto call = std::make_shared<PendingCall>();
    call->reply = webkit_script_message_reply_ref(reply);
    call->context = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
    call->id = id->get<std::uint64_t>();
    call->held = self->held_;
    call->document = self->held_->document();

    auto answer = [main = self->backend_->main_thread(), call](Reply result) {
      if (!main.alive->load()) return;
      // A long one is cut here, off the main thread where the command answers there: the main
      // thread only keeps the pieces and hands them out one at a time. JSON text is cut as it is.
      std::shared_ptr<ReplyPieces> cut;
      std::string message;
      if (auto text = result ? json_text_of(*result) : std::nullopt;
          text && text->size() > kReplyPieceBytes) {
        const bool marked = holds_bytes_markers(*result);
        cut = std::make_shared<ReplyPieces>(
            cut_into_pieces(message_head(call->id, marked), std::move(result), "", "}", marked));
      } else {
        bool marked = false;
        message = call_message(call->id, result, marked);
        if (message.size() > kReplyPieceBytes) {
          cut = std::make_shared<ReplyPieces>(
              cut_into_pieces("", Reply(), std::move(message), "", marked));
        }
      }
      if (cut) {
        if (main.here()) {
          call->answer(std::move(*cut));
        } else {
          main.post([call, cut] { call->answer(std::move(*cut)); });
        }
      } else if (main.here()) {
        call->answer(message);
      } else {
        main.post([call, message = std::move(message)] { call->answer(message); });
      }
    };
    auto command = parsed->find("cmd");
    if (command == parsed->end() || !command->is_string()) {
      answer(std::unexpected(std::string("a command call needs a command name")));
      return TRUE;
    }
    base::json::Value payload = base::json::Value::object();
    if (auto it = parsed->find("payload"); it != parsed->end()) payload = std::move(*it);
    // The grant is checked against the document that is shown now, not a pending navigation.
    const std::string label = self->label_;
    const std::string url = self->committed_url_;
    host->invoke(label, url, command->get<std::string>(), std::move(payload), std::move(answer));
    return TRUE;
  }

  // A request of the page's transport for the next piece of a large reply, {"piece":key,
  // "index":n}, or to drop the rest of one, {"drop":key}.
  void serve_piece(const base::json::Value& request, JSCValue* value,
                   WebKitScriptMessageReply* reply) {
    auto number = [&](const char* name) -> std::optional<std::uint64_t> {
      auto it = request.find(name);
      if (it == request.end() || !it->is_number_unsigned()) return std::nullopt;
      return it->get<std::uint64_t>();
    };
    if (request.contains("drop")) {
      auto key = number("drop");
      if (!key || request.size() != 1) {
        webkit_script_message_reply_return_error_message(reply,
                                                         "the command call could not be read");
        return;
      }
      held_->drop(*key);
      JSCValue* done = jsc_value_new_null(jsc_value_get_context(value));
      webkit_script_message_reply_return_value(reply, done);
      g_object_unref(done);
      return;
    }
    auto key = number("piece");
    auto index = number("index");
    if (!key || !index || request.size() != 2) {
      webkit_script_message_reply_return_error_message(reply, "the command call could not be read");
      return;
    }
    auto piece = held_->take(*key, *index);
    if (!piece) {
      webkit_script_message_reply_return_error_message(reply, piece.error().c_str());
      return;
    }
    return_text(reply, jsc_value_get_context(value), piece->text);
  }

  // A request of the page's transport for bytes held apart for one of its replies,
  // {"held":"<id>"}: the sealed memory file goes to the page extension, which puts the bytes into
  // the page; the request is answered once they are there (null) or could not be (an error).
  void hand_over_held(const base::json::Value& request, JSCValue* value,
                      WebKitScriptMessageReply* reply) {
    auto id = request.find("held");
    BackendHost* host = this->host();
    if (request.size() != 1 || id == request.end() || !id->is_string() || host == nullptr) {
      webkit_script_message_reply_return_error_message(reply, "the command call could not be read");
      return;
    }
    const std::string& text = id->get_ref<const std::string&>();
    // The document that runs now asks: the address it was committed at.
    auto held = host->take_held(label_, committed_url_, text);
    if (!held) {
      webkit_script_message_reply_return_error_message(reply, held.error().text().c_str());
      return;
    }
    GUnixFDList* files = g_unix_fd_list_new();
    const bool added = g_unix_fd_list_append(files, held->file.get(), nullptr) >= 0;
    if (!added) {
      g_object_unref(files);
      webkit_script_message_reply_return_error_message(reply, "the bytes could not be handed over");
      return;
    }
    WebKitUserMessage* message = webkit_user_message_new_with_fd_list(
        kHeldBytesMessage, g_variant_new("(st)", text.c_str(), static_cast<guint64>(held->size)),
        files);
    g_object_unref(files);
    // Answered when the extension has answered (the view keeps the wait alive, and fails it if
    // it goes first).
    auto* waiting = new PendingCall();
    waiting->reply = webkit_script_message_reply_ref(reply);
    waiting->context = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
    webkit_web_view_send_message_to_page(view_, message, nullptr, &on_held_delivered, waiting);
  }

  static void on_held_delivered(GObject* view, GAsyncResult* result, gpointer data) {
    std::unique_ptr<PendingCall> waiting(static_cast<PendingCall*>(data));
    WebKitScriptMessageReply* reply = waiting->reply;
    GError* error = nullptr;
    WebKitUserMessage* answer =
        webkit_web_view_send_message_to_page_finish(WEBKIT_WEB_VIEW(view), result, &error);
    GVariant* delivered = answer != nullptr ? webkit_user_message_get_parameters(answer) : nullptr;
    if (delivered != nullptr && g_variant_is_of_type(delivered, G_VARIANT_TYPE_BOOLEAN) &&
        g_variant_get_boolean(delivered)) {
      JSCValue* done = jsc_value_new_null(waiting->context);
      webkit_script_message_reply_return_value(reply, done);
      g_object_unref(done);
    } else {
      webkit_script_message_reply_return_error_message(reply, "the bytes could not be handed over");
    }
    if (answer != nullptr) g_object_unref(answer);
    if (error != nullptr) g_error_free(error);
  }

  std::shared_ptr<GtkBackend> backend_;
  std::string label_;
  bool child_ = false;
  GtkOverlay* overlay_ = nullptr;  // of a child view
  WebKitWebView* view_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;
  bool gone_ = false;
  bool closing_ = false;  // a child view ending its process as it closes
  bool provisional_ = false;
  bool committed_ = false;  // the load under way has committed its document
  std::string committed_url_;
  std::optional<std::string> own_navigation_;
  // The address of the page whose web process ended, until a page commits again.
  std::optional<std::string> ended_url_;
  // Large replies that the page fetches piece by piece.
  std::shared_ptr<HeldReplies> held_ = std::make_shared<HeldReplies>();
};

}  // namespace

std::size_t held_reply_bytes() { return held_piece_bytes + held_bytes_total(); }

std::string webview_label(WebKitWebView* view) {
  const auto* label = static_cast<const char*>(g_object_get_data(G_OBJECT(view), kLabelKey));
  return label ? label : "";
}

std::expected<std::unique_ptr<NativeWebView>, Error> make_webview(
    std::shared_ptr<GtkBackend> backend, GtkOverlay* overlay, const WebViewSettings& settings,
    std::optional<NativeWindow::Bounds> bounds) {
  return std::unique_ptr<NativeWebView>(
      new GtkNativeWebView(std::move(backend), overlay, settings, bounds));
}

}  // namespace platform::webview::gtk
