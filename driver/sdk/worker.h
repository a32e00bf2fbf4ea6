// The private worker transport: a child process the client owns that answers one JSON line on its
// standard output for each request line on its standard input, every answer tied to its request
// by protocol version, request number and the client's generation.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "driver/core/socket_io.h"
#include "driver/sdk/child_process.h"
#include "driver/sdk/errors.h"
#include "driver/sdk/session_options.h"

namespace qor::sdk {

inline constexpr std::chrono::milliseconds kWorkerRequestLimit{120'000};

struct ChannelRequest {
  std::uint32_t protocol_version = 1;
  std::uint64_t request_id = 0;
  std::string generation;
  std::string operation;
  std::optional<std::string> name = std::nullopt;
  std::optional<base::json::Value> arguments = std::nullopt;
  std::optional<std::string> session_handle = std::nullopt;
};

struct ChannelResponse {
  std::uint32_t protocol_version = 0;
  std::uint64_t request_id = 0;
  std::string generation;
  bool ok = false;
  ActionCompletion completion = ActionCompletion::kUnknown;
  std::optional<base::json::Value> result;
  std::optional<std::string> error;
  std::optional<std::string> error_code;
};

// Compact JSON, keys in the record's order, absent ones left out; no newline.
std::string write_channel_request(const ChannelRequest& request);
// An object (unknown keys skipped, required ones present) or an array of the eight values.
std::expected<ChannelResponse, std::string> read_channel_response(std::string_view line);

// The parts of a running worker that the client takes over.
struct WorkerParts {
  ChildProcess child;
  base::UniqueFd input;   // the child's standard input (a stream socket)
  base::UniqueFd output;  // the child's standard output (a stream socket)
};

// Starts `program` as a worker: its standard input and output are stream sockets (writes to a
// worker that is gone give an error, never SIGPIPE), its standard error is discarded unless
// `inherit_stderr`.
std::expected<WorkerParts, std::string> spawn_worker(std::string program,
                                                     std::vector<std::string> args,
                                                     std::vector<std::string> environment,
                                                     bool inherit_stderr = false);

class PrivateWorkerClient : public std::enable_shared_from_this<PrivateWorkerClient> {
 public:
  static std::shared_ptr<PrivateWorkerClient> create(WorkerParts parts, std::string generation,
                                                     std::uint64_t first_request_id);
  // Stops and reaps the worker.
  ~PrivateWorkerClient();
  PrivateWorkerClient(const PrivateWorkerClient&) = delete;
  PrivateWorkerClient& operator=(const PrivateWorkerClient&) = delete;

  // One exchange, under the client's lock from the first check to the answer.
  std::expected<base::json::Value, DriverError> request_with_timeout(
      const ChannelRequest& request, std::chrono::milliseconds limit);
  // Numbers the request and exchanges it within two minutes. Blocks the calling thread.
  std::expected<base::json::Value, DriverError> request_sync(
      std::string operation, std::optional<std::string> name = std::nullopt,
      std::optional<base::json::Value> arguments = std::nullopt,
      std::optional<std::string> session_handle = std::nullopt);

  // Opens a session at the worker and gives its handle.
  std::expected<std::string, DriverError> bind_session(const TrustedSessionOptions& options);
  // Ends the session at the worker; the outcome is not reported.
  void close_session(const std::string& handle);

  const std::string& generation() const { return generation_; }

 private:
  struct Worker;
  PrivateWorkerClient(std::unique_ptr<Worker> worker, std::string generation);
  void stop_and_reap_locked();

  std::string generation_;
  std::mutex mutex_;
  std::unique_ptr<Worker> worker_;  // guarded by mutex_
};

}  // namespace qor::sdk
