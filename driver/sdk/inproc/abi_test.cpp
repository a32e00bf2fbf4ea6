// The exported functions over runtimes a host builds in C++: session options, lifetimes, the
// shut-down statuses, metadata, and the border's handling of null pointers and buffers.
#include "driver/sdk/inproc/abi.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <asio/io_context.hpp>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "driver/sdk/inproc/testing_tools.h"
#include "testing/test_certs.h"

namespace qor::ffi {
namespace {

using runtime::Json;
using runtime::testing_tools::make_testing_runtime;

// Moves a library buffer into a string and leaves the record empty, so taking the same record
// twice frees once and gives "" the second time. Capacity decides ownership: with capacity 0
// nothing is freed, whatever `data` points at. A null `data` with length 0 gives an empty string.
std::string take(QorDriverBuffer& buffer) {
  std::string text(reinterpret_cast<const char*>(buffer.data), buffer.len);
  if (buffer.capacity != 0) std::free(buffer.data);
  buffer = QorDriverBuffer{nullptr, 0, 0};
  return text;
}

// Holds copies of the callback's buffers, so a test can read them after the callback has returned
// and the buffers are freed.
struct Completed {
  std::uint32_t status = 0;
  std::string result;
  std::string error;
};

// `user_data` must be a `std::promise<Completed>` that lives until the call completes. The promise
// carries the outcome over to the thread waiting on its future, and a second completion would
// throw from `set_value`. Both buffers are the callback's to free, which `take` does even when one
// is empty.
void on_complete(void* user_data, std::uint32_t status, QorDriverBuffer* result,
                 QorDriverBuffer* error) {
  auto* promise = static_cast<std::promise<Completed>*>(user_data);
  promise->set_value(Completed{status, take(*result), take(*error)});
}

// The activity events a runtime sent: kind, tool and refusal code.
class EventLog final : public runtime::RuntimeActivitySink {
 public:
  struct Seen {
    int kind;
    std::string tool;
    std::optional<std::string> refusal_code;
    bool operator==(const Seen&) const = default;
  };
  // Locked because a call may report from another thread than the one on which the test reads the
  // log.
  void on_activity(const runtime::RuntimeActivityEvent& event) override {
    std::lock_guard lock(mutex_);
    seen_.push_back(Seen{event.kind, event.tool, event.refusal_code});
  }
  // Empties the log as it reads it, so a check sees just the events since the previous `take`.
  std::vector<Seen> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(seen_, {});
  }

 private:
  std::mutex mutex_;
  std::vector<Seen> seen_;
};

// Gives each test its own runtime, one driver handle on it and a log of its activity. Sessions and
// operations are not tracked here: the test that creates one must release it.
class AbiTest : public ::testing::Test {
 protected:
  // Destroying through the address also works when a test has already destroyed the handle,
  // because that left `driver_` null.
  ~AbiTest() override { qor_driver_destroy_v1(&driver_); }

  // `session` is null when creation was refused; otherwise the caller owns it and passes its
  // address to `qor_driver_session_destroy_v1`.
  struct Created {
    std::uint32_t status;
    std::string error;
    QorDriverSession* session;
  };
  Created create(const std::string& options) {
    QorDriverSession* session = nullptr;
    QorDriverBuffer error{nullptr, 0, 0};
    const std::uint32_t status =
        qor_driver_session_create_v1(driver_, reinterpret_cast<const std::uint8_t*>(options.data()),
                                     options.size(), &session, &error);
    return Created{status, take(error), session};
  }

  // `extra` is pasted in before the closing brace, so it must begin with its own comma:
  // `,"extra":1` gives `..."idle_ttl_seconds":60,"extra":1}`. The lifetimes are text so that a
  // test can write a number as large as the 64-bit maximum without any conversion.
  static std::string options(const std::string& extra = "", const std::string& mode = "standard",
                             const std::string& ttl = "3600", const std::string& idle = "60") {
    return R"({"public_session":"work","mode":")" + mode + R"(","ttl_seconds":)" + ttl +
           R"(,"idle_ttl_seconds":)" + idle + extra + "}";
  }

