// Decisions per second of the Rego evaluator over a typical allow policy for a click call: a copy
// of the prepared evaluator per decision, the call's input set, data.qor.policy.allow read back,
// as the policy engine does for every tool call. The goal is a decision in under 10 µs.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include "driver/core/rego/rego.h"

namespace {

using qor::core::rego::Evaluator;

constexpr const char* kPolicy = R"(package qor.policy

import rego.v1

default allow := false

observing := {"list_apps", "list_windows", "get_window_state", "get_desktop_state",
	"get_accessibility_tree", "get_cursor_position", "zoom"}

allow if input.tool in observing

allow if {
	input.tool == "click"
	input.arguments.x >= 0
	input.arguments.y >= 0
	input.arguments.button in {"left", "right"}
	not blocked_app
}

blocked_app if startswith(lower(input.arguments.app), "terminal")
)";

const nlohmann::json& click_input() {
  static const nlohmann::json kInput = {
      {"arguments", {{"x", 120}, {"y", 340}, {"button", "left"}, {"app", "Safari"}}},
      {"server", "qor-driver"},
      {"tool", "click"}};
  return kInput;
}

const Evaluator& prepared() {
  static const Evaluator* kPrepared = [] {
    auto* ev = new Evaluator();
    if (!ev->add_module("policy.rego", kPolicy)) std::abort();
    return ev;
  }();
  return *kPrepared;
}

void BM_ClickDecision(benchmark::State& state) {
  for (auto _ : state) {
    Evaluator ev = prepared();
    if (!ev.set_input(click_input())) return state.SkipWithError("input refused");
    auto allow = ev.eval_rule("data.qor.policy.allow");
    if (!allow || !*allow || (*allow)->as_bool() != true) {
      return state.SkipWithError("the click was not allowed");
    }
    benchmark::DoNotOptimize(allow);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ClickDecision);

// The same policy loaded from text each time, for comparison with a prepared evaluator.
void BM_LoadPolicy(benchmark::State& state) {
  for (auto _ : state) {
    Evaluator ev;
    if (!ev.add_module("policy.rego", kPolicy)) return state.SkipWithError("policy refused");
    benchmark::DoNotOptimize(ev);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LoadPolicy);

}  // namespace

BENCHMARK_MAIN();
