// Round trips of one tool call through the exported C interface: invoke on a session, the echo
// tool on the call executor, the completion callback back on the calling thread. The goal is an
// overhead under 20 µs per call.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>

#include "driver/sdk/inproc/testing_factory.h"

namespace {

struct Waiter {
  std::mutex mutex;
  std::condition_variable done;
  bool finished = false;
  std::uint32_t status = 0;
};

void on_complete(void* user_data, std::uint32_t status, QorDriverBuffer* result,
                 QorDriverBuffer* error) {
  if (result->capacity != 0) std::free(result->data);
  if (error->capacity != 0) std::free(error->data);
  auto* waiter = static_cast<Waiter*>(user_data);
  std::lock_guard lock(waiter->mutex);
  waiter->finished = true;
  waiter->status = status;
  waiter->done.notify_one();
}

void BM_SessionInvokeEcho(benchmark::State& state) {
  QorDriverHandle* driver = qor_driver_testing_create_v1(nullptr, nullptr);
  constexpr std::string_view kOptions =
      R"({"public_session":"bench","mode":"standard","ttl_seconds":3600,"idle_ttl_seconds":3600})";
  QorDriverSession* session = nullptr;
  if (driver == nullptr ||
      qor_driver_session_create_v1(driver, reinterpret_cast<const std::uint8_t*>(kOptions.data()),
                                   kOptions.size(), &session, nullptr) != QOR_DRIVER_OK) {
    state.SkipWithError("no session");
    return;
  }
  constexpr std::string_view kTool = "get_cursor_position";
  constexpr std::string_view kArguments = R"({"x":1})";
  for (auto _ : state) {
    Waiter waiter;
    QorDriverOperation* operation = nullptr;
    qor_driver_session_invoke_v1(session, reinterpret_cast<const std::uint8_t*>(kTool.data()),
                                 kTool.size(),
                                 reinterpret_cast<const std::uint8_t*>(kArguments.data()),
                                 kArguments.size(), on_complete, &waiter, &operation, nullptr);
    std::unique_lock lock(waiter.mutex);
    waiter.done.wait(lock, [&] { return waiter.finished; });
    lock.unlock();
    qor_driver_operation_release_v1(&operation);
    if (waiter.status != QOR_DRIVER_OK) {
      state.SkipWithError("call failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  qor_driver_session_destroy_v1(&session);
  qor_driver_destroy_v1(&driver);
}
BENCHMARK(BM_SessionInvokeEcho)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