  // The call's completion, once it has come.
  static Completed run(QorDriverSession* session, const std::string& tool,
                       const std::string& arguments) {
    // The promise can be a local because the function does not return before its future is ready.
    std::promise<Completed> promise;
    auto completed = promise.get_future();
    QorDriverOperation* operation = nullptr;
    const std::uint32_t status = qor_driver_session_invoke_v1(
        session, reinterpret_cast<const std::uint8_t*>(tool.data()), tool.size(),
        reinterpret_cast<const std::uint8_t*>(arguments.data()), arguments.size(), on_complete,
        &promise, &operation, nullptr);
    // EXPECT rather than ASSERT, since ASSERT returns without a value and this function has to
    // return one.
    EXPECT_EQ(status, QOR_DRIVER_OK);
    // Released before the completion is awaited: letting go of the operation handle does not
    // cancel the call, and its callback still comes.
    qor_driver_operation_release_v1(&operation);
    return completed.get();
  }

  // Drives the runtime's shut-down task on a private context. `run` returns once no work is left
  // there, so the shut-down has finished when this returns.
  void shut_down() {
    asio::io_context io;
    core::async::spawn(io.get_executor(), runtime_->shut_down(), [](auto) {});
    io.run();
  }

  // The order of these three fields matters: the runtime is built with the log, and the handle is
  // built from the runtime.
  std::shared_ptr<EventLog> events_ = std::make_shared<EventLog>();
  std::shared_ptr<runtime::DriverRuntime> runtime_ = make_testing_runtime(events_);
  QorDriverHandle* driver_ = make_handle(runtime_);
};

// Each row is one options document with the status and the start of the message it must give. The
// rows cover parsing first, then the value checks, then the mode and its manifest.
TEST_F(AbiTest, SessionOptionsAreReadStrictly) {
  fixtures::TempDir dir;
  const std::string manifest = dir.write("manifest.yaml",
                                         "version: 3\nexpires_after: 8h\nidle_timeout: 30m\nallow: "
                                         "{tools: [get_cursor_position]}\n")
                                   .string();
  // A well-formed manifest under another path, so the row that uses it fails on the disagreement
  // of the two paths and not on the file's content.
  const std::string other = dir.write("other.yaml", "version: 3\nallow: {tools: [probe]}\n");
  const std::string max = std::to_string(std::numeric_limits<std::uint64_t>::max());
  struct Case {
    std::string options;
    std::uint32_t status;
    std::string error;  // a prefix
  };
  // Accepted rows have an empty prefix, which matches any message, so for them the status and the
  // session pointer decide. Naming one manifest through both path members is accepted; naming two
  // different files is refused. A `transport_session` of blanks is accepted like an absent one.
  const std::vector<Case> cases = {
      {options(), 0, ""},
      {options(R"(,"transport_session":"   ")"), 0, ""},
      {options("", "standard", max, "1"), 0, ""},
      {options(R"(,"extra":1)"), 1, "invalid trusted session options JSON: unknown member"},
      {R"({"public_session":"work","ttl_seconds":1,"idle_ttl_seconds":1})", 1,
       "invalid trusted session options JSON: "},
      {"", 1, "invalid trusted session options JSON: "},
      {options("", "sideways"), 1, "invalid trusted session options JSON: "},
      {R"({"public_session":" \t","mode":"standard","ttl_seconds":1,"idle_ttl_seconds":1})", 1,
       "public_session must not be empty"},
      {options("", "standard", "0", "0"), 1,
       "session and idle TTLs must be non-zero and within the daemon ceiling"},
      {options("", "unrestricted"), 1,
       "the requested session mode is outside the daemon authorization ceiling"},
      {options("", "bounded"), 1, "bounded mode requires an immutable capability manifest"},
      {options(R"(,"capability_manifest_path":")" + manifest + R"(","bounded_manifest_path":")" +
                   manifest + "\"",
               "autonomous"),
       0, ""},
      {options(R"(,"bounded_manifest_path":")" + manifest + "\"", "bounded"), 0, ""},
      {options(R"(,"capability_manifest_path":")" + manifest + R"(","bounded_manifest_path":")" +
                   other + "\"",
               "bounded"),
       1, "capability manifest path conflicts with its deprecated bounded-manifest alias"},
      {options(R"(,"capability_manifest_path":")" + dir.path().string() + "/none.yaml\"",
               "bounded"),
       1, "invalid capability manifest: "},
  };
  for (const Case& c : cases) {
    Created created = create(c.options);
    EXPECT_EQ(created.status, c.status) << c.options << " " << created.error;
    EXPECT_TRUE(created.error.starts_with(c.error)) << c.options << " " << created.error;
    EXPECT_EQ(created.session == nullptr, c.status != 0) << c.options;
    // Most rows ask for the same public session "work", so the session has to go before the next
    // row. For a refused row this passes the address of a null pointer, which is allowed.
    qor_driver_session_destroy_v1(&created.session);  // its binding goes with it
  }
}

