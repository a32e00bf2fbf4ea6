// The workspace bridge's reply limit against the fake console: exactly 40,000,000 bytes pass, one
// more is refused while reading.
#include <gtest/gtest.h>

#include "src/workspace_bridge.h"
#include "src/workspace_fixture.h"

namespace veldro::workspace {
namespace {

using bridge_testing::BridgeTest;
using bridge_testing::error;
using bridge_testing::Read;
using bridge_testing::text;
using fixtures::ScriptedReply;

// Exactly the limit passes; one byte more is refused, whether it is declared or only read.
TEST_F(BridgeTest, TheFortyMillionByteLimit) {
  connect();
  handshake();
  ScriptedReply full;
  full.body = std::string(kReplyLimit, '\0');
  console_.route("GET", "/hosted/knowledge", full);
  // Held apart from the reply's text, which names it; the page takes the whole body.
  const Read got = read(request("GET", "/hosted/knowledge"));
  EXPECT_EQ(got.status, 200);
  EXPECT_TRUE(got.held);
  EXPECT_EQ(got.body.size(), kReplyLimit);
  EXPECT_EQ(got.body.find_first_not_of('\0'), std::string::npos);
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
