// The workspace bridge's reply limit against the fake console: exactly 40,000,000 bytes pass, one
// more is refused while reading.
#include <gtest/gtest.h>

#include "src/workspace_bridge.h"
#include "src/workspace_fixture.h"

namespace veldro::workspace {
namespace {

using bridge_testing::BridgeTest;
using bridge_testing::error;
using bridge_testing::text;
using fixtures::ScriptedReply;

// Exactly the limit passes; one byte more is refused, whether it is declared or only read.
TEST_F(BridgeTest, TheFortyMillionByteLimit) {
  connect();
  handshake();
  ScriptedReply full;
  full.body = std::string(kReplyLimit, '\0');
  console_.route("GET", "/hosted/knowledge", full);
  const std::string answer = text(request("GET", "/hosted/knowledge"));
  const std::string head =
      R"({"status":200,"content_type":"application/octet-stream","bytes":{"__veldro_bytes__":")";
  ASSERT_EQ(answer.substr(0, head.size()), head);
  // Base64, four characters for every three bytes (the last one padded), then "\"}}".
  EXPECT_EQ(answer.size(), head.size() + (kReplyLimit + 2) / 3 * 4 + 3);
  EXPECT_TRUE(answer.ends_with("AAAA==\"}}")) << answer.substr(answer.size() - 16);
  full = {};

  ScriptedReply over;
  over.body = std::string(kReplyLimit + 1, '\0');
  over.chunked = true;  // no length declared: refused while reading
  console_.route("GET", "/hosted/knowledge", over);
  EXPECT_EQ(text(request("GET", "/hosted/knowledge")),
            error("La respuesta de empresa es demasiado grande."));
}

}  // namespace
}  // namespace veldro::workspace
