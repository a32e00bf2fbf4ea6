// Command replies, callback channels and the strict reading of a call's arguments.
#include "platform/webview/command.h"

#include <limits>
#include <mutex>

#include "base/encoding.h"
#include "base/encoding_into.h"
#include "platform/webview/app.h"
#include "platform/webview/core.h"

namespace platform::webview {

namespace {
// Marks a binary value as JSON text written by json_text, and by json_text_with_bytes.
constexpr std::uint64_t kJsonTextSubtype = 0x4a53;
constexpr std::uint64_t kJsonTextWithBytesSubtype = 0x4a42;
}  // namespace

base::json::Value json_text(std::vector<std::uint8_t> text) {
  return base::json::Value::binary(std::move(text), kJsonTextSubtype);
}

base::json::Value json_text(std::string_view text) {
  return json_text(std::vector<std::uint8_t>(text.begin(), text.end()));
}

base::json::Value json_text_with_bytes(std::vector<std::uint8_t> text) {
  return base::json::Value::binary(std::move(text), kJsonTextWithBytesSubtype);
}

void append_bytes_marker(std::vector<std::uint8_t>& out, std::string_view bytes) {
  constexpr std::string_view kOpen = "{\"__veldro_bytes__\":\"";
  static_assert(kOpen.substr(2, kBytesKey.size()) == kBytesKey);
  const std::size_t encoded = base::base64_size(bytes.size());
  out.reserve(out.size() + kOpen.size() + encoded + 2);
  out.insert(out.end(), kOpen.begin(), kOpen.end());
  // Encoded in place, with no text of its own in between.
  const std::size_t at = out.size();
  out.resize(at + encoded);
  base::base64_encode_to(
      std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()),
      reinterpret_cast<char*>(out.data() + at));
  out.push_back('"');
  out.push_back('}');
}

bool holds_apart(const WebView& caller) {
  auto app = caller.app();
  return app && app->backend().takes_held_bytes();
}

namespace {

// Holds `sealed` for the page and writes its marker; false (nothing written, `sealed` left as it
// was) when they cannot be held.
bool append_held(std::vector<std::uint8_t>& out, const WebView& caller, std::uint64_t document,
                 HeldBytes& sealed) {
  auto id = caller.hold_bytes(document, std::move(sealed));
  if (!id) return false;
  constexpr std::string_view kOpen = "{\"__veldro_held__\":\"";
  static_assert(kOpen.substr(2, kHeldKey.size()) == kHeldKey);
  out.insert(out.end(), kOpen.begin(), kOpen.end());
  out.insert(out.end(), id->begin(), id->end());
  out.push_back('"');
  out.push_back('}');
  return true;
}

}  // namespace

void append_bytes(std::vector<std::uint8_t>& out, const WebView& caller, std::uint64_t document,
                  std::string_view bytes) {
  if (bytes.size() >= kHeldBytesMin && holds_apart(caller)) {
    auto sealed = seal_bytes(bytes);
    if (sealed && append_held(out, caller, document, *sealed)) return;
    // Not held (the page has gone, or no memory file could be made): inline, as always.
  }
  append_bytes_marker(out, bytes);
}

std::expected<void, Error> append_bytes(std::vector<std::uint8_t>& out, const WebView& caller,
                                        std::uint64_t document, ReplyBytes bytes) {
  std::expected<std::string, Error> text;
  if (bytes.size() >= kHeldBytesMin && holds_apart(caller)) {
    auto sealed = std::move(bytes).seal();
    if (sealed && append_held(out, caller, document, *sealed)) return {};
    // Not held after all (the page has gone): inline, read back from the file.
    text = sealed ? read_held(*sealed) : std::move(bytes).text();
  } else {
    text = std::move(bytes).text();
  }
  if (!text) return std::unexpected(text.error());
  append_bytes_marker(out, *text);
  return {};
}

std::optional<std::string_view> json_text_of(const base::json::Value& value) {
  if (!value.is_binary()) return std::nullopt;
  const auto& binary = value.get_binary();
  if (!binary.has_subtype() ||
      (binary.subtype() != kJsonTextSubtype && binary.subtype() != kJsonTextWithBytesSubtype)) {
    return std::nullopt;
  }
  return std::string_view(reinterpret_cast<const char*>(binary.data()), binary.size());
}

