// Decisions per second of the Rego evaluator over a typical allow policy for a click call: a copy
// of the prepared evaluator per decision, the call's input set, data.qor.policy.allow read back,
// as the policy engine does for every tool call. The goal is a decision in under 10 µs.
// Then the worst decisions known: policies whose built-ins walk long texts of the input (within
// the 1 MiB document bound) over and over, and a plain loop that spends the whole step bound. Each
// must end within about the time of that plain loop (the goal: 50 ms), allowed, refused or with
// the evaluation-limit error; the label says which.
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

struct Worst {
  const char* name;
  const char* policy;
  nlohmann::json arguments;
};

nlohmann::json words(std::size_t count, const std::string& word) {
  return nlohmann::json(std::vector<std::string>(count, word));
}

const std::vector<Worst>& worst() {
  static const std::vector<Worst> kWorst = {
      {"startswith(lower(text)) x 15000 items, 500 KB",
       R"(package qor.policy
import rego.v1
allow if {
	some w in input.arguments.items
	startswith(lower(input.arguments.text), w)
}
)",
       {{"text", std::string(500'000, 'A')}, {"items", words(15'000, "ab")}}},
      {"substring(text) x 15000 items, 500 KB",
       R"(package qor.policy
import rego.v1
allow if {
	some w in input.arguments.items
	substring(input.arguments.text, 499990, 5) == w
}
)",
       {{"text", std::string(500'000, 'a')}, {"items", words(15'000, "ab")}}},
      {"contains(lower(text)) x 100 words, 900 KB",
       R"(package qor.policy
import rego.v1
allow if {
	some w in input.arguments.banned
	contains(lower(input.arguments.text), w)
}
)",
       {{"text", std::string(900'000, 'A')}, {"banned", words(100, "zz")}}},
      {"not contains(a, b), 600 K / 200 K",
       R"(package qor.policy
import rego.v1
allow if not contains(input.arguments.a, input.arguments.b)
)",
       {{"a", std::string(600'000, 'a')}, {"b", std::string(199'999, 'a') + "b"}}},
      {"a plain loop over the step bound", R"(package qor.policy
import rego.v1
allow if {
	some i in numbers.range(1, 400000)
	i < 0
}
)",
       nlohmann::json::object()},
  };
  return kWorst;
}

void BM_WorstDecision(benchmark::State& state) {
  const Worst& w = worst()[static_cast<std::size_t>(state.range(0))];
  Evaluator prepared;
  if (!prepared.add_module("policy.rego", w.policy)) return state.SkipWithError("policy refused");
  const nlohmann::json input = {
      {"arguments", w.arguments}, {"server", "qor-driver"}, {"tool", "type_text"}};
  std::string outcome;
  for (auto _ : state) {
    Evaluator ev = prepared;
    if (!ev.set_input(input)) return state.SkipWithError("input refused");
    auto allow = ev.eval_rule("data.qor.policy.allow");
    outcome = !allow                        ? allow.error().code
              : !allow->has_value()         ? "undefined"
              : (*allow)->as_bool() == true ? "allowed"
                                            : "refused";
    benchmark::DoNotOptimize(allow);
  }
  state.SetLabel(std::string(w.name) + ": " + outcome);
}
BENCHMARK(BM_WorstDecision)
    ->DenseRange(0, 4)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();

// Each text built-in called over and over on long texts (200 KB, ASCII or two-byte characters)
// until the step bound ends the decision: each should take about the plain loop's time.
const std::vector<const char*>& builtins() {
  static const std::vector<const char*> kBuiltins = {
      R"(contains(input.arguments.text, "b"))",
      R"(contains(input.arguments.text, input.arguments.needle))",
      R"(startswith(input.arguments.text, input.arguments.half))",
      R"(lower(concat("", [input.arguments.text, format_int(i, 10)])))",
      R"(lower(concat("", [input.arguments.wide, format_int(i, 10)])))",
      R"(upper(concat("", [input.arguments.wide, format_int(i, 10)])))",
      R"(trim(input.arguments.spaces, " "))",
      R"(trim(input.arguments.wide, input.arguments.cut))",
      R"(trim_space(input.arguments.spaces))",
      R"(substring(input.arguments.text, 199990, 5))",
      R"(substring(input.arguments.wide, 99990, 5))",
      R"(indexof(input.arguments.wide, "b"))",
      R"(indexof_n(input.arguments.text, "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"))",
      R"(strings.count(input.arguments.wide, ""))",
      R"(strings.reverse(input.arguments.wide))",
      R"(split(input.arguments.text, "b"))",
      R"(replace(input.arguments.text, "b", "c"))",
      R"(strings.replace_n({"b": "c", "ab": "d"}, input.arguments.text))",
      R"(strings.any_prefix_match(input.arguments.items, input.arguments.items))",
      R"(count(input.arguments.wide))",
      R"(regex.match("b", input.arguments.text))",
      R"(input.arguments.other == input.arguments.half)",
  };
  return kBuiltins;
}

void BM_BuiltinAtTheBound(benchmark::State& state) {
  const char* expression = builtins()[static_cast<std::size_t>(state.range(0))];
  Evaluator prepared;
  const std::string policy = std::string("package qor.policy\nimport rego.v1\nallow if {\n") +
                             "\tsome i in numbers.range(1, 100000)\n\t_ = " + expression +
                             "\n\tfalse\n}\n";
  if (!prepared.add_module("policy.rego", policy)) return state.SkipWithError("policy refused");
  std::string wide;
  for (int i = 0; i < 100'000; ++i) wide += "\xC3\xA9";
  const nlohmann::json arguments = {
      {"text", std::string(200'000, 'a')},          {"half", std::string(80'000, 'a')},
      {"other", std::string(79'999, 'a') + "b"},    {"spaces", std::string(200'000, ' ')},
      {"needle", std::string(100, 'a') + "b"},      {"cut", "\xC3\xA9\xC3\xA8\xC3\xAA\xC3\xAB"},
      {"items", words(300, std::string(100, 'a'))}, {"wide", wide}};
  const nlohmann::json input = {
      {"arguments", arguments}, {"server", "qor-driver"}, {"tool", "type_text"}};
  std::string outcome;
  for (auto _ : state) {
    Evaluator ev = prepared;
    if (!ev.set_input(input)) return state.SkipWithError("input refused");
    auto allow = ev.eval_rule("data.qor.policy.allow");
    outcome = allow ? "no error" : allow.error().code;
    benchmark::DoNotOptimize(allow);
  }
  state.SetLabel(std::string(expression).substr(0, 60) + ": " + outcome);
}
BENCHMARK(BM_BuiltinAtTheBound)
    ->DenseRange(0, 21)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
