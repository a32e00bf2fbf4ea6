// Tests of the private worker transport with the fake helper in worker mode: numbering, identity
// checks, the outcome of each answer, time limit, a worker that is gone, and the facade on it.
#include "driver/sdk/worker.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <limits>
#include <thread>

#include "base/encoding.h"
#include "driver/sdk/driver.h"
#include "testing/processes.h"
#include "testing/test_certs.h"

namespace qor::sdk {
namespace {

using base::json::Value;

using fixtures::no_children_left;

// Runs the client against a real child process, the fake helper, started anew by each worker()
// call with a scenario file that sets its answers. The helper notes received lines in a trace
// file, which requests() parses back, so tests can check what was sent as well as what came back.
// Scenario and trace paths are the same for all workers of one test, so a test with several lets
// each client go before starting the next. TearDown then expects every child to have been reaped.
class WorkerTest : public ::testing::Test {
 protected:
  // Runs after the test body's locals are gone, so it checks that the client's destructor reaped
  // the child.
  void TearDown() override { EXPECT_TRUE(no_children_left()); }

  // The helper and the client are both given "g1"; if they differed, each answer would fail the
  // identity check.
  std::shared_ptr<PrivateWorkerClient> worker(std::string_view scenario = "{}",
                                              std::uint64_t first_id = 1,
                                              std::vector<std::string> extra_args = {}) {
    const std::string scenario_path = dir_.write("scenario.json", scenario).string();
    std::vector<std::string> args = {"worker",      "--generation", "g1",        "--scenario",
                                     scenario_path, "--trace",      trace_path()};
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    auto parts = spawn_worker(VELDRO_FAKE_QOR_DRIVER, args, {});
    EXPECT_TRUE(parts) << (parts ? "" : parts.error());
    // Read before parts is moved into the client, which offers no way to ask for it.
    pid_ = parts->child.pid();
    return PrivateWorkerClient::create(std::move(*parts), "g1", first_id);
  }

  std::string trace_path() const { return (dir_.path() / "trace").string(); }

  // Keeps only the lines that start with "recv ", whose five characters substr(5) cuts off. A
  // trace file that does not exist yet gives an empty list.
  std::vector<Value> requests() const {
    std::ifstream in(trace_path());
    std::vector<Value> found;
    std::string line;
    while (std::getline(in, line)) {
      if (line.starts_with("recv ")) found.push_back(*base::json::parse(line.substr(5)));
    }
    return found;
  }

