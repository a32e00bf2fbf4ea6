// workspace_handshake, workspace_request and the bounded read of a console reply.
#include "src/workspace_bridge.h"

#include <algorithm>
#include <charconv>
#include <utility>

#include "base/json.h"
#include "base/memory.h"
#include "src/access/connection_state.h"
#include "src/workspace_policy.h"
#include "src/workspace_state.h"

namespace veldro::workspace {
namespace {

namespace wv = platform::webview;

// Answers the page's handshake and request commands and turns a console's HTTP reply into the JSON
// bytes the page receives. Both commands start with authorize; handshake then marks the live
// binding, and request is refused until its copy carries that mark. request checks the path
// against the policy, lets read_response_bounded stream the body into a ReplyBytes, and joins head
// and body in reply_json. The connection's generation ties the steps together: it is compared
// under the lock and asked of the gate during and after the exchange.
constexpr std::string_view kOctetStream = "application/octet-stream";

// Visible ASCII and tabs only; anything else is not handed to the page.
bool plain_header(std::string_view value) {
  // all_of holds for an empty range, so an empty content type is kept as it is. One byte such as
  // 0xC3 from a UTF-8 letter rejects the whole value.
  return std::all_of(value.begin(), value.end(), [](char c) {
    return c == '\t' ||
           (static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) <= 0x7E);
  });
}

void append(std::vector<std::uint8_t>& out, std::string_view text) {
  out.insert(out.end(), text.begin(), text.end());
}

}  // namespace

std::expected<Response, std::string> read_response_bounded(
    const base::HttpClient& client, const base::HttpRequest& request, std::uint64_t limit,
    const std::function<bool()>& keep_going, std::string_view abandoned, bool* unreachable,
    wv::ReplyBytes* into) {
  base::HttpRequest bounded = request;
  bounded.reply_cap = limit;
  Response response;
  bool have_type = false;
  base::HttpReceiver receiver;
  receiver.on_head = [&](long status, const base::HttpHeaders& headers) {
    // Stored as soon as the head arrives, because a time-out further down uses a non-zero status
    // to tell that the console had begun to answer.
    response.status = static_cast<std::uint16_t>(status);
    for (const auto& [name, value] : headers) {
      // The first content type wins, even when its value is replaced by the octet-stream type;
      // later ones are skipped.
      if (name == "content-type" && !have_type) {
        have_type = true;
        response.content_type = plain_header(value) ? value : std::string(kOctetStream);
      } else if (name == "content-length") {
        // Already checked against the limit by the client; room for the whole body at once.
        std::uint64_t declared = 0;
        auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), declared);
        // The whole value must be a number: "12, 12" stops at the comma and reserves nothing. The
        // body is still read then, just without room made ahead.
        if (ec == std::errc() && end == value.data() + value.size() && declared <= limit) {
          if (into != nullptr) {
            into->expect(static_cast<std::size_t>(declared));
          } else {
            response.bytes.reserve(static_cast<std::size_t>(declared));
            // Comes after reserve, since the advice applies to the buffer that will actually hold
            // the body.
            base::prefer_huge_pages(response.bytes.data(), response.bytes.capacity());
          }
        }
      }
    }
    return true;
  };
  bool kept = true;  // every piece went where the body is kept
  receiver.on_body = [&](std::string_view piece) {
    if (into == nullptr) {
      response.bytes.append(piece);
    } else {
      // Returning false stops the exchange, and kept remembers that the cause was the store and
      // not the caller.
      kept = into->append(piece).has_value();
    }
    return kept;
  };
  if (keep_going) receiver.keep_going = keep_going;
  auto sent = client.send(bounded, receiver);
  if (!sent) {
    // Written on failure only, so a caller must set its flag to false beforehand.
    if (unreachable) *unreachable = sent.error().unreachable;
    switch (sent.error().failure) {
      case base::HttpFailure::kOverCap:
        return std::unexpected(std::string(kTooLarge));
      case base::HttpFailure::kReadFailed:
        return std::unexpected(std::string(kUnreadable));
      case base::HttpFailure::kTimedOut:
        // Status 0 means no head came, so the console counts as not contacted; otherwise the reply
        // broke off while being read.
        return std::unexpected(std::string(response.status != 0 ? kUnreadable : kNoContact));
      case base::HttpFailure::kStopped:
        // A stop with kept false came from a body piece that could not be stored; any other stop
        // is the caller's wish and gets its own sentence.
        return std::unexpected(std::string(kept ? abandoned : kUnreadable));
      case base::HttpFailure::kCancelled:
        return std::unexpected(std::string(abandoned));
      case base::HttpFailure::kRefusedUrl:
      case base::HttpFailure::kNoAnswer:
        return std::unexpected(std::string(kNoContact));
    }
    return std::unexpected(std::string(kNoContact));
  }
  response.status = static_cast<std::uint16_t>(sent->status);
  if (!have_type) response.content_type = std::string(kOctetStream);
  return response;
}

