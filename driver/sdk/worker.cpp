// The private worker transport: request and answer lines, one exchange at a time under the
// client's lock, a reader thread per exchange so the wait can be bounded, stop and reap.
#include "driver/sdk/worker.h"

#include <sys/socket.h>

#include <condition_variable>
#include <limits>
#include <system_error>
#include <thread>
#include <utility>

#include "driver/core/daemon.h"

namespace qor::sdk {
namespace {

using base::UniqueFd;
using base::json::Value;
using core::socket_io::LineReader;

// Carries JSON lines to and from a child process. spawn_worker makes the sockets and the child,
// create takes them over, and request_sync numbers a request and hands it to request_with_timeout.
// That writes the line, lends the output reader to a detached thread and waits on a Slot for what
// was read. A failed write or read, a timeout, or an answer that does not parse or match stops the
// worker for good, and later requests get closed(). A matching answer leaves it running, even one
// that reports failure.
constexpr std::size_t kOutputReaderBytes = 8192;
// A worker that stops reading its input fails the exchange once the request's limit has passed;
// each write call waits at most this long before the deadline is looked at.
constexpr std::int64_t kInputWriteTimeoutMs = 1'000;

// The JSON writer does the quoting and escaping, so a quote, backslash or newline in the text
// cannot end the string or the request line early: a"b comes out as "a\"b".
std::string json_text(std::string_view text) { return base::json::write(Value(std::string(text))); }

// The worker's standard output with its line reader; whoever holds it may read.
struct OutputReader {
  explicit OutputReader(UniqueFd output)
      : fd(std::move(output)), reader(fd.get(), kOutputReaderBytes) {}
  // Must stay declared before reader: members are initialised in declaration order, and reader is
  // built from fd.get().
  UniqueFd fd;
  LineReader reader;
};

// What a reader thread hands back: the reader, and the line or why there is none.
struct ReadOutcome {
  // Travels with the line so that the client gets it back for its next exchange.
  std::unique_ptr<OutputReader> reader;
  // Three cases: an error text, nullopt when the output ended without a line, or the line itself.
  std::expected<std::optional<std::string>, std::string> line;
};

// The one-message channel between an exchange and its reader thread.
struct Slot {
  // Guards outcome, which the reader thread writes and the exchange reads.
  std::mutex mutex;
  std::condition_variable arrived;
  // Empty until the read is over; the waiting exchange tests this and not the notification alone.
  std::optional<ReadOutcome> outcome;
};

// Blocks with no time limit of its own, so it belongs on the reader thread; the exchange bounds
// the wait from outside. Each failure comes back as plain text, to which the caller adds its own
// prefix.
std::expected<std::optional<std::string>, std::string> read_one_line(OutputReader& output) {
  auto line = output.reader.read_line(std::numeric_limits<std::int64_t>::max());
  if (!line) {
    if (line.error().failure == core::socket_io::ReadLineFailure::kTooLong) {
      return std::unexpected("line exceeds " + std::to_string(core::socket_io::kMaxReplyLineBytes) +
                             " bytes");
    }
    return std::unexpected(line.error().io.message);
  }
  // End of output passes through as nullopt. Bad UTF-8 counts as a failed read, so the exchange
  // reports an unknown outcome and not a parse error.
  if (*line && !base::json::is_valid_utf8(**line)) {
    return std::unexpected(std::string("stream did not contain valid UTF-8"));
  }
  return std::move(*line);
}

}  // namespace

// The order of the appends is the order of the keys. Request 5 of generation g1 for metadata gives
// {"protocol_version":1,"request_id":5,"generation":"g1","operation":"metadata"}; the caller adds
// the newline.
std::string write_channel_request(const ChannelRequest& request) {
  std::string out = "{\"protocol_version\":" + std::to_string(request.protocol_version) +
                    ",\"request_id\":" + std::to_string(request.request_id) +
                    ",\"generation\":" + json_text(request.generation) +
                    ",\"operation\":" + json_text(request.operation);
  // Only nullopt drops a key: an empty name is still sent as "", and arguments that hold a JSON
  // null are sent as null.
  if (request.name) out += ",\"name\":" + json_text(*request.name);
  if (request.arguments) out += ",\"arguments\":" + base::json::write(*request.arguments);
  if (request.session_handle) out += ",\"session_handle\":" + json_text(*request.session_handle);
  out += '}';
  return out;
}

// Reads the members in turn and returns at the first fault. It checks shape and types only:
// whether the answer belongs to the request, and whether ok and completion agree, is left to
// request_with_timeout.
std::expected<ChannelResponse, std::string> read_channel_response(std::string_view line) {
  auto value = base::json::parse(line, core::daemon::reply_parse_options());
  if (!value) return std::unexpected(value.error().text());
  // The order of these names matters for the array form, where the position stands for the name:
  // the third value is the generation. An array such as [1,2] is refused for its length.
  auto object = base::json::record_members(*value, "struct ChannelResponse",
                                           {"protocol_version", "request_id", "generation", "ok",
                                            "completion", "result", "error", "error_code"});
  if (!object) return std::unexpected(std::move(object.error()));
  ChannelResponse response;
  auto version = base::json::get_u32(*object, "protocol_version");
  if (!version) return std::unexpected(std::move(version.error()));
  response.protocol_version = *version;
  auto id = base::json::get_u64(*object, "request_id");
  if (!id) return std::unexpected(std::move(id.error()));
  response.request_id = *id;
  auto generation = base::json::get_string(*object, "generation");
  if (!generation) return std::unexpected(std::move(generation.error()));
  response.generation = std::move(*generation);
  auto ok = base::json::get_bool(*object, "ok");
  if (!ok) return std::unexpected(std::move(ok.error()));
  response.ok = *ok;
  const auto completion = object->find("completion");
  if (completion == object->end())
    return std::unexpected(std::string("member \"completion\": missing"));
  auto read_completion = read_action_completion(*completion);
  if (!read_completion) {
    return std::unexpected("member \"completion\": " + read_completion.error());
  }
  response.completion = *read_completion;
  // A null result is treated like an absent one; both leave the field empty.
  if (const auto result = object->find("result"); result != object->end() && !result->is_null()) {
    response.result = *result;
  }
  auto error = base::json::get_optional_string(*object, "error");
  if (!error) return std::unexpected(std::move(error.error()));
  response.error = std::move(*error);
  auto code = base::json::get_optional_string(*object, "error_code");
  if (!code) return std::unexpected(std::move(code.error()));
  response.error_code = std::move(*code);
  return response;
}

// For each pair the first end stays here and the second goes to the child. Every descriptor is in
// a UniqueFd before the next step that can fail, so an early return closes what was opened.
std::expected<WorkerParts, std::string> spawn_worker(std::string program,
                                                     std::vector<std::string> args,
                                                     std::vector<std::string> environment,
                                                     bool inherit_stderr) {
  int input[2];
  int output[2];
  // Close-on-exec keeps these descriptors from leaking into other programs the process starts,
  // where a stray copy would hold the stream open after its owner is gone.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, input) != 0) {
    return std::unexpected(std::system_category().message(errno));
  }
  UniqueFd input_ours(input[0]);
  UniqueFd input_theirs(input[1]);
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, output) != 0) {
    return std::unexpected(std::system_category().message(errno));
  }
  UniqueFd output_ours(output[0]);
  UniqueFd output_theirs(output[1]);
  auto child = ChildProcess::spawn(SpawnRequest{.program = std::move(program),
                                                .args = std::move(args),
                                                .environment = std::move(environment),
                                                .stdin_fd = input_theirs.get(),
                                                .stdout_fd = output_theirs.get(),
                                                .inherit_stderr = inherit_stderr});
  if (!child) return std::unexpected(std::move(child.error()));
  // Only the input end gets timeouts. The output end has none, since waiting for an answer is
  // bounded at the slot.
  if (auto set = core::socket_io::set_timeouts(input_ours.get(), kInputWriteTimeoutMs,
                                               kInputWriteTimeoutMs);
      !set) {
    return std::unexpected(set.error().message);
  }
  // The child's ends are closed as this returns. If the parent kept its copy of the output's far
  // end, it would not see the end of the stream when the worker exits.
  return WorkerParts{std::move(*child), std::move(input_ours), std::move(output_ours)};
}