bool holds_bytes_markers(const base::json::Value& value) {
  return value.is_binary() && value.get_binary().has_subtype() &&
         value.get_binary().subtype() == kJsonTextWithBytesSubtype;
}

std::string reply_text(const base::json::Value& value) {
  if (auto text = json_text_of(value)) return std::string(*text);
  return base::json::write(value);
}

struct Responder::State {
  std::mutex mutex;
  bool replied = false;
  std::function<void(Reply)> deliver;

  ~State() {
    // A body that forgot to answer must not leave the page waiting forever.
    if (!replied && deliver)
      deliver(std::unexpected(std::string("the command ended without a reply")));
  }
};

Responder::Responder(std::function<void(Reply)> deliver) : state_(std::make_shared<State>()) {
  state_->deliver = std::move(deliver);
}

Responder::~Responder() = default;

void Responder::reply(Reply reply) {
  if (!state_) return;
  std::function<void(Reply)> deliver;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->replied) return;
    state_->replied = true;
    deliver = std::move(state_->deliver);
  }
  if (deliver) deliver(std::move(reply));
}

void Responder::resolve(base::json::Value value) { reply(Reply(std::move(value))); }

void Responder::reject(std::string error) { reply(std::unexpected(std::move(error))); }

bool Responder::replied() const {
  if (!state_) return false;
  std::lock_guard lock(state_->mutex);
  return state_->replied;
}

std::expected<void, Error> Channel::send(const base::json::Value& message) const {
  return send_text(base::json::write(message));
}

std::expected<void, Error> Channel::send(const base::json::Ordered& message) const {
  return send_text(base::json::write_ordered(message));
}

std::expected<void, Error> Channel::send_text(std::string json) const {
  if (!target_) return std::unexpected(Error(ErrorKind::kClosed, "the channel is not open"));
  std::shared_ptr<detail::WebViewCore> webview = target_->webview.lock();
  if (!webview || !webview->alive.load()) {
    return std::unexpected(Error(ErrorKind::kClosed, "the page of the channel is closed"));
  }
  std::shared_ptr<detail::AppCore> app = webview->app.lock();
  if (!app) return std::unexpected(Error(ErrorKind::kClosed, "the application has ended"));
  std::string script = "window.__VELDRO_IPC__&&window.__VELDRO_IPC__.channel(" +
                       std::to_string(id_) + "," + json + ")";
  return app->eval_for_document(webview, target_->document, std::move(script));
}

Args::Args(std::string_view command, const base::json::Value& payload, WebView caller,
           std::optional<std::uint64_t> document)
    : command_(command), payload_(&payload), caller_(std::move(caller)) {
  document_ = document ? *document : (caller_.valid() ? caller_.document() : 0);
}

Error Args::invalid(std::string_view key, std::string_view reason) const {
  return Error(ErrorKind::kInvalidArgs, "invalid argument \"" + std::string(key) +
                                            "\" of command \"" + command_ +
                                            "\": " + std::string(reason));
}

const base::json::Value* Args::find(std::string_view key) const {
  if (!payload_->is_object()) return nullptr;
  auto it = payload_->find(key);
  if (it == payload_->end()) return nullptr;
  return &*it;
}

namespace {

constexpr std::string_view kMissing = "missing required key";

bool whole_unsigned(const base::json::Value& v) {
  if (v.is_number_unsigned()) return true;
  return v.is_number_integer() && v.get<std::int64_t>() >= 0;
}

}  // namespace

std::expected<std::string, Error> Args::text(std::string_view key) const {
  const base::json::Value* v = find(key);
  if (v == nullptr || v->is_null()) return std::unexpected(invalid(key, kMissing));
  if (!v->is_string()) return std::unexpected(invalid(key, "expected a string"));
  return v->get<std::string>();
}

std::expected<std::optional<std::string>, Error> Args::optional_text(std::string_view key) const {
  const base::json::Value* v = find(key);
  if (v == nullptr || v->is_null()) return std::optional<std::string>();
  if (!v->is_string()) return std::unexpected(invalid(key, "expected a string"));
  return std::optional<std::string>(v->get<std::string>());
}

std::expected<bool, Error> Args::boolean(std::string_view key) const {
  const base::json::Value* v = find(key);
  if (v == nullptr || v->is_null()) return std::unexpected(invalid(key, kMissing));
  if (!v->is_boolean()) return std::unexpected(invalid(key, "expected a boolean"));
  return v->get<bool>();
}

