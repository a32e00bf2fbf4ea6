// The driver client's in-process backend over the C interface: metadata, sessions, calls and
// their failures as driver errors, closing, and the status mapping.
#include "driver/sdk/native_abi.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <asio/io_context.hpp>
#include <chrono>
#include <cstring>
#include <future>

#include "driver/sdk/driver.h"
#include "driver/sdk/inproc/abi.h"
#include "driver/sdk/inproc/testing_tools.h"

namespace qor::sdk {
namespace {

using runtime::testing_tools::make_testing_runtime;

// Runs the driver client over the C interface against a runtime of fake tools in the test's own
// process. The fixture keeps its own reference to the runtime, so a test can shut it down while
// the client still holds a handle; `runtime_` must stay declared before `driver_`, whose
// initializer reads it. The cancellation test makes raw C calls on a second handle, and the status
// test calls the mapping helpers directly with no runtime.
class NativeAbiTest : public ::testing::Test {
 protected:
  NativeAbiTest()
      : runtime_(make_testing_runtime()),
        driver_(
            QorDriver::over_native(std::make_shared<NativeAbiDriver>(ffi::make_handle(runtime_)))) {
  }

  static TrustedSessionOptions options(std::string session = "work") {
    TrustedSessionOptions o;
    o.public_session = std::move(session);
    o.ttl_seconds = 3600;
    o.idle_ttl_seconds = 60;
    return o;
  }

  // Whether the runtime's shutdown got past every running call within ten seconds.
  bool shut_down() {
    asio::io_context io;
    bool done = false;
    core::async::spawn(io.get_executor(), runtime_->shut_down(), [&](auto) { done = true; });
    // run_for() returns as soon as the context has no work left, so the full ten seconds pass only
    // when something holds the shutdown up; `done` is then still false.
    io.run_for(std::chrono::seconds(10));
    return done;
  }

  std::shared_ptr<runtime::DriverRuntime> runtime_;
  std::shared_ptr<QorDriver> driver_;
};

TEST_F(NativeAbiTest, MetadataReadsAsTheDriversRecord) {
  auto metadata = driver_->metadata();
  ASSERT_TRUE(metadata) << metadata.error();
  EXPECT_EQ(metadata->driver_version, "0.34.0");
  EXPECT_EQ(metadata->mcp_protocol_version, "2025-06-18");
  EXPECT_EQ(metadata->pid, static_cast<std::uint32_t>(::getpid()));
  EXPECT_TRUE(metadata->embedded);
  EXPECT_FALSE(metadata->host_bundle_id);
}

TEST_F(NativeAbiTest, ASessionRunsToolsUntilClosed) {
  auto session = driver_->create_trusted_session(options());
  ASSERT_TRUE(session) << session.error();
  auto result = (*session)->invoke("get_cursor_position", {{"x", 1}});
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->text, "ran get_cursor_position");
  EXPECT_FALSE(result->is_error);

  // The session is bound to "work", so arguments naming "other" are refused. A refusal is a result
  // with a code, not a driver error, hence the ASSERT_TRUE.
  auto refused = (*session)->invoke("get_cursor_position", {{"session", "other"}});
  ASSERT_TRUE(refused) << refused.error();
  EXPECT_EQ(refused->refusal_code, "permission_denied");

  // "probe" throws inside the runtime. The failure crosses the interface as a status and a
  // message, and the client puts the tool's name in front.
  auto failed = (*session)->invoke("probe", base::json::Value::object());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(),
            DriverError::protocol(
                "probe: the native Qor Driver core panicked during an async operation"));

  (*session)->close();
  (*session)->close();
  auto closed = (*session)->invoke("get_cursor_position", base::json::Value::object());
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error(), DriverError::closed());
}

TEST_F(NativeAbiTest, RefusedSessionsAreInvalidInput) {
  auto first = driver_->create_trusted_session(options());
  ASSERT_TRUE(first);
  auto again = driver_->create_trusted_session(options());
  ASSERT_FALSE(again);
  // The message has no "create trusted session" prefix, because map_status() leaves the context
  // out for invalid input.
  EXPECT_EQ(again.error(),
            DriverError::invalid_input("the public or transport session is already bound to a "
                                       "live authorization context"));
  // A name not yet in use, so that the refusal cannot come from the clash tested above.
  TrustedSessionOptions zero = options("zero");
  zero.ttl_seconds = 0;
  auto refused = driver_->create_trusted_session(zero);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, DriverErrorKind::kInvalidInput);
}

