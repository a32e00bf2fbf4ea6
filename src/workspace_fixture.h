// The workspace bridge's test fixture: the application's own bodies on the in-memory backend, a
// notch page, the fake console in echo mode, and helpers to connect, hand-shake and request.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "base/encoding.h"
#include "base/json.h"
#include "platform/secret_store.h"
#include "src/shell_fixture.h"
#include "src/workspace_state.h"
#include "testing/fake_console.h"

namespace veldro::workspace::bridge_testing {

using base::json::Value;
using fixtures::FakeConsole;
namespace wv = platform::webview;

constexpr const char* kNonce = "0123456789abcdef0123456789abcdef";
constexpr const char* kAccess = "acme-access-0123";
constexpr const char* kCancelled = "La conexión fue cancelada.";
constexpr const char* kInvalid = "La petición del espacio no es válida.";

// A Reply read back: status, content type and the body as bytes.
struct Read {
  long status = 0;
  std::string content_type;
  std::string body;
  bool held = false;  // the body was held apart and taken by the notch page
};

// The text the page receives, or the error sentence prefixed with "error: ".
inline std::string text(const std::optional<wv::Reply>& reply) {
  if (!reply) return "no reply";
  if (!reply->has_value()) return "error: " + reply->error();
  return wv::reply_text(**reply);
}
inline std::string error(const char* sentence) { return std::string("error: ") + sentence; }

class BridgeTest : public testing_shell::ShellTest {
 protected:
  void configure(StartOptions& options) override {
    options.services.bodies = nullptr;  // the application's own
    options.secrets = std::make_shared<platform::FakeSecretStore>();
  }

  void SetUp() override {
    ShellTest::SetUp();
    ASSERT_TRUE(app_) << build_error_;
    open_notch();
    console_.echo_hosted();
  }

  ConnectionState& gate() { return *app().state<ConnectionState>(); }

  // A new connection to `address` with the window nonce `nonce`; its generation.
  std::uint64_t connect(const std::string& address, const std::string& nonce = kNonce) {
    const std::uint64_t generation = gate().begin();
    EXPECT_TRUE(attach(app(), *base::Url::parse(address), kAccess, nonce, generation));
    return generation;
  }
  std::uint64_t connect() { return connect(console_.address()); }

  std::optional<wv::Reply> handshake(int protocol = 3, const char* version = "0.1.21") {
    return call("notch", "workspace_handshake",
                Value{{"protocol", protocol}, {"uiVersion", version}});
  }

  // Waits up to `bound` (large replies take a while in debug builds).
  std::optional<wv::Reply> request(const std::string& method, const std::string& path,
                                   std::optional<std::string> body = std::nullopt,
                                   const std::string& nonce = kNonce,
                                   const std::string& accept = "application/json") {
    Value payload{{"nonce", nonce}, {"path", path}, {"method", method}, {"accept", accept}};
    if (body) payload["body"] = *body;
    auto pending = backend().invoke("notch", "workspace_request", std::move(payload));
    backend().pump_until([&] { return pending.ready(); }, std::chrono::seconds(120));
    return pending.get();
  }

  // The reply as the notch page reads it: a body held apart is taken as its transport takes it.
  Read read(const std::optional<wv::Reply>& reply) {
    Read out;
    auto value = base::json::parse(text(reply), {.max_bytes = 64 << 20});
    EXPECT_TRUE(value && value->is_object()) << text(reply).substr(0, 200);
    if (!value || !value->is_object()) return out;
    out.status = value->at("status").get<long>();
    out.content_type = value->at("content_type").get<std::string>();
    // The body travels in one of the transport's byte-string markers.
    EXPECT_TRUE(wv::holds_bytes_markers(**reply));
    const Value& marker = value->at("bytes");
    EXPECT_TRUE(marker.is_object() && marker.size() == 1) << marker.dump().substr(0, 200);
    if (marker.contains(std::string(wv::kHeldKey))) {
      out.held = true;
      auto taken = backend().take_held("notch", marker.value(std::string(wv::kHeldKey), ""));
      EXPECT_TRUE(taken) << (taken ? "" : taken.error().text());
      if (taken) out.body = std::move(*taken);
      return out;
    }
    auto decoded = base::base64_decode(marker.value(std::string(wv::kBytesKey), std::string()));
    EXPECT_TRUE(decoded);
    if (decoded) out.body.assign(decoded->begin(), decoded->end());
    return out;
  }

  FakeConsole console_;
};

}  // namespace veldro::workspace::bridge_testing