  fixtures::TempDir dir_;
  pid_t pid_ = -1;
};

// The fixed head carries number 1, so the line matches only the first request of a client that
// starts at 1. The members come without braces, and the newline ends the line for the reader.
std::string answer(std::string_view members) {
  return R"({"protocol_version":1,"request_id":1,"generation":"g1",)" + std::string(members) +
         "}\n";
}

// Hex lets the answer hold bytes that JSON text cannot, such as the lone 0xFF of the UTF-8 case.
std::string scenario_answering(std::string_view raw) {
  return R"({"replies":[{"operation":"metadata","raw_hex":")" + base::hex_encode(raw) + "\"}]}";
}

// Starting at 5, the numbers run metadata 5, bind_session 6, invoke 7 and close_session 8.
TEST_F(WorkerTest, FacadeOverAWorkerNumbersItsRequests) {
  auto client = worker("{}", 5);
  auto driver = QorDriver::over_worker(client);
  auto metadata = driver->metadata();
  ASSERT_TRUE(metadata) << metadata.error();
  EXPECT_EQ(metadata->host_bundle_id, "");  // the fake knows no bundle in worker mode
  auto session = driver->create_trusted_session({.public_session = "p"});
  ASSERT_TRUE(session) << session.error();
  auto result = (*session)->invoke("list_apps", Value{{"a", 1}});
  ASSERT_TRUE(result) << result.error();
  (*session)->close();
  (*session)->close();
  EXPECT_EQ((*session)->invoke("list_apps", Value::object()).error(), DriverError::closed());

  const auto sent = requests();
  // Four, not six: the second close and the invoke after it send nothing.
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(base::json::write(sent[0]),
            R"({"generation":"g1","operation":"metadata","protocol_version":1,"request_id":5})");
  EXPECT_EQ(sent[1]["operation"], "bind_session");
  EXPECT_EQ(sent[2]["request_id"], 7);
  EXPECT_EQ(sent[2]["session_handle"], "wh-1");
  EXPECT_EQ(sent[2]["name"], "list_apps");
  EXPECT_EQ(sent[3]["operation"], "close_session");
}

// The last column marks the line between the two kinds of failure. An answer that is readable and
// matches the request leaves the worker running, whatever it reports; a wrong number, version or
// generation, or bad UTF-8, stops it.
TEST_F(WorkerTest, AnswersByCase) {
  const struct {
    const char* name;
    std::string raw;
    std::expected<Value, DriverError> outcome;
    bool keeps_running;
  } cases[] = {
      {"completed without result", answer(R"("ok":true,"completion":"completed")"), Value(nullptr),
       true},
      {"refused without texts", answer(R"("ok":false,"completion":"not_started")"),
       std::unexpected(DriverError::worker_transport("worker_error: request failed")), true},
      {"refused with code and error",
       answer(R"("ok":false,"completion":"completed","error":"try later","error_code":"busy")"),
       std::unexpected(DriverError::worker_transport("busy: try later")), true},
      {"unknown completion", answer(R"("ok":true,"completion":"unknown","error":"lost")"),
       std::unexpected(DriverError::outcome_unknown("lost", ActionCompletion::kUnknown)), true},
      {"success not started", answer(R"("ok":true,"completion":"not_started")"),
       std::unexpected(
           DriverError::protocol("private worker reported success without completed execution")),
       true},
      {"stale request number",
       R"({"protocol_version":1,"request_id":0,"generation":"g1","ok":true,"completion":"completed"})"
       "\n",
       std::unexpected(DriverError::protocol("private worker response identity mismatch")), false},
      {"other protocol version",
       R"({"protocol_version":2,"request_id":1,"generation":"g1","ok":true,"completion":"completed"})"
       "\n",
       std::unexpected(DriverError::protocol("private worker response identity mismatch")), false},
      {"other generation",
       R"({"protocol_version":1,"request_id":1,"generation":"g0","ok":true,"completion":"completed"})"
       "\n",
       std::unexpected(DriverError::protocol("private worker response identity mismatch")), false},
      {"not UTF-8", "{\"x\":\"\xFF\"}\n",
       std::unexpected(DriverError::outcome_unknown(
           "read private worker response: stream did not contain valid UTF-8",
           ActionCompletion::kUnknown)),
       false},
  };
  for (const auto& c : cases) {
    auto client = worker(scenario_answering(c.raw));
    const auto outcome = client->request_sync("metadata");
    EXPECT_EQ(outcome, c.outcome) << c.name << ": "
                                  << (outcome ? outcome->dump() : outcome.error().text());
    // The prepared answer carries number 1 and this request is number 2, so success here means
    // that the helper gave an answer of its own and the stream is still in step.
    const auto next = client->request_sync("metadata");
    EXPECT_EQ(next.has_value(), c.keeps_running) << c.name;
    if (!c.keeps_running) {
      EXPECT_EQ(next.error(), DriverError::closed()) << c.name;
    }
    // Destroys the client now, so that the check on the next line is about this case's child;
    // otherwise it would still be alive until the end of the loop body.
    client.reset();
    EXPECT_TRUE(no_children_left()) << c.name;
  }
}

// The line is valid JSON but an array of two values where eight are needed, so it fails in
// read_channel_response and not in the read.
TEST_F(WorkerTest, UnreadableAnswerStopsTheWorker) {
  auto client = worker(scenario_answering("[1,2]\n"));
  const auto outcome = client->request_sync("metadata");
  ASSERT_FALSE(outcome);
  EXPECT_TRUE(
      outcome.error().message.starts_with("parse private worker response: invalid length 2"))
      << outcome.error();
  EXPECT_EQ(client->request_sync("metadata").error(), DriverError::closed());
}

// The output ends with no line at all, which the reader reports as nullopt and not as an error.
TEST_F(WorkerTest, ClosedOutputThenClosed) {
  auto client = worker(R"({"replies":[{"operation":"metadata","close":true}]})");
  EXPECT_EQ(
      client->request_sync("metadata").error(),
      DriverError::outcome_unknown("private worker channel closed before completion was reported",
                                   ActionCompletion::kUnknown));
  EXPECT_EQ(client->request_sync("metadata").error(), DriverError::closed());
}

TEST_F(WorkerTest, SilentWorkerIsStoppedAtTheLimit) {
  auto client = worker(R"({"replies":[{"operation":"metadata","silent":true}]})");
  // Calls the lower function directly to have a limit of 30 ms in place of the two minutes of
  // request_sync, and so fills in number and generation itself.
  const auto outcome =
      client->request_with_timeout({.request_id = 1, .generation = "g1", .operation = "metadata"},
                                   std::chrono::milliseconds(30));
  EXPECT_EQ(outcome.error(),
            DriverError::outcome_unknown("private worker did not answer request 1 within 30ms",
                                         ActionCompletion::kUnknown));
  EXPECT_EQ(client->request_sync("metadata").error(), DriverError::closed());
}

TEST_F(WorkerTest, RequestThatCannotBeWrittenStopsTheWorker) {
  // The worker closes its input after its first answer and keeps running.
  auto client = worker(R"({"replies":[{"operation":"metadata","close_input":true}]})");
  EXPECT_TRUE(client->request_sync("metadata"));
  // The text is the system's message for EPIPE, which shows that the failed write came back as an
  // error and did not end the test process by a signal.
  EXPECT_EQ(client->request_sync("metadata").error(),
            DriverError::outcome_unknown("write private worker request: Broken pipe",
                                         ActionCompletion::kUnknown));
  EXPECT_EQ(client->request_sync("metadata").error(), DriverError::closed());
  // The client still exists here, so the failed exchange did the reaping and not the destructor.
  EXPECT_TRUE(no_children_left());  // stopped and reaped at once
}

// The wait loop makes sure the child has exited before the request, so that the check ahead of the
// write finds it and reports kNotStarted.
TEST_F(WorkerTest, WorkerGoneBeforeTheRequestWasWritten) {
  auto client = worker("{}", 1, {"--bogus", "x"});  // exits at once on an unknown argument
  for (;;) {
    siginfo_t info{};
    // WNOWAIT leaves the exit status for the client to collect; without it the test would reap the
    // child itself. WNOHANG returns at once, with si_pid still 0 while the child runs.
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT), 0);
    if (info.si_pid != 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(client->request_sync("metadata").error(),
            DriverError::outcome_unknown("private worker exited before the request was written",
                                         ActionCompletion::kNotStarted));
  EXPECT_EQ(client->request_sync("metadata").error(), DriverError::closed());
}

// From kMax - 1 the three requests go out as kMax - 1, kMax and kMax. The repeated number still
// works because each answer is read before the next request is written.
TEST_F(WorkerTest, NumbersSaturateAtTheLargestValue) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  auto client = worker("{}", kMax - 1);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(client->request_sync("metadata")) << i;
  const auto sent = requests();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0]["request_id"].get<std::uint64_t>(), kMax - 1);
  EXPECT_EQ(sent[1]["request_id"].get<std::uint64_t>(), kMax);
  EXPECT_EQ(sent[2]["request_id"].get<std::uint64_t>(), kMax);
}