struct PrivateWorkerClient::Worker {
  ChildProcess child;
  UniqueFd input;                        // closed once the worker is stopped
  std::unique_ptr<OutputReader> output;  // empty while a reader thread holds it
  // The number the next request_sync call takes; requests passed straight to request_with_timeout
  // bring their own.
  std::uint64_t next_request_id = 0;
  // Goes from false to true once and is not set back.
  bool stopped = false;
};

// The generation must be the one the worker puts in its answers, or each answer fails the identity
// check and stops the worker.
std::shared_ptr<PrivateWorkerClient> PrivateWorkerClient::create(WorkerParts parts,
                                                                 std::string generation,
                                                                 std::uint64_t first_request_id) {
  auto worker = std::make_unique<Worker>();
  worker->child = std::move(parts.child);
  worker->input = std::move(parts.input);
  worker->output = std::make_unique<OutputReader>(std::move(parts.output));
  worker->next_request_id = first_request_id;
  // The constructor is private, so std::make_shared could not call it.
  return std::shared_ptr<PrivateWorkerClient>(
      new PrivateWorkerClient(std::move(worker), std::move(generation)));
}

PrivateWorkerClient::PrivateWorkerClient(std::unique_ptr<Worker> worker, std::string generation)
    : generation_(std::move(generation)), worker_(std::move(worker)) {}

