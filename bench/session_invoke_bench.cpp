// Round trips of one tool call through the exported C interface: invoke on a session, the echo
// tool on the call executor, the completion callback back on the calling thread. The goal is an
// overhead under 20 µs per call.
// Then how soon a cancel ends calls with a mebibyte of arguments: two of them hold both executor
// threads (the user policy reads their arguments), are cancelled 1 to 20 ms after they start, and
// a quick call is started behind them; the time from the cancel until both are told and the
// quick call has completed. The goal: 50 ms. The process reads its user policy at its first call,
// so this one runs alone: --benchmark_filter=Cancel.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "driver/sdk/inproc/testing_factory.h"

namespace {

struct Waiter {
  std::mutex mutex;
  std::condition_variable done;
  bool finished = false;
  std::uint32_t status = 0;
  std::string result;
};

void on_complete(void* user_data, std::uint32_t status, QorDriverBuffer* result,
                 QorDriverBuffer* error) {
  auto* waiter = static_cast<Waiter*>(user_data);
  std::string text(reinterpret_cast<const char*>(result->data), result->len);
  if (result->capacity != 0) std::free(result->data);
  if (error->capacity != 0) std::free(error->data);
  std::lock_guard lock(waiter->mutex);
  waiter->finished = true;
  waiter->status = status;
  waiter->result = std::move(text);
  waiter->done.notify_one();
}

void wait(Waiter& waiter) {
  std::unique_lock lock(waiter.mutex);
  waiter.done.wait(lock, [&] { return waiter.finished; });
}

// The user policy of the process (read once, at the first call): quick for every tool but the
// slow one, whose arguments it reads through.
constexpr std::string_view kPolicy = R"(package qor.policy
import rego.v1
allow if {
	input.tool != "health_report"
	not input.arguments.refuse
}
allow if {
	input.tool == "health_report"
	every item in input.arguments.items { item.k >= 0 }
}
)";

void use_policy() {
  static const bool kWritten = [] {
    char dir[] = "/tmp/session-invoke-bench-XXXXXX";
    if (::mkdtemp(dir) == nullptr) return false;
    const std::string path = std::string(dir) + "/policy.rego";
    std::FILE* file = std::fopen(path.c_str(), "w");
    if (file == nullptr) return false;
    std::fwrite(kPolicy.data(), 1, kPolicy.size(), file);
    std::fclose(file);
    ::setenv("QOR_DRIVER_POLICY_FILE", path.c_str(), 1);
    return true;
  }();
  (void)kWritten;
}

struct Driver {
  QorDriverHandle* driver = nullptr;
  QorDriverSession* session = nullptr;
  Driver() {
    driver = qor_driver_testing_create_v1(nullptr, nullptr);
    constexpr std::string_view kOptions =
        R"({"public_session":"bench","mode":"standard","ttl_seconds":3600,"idle_ttl_seconds":3600})";
    if (driver != nullptr) {
      qor_driver_session_create_v1(driver, reinterpret_cast<const std::uint8_t*>(kOptions.data()),
                                   kOptions.size(), &session, nullptr);
    }
  }
  ~Driver() {
    qor_driver_session_destroy_v1(&session);
    qor_driver_destroy_v1(&driver);
  }
  QorDriverOperation* start(std::string_view tool, std::string_view arguments, Waiter& waiter) {
    QorDriverOperation* operation = nullptr;
    qor_driver_session_invoke_v1(session, reinterpret_cast<const std::uint8_t*>(tool.data()),
                                 tool.size(),
                                 reinterpret_cast<const std::uint8_t*>(arguments.data()),
                                 arguments.size(), on_complete, &waiter, &operation, nullptr);
    return operation;
  }
};

void BM_SessionInvokeEcho(benchmark::State& state) {
  Driver d;
  if (d.session == nullptr) return state.SkipWithError("no session");
  for (auto _ : state) {
    Waiter waiter;
    QorDriverOperation* operation = d.start("get_cursor_position", R"({"x":1})", waiter);
    wait(waiter);
    qor_driver_operation_release_v1(&operation);
    if (waiter.status != 0) return state.SkipWithError("call failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SessionInvokeEcho)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Arguments near the mebibyte an input may hold: 15,000 small objects.
const std::string& mebibyte_arguments() {
  static const std::string kArguments = [] {
    std::string out = R"({"items":[)";
    for (int i = 0; i < 15'000; ++i) {
      out += (i == 0 ? "" : ",") + std::string(R"({"k":)") + std::to_string(i) +
             R"(,"name":"item name number )" + std::to_string(i) + R"(","on":true})";
    }
    return out + "]}";
  }();
  return kArguments;
}

// Whether the calls of this process are decided by kPolicy (read at the process's first call).
bool policy_in_effect(Driver& d) {
  Waiter refused;
  QorDriverOperation* operation = d.start("get_cursor_position", R"({"refuse":true})", refused);
  wait(refused);
  qor_driver_operation_release_v1(&operation);
  return refused.result.find("permission_denied") != std::string::npos;
}

void BM_CancelTwoCallsOfAMebibyte(benchmark::State& state) {
  use_policy();
  Driver d;
  if (d.session == nullptr) return state.SkipWithError("no session");
  if (!policy_in_effect(d)) {
    return state.SkipWithError("the user policy was read before it was set: run alone");
  }
  const auto delay = std::chrono::milliseconds(state.range(0));
  double worst_ms = 0;
  for (auto _ : state) {
    Waiter slow[2];
    QorDriverOperation* operations[2];
    // health_report without "ms" waits until it is cancelled, once the policy has let it run.
    for (int i = 0; i < 2; ++i) {
      operations[i] = d.start("health_report", mebibyte_arguments(), slow[i]);
    }
    std::this_thread::sleep_for(delay);
    const auto cancelled = std::chrono::steady_clock::now();
    for (QorDriverOperation* op : operations) qor_driver_operation_cancel_v1(op);
    Waiter quick;
    QorDriverOperation* echo = d.start("get_cursor_position", "{}", quick);
    for (Waiter& w : slow) wait(w);
    wait(quick);
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - cancelled)
            .count();
    worst_ms = std::max(worst_ms, ms);
    state.SetIterationTime(ms / 1000);
    for (QorDriverOperation* op : operations) qor_driver_operation_release_v1(&op);
    qor_driver_operation_release_v1(&echo);
    if (slow[0].status != 5 || slow[1].status != 5 || quick.status != 0) {
      return state.SkipWithError(
          ("a call was not cancelled, or the quick one failed: " + std::to_string(slow[0].status) +
           " " + std::to_string(slow[1].status) + " " + std::to_string(quick.status))
              .c_str());
    }
  }
  state.counters["worst_ms"] = worst_ms;
  state.SetLabel(std::to_string(mebibyte_arguments().size() / 1024) + " KiB of arguments");
}
BENCHMARK(BM_CancelTwoCallsOfAMebibyte)
    ->Arg(1)
    ->Arg(2)
    ->Arg(5)
    ->Arg(10)
    ->Arg(20)
    ->Iterations(10)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
