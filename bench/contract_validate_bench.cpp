// Cost of checking a successful tool output by tool name, as the in-process runtime does for
// every tool call: a typical click result, and the same with the index lookup of a catalogue
// tool (get_window_state with a few elements).
#include <benchmark/benchmark.h>

#include "base/json.h"
#include "driver/contract/tool_index.h"

namespace {

using qor::contract::Json;

const Json& click_result() {
  static const Json value = *base::json::parse(R"({
    "effect": "confirmed", "route": "accessibility",
    "delivery": {"mode": "background", "delivered_count": 1},
    "evidence": [{"kind": "value_readback", "detail": "button \"Save\" pressed; sheet opened"}],
    "summary": "Clicked \"Save\" at (412, 96) in window 7; a save sheet opened."
  })");
  return value;
}

const Json& window_state() {
  static const Json value = [] {
    Json state = {{"pid", 42},
                  {"window_id", 7},
                  {"snapshot_id", "s0123abcd"},
                  {"app_name", "Notes"},
                  {"returned_element_count", 20},
                  {"total_element_count", 20},
                  {"screenshot_width", 1280},
                  {"screenshot_height", 800},
                  {"screenshot_scale", 2.0}};
    Json elements = Json::array();
    for (int i = 0; i < 20; ++i) {
      elements.push_back({{"element_index", i},
                          {"role", "AXButton"},
                          {"depth", 2},
                          {"element_token", "s0123abcd:" + std::to_string(i)},
                          {"label", "Button " + std::to_string(i)},
                          {"frame", {{"x", 10 * i}, {"y", 5}, {"w", 80}, {"h", 24}}}});
    }
    state["elements"] = std::move(elements);
    return state;
  }();
  return value;
}

void BM_ValidateClickResult(benchmark::State& state) {
  const Json& output = click_result();
  for (auto _ : state) {
    auto checked = qor::contract::validate_success_output("click", output);
    benchmark::DoNotOptimize(checked);
  }
}
BENCHMARK(BM_ValidateClickResult);

void BM_ValidateWindowState(benchmark::State& state) {
  qor::contract::tool_index();  // built once per process, outside the measurement
  const Json& output = window_state();
  for (auto _ : state) {
    auto checked = qor::contract::validate_success_output("get_window_state", output);
    benchmark::DoNotOptimize(checked);
  }
}
BENCHMARK(BM_ValidateWindowState);

void BM_BuildManifest(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(qor::contract::manifest());
}
BENCHMARK(BM_BuildManifest)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