// Runs the stop even when an exchange has already done it, so stop_and_reap_locked has to bear a
// second call.
PrivateWorkerClient::~PrivateWorkerClient() {
  std::lock_guard lock(mutex_);
  stop_and_reap_locked();
}

// The caller must hold mutex_. Closes the input, kills the child if it has not exited by then, and
// waits for it so that no zombie is left.
void PrivateWorkerClient::stop_and_reap_locked() {
  Worker& worker = *worker_;
  (void)worker.input.close();
  auto exited = worker.child.try_wait();
  // A status that cannot be read is handled like a child still running. There is no grace period
  // between closing the input and the kill.
  if (!exited || !*exited) {
    (void)worker.child.kill();
    (void)worker.child.wait();
  }
  worker.stopped = true;
}

// Holds the lock to the end, so callers queue and one answer is awaited at a time. Errors tell how
// far things got: kNotStarted before anything is written, kUnknown once the worker may have seen
// the request.
std::expected<Value, DriverError> PrivateWorkerClient::request_with_timeout(
    const ChannelRequest& request, std::chrono::milliseconds limit) {
  std::lock_guard lock(mutex_);
  Worker& worker = *worker_;
  if (worker.stopped) return std::unexpected(DriverError::closed());
  // A failed status check does not end the exchange; the write below then shows whether the worker
  // is still there.
  if (auto exited = worker.child.try_wait(); exited && *exited) {
    worker.stopped = true;
    return std::unexpected(DriverError::outcome_unknown(
        "private worker exited before the request was written", ActionCompletion::kNotStarted));
  }
  const std::string json = write_channel_request(request);
  if (!worker.input.valid()) return std::unexpected(DriverError::closed());
  const base::Clock& clock = base::real_clock();
  // Taken after the lock is held, so time spent queueing behind another exchange does not count.
  const std::int64_t write_deadline = clock.monotonic_ms() + limit.count();
  // The newline completes the line the worker reads; both pieces share one deadline.
  for (const std::string_view piece : {std::string_view(json), std::string_view("\n")}) {
    if (auto written =
            core::socket_io::write_all_with_retry(worker.input.get(), piece, write_deadline, clock);
        !written) {
      // Part of the line may already be in the stream, and a further request would be glued to it,
      // so the worker cannot be kept.
      stop_and_reap_locked();
      return std::unexpected(DriverError::outcome_unknown(
          "write private worker request: " + written.error().message, ActionCompletion::kUnknown));
    }
  }
  // The returns below that lose the reader also stop the worker, so later calls are turned away at
  // the top; this check keeps an empty pointer from being dereferenced.
  if (!worker.output) {
    return std::unexpected(
        DriverError::worker_transport("private worker response reader is unavailable"));
  }

  // Shared, because after a timeout this function returns while the thread may still be reading
  // and must have somewhere to put its outcome.
  auto slot = std::make_shared<Slot>();
  try {
    // Moving the reader in makes the thread its sole holder during the read. The thread is
    // detached because joining it would wait for the read and undo the limit.
    std::thread([slot, output = std::move(worker.output)]() mutable {
      auto line = read_one_line(*output);
      // Locked only after the read; held during it, the mutex would keep the waiting exchange from
      // waking at its limit.
      std::lock_guard slot_lock(slot->mutex);
      slot->outcome.emplace(ReadOutcome{std::move(output), std::move(line)});
      slot->arrived.notify_one();
    }).detach();
  } catch (const std::system_error& error) {
    // The reader went with the task that never started: the worker can no longer be read.
    stop_and_reap_locked();
    return std::unexpected(
        DriverError::worker_transport(std::string("start private worker reader: ") + error.what()));
  }

  std::unique_lock slot_lock(slot->mutex);
  // The predicate covers an outcome stored before the wait began and wakeups without cause.
  if (!slot->arrived.wait_for(slot_lock, limit, [&] { return slot->outcome.has_value(); })) {
    // Released first so that the thread can still deliver while the worker is being stopped; a
    // late outcome is destroyed with the slot.
    slot_lock.unlock();
    stop_and_reap_locked();
    return std::unexpected(DriverError::outcome_unknown(
        "private worker did not answer request " + std::to_string(request.request_id) + " within " +
            std::to_string(limit.count()) + "ms",
        ActionCompletion::kUnknown));
  }
  ReadOutcome outcome = std::move(*slot->outcome);
  slot_lock.unlock();
  // Put back before the line is judged, so every path that keeps the worker running has a reader
  // for the next exchange.
  worker.output = std::move(outcome.reader);

  if (!outcome.line) {
    stop_and_reap_locked();
    return std::unexpected(DriverError::outcome_unknown(
        "read private worker response: " + outcome.line.error(), ActionCompletion::kUnknown));
  }
  if (!*outcome.line) {
    stop_and_reap_locked();
    return std::unexpected(
        DriverError::outcome_unknown("private worker channel closed before completion was reported",
                                     ActionCompletion::kUnknown));
  }
  auto response = read_channel_response(**outcome.line);
  if (!response) {
    stop_and_reap_locked();
    return std::unexpected(
        DriverError::protocol("parse private worker response: " + response.error()));
  }
  // The generation is compared with the client's own, not with the one in the request. Request 1
  // answered with number 0 means the stream is out of step, and the worker is stopped.
  if (response->protocol_version != 1 || response->request_id != request.request_id ||
      response->generation != generation_) {
    stop_and_reap_locked();
    return std::unexpected(DriverError::protocol("private worker response identity mismatch"));
  }
  // Tested before ok, so "ok":true with an unknown completion is still an unknown outcome.
  if (response->completion == ActionCompletion::kUnknown) {
    return std::unexpected(DriverError::outcome_unknown(
        response->error.value_or("private worker completion is unknown"),
        ActionCompletion::kUnknown));
  }
  if (response->ok) {
    if (response->completion == ActionCompletion::kCompleted) {
      return response->result.value_or(Value(nullptr));
    }
    return std::unexpected(
        DriverError::protocol("private worker reported success without completed execution"));
  }
  // Code busy with error "try later" gives "busy: try later"; with neither it is "worker_error:
  // request failed". The completion is not passed on.
  return std::unexpected(
      DriverError::worker_transport(response->error_code.value_or("worker_error") + ": " +
                                    response->error.value_or("request failed")));
}

