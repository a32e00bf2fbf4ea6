// Decisions per second of the Rego evaluator over a typical allow policy for a click call: a copy
// of the prepared evaluator per decision, the call's input set, data.qor.policy.allow read back,
// as the policy engine does for every tool call. The goal is a decision in under 10 µs.
// Then the worst decisions known: policies whose built-ins walk long texts of the input (within
// the 1 MiB document bound) over and over, and a plain loop that spends the whole step bound; then
// every built-in and every construct of the evaluator at its worst, to the bound (BM_AtTheBound).
// Each must end within 100 ms on a quiet machine (200 ms beside a parallel build), allowed,
// refused or with the evaluation-limit error; the label says which, and the slowest is printed
// last. Then policies as their authors write them, with regular expressions (BM_OrdinaryPolicy):
// each must decide, never with the limit error, its slowest decision within 100 ms and its load
// within 1 s on a quiet machine. Last, how soon a cancel ends a decision (the goal: 50 ms).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <nlohmann/json.hpp>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "driver/core/rego/rego.h"

namespace {

using qor::core::rego::Evaluator;

// The prepared rules that the small decision benchmarks run. The default makes allow false, not
// undefined, when no other allow rule holds. For the click in click_input(), the tool is "click",
// 120 and 340 are both at least 0, "left" is in the button set, and lower("Safari") does not start
// with "terminal". So blocked_app stays undefined, "not blocked_app" holds and allow is true.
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

// Built on the first call and then shared, so making the JSON costs the timed loops only a check
// of the static. It has to stay an input that kPolicy allows, because BM_ClickDecision treats any
// other answer as an error.
const nlohmann::json& click_input() {
  static const nlohmann::json kInput = {
      {"arguments", {{"x", 120}, {"y", 340}, {"button", "left"}, {"app", "Safari"}}},
      {"server", "qor-driver"},
      {"tool", "click"}};
  return kInput;
}

// Hands out one loaded evaluator for the whole run. It is const so that a benchmark has to copy it
// before setting an input, which keeps one iteration's input from reaching the next.
const Evaluator& prepared() {
  // The initialiser runs once, on first use, and parses kPolicy there. The evaluator stays on the
  // heap until the process ends, so no destructor runs for it among the other statics.
  static const Evaluator* kPrepared = [] {
    auto* ev = new Evaluator();
    // There is no benchmark state to report to here, so a policy that does not load ends the
    // program at once.
    if (!ev->add_module("policy.rego", kPolicy)) std::abort();
    return ev;
  }();
  return *kPrepared;
}

// Times one whole decision on a prepared policy: the copy, the input and the evaluation. The three
// are timed together because a caller that keeps one prepared evaluator pays for all of them at
// each decision.
void BM_ClickDecision(benchmark::State& state) {
  for (auto _ : state) {
    // The copy belongs inside the loop. It is part of the cost being measured, and it gives each
    // iteration an evaluator without an input.
    Evaluator ev = prepared();
    if (!ev.set_input(click_input())) return state.SkipWithError("input refused");
    auto allow = ev.eval_rule("data.qor.policy.allow");
    // The order of the tests matters: first an error, then an undefined rule, and only then the
    // value, since each dereference needs the test before it. Checking the answer keeps a decision
    // that fails early from being reported as a fast one.
    if (!allow || !*allow || (*allow)->as_bool() != true) {
      return state.SkipWithError("the click was not allowed");
    }
    // Keeps the compiler from dropping the evaluation because its result is not used afterwards.
    benchmark::DoNotOptimize(allow);
  }
  // One item is one decision, so the reported items per second are decisions per second.
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ClickDecision);

// The click as the policy engine gives it: the input's members read where they lie, and with
// them (range 1) the arguments' text, read again for the digits of their numbers because they hold
// a fraction (range 0: without it, every number a double).
void BM_ClickDecisionInParts(benchmark::State& state) {
  // 120.5 fits a double exactly, but 340.00000000000001 does not: near 340, neighbouring doubles
  // lie about 6e-14 apart, so parsing gives plain 340. The last digit then exists only in this
  // text, which is what gives the run with range 1 something to read again.
  static const std::string kText =
      R"({"app": "Safari", "button": "left", "x": 120.5, "y": 340.00000000000001})";
  static const nlohmann::json kArguments = nlohmann::json::parse(kText);
  const nlohmann::json server = "qor-driver";
  const nlohmann::json tool = "click";
  // The view refers to the static kText, so it stays valid through the loop. An empty view stands
  // for "no text given".
  const std::string_view text = state.range(0) == 1 ? std::string_view(kText) : "";
  // The members are given as pointers to JSON values, so the arguments, server and tool have to
  // stay alive and unchanged while the loop runs. That is why they are made before it.
  const Evaluator::InputMember input[] = {
      {"arguments", &kArguments, text}, {"server", &server}, {"tool", &tool}};
  for (auto _ : state) {
    Evaluator ev = prepared();
    if (!ev.set_input_object(input)) return state.SkipWithError("input refused");
    auto allow = ev.eval_rule("data.qor.policy.allow");
    if (!allow || !*allow || (*allow)->as_bool() != true) {
      return state.SkipWithError("the click was not allowed");
    }
    benchmark::DoNotOptimize(allow);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ClickDecisionInParts)->Arg(0)->Arg(1);

// The same policy loaded from text each time, for comparison with a prepared evaluator.
void BM_LoadPolicy(benchmark::State& state) {
  // The evaluator is made inside the loop, so each iteration parses and compiles the policy
  // afresh. The gap between this time and BM_ClickDecision's is what keeping a prepared evaluator
  // saves.
  for (auto _ : state) {
    Evaluator ev;
    if (!ev.add_module("policy.rego", kPolicy)) return state.SkipWithError("policy refused");
    benchmark::DoNotOptimize(ev);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LoadPolicy);

// A policy of the five large patterns Go accepts (^\pL{1,20}$ to (?i)^[\pL ]{0,200}$, some
// 450,000 instructions of RE2's), all compiled when it loads, so decisions do not pay for them.
void BM_LoadPolicyOfLargePatterns(benchmark::State& state) {
  // The backslashes are doubled for Rego, not for C++: this is a raw string, so Rego reads "\\pL"
  // in its quoted text and hands \pL to the pattern compiler. Only the load is timed, so no input
  // is set and no pattern is matched.
  constexpr const char* kLarge = R"(package qor.policy
import rego.v1
blocked if regex.match("^\\pL{1,20}$", input.arguments.a)
blocked if regex.match("^\\pL{1,64}$", input.arguments.b)
blocked if regex.match("^[\\pL\\pN_-]{1,64}$", input.arguments.c)
blocked if regex.match("^.{0,1000}$", input.arguments.d)
blocked if regex.match("(?i)^[\\pL ]{0,200}$", input.arguments.e)
allow if not blocked
)";
  for (auto _ : state) {
    Evaluator ev;
    if (!ev.add_module("policy.rego", kLarge)) return state.SkipWithError("policy refused");
    benchmark::DoNotOptimize(ev);
  }
}
// A fixed count of three stops the library from repeating a slow load until it has filled its
// usual minimum time.
BENCHMARK(BM_LoadPolicyOfLargePatterns)->Unit(benchmark::kMillisecond)->Iterations(3);

// One case of BM_WorstDecision. It is chosen by its position in worst(), so the range registered
// for that benchmark has to agree with the length of the list.
struct Worst {
  const char* name;
  const char* policy;
  nlohmann::json arguments;
};

// An array of `count` equal words. In the cases below the word is one that the text does not
// satisfy, so a loop over the array cannot stop at an early success.
nlohmann::json words(std::size_t count, const std::string& word) {
  return nlohmann::json(std::vector<std::string>(count, word));
}

// Inputs chosen so that the work cannot end early. The word loops have no match: "aaaa..." neither
// starts with "ab" nor contains "zz", and five letters cut from it are not "ab". In the search for
// b in a, 199,999 letters agree at a position before the final "b" differs, which is the worst
// case for a plain search. The four deny patterns find nothing in the ordinary line, so each has
// to read on until it can rule out a match.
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
      {"a deny-list of four ordinary patterns over 1 MB of text",
       R"(package qor.policy
import rego.v1
deny if regex.match("^[\\pL\\pN_-]{1,64}$", input.arguments.text)
deny if regex.match("\\pL{20}", input.arguments.text)
deny if regex.match("[\\pL\\pN]+@[\\pL\\pN]+\\.[\\pL]{2,}", input.arguments.text)
deny if regex.match("(?i)password\\s*[:=]\\s*\\S+", input.arguments.text)
allow if not deny
)",
       {{"text",
         [] {
           // The line has 34 bytes, so the loop stops after 29,412 copies, at 1,000,008 bytes.
           // That leaves room under the bound of 1,048,576 for the rest of the input document.
           std::string text;
           while (text.size() < 1'000'000) text += "an ordinary line of words, 1 2 3; ";
           return text;
         }()}}},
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

// Runs one entry of worst() from copy to answer. An evaluation that ends with an error is not a
// failed benchmark here: it is one of the outcomes to be seen, so it goes into the label instead
// of SkipWithError.
void BM_WorstDecision(benchmark::State& state) {
  const Worst& w = worst()[static_cast<std::size_t>(state.range(0))];
  // Loading the policy and building the input both happen before the loop, so patterns compiled at
  // load and the making of megabyte texts stay out of the decision's time.
  Evaluator prepared;
  if (!prepared.add_module("policy.rego", w.policy)) return state.SkipWithError("policy refused");
  const nlohmann::json input = {
      {"arguments", w.arguments}, {"server", "qor-driver"}, {"tool", "type_text"}};
  std::string outcome;
  for (auto _ : state) {
    Evaluator ev = prepared;
    if (!ev.set_input(input)) return state.SkipWithError("input refused");
    auto allow = ev.eval_rule("data.qor.policy.allow");
    // An error has to be ruled out before has_value(), and an undefined rule before the value is
    // read. "undefined" is kept apart from "refused" because these policies have no default: when
    // allow does not hold, it has no value at all.
    outcome = !allow                        ? allow.error().code
              : !allow->has_value()         ? "undefined"
              : (*allow)->as_bool() == true ? "allowed"
                                            : "refused";
    benchmark::DoNotOptimize(allow);
  }
  // The label carries the outcome of the last iteration, next to the name of the case.
  state.SetLabel(std::string(w.name) + ": " + outcome);
}
// 0 to 5 are the six entries of worst(). A case added there is not run until this range grows, and
// a range past the end would index outside the vector. Real time is reported because the goal is a
// limit on waiting, not on CPU time.
BENCHMARK(BM_WorstDecision)
    ->DenseRange(0, 5)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();

// Every built-in, and every construct of the evaluator that walks or makes values, done over and
// over on the worst input that fits the 1 MiB document bound, until the step bound ends the
// decision (or a million times). Each decision, input read included, must end within 100 ms on a
// quiet machine (200 ms beside a parallel build): the step bound means about the same time
// whatever a step is spent on. The slowest is printed at the end.
using Json = nlohmann::json;

// Counts from `from` in steps of `step`. For example, integers(25'000, 50'000) gives 25,000 to
// 74,999, and integers(120'000, 120'000, -1) gives 120,000 down to 1.
Json integers(std::int64_t from, std::size_t count, std::int64_t step = 1) {
  Json out = Json::array();
  for (std::size_t i = 0; i < count; ++i) out.push_back(from + step * std::int64_t(i));
  return out;
}

// An object whose keys are the prefix and a number, each with that number as its value. Different
// prefixes give keys that do not overlap: members(30'000) and members(15'000, "j") share none, so
// their union has 45,000 members.
Json members(std::size_t count, const std::string& prefix = "k") {
  Json out = Json::object();
  for (std::size_t i = 0; i < count; ++i) out[prefix + std::to_string(i)] = i;
  return out;
}

// Repeats é, which takes two bytes in UTF-8, so 500,000 characters fill 1,000,000 bytes. In such
// text a character's position is not its byte offset, so counting, cutting and searching by
// character need more than the byte length.
std::string two_byte(std::size_t chars) {
  std::string out;
  for (std::size_t i = 0; i < chars; ++i) out += "\xC3\xA9";
  return out;
}

// A fixed seed gives the same letters in each run, which keeps timings comparable. The arithmetic
// is unsigned, so it wraps modulo 2^32 by definition.
std::string random_ab(std::size_t size) {
  std::string out;
  unsigned x = 1;
  while (out.size() < size) {
    x = x * 1103515245u + 12345u;
    // Bit 16 is used because the low bits of this kind of generator repeat quickly; the lowest one
    // merely alternates. The first step gives 1103527590, whose upper part is 16838, an even
    // number, so the text starts with 'b'.
    out += (x >> 16) & 1 ? 'a' : 'b';
  }
  return out;
}

// A decimal number of `count` digits that does not start with zero, so none of its length is lost
// when it is read. For example, digits(12) is "112345678901". A count of 0 still gives "1".
std::string digits(std::size_t count) {
  std::string out = "1";
  while (out.size() < count) out += static_cast<char>('0' + out.size() % 10);
  return out;
}

// One case of BM_AtTheBound. The expression may use the loop variables i and j and any name that
// `rules` defines, since both are pasted into the same module as text.
struct AtTheBound {
  const char* name;
  const char* rules;       // besides allow
  const char* expression;  // done for each of a million iterations
  // A function, not a value, because the table is built as soon as its size is needed to register
  // the benchmark. This way a megabyte input is made only when its case runs, not for all the
  // cases at once.
  std::function<Json()> arguments;
};

// The table of cases. The generators below capture nothing and are copied into the static table,
// so they outlive this call. Most inputs stay somewhat under 1 MiB because the loop array, the
// server and the tool are added to them later.
const std::vector<AtTheBound>& at_the_bound() {
  // Two equal arrays built separately. A comparison finds no difference at which it could stop, so
  // it has to go through all 60,000 items unless it knows the two to be one.
  const auto arrays = [] { return Json{{"a", integers(0, 60'000)}, {"b", integers(0, 60'000)}}; };
  // -1 is not among 0 to 119,999, so a membership search over the array has to reach its end.
  const auto array = [] { return Json{{"a", integers(0, 120'000)}, {"n", -1}}; };
  const auto texts = [] { return Json{{"text", std::string(1'000'000, 'a')}}; };
  const auto pair_of_texts = [] {
    return Json{{"s", std::string(500'000, 'a')}, {"t", std::string(500'000, 'a')}};
  };
  const auto wide = [] { return Json{{"wide", two_byte(500'000)}}; };
  const auto spaces = [] { return Json{{"spaces", std::string(1'000'000, ' ')}}; };
  // The numbers travel as texts because a JSON number would be cut to a double when parsed. The
  // rules turn them into numbers with to_number, which keeps their 500, 250 and 499 digits.
  const auto numbers = [] {
    return Json{{"x", digits(500)}, {"y", digits(250)}, {"f", digits(250) + "." + digits(249)}};
  };
  const auto object = [] { return Json{{"o", members(30'000)}, {"o3", members(15'000, "j")}}; };
  // The keys are the even ones from k0 to k29998, 15,000 in all, while the object ends at k24999.
  // So 12,500 of the keys are found and 2,500 are missing, and both paths of remove and filter are
  // taken.
  const auto object_keys = [] {
    Json keys = Json::array();
    for (int i = 0; i < 30'000; i += 2) keys.push_back("k" + std::to_string(i));
    return Json{{"o", members(25'000)}, {"keys", keys}};
  };
  // The 150 keys share their first 6,000 characters, and so does the key looked up, which then
  // goes on with "zz" where the others have digits. Comparing it with any of them means reading
  // the whole prefix, and it is not found in the end.
  const auto long_keys = [] {
    Json o = Json::object();
    const std::string prefix(6'000, 'p');
    for (int i = 0; i < 150; ++i) o[prefix + std::to_string(i)] = i;
    return Json{{"o", o}, {"key", prefix + "zz"}};
  };
  // Given as arrays, since JSON has no sets; the case's rules make the sets. The values from
  // 25,000 to 49,999 are in both, so s - t and s & t have 25,000 elements each, and s | t has
  // 75,000.
  const auto sets = [] {
    return Json{{"a", integers(0, 50'000)}, {"b", integers(25'000, 50'000)}};
  };
  // 1,200 arrays of 100 numbers, so flattening gives 120,000 items, as many as the flat array used
  // by the other cases.
  const auto nested = [] {
    Json out = Json::array();
    for (int i = 0; i < 1'200; ++i) out.push_back(integers(0, 100));
    return Json{{"nested", out}};
  };
  // Each object has one key of its own, so merging them all grows the result by one member at a
  // time up to 20,000.
  const auto objects = [] {
    Json out = Json::array();
    for (int i = 0; i < 20'000; ++i) out.push_back(Json{{"k" + std::to_string(i), i}});
    return Json{{"objs", out}};
  };
  // `half` is both a prefix and a suffix of `text`, as both are runs of 'a', so the comparison
  // succeeds only after all 400,000 letters. Likewise, each item is a prefix of each other item.
  const auto word_lists = [] {
    return Json{{"items", words(300, std::string(100, 'a'))},
                {"text", std::string(500'000, 'a')},
                {"half", std::string(400'000, 'a')}};
  };
  // The number at the end makes the 1,000 patterns differ, so the result of compiling one cannot
  // serve for another. The text has no 'z', so none of them matches.
  const auto patterns = [] {
    Json out = Json::array();
    for (int i = 0; i < 1'000; ++i) out.push_back("(\\w+\\s*){40}z" + std::to_string(i));
    return Json{{"patterns", out}, {"text", std::string(1'000, 'a')}};
  };
  // Here the members are the arguments themselves, so replacing input.arguments.z concerns an
  // object of 60,000 members. The names start with "k", so they collide neither with "z" nor with
  // the "loop" that BM_AtTheBound adds.
  const auto wide_object = [] { return members(60'000); };
  // 1,000,000 is a multiple of four, so this is valid base64 without padding and decodes to
  // 750,000 bytes.
  const auto base64_text = [] { return Json{{"b64", std::string(1'000'000, 'A')}}; };
  // The same name comes back about 66,667 times, so all the values gather in one list under one
  // key instead of making many keys.
  const auto query_text = [] {
    std::string q;
    while (q.size() < 1'000'000) q += "name=value%20x&";
    return Json{{"query", q}};
  };
  // The loop leaves a comma at the end of the text, so the closing part brings one more element.
  // Without it the JSON would not be valid.
  const auto json_digits = [] {
    std::string j = "[";
    while (j.size() < 1'000'000) j += "1,";
    return Json{{"json", j + "1]"}};
  };
  // The empty object before the bracket follows the last comma, for the same reason as the final 1
  // in json_digits.
  const auto json_records = [] {
    std::string j = "[";
    while (j.size() < 1'000'000) j += R"({"id":12345,"name":"abcdefgh","ok":true},)";
    return Json{{"json", j + "{}]"}};
  };
  const auto yaml_items = [] {
    std::string y;
    while (y.size() < 1'000'000) y += "- 1\n";
    return Json{{"yaml", y}};
  };
  // Less than 400 bytes of text that stand for very much. `a` holds 8 numbers, and each later list
  // holds eight aliases of the one before: `b` stands for 64 numbers, `c` for 512, and `j`, the
  // tenth, for 8^10, which is 1,073,741,824. The case shows whether the step bound counts what the
  // aliases stand for and not only the text.
  const auto yaml_aliases = [] {
    std::string y = "a: &a [1, 2, 3, 4, 5, 6, 7, 8]\n";
    for (char c = 'b'; c <= 'j'; ++c) {
      y += std::string(1, c) + ": &" + c + " [";
      // c - 1 names the list of the line before, so for 'b' the line reads "b: &b [*a, *a, ...]".
      // The lists have to be written in this order because a YAML alias may only refer to an
      // anchor that came earlier.
      for (int i = 0; i < 8; ++i) y += std::string(i ? ", *" : "*") + static_cast<char>(c - 1);
      y += "]\n";
    }
    return Json{{"yaml", y}};
  };

  // Rules made once per decision: two sets of 50,000 numbers, half shared; two numbers of 500
  // and 250 digits.
  static constexpr const char* kTwoSets =
      "s := {v | some v in input.arguments.a}\nt := {v | some v in input.arguments.b}";
  // Converting the texts in rules of their own keeps to_number out of the repeated expression, so
  // the steps go to the arithmetic.
  static constexpr const char* kTwoNumbers =
      "x := to_number(input.arguments.x)\ny := to_number(input.arguments.y)";
  // Most expressions have the form "_ = ...", which holds whatever the value is, so a false result
  // takes the same path as a true one. Where a built-in gives no value, the case uses "not"
  // instead. The benchmark's range follows the size of this list, so a case can be added here
  // without changing anything else.
  static const std::vector<AtTheBound> kCases = {
      // Comparisons and arithmetic.
      {"equal, arrays made apart", "", "_ = input.arguments.a == input.arguments.b", arrays},
      {"equal, texts made apart", "", "_ = input.arguments.s == input.arguments.t", pair_of_texts},
      {"neq", "", "_ = input.arguments.a != input.arguments.b", arrays},
      {"lt", "", "_ = input.arguments.a < input.arguments.b", arrays},
      {"lte", "", "_ = input.arguments.a <= input.arguments.b", arrays},
      {"gt", "", "_ = input.arguments.a > input.arguments.b", arrays},
      {"gte", "", "_ = input.arguments.a >= input.arguments.b", arrays},
      {"plus, 500 digits", kTwoNumbers, "_ = x + y", numbers},
      {"minus, 500 digits", kTwoNumbers, "_ = x - y", numbers},
      {"minus, sets", kTwoSets, "_ = s - t", sets},
      {"mul, 250 digits", "y := to_number(input.arguments.y)", "_ = y * y", numbers},
      {"div, 500 / 250 digits", kTwoNumbers, "_ = x / y", numbers},
      {"rem, 500 % 250 digits", kTwoNumbers, "_ = x % y", numbers},
      {"and", kTwoSets, "_ = s & t", sets},
      {"or", kTwoSets, "_ = s | t", sets},
      {"internal.member_2, array", "", "_ = input.arguments.n in input.arguments.a", array},
      {"internal.member_2, object", "", "_ = -1 in input.arguments.o", object},
      {"internal.member_2, set", "s := {v | some v in input.arguments.a}", "_ = -1 in s", sets},
      {"internal.member_3, long keys", "", "input.arguments.key, 0 in input.arguments.o",
       long_keys},
      {"count, two-byte text", "", "_ = count(input.arguments.wide)", wide},
      {"sum", "", "_ = sum(input.arguments.a)", array},
      {"product", "", "_ = product(input.arguments.a)", array},
      {"max", "", "_ = max(input.arguments.a)", array},
      {"min", "", "_ = min(input.arguments.a)", array},
      {"sort, descending", "", "_ = sort(input.arguments.a)",
       [] {
         // Falling order, from 120,000 to 1, so the sort finds no two neighbours already in place.
         return Json{{"a", integers(120'000, 120'000, -1)}};
       }},
      {"abs, 500 digits", "x := to_number(input.arguments.x)", "_ = abs(x)", numbers},
      {"ceil, 499 digits", "f := to_number(input.arguments.f)", "_ = ceil(f)", numbers},
      {"floor, 499 digits", "f := to_number(input.arguments.f)", "_ = floor(f)", numbers},
      {"round, 499 digits", "f := to_number(input.arguments.f)", "_ = round(f)", numbers},
      {"numbers.range", "", "_ = numbers.range(1, 100000)", [] { return Json::object(); }},
      {"to_number, 500 digits", "", "_ = to_number(input.arguments.x)", numbers},
      {"to_number, 1 MB refused", "", "not to_number(input.arguments.text)", texts},
      {"format_int, 500 digits", "x := to_number(input.arguments.x)", "_ = format_int(x, 10)",
       numbers},
      {"format_int, 500 digits in base 16", "x := to_number(input.arguments.x)",
       "_ = format_int(x, 16)", numbers},
      {"format_int, 1e10000 in base 2", R"(x := to_number("1e10000"))", "_ = format_int(x, 2)",
       [] { return Json::object(); }},
      {"is_number", "", "_ = is_number(input.arguments.a)", array},
      {"is_string", "", "_ = is_string(input.arguments.a)", array},
      {"is_boolean", "", "_ = is_boolean(input.arguments.a)", array},
      {"is_array", "", "_ = is_array(input.arguments.a)", array},
      {"is_set", "", "_ = is_set(input.arguments.a)", array},
      {"is_object", "", "_ = is_object(input.arguments.a)", array},
      {"is_null", "", "_ = is_null(input.arguments.a)", array},
      {"type_name", "", "_ = type_name(input.arguments.a)", array},
      // Arrays, objects and sets.
      {"array.concat", "", "_ = array.concat(input.arguments.a, input.arguments.b)", arrays},
      {"array.slice", "", "_ = array.slice(input.arguments.a, 0, 120000)", array},
      {"array.reverse", "", "_ = array.reverse(input.arguments.a)", array},
      {"array.flatten", "", "_ = array.flatten(input.arguments.nested)", nested},
      {"object.get, long keys", "", "_ = object.get(input.arguments.o, input.arguments.key, 0)",
       long_keys},
      {"object.keys", "", "_ = object.keys(input.arguments.o)", object},
      {"object.remove", "", "_ = object.remove(input.arguments.o, input.arguments.keys)",
       object_keys},
      {"object.filter", "", "_ = object.filter(input.arguments.o, input.arguments.keys)",
       object_keys},
      {"object.union", "", "_ = object.union(input.arguments.o, input.arguments.o3)", object},
      {"object.union_n, 20000 objects", "", "_ = object.union_n(input.arguments.objs)", objects},
      {"union", kTwoSets, "_ = union({s, t})", sets},
      {"intersection", kTwoSets, "_ = intersection({s, t})", sets},
      // Texts.
      {"concat, 1 KB between 1000 items", "",
       "_ = concat(input.arguments.sep, input.arguments.items)",
       [] {
         // The items are empty, so the result is made of separators alone: 999 of 1,000 bytes
         // each. A small input thus makes nearly a megabyte at every step.
         return Json{{"sep", std::string(1'000, 'x')}, {"items", words(1'000, "")}};
       }},
      {"contains", "", R"(_ = contains(input.arguments.text, "b"))", texts},
      {"contains, 101-byte needle", "", "_ = contains(input.arguments.text, input.arguments.n)",
       [] {
         // At nearly every position of the text, 100 letters agree before the final 'b' fails, and
         // the needle is not found at all.
         return Json{{"text", std::string(1'000'000, 'a')}, {"n", std::string(100, 'a') + "b"}};
       }},
      {"startswith", "", "_ = startswith(input.arguments.text, input.arguments.half)", word_lists},
      {"endswith", "", "_ = endswith(input.arguments.text, input.arguments.half)", word_lists},
      {"lower, two-byte text made anew", "",
       "_ = lower(concat(\"\", [input.arguments.wide, format_int(j, 10)]))", wide},
      {"upper, two-byte text made anew", "",
       "_ = upper(concat(\"\", [input.arguments.wide, format_int(j, 10)]))", wide},
      {"trim", "", R"(_ = trim(input.arguments.spaces, " "))", spaces},
      {"trim_left", "", R"(_ = trim_left(input.arguments.spaces, " "))", spaces},
      {"trim_right", "", R"(_ = trim_right(input.arguments.spaces, " "))", spaces},
      {"trim, two-byte cut set", "", "_ = trim(input.arguments.wide, input.arguments.cut)",
       [] {
         // The cut set holds é, è, ê and ë, and the text is made of é alone, so the trim goes on
         // until nothing is left, with a look into a set of multi-byte characters for each one.
         return Json{{"wide", two_byte(490'000)}, {"cut", "\xC3\xA9\xC3\xA8\xC3\xAA\xC3\xAB"}};
       }},
      {"trim_prefix", "", R"(_ = trim_prefix(input.arguments.text, "a"))", texts},
      {"trim_suffix", "", R"(_ = trim_suffix(input.arguments.text, "a"))", texts},
      {"trim_space", "", "_ = trim_space(input.arguments.spaces)", spaces},
      {"split, every character", "", R"(_ = split(input.arguments.text, ""))", texts},
      {"split, no separator found", "", R"(_ = split(input.arguments.text, "b"))", texts},
      {"sprintf, %v of 120000 numbers", "", R"(_ = sprintf("%v", [input.arguments.a]))", array},
      {"sprintf, %.2s of 1 MB", "", R"(_ = sprintf("%.2s", [input.arguments.text]))", texts},
      {"sprintf, 120000 arguments too many", "", R"(_ = sprintf("", input.arguments.a))", array},
      {"sprintf, %s of 1 MB", "", R"(_ = sprintf("%s", [input.arguments.text]))", texts},
      {"sprintf, %x of 1 MB", "", R"(_ = sprintf("%x", [input.arguments.text]))", texts},
      {"substring, at the end", "", "_ = substring(input.arguments.text, 999990, 5)", texts},
      {"substring, two-byte, at the end", "", "_ = substring(input.arguments.wide, 499990, 5)",
       wide},
      {"indexof", "", R"(_ = indexof(input.arguments.wide, "b"))", wide},
      {"indexof_n, a match at every byte", "", R"(_ = indexof_n(input.arguments.text, "a"))",
       texts},
      {"replace", "", R"(_ = replace(input.arguments.text, "b", "c"))", texts},
      {"replace, doubling", "", R"(_ = replace(input.arguments.text, "a", "bb"))", texts},
      {"strings.replace_n", "",
       R"(_ = strings.replace_n({"b": "c", "ab": "d"}, input.arguments.text))", texts},
      {"strings.replace_n, empty pattern", "",
       R"(_ = strings.replace_n({"": "-"}, input.arguments.text))", texts},
      {"strings.replace_n, doubling", "",
       R"(_ = strings.replace_n({"a": "bb"}, input.arguments.text))", texts},
      {"strings.count, empty", "", R"(_ = strings.count(input.arguments.wide, ""))", wide},
      {"strings.reverse", "", "_ = strings.reverse(input.arguments.wide)", wide},
      {"strings.any_prefix_match", "",
       "_ = strings.any_prefix_match(input.arguments.items, input.arguments.items)", word_lists},
      {"strings.any_suffix_match", "",
       "_ = strings.any_suffix_match(input.arguments.text, input.arguments.half)", word_lists},
      {"regex.match, one letter, 1 MB", "", R"(_ = regex.match("b", input.arguments.text))", texts},
      {"regex.match, one letter, 250 KB", "", R"(_ = regex.match("b", input.arguments.t))",
       [] {
         return Json{{"t", std::string(250'000, 'a')}};
       }},
      {"regex.match, 2^14 states, 60 KB", "",
       R"(_ = regex.match("[ab]*a[ab]{14}c", input.arguments.t))",
       [] {
         // To decide whether an 'a' stood 14 letters before a 'c', a matcher that tracks sets of
         // states has to remember where the recent 'a's were. A random text keeps bringing new
         // sets, where a regular one would return to a few. There is no 'c', so nothing matches.
         return Json{{"t", random_ab(60'000)}};
       }},
      {"regex.match, 2,000 instructions, 600 B", "",
       R"(_ = regex.match("(\\w+\\s*){200}z", input.arguments.t))",
       [] {
         return Json{{"t", random_ab(600)}};
       }},
      {"regex.match, 1000 patterns", "",
       "_ = regex.match(input.arguments.patterns[j], input.arguments.text)", patterns},
      {"regex.is_valid, 1000 patterns", "", "_ = regex.is_valid(input.arguments.patterns[j])",
       patterns},
      {"regex.replace, a+b|a", "", R"(_ = regex.replace(input.arguments.text, "a+b|a", "x"))",
       texts},
      {"regex.replace, doubling", "", R"(_ = regex.replace(input.arguments.text, "a", "bb"))",
       texts},
      // Patterns Go accepts whose programs are large: written in the policy (prepared when it
      // loads), compiled anew from the input at every step, far past the bound, and the
      // replacement that references its match 5,000 times.
      {"regex.match, ^[\\pL\\pN_-]{1,64}$ prepared, a name", "",
       R"(_ = regex.match("^[\\pL\\pN_-]{1,64}$", input.arguments.name))",
       [] {
         // The class has no space, so this name fails at its fifth character. That leaves the call
         // of an already prepared pattern as nearly all of the cost.
         return Json{{"name", "John Jacob Smith"}};
       }},
      {"regex.match, ^\\pL{1,20}$ from the input, compiled each step", "",
       R"(_ = regex.match(concat("", [input.arguments.p, format_int(j, 10)]), "abc"))",
       [] {
         // The expression appends j, giving patterns such as ^\pL{1,20}$|7. The number is only
         // another alternative, so "abc" still matches the first part, but the text of the pattern
         // changes at each step of the inner loop.
         return Json{{"p", R"(^\pL{1,20}$|)"}};
       }},
      {"regex.match, 20,000 \\pL from the input", "",
       R"(_ = regex.match(input.arguments.p, "abc"))",
       [] {
         // 20,000 repeats of a three-byte class make a pattern of 60,000 bytes, a small input
         // whose compiled program is far larger than its text.
         std::string p;
         for (int i = 0; i < 20'000; ++i) p += R"(\pL)";
         return Json{{"p", p}};
       }},
      {"regex.replace, $0 x 5,000 of a 20 KB match", "",
       R"(_ = regex.replace(input.arguments.t, "a+", input.arguments.w))",
       [] {
         // The replacement is only 10,000 bytes long, but each of its 5,000 references stands for
         // the whole match of 20,000 letters. The full result would take 100,000,000 bytes, so the
         // output has to be priced by what it grows to, not by the size of the arguments.
         std::string w;
         for (int i = 0; i < 5'000; ++i) w += "$0";
         return Json{{"t", std::string(20'000, 'a')}, {"w", w}};
       }},
      {"regex.replace, $0 x 5,000 of a 20 B match", "",
       R"(_ = regex.replace(input.arguments.t, "a+", input.arguments.w))",
       [] {
         // The same replacement with a match of 20 letters gives 100,000 bytes, a result small
         // enough to be made again and again.
         std::string w;
         for (int i = 0; i < 5'000; ++i) w += "$0";
         return Json{{"t", std::string(20, 'a')}, {"w", w}};
       }},
      {"regex.replace, $a x 100,000 of a name on 1,000 groups", "",
       R"(_ = regex.replace(input.arguments.t, input.arguments.p, input.arguments.w))",
       [] {
         std::string p;
         for (int i = 0; i < 1'000; ++i) p += "(?P<a>x)";
         std::string w;
         for (int i = 0; i < 100'000; ++i) w += "$a";
         return Json{{"p", p}, {"t", std::string(1'000, 'x')}, {"w", w}};
       }},
      // Constructs of the evaluator.
      {"a plain loop", "", "i < 0", [] { return Json::object(); }},
      {"unification of arrays made apart", "", "input.arguments.a = input.arguments.b", arrays},
      {"set of two arrays made apart", "", "_ = {input.arguments.a, input.arguments.b}", arrays},
      {"set comprehension", "", "_ = {x | some x in input.arguments.a}", array},
      {"object comprehension", "", "_ = {k: v | some k, v in input.arguments.o}", object},
      {"every", "", "every x in input.arguments.a { x >= 0 }", array},
      {"key lookup, long keys", "", "_ = input.arguments.o[input.arguments.key]", long_keys},
      {"with input, 60000 members", "q if input.arguments.z == 1",
       "not q with input.arguments.z as i", wide_object},
      {"with input through an array, 120000 items", "q if input.arguments.a[0] == 1",
       "not q with input.arguments.a[0] as i", array},
      {"with data through an array, 120000 items", "",
       "not data.z with data.q as input.arguments.a with data.q[0] as i", array},
      {"rules meeting at one place, arrays made apart",
       "q.r := input.arguments.a\nq[k] := input.arguments.b if k := \"r\"", "_ = count(q)", arrays},
      // The data built-ins over the largest texts and values an input holds.
      {"base64.decode of a mebibyte", "", "_ = base64.decode(input.arguments.b64)", base64_text},
      {"base64.encode of a mebibyte", "", "_ = base64.encode(input.arguments.text)", texts},
      {"hex.encode of a mebibyte", "", "_ = hex.encode(input.arguments.text)", texts},
      {"urlquery.decode_object of a mebibyte", "",
       "_ = urlquery.decode_object(input.arguments.query)", query_text},
      {"crypto.sha256 of a mebibyte", "", "_ = crypto.sha256(input.arguments.text)", texts},
      {"crypto.hmac.sha512 of a mebibyte", "",
       "_ = crypto.hmac.sha512(input.arguments.text, \"k\")", texts},
      {"json.unmarshal of a value a byte or two", "", "_ = json.unmarshal(input.arguments.json)",
       json_digits},
      {"json.unmarshal of records", "", "_ = json.unmarshal(input.arguments.json)", json_records},
      {"json.is_valid of a mebibyte", "", "_ = json.is_valid(input.arguments.json)", json_digits},
      {"json.marshal of an array", "", "_ = json.marshal(input.arguments.a)", array},
      {"json.size of an object", "", "_ = json.size(input.arguments.o)", object},
      {"yaml.unmarshal of a value a few bytes", "", "_ = yaml.unmarshal(input.arguments.yaml)",
       yaml_items},
      {"yaml.unmarshal of aliases", "", "_ = yaml.unmarshal(input.arguments.yaml)", yaml_aliases},
      {"yaml.marshal of an array", "", "_ = yaml.marshal(input.arguments.a)", array},
      {"json.match_schema of an array", "",
       "_ = json.match_schema(input.arguments.json, {\"items\": {\"type\": \"integer\", "
       "\"minimum\": 0}})",
       json_digits},
      {"json.filter of an object", "", "_ = json.filter(input.arguments.o, input.arguments.keys)",
       object_keys},
      {"json.remove of an object", "", "_ = json.remove(input.arguments.o, input.arguments.keys)",
       object_keys},
      {"json.patch at the end of an array", "",
       "_ = json.patch(input.arguments.a, [{\"op\": \"add\", \"path\": \"/-\", \"value\": 1}])",
       array},
      {"object.subset of arrays", "", "_ = object.subset(input.arguments.a, input.arguments.b)",
       arrays},
  };
  return kCases;
}

// The longest time seen so far and the case it belongs to. Zero means that no case of the family
// has finished, and main() then prints no line for it.
struct Slowest {
  double ms = 0;
  std::string name;
};
// Shared by all the cases of BM_AtTheBound and read by main() at the end. It has no lock, which is
// enough while the benchmarks here are registered without threads and so run one after another.
Slowest& slowest() {
  static Slowest kSlowest;
  return kSlowest;
}

// Wraps the chosen expression in a policy that repeats it up to a million times, then times
// complete decisions on it. The library reports an average, so the slowest iteration is tracked
// separately for the closing summary.
void BM_AtTheBound(benchmark::State& state) {
  const AtTheBound& c = at_the_bound()[static_cast<std::size_t>(state.range(0))];
  Evaluator prepared;
  // The two "some" lines go through 1,000 values each, which gives 1,000,000 pairs of i and j. The
  // final "false" fails for every pair, so the evaluator goes back for the next one and the body
  // can end only by running out of pairs or by an error such as the step limit.
  const std::string policy = std::string("package qor.policy\nimport rego.v1\n") + c.rules +
                             "\nallow if {\n\tsome i in input.arguments.loop\n"
                             "\tsome j in input.arguments.loop\n\t" +
                             c.expression + "\n\tfalse\n}\n";
  if (auto added = prepared.add_module("policy.rego", policy); !added) {
    return state.SkipWithError(added.error().message.c_str());
  }
  Json arguments = c.arguments();
  // Has to come before `input` is built, because that copies the arguments. It also needs them to
  // be an object, which is why the cases without arguments return an empty object and not null.
  arguments["loop"] = integers(0, 1'000);
  const Json input = {{"arguments", arguments}, {"server", "qor-driver"}, {"tool", "type_text"}};
  std::string outcome;
  double worst_ms = 0;
  for (auto _ : state) {
    // The clock starts before the copy, so worst_ms covers the copy and the reading of the input
    // as well as the evaluation.
    const auto started = std::chrono::steady_clock::now();
    Evaluator ev = prepared;
    if (auto set = ev.set_input(input); !set)
      return state.SkipWithError(set.error().message.c_str());
    auto allow = ev.eval_rule("data.qor.policy.allow");
    worst_ms = std::max(worst_ms, std::chrono::duration<double, std::milli>(
                                      std::chrono::steady_clock::now() - started)
                                      .count());
    // The body cannot succeed and there is no default, so a decision that gets through has no
    // value worth showing. What matters is whether it ended by itself or with an error code.
    outcome = allow ? "ended" : allow.error().code;
    benchmark::DoNotOptimize(allow);
  }
  // Reached only when no iteration was skipped, so a case whose policy or input was refused does
  // not enter the summary.
  if (worst_ms > slowest().ms) slowest() = {worst_ms, c.name};
  state.SetLabel(std::string(c.name) + ": " + outcome);
}
// The size is read while the program's statics are being initialised, before main(). That works
// because the table is a static inside a function and is built on first use, whatever the order of
// the other statics.
BENCHMARK(BM_AtTheBound)
    ->DenseRange(0, static_cast<int>(at_the_bound().size()) - 1)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();

// Loading the worst policies of up to 64 KiB known: texts nested, chained or repeated as far as
// they go (or past what is allowed), many rules or modules, names that expand; each read, compiled
// and probed as RegoPolicy::load_files does. Each must load or be refused within 100 ms on a quiet
// machine; the label says which, and the slowest is printed last.
struct LoadCase {
  // One policy to load, possibly split into several modules. The texts come from a function for
  // the same reason as in AtTheBound: registering the cases then does not build them all.
  const char* name;
  std::function<std::vector<std::string>()> modules;
};

// `part` written `times` times; zero gives an empty text. It builds the long chains and the
// matching runs of brackets below.
std::string copies(const std::string& part, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += part;
  return out;
}

// Rules made by `rule(i)` for i = 0, 1, ... while the module stays within 64 KiB.
std::string filled(const std::function<std::string(std::size_t)>& rule) {
  // The two header lines count towards the limit of 65,536 bytes. The rule that would pass it is
  // left out whole, so the module does not end in the middle of a rule. The loop has no other end,
  // so `rule` must not keep returning an empty text.
  std::string out = "package qor.policy\nimport rego.v1\n";
  for (std::size_t i = 0;; ++i) {
    const std::string next = rule(i);
    if (out.size() + next.size() > (64u << 10)) return out;
    out += next;
  }
}

// Puts each comprehension inside the one before it. For n = 2 the result is "[x0 | x0 := [x1 | x1
// := 1]]". The numbered names keep the levels from sharing a variable, and the closing brackets
// match the n opened ones.
std::string nested_comprehensions(std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    out += "[x" + std::to_string(i) + " | x" + std::to_string(i) + " := ";
  }
  return out + "1" + copies("]", n);
}

// Each case stretches one dimension of the language: length, depth, number of rules, dependencies
// or pattern size. Being refused is as good a result as being loaded, so a case need not be a
// policy that works.
const std::vector<LoadCase>& load_cases() {
  static const std::vector<LoadCase> kCases = {
      {"15,000 terms added up",
       [] {
         // Four bytes for each added term make 60,025 bytes in all, just under 64 KiB, in a single
         // expression.
         return std::vector<std::string>{"package qor.policy\nx := 1" + copies(" + 1", 15'000)};
       }},
      {"a with on a path of 30,000 places",
       [] {
         return std::vector<std::string>{"package qor.policy\nallow if {\n\ttrue with input.p" +
                                         copies(".a", 30'000) + " as 1\n}\n"};
       }},
      {"a rule head of 30,000 places",
       [] {
         return std::vector<std::string>{"package qor.policy\np" + copies(".a", 30'000) +
                                         " := 1\n"};
       }},
      {"rules of arrays 64 deep",
       [] {
         return std::vector<std::string>{filled([](std::size_t i) {
           return "r" + std::to_string(i) + " := " + copies("[", 64) + "1" + copies("]", 64) + "\n";
         })};
       }},
      {"rules of comprehensions 64 deep",
       [] {
         return std::vector<std::string>{filled([](std::size_t i) {
           return "r" + std::to_string(i) + " := " + nested_comprehensions(64) + "\n";
         })};
       }},
      {"rules of every 63 deep",
       [] {
         // The 63 braces opened by the "every" lines are closed by the 63 copies of "}", and the
         // brace of the rule's own body by the last one. A change to one count has to be made to
         // the other, or the case would only test a syntax error.
         return std::vector<std::string>{filled([](std::size_t i) {
           std::string body;
           for (int j = 0; j < 63; ++j) body += "every x" + std::to_string(j) + " in [1] {";
           return "r" + std::to_string(i) + " if {" + body + "true" + copies("}", 63) + "}\n";
         })};
       }},
      {"rules of 64 operators",
       [] {
         return std::vector<std::string>{filled([](std::size_t i) {
           return "r" + std::to_string(i) + " := 1" + copies("+1", 63) + "\n";
         })};
       }},
      {"a rule reading the next, 3,000 times",
       [] {
         // allow reads r0, r0 reads r1, and so on to r3000, so the answer comes back through 3,001
         // reads. The last rule has to be there, since without it r2999 would name something that
         // does not exist.
         std::string out = "package qor.policy\nallow := r0\n";
         for (int i = 0; i < 3'000; ++i) {
           out += "r" + std::to_string(i) + " := r" + std::to_string(i + 1) + "\n";
         }
         return std::vector<std::string>{out + "r3000 := true\n"};
       }},
      {"2,800 else branches",
       [] {
         // The condition of the first 2,801 branches is false, so the value comes from the last
         // one, after all the others have been tried.
         return std::vector<std::string>{"package qor.policy\nallow := false if false\n" +
                                         copies("else := false if false\n", 2'800) +
                                         "else := true\n"};
       }},
      {"an object of 5,000 keys",
       [] {
         std::string out = "package qor.policy\nx := {";
         for (int i = 0; i < 5'000; ++i) out += "\"k" + std::to_string(i) + "\": 1, ";
         return std::vector<std::string>{out + "}\n"};
       }},
      {"bodies of 512 expressions, each needing the one after it",
       [] {
         // Written backwards on purpose: x511 = x510 comes first and x0 = 1 comes last, 512
         // expressions in all. Nothing has a value until the last line, so the order in which the
         // body can be run is the reverse of the order in which it is written.
         return std::vector<std::string>{filled([](std::size_t i) {
           std::string body;
           for (int j = 511; j > 0; --j) {
             body += "x" + std::to_string(j) + " = x" + std::to_string(j - 1) + "\n";
           }
           return "r" + std::to_string(i) + " if {\n" + body + "x0 = 1\n}\n";
         })};
       }},
      {"20,000 uses of a rule in a package 63 deep",
       [] {
         // The package path has 63 parts, and p is short for the full path through all of them.
         // Two bytes of text for each use therefore become a reference of more than 60 parts if
         // the name is written out.
         return std::vector<std::string>{"package " + copies("a.", 62) + "a\np := 1\nq := [p" +
                                         copies(",p", 20'000) + "]\n"};
       }},
      {"2,000 modules",
       [] {
         // Each module has at most 30 bytes, so the 2,000 together stay under 64 KiB. The cost
         // lies in the number of modules that all add to one package, not in their text.
         std::vector<std::string> out;
         for (int i = 0; i < 2'000; ++i) {
           out.push_back("package qor.policy\nr" + std::to_string(i) + " := 1\n");
         }
         return out;
       }},
      {"rules each reading all of data",
       [] {
         // data includes the rules of this very module, so each of them depends on all the others
         // and on itself. The number of dependencies grows with the square of the number of rules.
         return std::vector<std::string>{
             filled([](std::size_t i) { return "r" + std::to_string(i) + " if data\n"; })};
       }},
      {"rules each reading every other one by a key known only when run",
       [] {
         return std::vector<std::string>{
             filled([](std::size_t i) { return "r" + std::to_string(i) + " if data.qor[_]\n"; })};
       }},
      {"rules of patterns of 72,000 instructions each, past the load's budget",
       [] {
         // After C++ and Rego have both read the backslashes, the pattern is \pL{60} followed by
         // the rule's number. The number makes each one a different pattern, so they have to be
         // paid for one by one.
         return std::vector<std::string>{filled([](std::size_t i) {
           return "r" + std::to_string(i) + " if regex.match(\"\\\\pL{60}" + std::to_string(i) +
                  "\", input.x)\n";
         })};
       }},
      {"texts of 72,000 instructions each that a pattern may be read from",
       [] {
         // Only t0 is used as a pattern, and it reaches regex.match through a rule and not as a
         // literal. The case is about what a load does with texts that might turn out to be
         // patterns.
         return std::vector<std::string>{filled([](std::size_t i) {
                                           return "t" + std::to_string(i) + " := \"\\\\pL{60}" +
                                                  std::to_string(i) + "\"\n";
                                         }) +
                                         "allow if regex.match(t0, input.x)\n"};
       }},
      {"one pattern of 611,000 instructions",
       [] {
         return std::vector<std::string>{
             "package qor.policy\nallow if regex.match(\"^\\\\pL{1,512}$\", input.x)\n"};
       }},
      {"3,000 withs on one expression",
       [] {
         return std::vector<std::string>{"package qor.policy\nq if input.tool\nallow if {\n\tq" +
                                         copies(" with input.tool as 1", 3'000) + "\n}\n"};
       }},
  };
  return kCases;
}

// Kept apart from slowest(), so that a slow load and a slow decision do not hide each other in the
// summary.
Slowest& slowest_load() {
  static Slowest kSlowest;
  return kSlowest;
}

// Times the load together with a first decision on an almost empty input, since a policy may load
// and still fail when it is first asked. The texts are made before the loop and are not part of
// the time.
void BM_LoadAtTheBound(benchmark::State& state) {
  const LoadCase& c = load_cases()[static_cast<std::size_t>(state.range(0))];
  const std::vector<std::string> modules = c.modules();
  std::size_t bytes = 0;
  for (const std::string& m : modules) bytes += m.size();
  const nlohmann::json probe = {
      {"arguments", nlohmann::json::object()}, {"server", "qor-driver"}, {"tool", ""}};
  std::string outcome;
  double worst_ms = 0;
  for (auto _ : state) {
    const auto started = std::chrono::steady_clock::now();
    Evaluator ev;
    // Reset in each iteration. The steps below run only while it still says "loaded", so the label
    // names the error of the first step that failed.
    outcome = "loaded";
    std::vector<std::string> names;
    std::vector<Evaluator::ModuleText> texts;
    // All the names are in place before the next loop takes them up. If ModuleText only refers to
    // a name, a vector that was still growing could move the strings and leave earlier entries
    // pointing at nothing.
    for (std::size_t i = 0; i < modules.size(); ++i) names.push_back(std::to_string(i) + ".rego");
    for (std::size_t i = 0; i < modules.size(); ++i) texts.push_back({names[i], modules[i]});
    if (auto added = ev.add_modules(texts); !added) outcome = added.error().code;
    if (outcome == "loaded") {
      if (auto set = ev.set_input(probe); !set) outcome = set.error().code;
    }
    if (outcome == "loaded") {
      // Only an error counts. An undefined allow is accepted, because several of these modules do
      // not define that rule at all.
      if (auto allow = ev.eval_rule("data.qor.policy.allow"); !allow) {
        outcome = allow.error().code;
      }
    }
    worst_ms = std::max(worst_ms, std::chrono::duration<double, std::milli>(
                                      std::chrono::steady_clock::now() - started)
                                      .count());
    benchmark::DoNotOptimize(ev);
  }
  if (worst_ms > slowest_load().ms) slowest_load() = {worst_ms, c.name};
  // The size is rounded down to whole KiB, so 60,025 bytes are shown as 58.
  state.SetLabel(std::string(c.name) + " (" + std::to_string(bytes / 1024) + " KiB): " + outcome);
}
BENCHMARK(BM_LoadAtTheBound)
    ->DenseRange(0, static_cast<int>(load_cases().size()) - 1)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();

using Decision = std::expected<std::optional<qor::core::rego::Value>, qor::core::rego::Error>;

// Runs `decide` on `ev` while another thread requests a stop `after` it has begun: the seconds
// from the request to the decision's end; `outcome` says how it ended.
double stopped_after(Evaluator& ev, std::chrono::milliseconds after, std::string& outcome,
                     const std::function<Decision(Evaluator&)>& decide) {
  // A new source for each call, since a stop that has been requested cannot be taken back. The
  // token has to be given to the evaluator before the other thread starts and before `decide`
  // runs.
  std::stop_source stop;
  ev.set_interrupt({stop.get_token(), nullptr, 0});
  // Written by the other thread and read here only after join(), which is what makes the plain
  // variable free of a data race.
  std::chrono::steady_clock::time_point requested;
  std::thread canceller([&] {
    std::this_thread::sleep_for(after);
    requested = std::chrono::steady_clock::now();
    stop.request_stop();
  });
  const Decision allow = decide(ev);
  // Taken before join(). If the decision ends early, join() still waits for the other thread's
  // sleep, and that wait is no part of the decision.
  const auto ended = std::chrono::steady_clock::now();
  canceller.join();
  outcome = allow ? "ended" : allow.error().code;
  // The difference is negative when the decision ended before the stop was requested: ending at 4
  // ms with a stop at 10 ms gives -6 ms, which is reported as 0.
  return std::max(0.0, std::chrono::duration<double>(ended - requested).count());
}

// How long a decision goes on once its call is cancelled: decisions that run to the step bound,
// stopped 10 ms in. Between two reads of the stop there is at most one operation, priced at no
// more than half the bound. The aim: within 50 ms.
void BM_CancelledAfter10ms(benchmark::State& state) {
  // These reuse AtTheBound, but the policy built below takes only the expression, so `rules` has
  // to stay empty here. The five entries have to agree with the range 0 to 4 in the registration.
  static const std::vector<AtTheBound> kSlow = {
      {"a plain loop", "", "i < 0", [] { return Json::object(); }},
      {"x in array", "", "_ = input.arguments.n in input.arguments.a",
       [] {
         return Json{{"a", integers(0, 120'000)}, {"n", -1}};
       }},
      {"regex.match, 2^14 states, 60 KB", "",
       R"(_ = regex.match("[ab]*a[ab]{14}c", input.arguments.t))",
       [] {
         return Json{{"t", random_ab(60'000)}};
       }},
      {"sort, 30000", "", "_ = sort(input.arguments.a)",
       [] {
         return Json{{"a", integers(30'000, 30'000, -1)}};
       }},
      {"regex.match, \\pL{50} compiled each step", "",
       R"(_ = regex.match(concat("", [input.arguments.p, format_int(j, 10)]), "abc"))",
       [] {
         return Json{{"p", R"(\pL{50}|)"}};
       }},
  };
  const AtTheBound& c = kSlow[static_cast<std::size_t>(state.range(0))];
  Evaluator prepared;
  const std::string policy =
      std::string("package qor.policy\nimport rego.v1\nallow if {\n") +
      "\tsome i in input.arguments.loop\n\tsome j in input.arguments.loop\n\t" + c.expression +
      "\n\tfalse\n}\n";
  if (!prepared.add_module("policy.rego", policy)) return state.SkipWithError("policy refused");
  Json arguments = c.arguments();
  arguments["loop"] = integers(0, 1'000);
  // The input is set on the prepared evaluator, so each copy starts with it already read. The 10
  // ms then fall within the evaluation and not within the reading, which has a benchmark of its
  // own below.
  if (!prepared.set_input({{"arguments", arguments}, {"server", "qor-driver"}, {"tool", "t"}})) {
    return state.SkipWithError("input refused");
  }
  std::string outcome;
  for (auto _ : state) {
    Evaluator ev = prepared;
    // SetIterationTime takes seconds, which is what stopped_after returns. With UseManualTime only
    // this number is reported, so the 10 ms before the stop do not count.
    state.SetIterationTime(
        stopped_after(ev, std::chrono::milliseconds(10), outcome,
                      [](Evaluator& e) { return e.eval_rule("data.qor.policy.allow"); }));
  }
  state.SetLabel(std::string(c.name) + ": " + outcome);
}
BENCHMARK(BM_CancelledAfter10ms)
    ->DenseRange(0, 4)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5)
    ->UseManualTime();

// Arguments near the mebibyte an input may hold (15,000 small objects) with one number a double
// holds only in part, given with their text: read, the text read for its digits, and read again
// beside it (range 0: without the text). Must end within 100 ms like any decision.
void BM_LargeArgumentsReadWithTheirText(benchmark::State& state) {
  Json items = Json::array();
  for (int i = 0; i < 15'000; ++i) {
    items.push_back({{"k", i}, {"name", "item name number " + std::to_string(i)}, {"on", true}});
  }
  // The member is inserted right after the opening brace, as text, because a double in the JSON
  // value could not carry its last digits. The result starts with {"x": 0.30000000000000001, and
  // goes on with the items.
  const std::string text = Json{{"items", items}}.dump().insert(1, "\"x\": 0.30000000000000001, ");
  // Parsed from the same text, so the value and the text describe the same arguments. In the
  // value, x is the double nearest to 0.3; the further digits are in the text alone.
  const Json arguments = Json::parse(text);
  const Json server = "qor-driver";
  const Json tool = "click";
  const Evaluator::InputMember input[] = {
      {"arguments", &arguments, state.range(0) == 1 ? std::string_view(text) : ""},
      {"server", &server},
      {"tool", &tool}};
  // With the text the digits have to come back exactly as written. Without it, the shortest form
  // of the double, 0.3, is all that can be expected.
  const char* want = state.range(0) == 1 ? "0.30000000000000001" : "0.3";
  for (auto _ : state) {
    Evaluator ev = prepared();
    if (!ev.set_input_object(input)) return state.SkipWithError("input refused");
    auto x = ev.eval_query("x := input.arguments.x");
    // The query has to give exactly one result, whose first binding is x. Checking its digits in
    // each iteration ensures that the time belongs to a read that really kept them.
    if (!x || x->size() != 1 || (*x)[0][0].value.debug_string() != want) {
      return state.SkipWithError("the digits were not kept");
    }
  }
  state.SetLabel(std::to_string(text.size()) + " bytes of text");
}
BENCHMARK(BM_LargeArgumentsReadWithTheirText)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10);

// A cancel while arguments near the mebibyte an input may hold (15,000 small objects) are read,
// 1 ms in:
// how long until set_input and the decision have ended.
void BM_CancelledWhileReadingTheInput(benchmark::State& state) {
  Evaluator prepared;
  if (!prepared.add_module("policy.rego", kPolicy)) return state.SkipWithError("policy refused");
  Json items = Json::array();
  for (int i = 0; i < 15'000; ++i) {
    items.push_back({{"k", i}, {"name", "item name number " + std::to_string(i)}, {"on", true}});
  }
  const Json arguments = {{"items", items}};
  const Json server = "qor-driver";
  const Json tool = "click";
  const Evaluator::InputMember input[] = {
      {"arguments", &arguments}, {"server", &server}, {"tool", &tool}};
  std::string outcome;
  for (auto _ : state) {
    Evaluator ev = prepared;
    state.SetIterationTime(
        stopped_after(ev, std::chrono::milliseconds(1), outcome, [&](Evaluator& e) {
          // The input is set inside the timed call, unlike in BM_CancelledAfter10ms, so that the
          // stop after 1 ms can fall within the reading. An error from this step is passed on as
          // the decision's own, which lets the label show how it ended.
          auto set = e.set_input_object(input);
          if (!set) return Decision(std::unexpected(set.error()));
          return e.eval_rule("data.qor.policy.allow");
        }));
  }
  state.SetLabel(outcome);
}
BENCHMARK(BM_CancelledWhileReadingTheInput)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10)
    ->UseManualTime();

// Policies as their authors write them: validators of a person's name, an e-mail address, an
// IBAN, a phone number and a postal address (Unicode classes, bounded repeats); a dozen and
// three dozen field checks in one policy; keyword, secret, provider-token and command scans of a
// text, and finders of letters and e-mails of any script; a command normalised with
// regex.replace, digits masked, a named secret masked keeping its name (a group), and masks with
// an unbounded repeat before what must follow, with a match on every line; a pattern made by
// concat of constants. Each over arguments of a kilobyte, 64 KB and what the 1 MiB document
// bound leaves.
struct Ordinary {
  // One policy with arguments that can be made at any size. The policy is a std::string because
  // some are put together by functions such as field_checks().
  const char* name;
  std::string policy;
  std::function<Json(std::size_t bytes)> arguments;
};

// Words of a message, a file or a command, to `bytes`.
std::string prose(std::size_t bytes) {
  static const char* const kWords[] = {"the",  "report", "copy", "files", "user",  "name",
                                       "über", "café",   "data", "2024",  "42",    "ls",
                                       "-la",  "/tmp",   "run",  "cat",   "token", "done."};
  std::string text;
  unsigned x = 7;
  while (text.size() < bytes) {
    x = x * 1103515245u + 12345u;
    // The upper bits pick one of the 18 words, and other bits put a line break after about one
    // word in 13. From the seed 7, the first step gives 52332 in the upper bits, and 52332 % 18 is
    // 6, so the text starts with "über".
    text += kWords[(x >> 16) % std::size(kWords)];
    text += (x >> 8) % 13 == 0 ? "\n" : " ";
  }
  text.resize(bytes);
  // resize() may cut through the two bytes of é or ü. Trailing bytes of the form 10xxxxxx go
  // first, then the lead byte before them, so the text stays valid UTF-8. A complete é at the very
  // end goes too, so the result may be slightly shorter than asked but not longer.
  while (!text.empty() && (static_cast<unsigned char>(text.back()) & 0xC0) == 0x80) {
    text.pop_back();
  }
  if (!text.empty() && static_cast<unsigned char>(text.back()) >= 0xC0) text.pop_back();
  return text;
}

// `value` repeated to `bytes`, whole characters.
std::string padded(const std::string& value, std::size_t bytes) {
  // A value longer than `bytes` is cut, and a shorter one is repeated. It must not be empty, or
  // the loop would not end. The last character is trimmed as in prose().
  std::string out = value;
  while (out.size() < bytes) out += value;
  out.resize(bytes);
  while (!out.empty() && (static_cast<unsigned char>(out.back()) & 0xC0) == 0x80) out.pop_back();
  if (!out.empty() && static_cast<unsigned char>(out.back()) >= 0xC0) out.pop_back();
  return out;
}

// A JSON text of records to `bytes`, as a tool might be given a payload.
std::string records_json(std::size_t bytes) {
  std::string out = R"({"records": [)";
  // The size is checked before each record, so the text passes `bytes` by at most one record and
  // the closing brackets. At 1,000,000 that is still under 1,048,576. All the roles are "reader",
  // so the policy that looks for "admin" has to go through all the records.
  for (int i = 0; out.size() < bytes; ++i) {
    out += (i > 0 ? "," : "") + std::string(R"({"id": )") + std::to_string(i) +
           R"(, "name": "user )" + std::to_string(i) +
           R"(", "role": "reader", "tags": ["a", "b"]})";
  }
  return out + "]}";
}

// A YAML manifest of containers to `bytes`.
std::string manifest_yaml(std::size_t bytes) {
  std::string out = "kind: Pod\ncontainers:\n";
  for (int i = 0; out.size() < bytes; ++i) {
    out += "- name: app-" + std::to_string(i) + "\n  image: registry.example/app:1." +
           std::to_string(i % 10) + "\n  privileged: no\n  ports: [80, 443]\n";
  }
  return out;
}

// Encodes whole groups of three bytes and leaves out one or two left over at the end, so the
// result needs no '=' and its length is a multiple of four.
std::string base64_of(const std::string& bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // Three bytes are packed into 24 bits and read back as four groups of six: "Man" becomes
    // "TWFu". The casts matter for bytes from 0x80 up, such as those of "é", which as signed
    // characters would set bits of the other groups.
    const unsigned v = static_cast<unsigned char>(bytes[i]) << 16 |
                       static_cast<unsigned char>(bytes[i + 1]) << 8 |
                       static_cast<unsigned char>(bytes[i + 2]);
    out += {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], kAlphabet[(v >> 6) & 63],
            kAlphabet[v & 63]};
  }
  return out;
}

// Lines of prose to `bytes`, each ending with `line`.
std::string lined(const std::string& line, std::size_t bytes) {
  // The lines are windows of 60 bytes into this text. Their start moves on by 97 and wraps at
  // 3,000, so it takes 3,000 lines before a start comes back, and a window ends well inside the
  // 4,000 bytes.
  const std::string words = prose(4'000);
  std::string text;
  for (std::size_t n = 0; text.size() < bytes; ++n) {
    // Whole words, so that no character is cut.
    const std::string part = words.substr((n * 97) % 3'000, 60);
    // Starts after the first space and stops at the last one, which drops the words at the edges
    // that the window may have cut.
    const std::size_t from = part.find(' ') + 1;
    text += part.substr(from, part.rfind(' ') - from) + " " + line + "\n";
  }
  return padded(text, bytes);
}

// One definition of valid_field for each field name, each with its own length limit, so that no
// two patterns are the same. Twelve fields get limits from 32 to 120; 36 fields get 64 down to 29.
// In the larger form a limit of 64 - i stays positive only for up to 64 fields.
std::string field_checks(int fields = 12) {
  std::string rules = "package qor.policy\nimport rego.v1\n";
  for (int i = 0; i < fields; ++i) {
    rules += "valid_field(\"f" + std::to_string(i) +
             "\", v) if regex.match(\"^[\\\\pL\\\\pN _.-]{1," +
             std::to_string(fields > 12 ? 64 - i : 32 + 8 * i) + "}$\", v)\n";
  }
  return rules + "allow if {\n\tevery k, v in input.arguments {\n\t\tvalid_field(k, v)\n\t}\n}\n";
}

// Joins the 50 words into a single pattern that ignores case and accepts whole words only. The
// text is meant to come from prose(), whose own word list has "token" in it. A hit makes deny
// true, and since there is no default, allow is then undefined and not false.
std::string keyword_scan() {
  static const char* const kWords[] = {
      "password", "passwd",   "secret",    "token",    "apikey", "private", "credential", "bearer",
      "session",  "cookie",   "login",     "admin",    "root",   "sudo",    "chmod",      "chown",
      "delete",   "drop",     "truncate",  "shutdown", "reboot", "format",  "mkfs",       "curl",
      "wget",     "netcat",   "bash",      "python",   "perl",   "ruby",    "node",       "eval",
      "exec",     "system",   "spawn",     "fork",     "kill",   "pkill",   "killall",    "crontab",
      "iptables", "firewall", "systemctl", "service",  "mount",  "umount",  "ssh",        "scp",
      "rsync",    "sftp"};
  std::string p = "(?i)\\\\b(";
  for (std::size_t i = 0; i < std::size(kWords); ++i) {
    p += (i > 0 ? "|" : "") + std::string(kWords[i]);
  }
  return "package qor.policy\nimport rego.v1\ndeny if regex.match(\"" + p +
         ")\\\\b\", input.arguments.text)\nallow if not deny\n";
}

// The cases for BM_OrdinaryPolicy and BM_LoadOrdinaryPolicy, each with a generator that scales its
// arguments. Most policies have no default, so a refusal shows up as "undefined" in the label.
const std::vector<Ordinary>& ordinary() {
  const auto text = [](std::size_t bytes) { return Json{{"text", prose(bytes)}}; };
  const auto command = [](std::size_t bytes) { return Json{{"command", prose(bytes)}}; };
  // The inner function keeps the pointer by value. It has to point at a string literal, as it does
  // in the calls below, because the generator is used long after this call has returned.
  const auto lines = [](const char* line) {
    return [line](std::size_t bytes) { return Json{{"text", lined(line, bytes)}}; };
  };
  static const std::vector<Ordinary> kCases = {
      {"a person's name", R"(package qor.policy
import rego.v1
allow if regex.match("^[\\p{L}\\p{M}\\s'-]{1,100}$", input.arguments.name)
)",
       [](std::size_t bytes) {
         // Even the smallest size, 1,000 bytes, is far more than the 100 characters allowed, so
         // the name is refused each time. The case measures how soon an input that is too long is
         // turned down.
         return Json{{"name", padded("Zoë O'Brien-Núñez ", bytes)}};
       }},
      {"an e-mail address", R"(package qor.policy
import rego.v1
allow if regex.match("^[\\pL\\pN._%+-]{1,64}@[\\pL\\pN.-]{1,253}\\.\\pL{2,63}$", input.arguments.to)
)",
       [](std::size_t bytes) {
         // Repeating the address brings in a second "@", which neither class admits, so the
         // anchored pattern cannot match at any of the sizes.
         return Json{{"to", padded("zoë.obrien@example.org", bytes)}};
       }},
      {"an IBAN, checked and looked for in a note", R"(package qor.policy
import rego.v1
deny if not regex.match("^[A-Z]{2}\\d{2}[A-Z0-9]{11,30}$", input.arguments.iban)
deny if regex.match("\\b[A-Z]{2}\\d{2}[A-Z0-9]{11,30}\\b", input.arguments.note)
allow if not deny
)",
       [](std::size_t bytes) {
         // The account number has the right form, and the words of prose() contain no capital
         // letters, so neither deny rule holds. The call is allowed once the whole note has been
         // searched.
         return Json{{"iban", "DE89370400440532013000"}, {"note", prose(bytes)}};
       }},
      {"a phone number", R"(package qor.policy
import rego.v1
allow if regex.match("^\\+?[0-9 ()-]{7,20}$", input.arguments.phone)
)",
       [](std::size_t bytes) {
         return Json{{"phone", padded("+34 (91) 555-0100 ", bytes)}};
       }},
      {"a postal address", R"(package qor.policy
import rego.v1
allow if regex.match("^[\\pL\\pN .,'#/-]{5,200}$", input.arguments.address)
)",
       [](std::size_t bytes) {
         return Json{{"address", padded("Calle de Alcalá 42, 3º izq., 28014 Madrid ", bytes)}};
       }},
      {"a dozen field checks", field_checks(),
       [](std::size_t bytes) {
         // The names f0 to f11 have to be those that field_checks() writes by default. f0 is
         // replaced after the loop by a text longer than its limit of 32, so "every" fails on it
         // and allow is undefined, although the other eleven values fit.
         Json fields = Json::object();
         for (int i = 0; i < 12; ++i)
           fields["f" + std::to_string(i)] = "value_" + std::to_string(i);
         fields["f0"] = padded("build-2024.final_", bytes);
         return fields;
       }},
      {"a scan for 50 keywords", keyword_scan(), text},
      {"a scan for secrets", R"(package qor.policy
import rego.v1
deny if regex.match("AKIA[0-9A-Z]{16}", input.arguments.text)
deny if regex.match("(?i)(api[_-]?key|secret|token)\\s*[:=]\\s*\\S+", input.arguments.text)
deny if regex.match("-----BEGIN [A-Z ]+PRIVATE KEY-----", input.arguments.text)
deny if regex.match("ghp_[A-Za-z0-9]{36}", input.arguments.text)
allow if not deny
)",
       text},
      {"a scan of a command", R"(package qor.policy
import rego.v1
deny if regex.match("rm\\s+-[a-z]*r[a-z]*f", input.arguments.command)
deny if regex.match("\\b(curl|wget)\\b[^|]*\\|\\s*(ba)?sh", input.arguments.command)
deny if regex.match("chmod\\s+(-R\\s+)?777", input.arguments.command)
deny if regex.match("\\bdd\\s+if=", input.arguments.command)
allow if not deny
)",
       command},
      {"a command normalised with regex.replace", R"(package qor.policy
import rego.v1
normalised := regex.replace(input.arguments.command, "\\s+", " ")
deny if contains(normalised, "rm -rf /")
allow if not deny
)",
       command},
      {"digits masked with regex.replace", R"(package qor.policy
import rego.v1
masked := regex.replace(input.arguments.text, "\\d{4}", "####")
allow if count(masked) > 0
)",
       text},
      {"a JSON payload read with json.unmarshal", R"(package qor.policy
import rego.v1
payload := json.unmarshal(input.arguments.payload)
deny if {
	some r in payload.records
	r.role == "admin"
}
allow if not deny
)",
       [](std::size_t bytes) {
         return Json{{"payload", records_json(bytes)}};
       }},
      {"a YAML manifest read with yaml.unmarshal", R"(package qor.policy
import rego.v1
manifest := yaml.unmarshal(input.arguments.manifest)
deny if {
	some c in manifest.containers
	c.privileged == true
}
allow if not deny
)",
       [](std::size_t bytes) {
         return Json{{"manifest", manifest_yaml(bytes)}};
       }},
      {"a base64 attachment decoded and scanned", R"(package qor.policy
import rego.v1
deny if contains(base64.decode(input.arguments.attachment), "PRIVATE KEY")
allow if not deny
)",
       [](std::size_t bytes) {
         // Three bytes become four characters, so 1,000 asks for 750 bytes of prose. Dividing
         // first keeps the count a multiple of three.
         return Json{{"attachment", base64_of(prose(bytes / 4 * 3))}};
       }},
      {"a URL's query read with urlquery.decode_object", R"(package qor.policy
import rego.v1
query := urlquery.decode_object(split(input.arguments.url, "?")[1])
deny if "1" in query.debug
allow if not deny
)",
       [](std::size_t bytes) {
         std::string url = "https://example.org/search?";
         while (url.size() < bytes) url += "q=caf%C3%A9+report&page=2&";
         return Json{{"url", url}};
       }},
      {"arguments checked against a JSON schema", R"(package qor.policy
import rego.v1
schema := {"type": "object", "required": ["text"], "properties": {"text": {"type": "string", "maxLength": 2000000}}}
allow if json.match_schema(input.arguments, schema)[0]
)",
       text},
      {"arguments hashed into an allow-list", R"(package qor.policy
import rego.v1
known := {"0000000000000000000000000000000000000000000000000000000000000000"}
deny if not crypto.sha256(json.marshal(input.arguments)) in known
allow if not deny
)",
       text},
      {"a scan for provider tokens", R"rego(package qor.policy
import rego.v1
deny if regex.match("AIza[0-9A-Za-z_-]{35}", input.arguments.text)
deny if regex.match("AccountKey=[A-Za-z0-9+/=]{88}", input.arguments.text)
deny if regex.match("pypi-AgEIcHlwaS5vcmc[A-Za-z0-9_-]{50,}", input.arguments.text)
deny if regex.match("[hH]eroku.{0,30}[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}", input.arguments.text)
deny if regex.match("(?i)(api|secret|token)[_-]?key\\s*[:=]\\s*['\"]?[A-Za-z0-9_\\-]{32,}", input.arguments.text)
allow if not deny
)rego",
       text},
      {"letters, e-mails and a word of any script", R"rego(package qor.policy
import rego.v1
deny if regex.match("\\pL{20}", input.arguments.text)
deny if regex.match("[\\pL\\pN._%+-]+@[\\pL\\pN.-]+\\.\\pL{2,}", input.arguments.text)
deny if regex.match("(?i)straße", input.arguments.text)
allow if not deny
)rego",
       text},
      {"a secret masked, its name kept, on every line", R"rego(package qor.policy
import rego.v1
masked := regex.replace(input.arguments.text, "(?i)(password|token)\\s*[:=]\\s*(\\S+)", "${1}=[REDACTED]")
allow if count(masked) > 0
)rego",
       lines("token: abc123")},
      {"a secret masked, its name kept, nowhere", R"rego(package qor.policy
import rego.v1
masked := regex.replace(input.arguments.text, "(?i)(password|token)\\s*[:=]\\s*(\\S+)", "${1}=[REDACTED]")
allow if count(masked) > 0
)rego",
       text},
      {"e-mails masked on every line", R"rego(package qor.policy
import rego.v1
masked := regex.replace(input.arguments.text, "[A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+\\.[A-Za-z]{2,}", "[EMAIL]")
allow if count(masked) > 0
)rego",
       lines("write to zoe.obrien@example.org")},
      {"tags stripped on every line", R"rego(package qor.policy
import rego.v1
masked := regex.replace(input.arguments.text, "<[^>]*>", "")
allow if count(masked) > 0
)rego",
       lines("<b>bold</b>")},
      {"quoted strings masked on every line", R"rego(package qor.policy
import rego.v1
masked := regex.replace(input.arguments.text, "\"[^\"]*\"", "\"*\"")
allow if count(masked) > 0
)rego",
       lines("said \"hello there\"")},
      {"markdown links kept as their text on every line", R"rego(package qor.policy
import rego.v1
masked := regex.replace(input.arguments.text, "\\[([^\\]]*)\\]\\(([^)]*)\\)", "$1")
allow if count(masked) > 0
)rego",
       lines("[docs](https://example.org/docs)")},
      {"a header masked on every line", R"rego(package qor.policy
import rego.v1
masked := regex.replace(input.arguments.text, "(?mi)^hdr:.*$", "hdr: x")
allow if count(masked) > 0
)rego",
       [](std::size_t bytes) {
         // The line break in front puts "Hdr:" at the start of a line, where the pattern's ^ needs
         // it. The capital H is matched because the pattern ignores case.
         return Json{{"text", lined("\nHdr: secret value", bytes)}};
       }},
      {"assignments masked on every line", R"rego(package qor.policy
import rego.v1
masked := regex.replace(input.arguments.text, "\\s*[:=]\\s*\\S+", "=***")
allow if count(masked) > 0
)rego",
       lines("password = hunter2")},
      {"three dozen field checks", field_checks(36),
       [](std::size_t bytes) {
         Json fields = Json::object();
         for (int i = 0; i < 36; ++i)
           fields["f" + std::to_string(i)] = "value_" + std::to_string(i);
         fields["f0"] = padded("build-2024.final_", bytes);
         return fields;
       }},
      {"a pattern made by concat", R"rego(package qor.policy
import rego.v1
pattern := concat("", ["(?i)", "(password|secret)", "\\s*[:=]"])
deny if regex.match(pattern, input.arguments.text)
allow if not deny
)rego",
       text},
  };
  return kCases;
}

// The argument sizes: a kilobyte, 64 KB, and what the 1 MiB document bound leaves.
constexpr std::size_t kOrdinarySizes[] = {1'000, 64'000, 1'000'000};

Slowest& slowest_ordinary() {
  static Slowest kSlowest;
  return kSlowest;
}

// The first argument picks the policy and the second the size. As in BM_AtTheBound, the slowest
// iteration includes the copy and the reading of the input, while loading the policy and making
// the arguments stay outside.
void BM_OrdinaryPolicy(benchmark::State& state) {
  const Ordinary& c = ordinary()[static_cast<std::size_t>(state.range(0))];
  const std::size_t bytes = kOrdinarySizes[static_cast<std::size_t>(state.range(1))];
  Evaluator prepared;
  if (auto added = prepared.add_module("policy.rego", c.policy); !added) {
    return state.SkipWithError(added.error().message.c_str());
  }
  const Json input = {
      {"arguments", c.arguments(bytes)}, {"server", "qor-driver"}, {"tool", "type_text"}};
  std::string outcome;
  double worst_ms = 0;
  for (auto _ : state) {
    const auto started = std::chrono::steady_clock::now();
    Evaluator ev = prepared;
    if (auto set = ev.set_input(input); !set) {
      return state.SkipWithError(set.error().message.c_str());
    }
    auto allow = ev.eval_rule("data.qor.policy.allow");
    worst_ms = std::max(worst_ms, std::chrono::duration<double, std::milli>(
                                      std::chrono::steady_clock::now() - started)
                                      .count());
    outcome = !allow                        ? allow.error().code
              : !allow->has_value()         ? "undefined"
              : (*allow)->as_bool() == true ? "allowed"
                                            : "refused";
    benchmark::DoNotOptimize(allow);
  }
  const std::string name = std::string(c.name) + ", " + std::to_string(bytes) + " B";
  // The name includes the size, so the summary says at which of the three sizes the slowest
  // decision was seen.
  if (worst_ms > slowest_ordinary().ms) slowest_ordinary() = {worst_ms, name};
  state.SetLabel(name + ": " + outcome);
}
// Runs every policy at all three sizes. The second list holds indexes into kOrdinarySizes, not
// byte counts, so a size added there needs its index added here.
BENCHMARK(BM_OrdinaryPolicy)
    ->ArgsProduct({benchmark::CreateDenseRange(0, static_cast<int>(ordinary().size()) - 1, 1),
                   {0, 1, 2}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5)
    ->UseRealTime();

Slowest& slowest_ordinary_load() {
  static Slowest kSlowest;
  return kSlowest;
}

// Times only the parsing and compiling of the policy, so no arguments are made. Each load is
// compared with the record inside the loop, and one that ends in an error counts too, with its
// code shown in the label.
void BM_LoadOrdinaryPolicy(benchmark::State& state) {
  const Ordinary& c = ordinary()[static_cast<std::size_t>(state.range(0))];
  std::string outcome = "loaded";
  for (auto _ : state) {
    const auto started = std::chrono::steady_clock::now();
    Evaluator ev;
    if (auto added = ev.add_module("policy.rego", c.policy); !added) outcome = added.error().code;
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started)
            .count();
    if (ms > slowest_ordinary_load().ms) slowest_ordinary_load() = {ms, c.name};
    benchmark::DoNotOptimize(ev);
  }
  state.SetLabel(std::string(c.name) + ": " + outcome);
}
BENCHMARK(BM_LoadOrdinaryPolicy)
    ->DenseRange(0, static_cast<int>(ordinary().size()) - 1)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();

}  // namespace

// Runs the selected benchmarks, then prints the slowest case of each family. The time goals are
// shown and not enforced: the exit status is 0 however long a case took.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Stops before anything runs if an option was not understood, so that a mistyped filter does not
  // start the full and lengthy run.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // A family left out by a filter still has 0 here, so its line is not printed. The same holds for
  // the three tests below.
  if (slowest().ms > 0) {
    std::printf("slowest decision at the bound: %.1f ms (%s)\n", slowest().ms,
                slowest().name.c_str());
  }
  if (slowest_load().ms > 0) {
    std::printf("slowest load: %.1f ms (%s)\n", slowest_load().ms, slowest_load().name.c_str());
  }
  if (slowest_ordinary().ms > 0) {
    std::printf("slowest decision of an ordinary policy: %.1f ms (%s)\n", slowest_ordinary().ms,
                slowest_ordinary().name.c_str());
  }
  if (slowest_ordinary_load().ms > 0) {
    std::printf("slowest load of an ordinary policy: %.1f ms (%s)\n", slowest_ordinary_load().ms,
                slowest_ordinary_load().name.c_str());
  }
  return 0;
}