TEST_F(NativeAbiTest, AShutDownRuntimeIsClosed) {
  // Opened before the shutdown, to show that a session the client never closed also reports closed
  // afterwards.
  auto session = driver_->create_trusted_session(options());
  ASSERT_TRUE(session);
  ASSERT_TRUE(shut_down());
  EXPECT_EQ(driver_->metadata().error(), DriverError::closed());
  EXPECT_EQ(driver_->create_trusted_session(options("later")).error(), DriverError::closed());
  auto call = (*session)->invoke("get_cursor_position", base::json::Value::object());
  ASSERT_FALSE(call);
  EXPECT_EQ(call.error(), DriverError::closed());
}

TEST(NativeAbiStatus, StatusesMapToDriverErrors) {
  struct Case {
    std::uint32_t status;
    DriverError error;
  };
  // Statuses 1 and 2 keep the bare message and 4 drops it. From 8 up, a lone bit such as 16 gives
  // native_status(), while 9 (8 + 1) and 12 (8 + 4) have two bits and become protocol errors with
  // the context in front.
  const std::vector<Case> cases = {
      {1, DriverError::invalid_input("m")}, {2, DriverError::invalid_input("m")},
      {3, DriverError::protocol("ctx: m")}, {4, DriverError::closed()},
      {5, DriverError::protocol("ctx: m")}, {6, DriverError::protocol("ctx: m")},
      {7, DriverError::protocol("ctx: m")}, {8, DriverError::native_status()},
      {9, DriverError::protocol("ctx: m")}, {12, DriverError::protocol("ctx: m")},
      {16, DriverError::native_status()},   {0x80000000u, DriverError::native_status()},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(abi::map_status(c.status, "m", "ctx"), c.error) << c.status;
  }
  // Allocated with malloc because take_text() releases the buffer with std::free().
  auto* text = static_cast<std::uint8_t*>(std::malloc(3));
  // The literal is split because a hex escape takes in all hex digits that follow it, and 'b' is
  // one: unsplit, it would be read as part of the escape.
  std::memcpy(text,
              "a\xff"
              "b",
              3);
  QorDriverBuffer buffer{text, 3, 3};
  EXPECT_EQ(abi::status_result(1, buffer, "ctx").error(), DriverError::invalid_input("a\uFFFDb"));
  EXPECT_EQ(buffer.data, nullptr);
}

TEST_F(NativeAbiTest, AGuardDroppedBeforeCompletionCancels) {
  // A slow call whose guard goes before its completion.
  ::QorDriverSession* session = nullptr;
  const std::string text =
      R"({"public_session":"raw","mode":"standard","ttl_seconds":9,"idle_ttl_seconds":9})";
  QorDriverHandle* handle = ffi::make_handle(runtime_);
  ASSERT_EQ(qor_driver_session_create_v1(handle, reinterpret_cast<const std::uint8_t*>(text.data()),
                                         text.size(), &session, nullptr),
            QOR_DRIVER_OK);
  std::promise<std::uint32_t> done;
  auto status = done.get_future();
  QorDriverOperation* operation = nullptr;
  // Called without "ms", the slow tool waits until it is cancelled, so the completion below has to
  // come from dropping the guard.
  const std::string tool = "health_report";
  ASSERT_EQ(qor_driver_session_invoke_v1(
                session, reinterpret_cast<const std::uint8_t*>(tool.data()), tool.size(),
                reinterpret_cast<const std::uint8_t*>("{}"), 2,
                [](void* user, std::uint32_t s, QorDriverBuffer* result, QorDriverBuffer* error) {
                  abi::take_text(*result);
                  abi::take_text(*error);
                  static_cast<std::promise<std::uint32_t>*>(user)->set_value(s);
                },
                &done, &operation, nullptr),
            QOR_DRIVER_OK);
  { abi::OperationGuard guard(operation); }
  // Blocks until the callback has delivered its status, so `done` is still alive when the callback
  // sets it.
  EXPECT_EQ(status.get(), QOR_DRIVER_CANCELLED);
  EXPECT_TRUE(shut_down()) << "the cancelled call still holds the runtime's gate";
  qor_driver_session_destroy_v1(&session);
  qor_driver_destroy_v1(&handle);
}

}  // namespace
}  // namespace qor::sdk