std::expected<Value, DriverError> PrivateWorkerClient::request_sync(
    std::string operation, std::optional<std::string> name, std::optional<Value> arguments,
    std::optional<std::string> session_handle) {
  std::uint64_t id;
  {
    // Held just to take the number: request_with_timeout locks the same non-recursive mutex.
    // Between the two locks another thread may go first, so numbers need not reach the worker in
    // order.
    std::lock_guard lock(mutex_);
    id = worker_->next_request_id;
    // Stays at the largest value and does not wrap to 0.
    if (worker_->next_request_id != std::numeric_limits<std::uint64_t>::max()) {
      ++worker_->next_request_id;
    }
  }
  return request_with_timeout(ChannelRequest{.protocol_version = 1,
                                             .request_id = id,
                                             .generation = generation_,
                                             .operation = std::move(operation),
                                             .name = std::move(name),
                                             .arguments = std::move(arguments),
                                             .session_handle = std::move(session_handle)},
                              kWorkerRequestLimit);
}

std::expected<std::string, DriverError> PrivateWorkerClient::bind_session(
    const TrustedSessionOptions& options) {
  auto result = request_sync("bind_session", std::nullopt, options.to_json());
  if (!result) return std::unexpected(result.error());
  // The result can be null or an array, so its kind is checked before the lookup. An empty handle
  // is accepted; a missing or non-text one is a protocol error that leaves the worker running.
  if (result->is_object()) {
    const auto handle = result->find("session_handle");
    if (handle != result->end() && handle->is_string()) return handle->get<std::string>();
  }
  return std::unexpected(
      DriverError::protocol("private worker bind response omitted session_handle"));
}

// Still a full exchange: it blocks for the answer, and a transport failure in it stops the worker
// for every session on this client.
void PrivateWorkerClient::close_session(const std::string& handle) {
  (void)request_sync("close_session", std::nullopt, std::nullopt, handle);
}

}  // namespace qor::sdk