std::expected<std::optional<bool>, Error> Args::optional_boolean(std::string_view key) const {
  const base::json::Value* v = find(key);
  if (v == nullptr || v->is_null()) return std::optional<bool>();
  if (!v->is_boolean()) return std::unexpected(invalid(key, "expected a boolean"));
  return std::optional<bool>(v->get<bool>());
}

std::expected<std::uint64_t, Error> Args::number(std::string_view key) const {
  const base::json::Value* v = find(key);
  if (v == nullptr || v->is_null()) return std::unexpected(invalid(key, kMissing));
  if (!whole_unsigned(*v)) {
    return std::unexpected(invalid(key, "expected a non-negative whole number"));
  }
  return v->get<std::uint64_t>();
}

std::expected<std::optional<std::uint64_t>, Error> Args::optional_number(
    std::string_view key) const {
  const base::json::Value* v = find(key);
  if (v == nullptr || v->is_null()) return std::optional<std::uint64_t>();
  if (!whole_unsigned(*v)) {
    return std::unexpected(invalid(key, "expected a non-negative whole number"));
  }
  return std::optional<std::uint64_t>(v->get<std::uint64_t>());
}

std::expected<std::uint8_t, Error> Args::small_number(std::string_view key) const {
  const base::json::Value* v = find(key);
  if (v == nullptr || v->is_null()) return std::unexpected(invalid(key, kMissing));
  if (!whole_unsigned(*v) || v->get<std::uint64_t>() > 255) {
    return std::unexpected(invalid(key, "expected a whole number from 0 to 255"));
  }
  return static_cast<std::uint8_t>(v->get<std::uint64_t>());
}

std::expected<std::vector<std::uint8_t>, Error> Args::bytes(std::string_view key) const {
  const base::json::Value* v = find(key);
  if (v == nullptr || v->is_null()) return std::unexpected(invalid(key, kMissing));
  if (!v->is_array()) return std::unexpected(invalid(key, "expected an array of bytes"));
  std::vector<std::uint8_t> out;
  out.reserve(v->size());
  for (const base::json::Value& item : *v) {
    if (!whole_unsigned(item) || item.get<std::uint64_t>() > 255) {
      return std::unexpected(invalid(key, "expected an array of bytes"));
    }
    out.push_back(static_cast<std::uint8_t>(item.get<std::uint64_t>()));
  }
  return out;
}

std::expected<base::json::Value, Error> Args::object(std::string_view key) const {
  const base::json::Value* v = find(key);
  if (v == nullptr || v->is_null()) return std::unexpected(invalid(key, kMissing));
  if (!v->is_object()) return std::unexpected(invalid(key, "expected an object"));
  return *v;
}

std::expected<base::json::Value, Error> Args::value(std::string_view key) const {
  const base::json::Value* v = find(key);
  if (v == nullptr) return std::unexpected(invalid(key, kMissing));
  return *v;
}

std::expected<Channel, Error> Args::channel(std::string_view key) const {
  const base::json::Value* v = find(key);
  if (v == nullptr || v->is_null()) return std::unexpected(invalid(key, kMissing));
  if (!v->is_object() || v->size() != 1 || !v->contains(kChannelKey)) {
    return std::unexpected(invalid(key, "expected a channel"));
  }
  const base::json::Value& id = v->at(std::string(kChannelKey));
  if (!whole_unsigned(id) || id.get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(invalid(key, "expected a channel"));
  }
  if (!caller_.valid()) return std::unexpected(invalid(key, "no calling page"));
  auto target = std::make_shared<Channel::Target>();
  // The channel belongs to the document that made the call; a later load ends it.
  target->webview = caller_.shared_core();
  target->document = document_;
  return Channel(std::move(target), static_cast<std::uint32_t>(id.get<std::uint64_t>()));
}

std::string refusal_text(std::string_view command, std::string_view webview_label,
                         std::string_view window_label) {
  return "command \"" + std::string(command) + "\" is not allowed for web view \"" +
         std::string(webview_label) + "\" in window \"" + std::string(window_label) +
         "\" on this page";
}

std::string not_found_text(std::string_view command) {
  return "command \"" + std::string(command) + "\" not found";
}

}  // namespace platform::webview