TEST_F(WorkerTest, BindNeedsATextHandle) {
  const auto bind_answer = [](std::string_view result) {
    // The answer is itself JSON inside a JSON string, so it is written through Value to have its
    // quotes and newline escaped.
    return R"({"replies":[{"operation":"bind_session","raw":)" +
           base::json::write(
               Value(answer(std::string(R"("ok":true,"completion":"completed","result":)") +
                            std::string(result)))) +
           "}]}";
  };
  // Each client is a temporary that dies at the end of its statement, so one worker is reaped
  // before the next starts. An empty handle counts as text; the number 5 and an array do not.
  EXPECT_EQ(worker(bind_answer(R"({"session_handle":""})"))->bind_session({}), std::string());
  EXPECT_EQ(worker(bind_answer(R"({"session_handle":5})"))->bind_session({}).error(),
            DriverError::protocol("private worker bind response omitted session_handle"));
  EXPECT_EQ(worker(bind_answer("[]"))->bind_session({}).error(),
            DriverError::protocol("private worker bind response omitted session_handle"));
}

// The session goes out of scope without close(), yet close_session must still reach the worker.
TEST_F(WorkerTest, SessionReleasedWithoutCloseIsClosedInTheBackground) {
  auto client = worker();
  {
    auto session = QorDriver::over_worker(client)->create_trusted_session({});
    ASSERT_TRUE(session);
  }
  const auto closed = [&] {
    for (const auto& request : requests()) {
      if (request["operation"] == "close_session") return true;
    }
    return false;
  };
  // Polls because the close runs on another thread: up to 5000 rounds of at least 1 ms, so some
  // five seconds before the test gives up.
  for (int i = 0; i < 5000 && !closed(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(closed());
  // The background close holds the client until it is done; wait for it to let go.
  while (client.use_count() > 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

}  // namespace
}  // namespace qor::sdk