// Covers a null `transport_session`, an absent one and a given one. The three sessions are alive
// together, so each has its own public name.
TEST_F(AbiTest, ABlankTransportSessionIsANewDirectOne) {
  Created first = create(options(R"(,"transport_session":null)"));
  ASSERT_EQ(first.status, 0u) << first.error;
  Created second = create(
      R"({"public_session":"other","mode":"standard","ttl_seconds":9,"idle_ttl_seconds":9})");
  ASSERT_EQ(second.status, 0u) << second.error;
  const std::string a = *first.session->session->context()->transport_session;
  const std::string b = *second.session->session->context()->transport_session;
  EXPECT_TRUE(a.starts_with("direct-"));
  // "direct-" is 7 characters and the generated part 36, so the whole is 43 characters long.
  EXPECT_EQ(a.size(), 7u + 36u);
  EXPECT_NE(a, b);
  Created given =
      create(R"({"public_session":"third","mode":"standard","ttl_seconds":9,"idle_ttl_seconds":9,)"
             R"("transport_session":"t:http-1"})");
  ASSERT_EQ(given.status, 0u) << given.error;
  EXPECT_EQ(*given.session->session->context()->transport_session, "t:http-1");
  for (Created* c : {&first, &second, &given}) qor_driver_session_destroy_v1(&c->session);
}

