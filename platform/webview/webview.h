// A web view: a page inside a window, by label. A handle; copies refer to the same web view,
// and every operation fails with kClosed once it is gone. Callable from any thread: actions
// from another thread are posted to the main thread (the result then reports only the post),
// queries wait there for their answer.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/webview/error.h"
#include "platform/webview/geometry.h"
#include "platform/webview/held_bytes.h"

namespace platform::webview {

class App;
class Window;
namespace detail {
struct WebViewCore;
}

class WebView {
 public:
  WebView() = default;
  explicit WebView(std::shared_ptr<detail::WebViewCore> core) : core_(std::move(core)) {}

  bool valid() const { return core_ != nullptr; }
  bool alive() const;  // created and not yet closed or destroyed with its window
  const std::string& label() const;
  const std::string& window_label() const;
  std::optional<Window> window() const;
  std::optional<App> app() const;

  // The address of the page now shown (after redirects and fragment changes).
  std::expected<std::string, Error> url() const;

  // Runs `script` in the page's main frame. Nothing is returned from the page.
  std::expected<void, Error> eval(std::string_view script) const;
  // Navigates (through the navigation handler, as a page navigation would).
  std::expected<void, Error> navigate(std::string_view url) const;
  std::expected<void, Error> reload() const;

  // A child web view that is hidden stays unseen but keeps drawing (see WebViewSettings::visible).
  std::expected<void, Error> show() const;
  std::expected<void, Error> hide() const;
  std::expected<void, Error> focus() const;
  std::expected<void, Error> set_bounds(LogicalPosition position, LogicalSize size) const;
  // Removes the web view; its window stays.
  std::expected<void, Error> close() const;

  // The document generation: raised on every page load, so state tied to one page (callback
  // channels) can tell that the page is gone.
  std::uint64_t document() const;

  // Holds `bytes` for this web view's document `document` (the calling document of a command)
  // to take once, within kHeldBound, by the id given; they go with the document. kClosed when
  // it has gone already, kFailed when the backend's page-side transport does not take held
  // bytes; `bytes` are then left to the caller. Any thread.
  std::expected<std::string, Error> hold_bytes(std::uint64_t document, HeldBytes&& bytes) const;

  detail::WebViewCore* core() const { return core_.get(); }
  const std::shared_ptr<detail::WebViewCore>& shared_core() const { return core_; }
  friend bool operator==(const WebView& a, const WebView& b) { return a.core_ == b.core_; }

 private:
  std::shared_ptr<detail::WebViewCore> core_;
};

}  // namespace platform::webview
