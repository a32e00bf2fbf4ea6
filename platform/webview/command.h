// Commands that pages call: one call with its JSON argument object, the responder that answers
// it once, strict argument decoding, and the callback channels a page passes as arguments.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "platform/webview/error.h"
#include "platform/webview/held_bytes.h"
#include "platform/webview/webview.h"

namespace platform::webview {

// A command's answer: a JSON value (null for none) or one error text.
using Reply = std::expected<base::json::Value, std::string>;

// A reply value already written as JSON text, for records whose member order the page reads or
// that are too large to hold as a tree. It travels as a binary value of its own subtype, which
// the framework splices into the page unchanged; the text must be valid JSON.
base::json::Value json_text(std::vector<std::uint8_t> text);
base::json::Value json_text(std::string_view text);
// JSON text whose byte strings are written as markers ({"__veldro_bytes__":"<base64>"}, see
// append_bytes_marker): spliced in like json_text, and the page-side transport hands each marker
// to the page as a Uint8Array. Bodies travel this way, never as arrays of numbers.
base::json::Value json_text_with_bytes(std::vector<std::uint8_t> text);
inline constexpr std::string_view kBytesKey = "__veldro_bytes__";
// Appends the marker of `bytes` to JSON text under construction.
void append_bytes_marker(std::vector<std::uint8_t>& out, std::string_view bytes);
// Byte strings held apart (WebView::hold_bytes) are marked {"__veldro_held__":"<id>"} in the same
// kind of reply: the page-side transport takes each from the native side and puts a Uint8Array
// in its place before the call settles.
inline constexpr std::string_view kHeldKey = "__veldro_held__";
// Appends `bytes` to JSON text under construction for document `document` of `caller` (the
// calling page of a command): held apart when they are kHeldBytesMin or more and the backend's
// transport takes held bytes, else inline as append_bytes_marker writes them. The text goes to
// the page as json_text_with_bytes.
void append_bytes(std::vector<std::uint8_t>& out, const WebView& caller, std::uint64_t document,
                  std::string_view bytes);
// The same for bytes gathered as they were read (see ReplyBytes); an error when they cannot be
// read back from their memory file.
std::expected<void, Error> append_bytes(std::vector<std::uint8_t>& out, const WebView& caller,
                                        std::uint64_t document, ReplyBytes bytes);
// Whether large bytes for `caller`'s page may be held apart: its backend's transport takes them.
bool holds_apart(const WebView& caller);
// The text of a value made by json_text or json_text_with_bytes; nothing for any other value.
std::optional<std::string_view> json_text_of(const base::json::Value& value);
// True for a value made by json_text_with_bytes.
bool holds_bytes_markers(const base::json::Value& value);
// The JSON text the page receives for `value`, whichever form it has.
std::string reply_text(const base::json::Value& value);

// Answers one call. The first reply wins; later ones are ignored. Safe from any thread. A
// responder dropped without a reply answers the page with an error so no call hangs.
class Responder {
 public:
  Responder() = default;
  explicit Responder(std::function<void(Reply)> deliver);
  Responder(Responder&&) noexcept = default;
  Responder& operator=(Responder&&) noexcept = default;
  Responder(const Responder&) = default;  // copies share the one reply
  Responder& operator=(const Responder&) = default;
  ~Responder();

  void resolve(base::json::Value value);
  void reject(std::string error);
  void reply(Reply reply);
  bool replied() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// A callback channel: the page passed it as an argument, the native side sends JSON on it
// later. A send fails (kClosed) once the page that created it has reloaded, navigated away or
// closed.
class Channel {
 public:
  Channel() = default;
  std::uint32_t id() const { return id_; }
  std::expected<void, Error> send(const base::json::Value& message) const;
  // The same for a record whose members the page reads in the order they were inserted.
  std::expected<void, Error> send(const base::json::Ordered& message) const;

  // Internal: the framework makes channels for a page's document.
  struct Target;
  Channel(std::shared_ptr<Target> target, std::uint32_t id) : target_(std::move(target)), id_(id) {}

 private:
  std::expected<void, Error> send_text(std::string json) const;

  std::shared_ptr<Target> target_;
  std::uint32_t id_ = 0;
};

// The JSON form of a channel in a page's argument object: {"__channel__": <id>}.
inline constexpr std::string_view kChannelKey = "__channel__";

// Reads a call's argument object by exact key. Unknown keys are ignored; a required key that is
// missing or null, or a value of the wrong type, is a kInvalidArgs error whose text names the
// command and the key. Optional readers give nullopt for a missing key and for null.
class Args {
 public:
  // `document` is the caller's document when it called (default: its current one); channels
  // read from the arguments belong to it.
  Args(std::string_view command, const base::json::Value& payload, WebView caller,
       std::optional<std::uint64_t> document = std::nullopt);

  std::expected<std::string, Error> text(std::string_view key) const;
  std::expected<std::optional<std::string>, Error> optional_text(std::string_view key) const;
  std::expected<bool, Error> boolean(std::string_view key) const;
  std::expected<std::optional<bool>, Error> optional_boolean(std::string_view key) const;
  // A non-negative whole number that fits in 64 bits unsigned.
  std::expected<std::uint64_t, Error> number(std::string_view key) const;
  std::expected<std::optional<std::uint64_t>, Error> optional_number(std::string_view key) const;
  // A whole number from 0 to 255.
  std::expected<std::uint8_t, Error> small_number(std::string_view key) const;
  // An array of whole numbers from 0 to 255.
  std::expected<std::vector<std::uint8_t>, Error> bytes(std::string_view key) const;
  // A JSON object, left for the command to read.
  std::expected<base::json::Value, Error> object(std::string_view key) const;
  // Any JSON value except a missing key.
  std::expected<base::json::Value, Error> value(std::string_view key) const;
  // A callback channel passed by the page.
  std::expected<Channel, Error> channel(std::string_view key) const;

  const base::json::Value& payload() const { return *payload_; }
  // The calling page's document when it called.
  std::uint64_t document() const { return document_; }

 private:
  Error invalid(std::string_view key, std::string_view reason) const;
  const base::json::Value* find(std::string_view key) const;

  std::string command_;
  const base::json::Value* payload_;
  WebView caller_;
  std::uint64_t document_ = 0;
};

// One command call as the dispatcher sees it, after the access check has passed.
struct Invoke {
  std::string command;
  base::json::Value payload;  // the argument object ({} when the page passed none)
  WebView webview;            // the calling web view
  std::string url;            // the calling page's address when it called
  Responder responder;
  std::uint64_t document = 0;  // the calling page's document when it called

  Args args() const { return Args(command, payload, webview, document); }
};

// The dispatcher: runs or starts the matching body, which answers through the responder;
// returns false when it does not know the name (the framework then answers "not found").
using InvokeHandler = std::function<bool(Invoke&)>;

// The framework's own answers, for tests and for the page-side script.
std::string refusal_text(std::string_view command, std::string_view webview_label,
                         std::string_view window_label);
std::string not_found_text(std::string_view command);

}  // namespace platform::webview