namespace {

// What comes before the body: {"status":…,"content_type":…,"bytes":
void append_reply_head(std::vector<std::uint8_t>& out, const Response& response) {
  append(out, "{\"status\":");
  append(out, std::to_string(response.status));
  append(out, ",\"content_type\":");
  // Written through the JSON writer for quotes and escapes: a"b becomes "a\"b".
  append(out, base::json::write(base::json::Value(response.content_type)));
  append(out, ",\"bytes\":");
}

}  // namespace

std::vector<std::uint8_t> reply_json(const Response& response) {
  std::vector<std::uint8_t> out;
  // The body as base64 (4 bytes of text per 3 of body) in the transport's byte-string marker.
  out.reserve(96 + response.content_type.size() * 6 + (response.bytes.size() + 2) / 3 * 4);
  base::prefer_huge_pages(out.data(), out.capacity());
  append_reply_head(out, response);
  wv::append_bytes_marker(out, response.bytes);
  append(out, "}");
  return out;
}

std::expected<std::vector<std::uint8_t>, std::string> reply_json(const Response& head,
                                                                 wv::ReplyBytes body,
                                                                 const wv::WebView& caller,
                                                                 std::uint64_t document) {
  std::vector<std::uint8_t> out;
  append_reply_head(out, head);
  // The body is given up here whether or not this succeeds; on failure the half-written text is
  // dropped with it.
  if (!wv::append_bytes(out, caller, document, std::move(body))) {
    return std::unexpected(std::string(kUnreadable));
  }
  append(out, "}");
  return out;
}

wv::Reply handshake(const wv::App& app, const wv::WebView& caller, const HandshakeArgs& args) {
  if (args.protocol != kProtocol || args.ui_version != kUiVersion) {
    return std::unexpected(std::string(kUpdateToOpen));
  }
  auto copy = authorize(app, caller);
  if (!copy) return std::unexpected(copy.error());
  if (auto state = app.state<WorkspaceState>()) {
    std::lock_guard lock(state->mutex);
    // authorize returned a copy, so the mark has to go on the live binding. A newer connection may
    // have replaced it meanwhile, and that one must do its own handshake.
    if (state->binding && state->binding->generation == copy->generation) {
      state->binding->handshaken = true;
    }
  }
  base::json::Ordered out = base::json::Ordered::object();
  out["protocol"] = kProtocol;
  out["ui_version"] = kUiVersion;
  out["origin"] = copy->console.href();
  out["nonce"] = copy->nonce;
  out["share_supported"] = true;
  out["notifications_supported"] = true;
  return wv::json_text(base::json::write_ordered(out));
}

wv::Reply request(const wv::App& app, const wv::WebView& caller, const WorkspaceRequestArgs& args) {
  auto copy = authorize(app, caller);
  if (!copy) return std::unexpected(copy.error());
  // The copy was taken at the start of this call, so the handshake must have finished before it.
  if (!copy->handshaken || args.nonce != copy->nonce) {
    return std::unexpected(std::string(kConnectionCancelled));
  }
  if (args.accept != "application/json" && args.accept != "application/octet-stream") {
    return std::unexpected(std::string(workspace_policy::kInvalidRequest));
  }
  auto url = workspace_policy::request_url(copy->console, args.path, args.method, args.body);
  if (!url) return std::unexpected(url.error());
  base::HttpRequest request;
  request.method = args.method;
  request.url = url->href();
  request.bearer = copy->access;
  request.headers.emplace_back("accept", args.accept);
  // A present but empty body still counts as a body here; only an absent one leaves out the
  // content type.
  if (args.body) {
    request.headers.emplace_back("content-type", "application/json");
    request.body = *args.body;
  }
  auto gate = app.state<ConnectionState>();
  const std::uint64_t generation = copy->generation;
  // A connection that moves on ends the exchange early with the answer it would get anyway.
  auto still_owned = [gate, generation] { return gate && gate->owns(generation); };
  bool unreachable = false;
  // A large body goes straight where it is held for the page, when it can be held.
  wv::ReplyBytes body(wv::holds_apart(caller));
  auto response = read_response_bounded(*copy->client, request, kReplyLimit, still_owned,
                                        kConnectionCancelled, &unreachable, &body);
  // A console that cannot be reached at all will not confirm the access: the connection being
  // opened ends now instead of waiting out its time (a confirmed one is left alone).
  if (unreachable && gate) (void)gate->give_up(generation);
  if (!response) return std::unexpected(response.error());
  // keep_going is asked only now and then, so the connection can move on after the last poll; a
  // reply that arrived complete is then still withheld.
  if (!still_owned()) return std::unexpected(std::string(kConnectionCancelled));
  // response holds just the status and content type here, as the bytes went into body.
  auto text = reply_json(*response, std::move(body), caller, args.document);
  if (!text) return std::unexpected(text.error());
  return wv::json_text_with_bytes(std::move(*text));
}

}  // namespace veldro::workspace