// The lifetime comes in seconds but the expiry is kept in milliseconds: 18446744073709551615
// seconds times 1000 does not fit in 64 bits. The expiry must stop at the maximum, since a wrapped
// value could fall before the present. The idle lifetime is compared in whole seconds and keeps
// its exact value.
TEST_F(AbiTest, TheLongestLifetimeSaturates) {
  const std::string max = std::to_string(std::numeric_limits<std::uint64_t>::max());
  Created created = create(options("", "standard", max, max));
  ASSERT_EQ(created.status, 0u) << created.error;
  const auto& context = *created.session->session->context();
  EXPECT_EQ(context.expires_at_unix_ms, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(context.idle_lifetime->whole_seconds(), std::numeric_limits<std::uint64_t>::max());
  qor_driver_session_destroy_v1(&created.session);
}

TEST_F(AbiTest, AShutDownRuntimeAnswersFour) {
  // Created before the shut-down, so the test covers a session that outlives it as well as one
  // asked for afterwards.
  Created created = create(options());
  ASSERT_EQ(created.status, 0u);
  shut_down();

  QorDriverBuffer json{nullptr, 0, 0};
  QorDriverBuffer error{nullptr, 0, 0};
  EXPECT_EQ(qor_driver_metadata_json_v1(driver_, &json, &error), QOR_DRIVER_SHUT_DOWN);
  EXPECT_EQ(take(error), "the Qor Driver SDK has been shut down");
  EXPECT_EQ(json.data, nullptr);

  Created refused = create(
      R"({"public_session":"later","mode":"standard","ttl_seconds":9,"idle_ttl_seconds":9})");
  EXPECT_EQ(refused.status, QOR_DRIVER_SHUT_DOWN);
  EXPECT_EQ(refused.error, "the owning runtime is not accepting new sessions");

  // `run` expects the invoke itself to return OK, so here the shut-down status arrives through the
  // completion callback and not as the return value.
  Completed call = run(created.session, "get_cursor_position", "{}");
  EXPECT_EQ(call.status, QOR_DRIVER_SHUT_DOWN);
  EXPECT_EQ(call.error, "the owning Qor Driver runtime has been shut down");
  EXPECT_EQ(call.result, "");
  qor_driver_session_destroy_v1(&created.session);
}

TEST_F(AbiTest, MetadataIsFixedAndTheSameForEveryHandle) {
  QorDriverHandle* other = make_handle(make_testing_runtime());
  std::vector<std::string> documents;
  for (QorDriverHandle* driver : {driver_, other}) {
    QorDriverBuffer json{nullptr, 0, 0};
    // The error pointer may be null when the host does not want the message.
    ASSERT_EQ(qor_driver_metadata_json_v1(driver, &json, nullptr), QOR_DRIVER_OK);
    EXPECT_EQ(json.len, json.capacity);
    documents.push_back(take(json));
  }
  // Compared as text, so the order of the members is pinned as well as their values. The pid is
  // this process's own, because the runtime lives inside it.
  EXPECT_EQ(documents[0], R"({"driver_version":"0.34.0","contract_version":"0.8.0",)"
                          R"("tools_list_schema_version":"1","capability_version":"1",)"
                          R"("mcp_protocol_version":"2025-06-18","pid":)" +
                              std::to_string(::getpid()) +
                              R"(,"embedded":true,"host_bundle_id":null})");
  EXPECT_EQ(documents[0], documents[1]);
  qor_driver_destroy_v1(&other);
  EXPECT_EQ(other, nullptr);
}

TEST_F(AbiTest, TheBorderClearsTheErrorBufferAndToleratesNulls) {
  // Whatever the host left in the error record is not the library's: it is overwritten, not freed.
  std::uint8_t sentinel = 0;
  // Points at a stack byte with capacity 0: freeing it would corrupt the heap, and leaving it
  // would show in the checks below.
  QorDriverBuffer error{&sentinel, 1, 0};
  QorDriverBuffer json{nullptr, 0, 0};
  EXPECT_EQ(qor_driver_metadata_json_v1(driver_, &json, &error), QOR_DRIVER_OK);
  EXPECT_EQ(error.data, nullptr);
  EXPECT_EQ(error.len, 0u);
  take(json);

  // A non-null junk value, to prove that a refused creation sets the out pointer to null.
  QorDriverSession* session = reinterpret_cast<QorDriverSession*>(&sentinel);
  EXPECT_EQ(qor_driver_session_create_v1(driver_, nullptr, 3, &session, &error),
            QOR_DRIVER_NULL_POINTER);
  EXPECT_EQ(take(error), "non-empty input used a null data pointer");
  EXPECT_EQ(session, nullptr);
  // Length 0 makes the null data pointer acceptable, so the null out pointer is what gets refused.
  EXPECT_EQ(qor_driver_session_create_v1(driver_, nullptr, 0, nullptr, &error),
            QOR_DRIVER_NULL_POINTER);
  EXPECT_EQ(take(error), "out_session must not be null");

  QorDriverOperation* operation = nullptr;
  EXPECT_EQ(qor_driver_session_invoke_v1(nullptr, nullptr, 0, nullptr, 0, on_complete, nullptr,
                                         &operation, &error),
            QOR_DRIVER_NULL_POINTER);
  EXPECT_EQ(take(error), "session handle must not be null");
  // A refused call leaves no operation behind, whatever the host's pointer held before.
  Created created = create(options());
  ASSERT_EQ(created.status, 0u);
  operation = reinterpret_cast<QorDriverOperation*>(&sentinel);
  EXPECT_EQ(qor_driver_session_invoke_v1(created.session, nullptr, 3, nullptr, 0, on_complete,
                                         nullptr, &operation, &error),
            QOR_DRIVER_NULL_POINTER);
  EXPECT_EQ(take(error), "non-empty input used a null data pointer");
  EXPECT_EQ(operation, nullptr);
  qor_driver_session_destroy_v1(&created.session);

  qor_driver_destroy_v1(nullptr);
  QorDriverHandle* no_driver = nullptr;
  qor_driver_destroy_v1(&no_driver);
  qor_driver_session_destroy_v1(nullptr);
  qor_driver_operation_cancel_v1(nullptr);
  qor_driver_operation_release_v1(nullptr);
  // `operation` is null here, cleared by the refused call above, so this is the pointer-to-null
  // case next to the null pointer of the line before.
  qor_driver_operation_release_v1(&operation);
}

TEST_F(AbiTest, AnErrorOfAnyStructuredShapeReachesTheHostAndTheSink) {
  Created created = create(options());
  ASSERT_EQ(created.status, 0u) << created.error;
  // The recording an ended "work" session owns: its stop must not depend on the result's shape.
  auto recording = runtime_->registry()->services().recording;
  fixtures::TempDir dir;
  struct Case {
    Json structured;
    std::optional<std::string> refusal_code;
  };
  // Only an object whose "refusal" is an object with a string "code" counts as a refusal. The last
  // row gives "x"; the row with the number 7 has the same shape but the wrong type, and counts as
  // a plain failure.
  const std::vector<Case> cases = {
      {Json::array(), std::nullopt},
      {Json("refused"), std::nullopt},
      {Json(5), std::nullopt},
      {Json(nullptr), std::nullopt},
      {Json(true), std::nullopt},
      {Json{{"refusal", Json::array({"code"})}}, std::nullopt},
      {Json{{"refusal", "code"}}, std::nullopt},
      {Json{{"refusal", Json{{"code", 7}}}}, std::nullopt},
      {Json{{"refusal", Json{{"code", "x"}}}}, "x"},
  };
  for (const std::string tool : {"get_cursor_position", "end_session"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(tool + " " + base::json::write(c.structured));
      const bool ends = tool == "end_session";
      if (ends) {
        // Started anew on each pass, since ending the session stops it. The owner is the key this
        // session's context derives for "work", which ties the recording to the session being
        // ended.
        core::recording::RecordingStart start;
        start.directory = dir.path() / "rec";
        start.owner = created.session->session->context()->runtime_session_key("work");
        ASSERT_TRUE(recording->start(std::move(start)));
      }
      // Makes the testing runtime's tool answer with an error that carries this value as its
      // structured content.
      const Json arguments{{"answer_error_with", c.structured}};
      Completed call = run(created.session, tool, base::json::write(arguments));
      // A tool's error is still a completed call: the status is OK and the failure shows in the
      // result's `isError`.
      ASSERT_EQ(call.status, QOR_DRIVER_OK) << call.error;
      const Json result = Json::parse(call.result);
      EXPECT_EQ(result["isError"], true);
      EXPECT_EQ(result["structuredContent"], c.structured);
      const int kind =
          c.refusal_code ? runtime::kActivityCallRefused : runtime::kActivityCallFailed;
      // Exactly one event per call, and it must already be in the log when the completion arrives.
      EXPECT_EQ(events_->take(), (std::vector<EventLog::Seen>{{kind, tool, c.refusal_code}}));
      if (ends) {
        EXPECT_FALSE(recording->current_state().active) << "the ended session's recording";
      }
    }
  }
  qor_driver_session_destroy_v1(&created.session);
}

TEST_F(AbiTest, ACallKeepsItsSessionAndRuntimeAlive) {
  Created created = create(options());
  ASSERT_EQ(created.status, 0u);
  std::promise<Completed> promise;
  auto completed = promise.get_future();
  QorDriverOperation* operation = nullptr;
  const std::string tool = "health_report";
  // With "ms" given the tool ends by itself; with empty arguments, as in the cancel test below, it
  // would wait for a cancel.
  const std::string arguments = R"({"ms":10})";
  ASSERT_EQ(qor_driver_session_invoke_v1(
                created.session, reinterpret_cast<const std::uint8_t*>(tool.data()), tool.size(),
                reinterpret_cast<const std::uint8_t*>(arguments.data()), arguments.size(),
                on_complete, &promise, &operation, nullptr),
            QOR_DRIVER_OK);
  // Taken while the session handle still exists. This shared reference lets the test watch the
  // context after everything else is released.
  const runtime::SharedContext context = created.session->session->context();
  // Drops the session, the driver handle and the fixture's own runtime reference while the call
  // may still be running, so that the call's own references are what keep them alive.
  qor_driver_session_destroy_v1(&created.session);
  qor_driver_destroy_v1(&driver_);
  runtime_.reset();
  Completed call = completed.get();
  EXPECT_EQ(call.status, QOR_DRIVER_OK);
  EXPECT_NE(call.result.find("\"ran health_report\""), std::string::npos);
  qor_driver_operation_release_v1(&operation);
  // The last references go with the call's task, right after its callback.
  for (int i = 0; i < 1'000'000 && !context->is_revoked(); ++i) std::this_thread::yield();
  EXPECT_TRUE(context->is_revoked());
}

TEST(AbiCancel, ACancelledCallIsToldSoBeforeItsTaskLetsGoOfWhatItHolds) {
  // What happened, in order: the host told of the end, the slow tool's frame let go.
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> seen;
  // Called from the tool's hooks and from the completion callback, so the list is guarded; each
  // note wakes the waiting test.
  auto note = [&](const char* what) {
    std::lock_guard lock(mutex);
    seen.emplace_back(what);
    changed.notify_all();
  };
  // `count` is the total noted since the start, not the number of new notes.
  auto wait_for = [&](std::size_t count) {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return seen.size() >= count; });
  };
  // The hooks refer to this function's locals, so those must outlive the call. The wait for the
  // third note below sees to that.
  runtime::testing_tools::SlowToolHooks hooks;
  hooks.waiting = [&] { note("waiting"); };
  hooks.let_go = [&] { note("let go"); };
  QorDriverHandle* driver = make_handle(make_testing_runtime(nullptr, {}, std::move(hooks)));
  const std::string options =
      R"({"public_session":"work","mode":"standard","ttl_seconds":60,"idle_ttl_seconds":60})";
  QorDriverSession* session = nullptr;
  ASSERT_EQ(
      qor_driver_session_create_v1(driver, reinterpret_cast<const std::uint8_t*>(options.data()),
                                   options.size(), &session, nullptr),
      QOR_DRIVER_OK);
  struct Told {
    std::function<void(const char*)> noted;
    std::uint32_t status = 0;
  } told{note};
  // Captures nothing, so that it converts to the plain function pointer the C interface takes; its
  // state comes in through `user_data`.
  auto on_told = [](void* user_data, std::uint32_t status, QorDriverBuffer* result,
                    QorDriverBuffer* error) {
    take(*result);
    take(*error);
    auto* t = static_cast<Told*>(user_data);
    // Stored before the note: the note's lock then makes the status visible to the test thread
    // once it has seen "told".
    t->status = status;
    t->noted("told");
  };
  const std::string tool = "health_report";
  const std::string arguments = "{}";  // waits until cancelled
  QorDriverOperation* operation = nullptr;
  ASSERT_EQ(qor_driver_session_invoke_v1(
                session, reinterpret_cast<const std::uint8_t*>(tool.data()), tool.size(),
                reinterpret_cast<const std::uint8_t*>(arguments.data()), arguments.size(), on_told,
                &told, &operation, nullptr),
            QOR_DRIVER_OK);
  // Waits until the tool is running and holding its frame; a cancel sent earlier could end the
  // call before there was anything to let go.
  wait_for(1);
  qor_driver_operation_cancel_v1(operation);
  // Three notes in all: "waiting", "told" and "let go". After the last one no more are due, so the
  // list can be read without the lock.
  wait_for(3);
  EXPECT_EQ(seen, (std::vector<std::string>{"waiting", "told", "let go"}));
  EXPECT_EQ(told.status, QOR_DRIVER_CANCELLED);
  qor_driver_operation_release_v1(&operation);
  qor_driver_session_destroy_v1(&session);
  qor_driver_destroy_v1(&driver);
}

}  // namespace
}  // namespace qor::ffi
