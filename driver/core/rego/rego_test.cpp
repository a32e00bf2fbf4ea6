// The evaluator as the policy engine uses it: loading modules one by one, the boolean or
// undefined allow rule, errors and their codes, limits, copies, and exact numbers.
#include "driver/core/rego/rego.h"

#include <gtest/gtest.h>

#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "driver/core/rego/compiler.h"
#include "driver/core/rego/eval.h"
#include "driver/core/rego/number.h"

namespace qor::core::rego {
namespace {

// Checks the evaluator mostly through its public interface, from loading modules to exact numbers.
// Small helpers carry the flow: one loads modules, one copies an evaluator, sets an input and
// reduces the allow rule to an optional boolean, and others run queries and compare values in
// their printed form. Many tests walk a table of cases, often with a fresh evaluator for each so
// that no case depends on another. One test goes below the interface and runs a compiled program
// directly, to reach a bound the public limits don't carry.
constexpr const char* kAllow = "data.qor.policy.allow";

// An input that names none of the tools the rules below ask for, so those rules load and evaluate
// without deciding anything.
nlohmann::json probe() { return {{"server", "qor-driver"}, {"tool", ""}, {"arguments", {}}}; }

nlohmann::json call(const std::string& tool, nlohmann::json arguments) {
  return {{"arguments", std::move(arguments)}, {"server", "qor-driver"}, {"tool", tool}};
}

// Uses EXPECT rather than ASSERT because the function returns a value, and ASSERT may only be used
// where the function returns void. After a failed module the evaluator is returned with those that
// did load.
Evaluator load(std::initializer_list<std::pair<const char*, const char*>> modules) {
  Evaluator ev;
  for (const auto& [name, text] : modules) {
    const auto added = ev.add_module(name, text);
    EXPECT_TRUE(added) << name << ": " << added.error().message;
  }
  return ev;
}

// Takes the evaluator by value, so the input is set on a copy and the caller's evaluator keeps its
// own. An empty result stands for undefined as well as for a value that is not a boolean; an
// evaluation error is reported as a test failure on top.
std::optional<bool> decide(Evaluator ev, const nlohmann::json& input) {
  EXPECT_TRUE(ev.set_input(input));
  const auto v = ev.eval_rule(kAllow);
  EXPECT_TRUE(v) << v.error().message;
  if (!v || !*v) return std::nullopt;
  return (*v)->as_bool();
}

// A query whose one solution binds x to `value`, as written.
struct QueryCase {
  const char* query;
  const char* value;
};

// One evaluator serves all the cases, since a query leaves nothing behind in it. An ASSERT that
// fails here leaves this helper and skips the cases after it, but doesn't end the calling test.
void expect_values(std::span<const QueryCase> cases) {
  Evaluator ev;
  for (const QueryCase& c : cases) {
    const auto r = ev.eval_query(c.query);
    ASSERT_TRUE(r) << c.query << ": " << r.error().message;
    // Exactly one solution is required before [0][0] is read: with none the index would be out of
    // range. The queries passed in bind x alone, so the first binding is x.
    ASSERT_EQ(r->size(), 1u) << c.query;
    EXPECT_EQ((*r)[0][0].value.debug_string(), c.value) << c.query;
  }
}

TEST(RegoPolicy, AllowUndefinedForTheProbeLoadsAndDecidesLater) {
  const Evaluator ev = load({{"policy.rego", R"(package qor.policy
import rego.v1
allow if {
	input.tool == "click"
	input.arguments.x >= 0
}
)"}});
  // A copy takes the probe, leaving the loaded evaluator without an input for the decisions that
  // follow.
  Evaluator probing = ev;
  ASSERT_TRUE(probing.set_input(probe()));
  const auto v = probing.eval_rule(kAllow);
  ASSERT_TRUE(v);
  EXPECT_FALSE(v->has_value());  // undefined, not an error

  EXPECT_EQ(decide(ev, call("click", {{"x", 3}})), true);
  // The tool matches but -3 >= 0 doesn't hold, so the body fails. The rule has no default, hence
  // undefined and not false.
  EXPECT_EQ(decide(ev, call("click", {{"x", -3}})), std::nullopt);
  EXPECT_EQ(decide(ev, call("type_text", {{"x", 3}})), std::nullopt);
}

TEST(RegoPolicy, NonBooleanValuesAreReadBackInTheirDebugForm) {
  struct Case {
    const char* rule;
    const char* shown;
  };
  // Each value is something other than a boolean and is compared as printed: 1.50 loses its
  // trailing zero, and a set inside an array keeps its braces.
  for (const Case& c : {Case{R"(allow := "yes")", R"("yes")"}, Case{"allow := 1.50", "1.5"},
                        Case{R"(allow := {"a": [1, {2}]})", R"({"a": [1, {2}]})"},
                        Case{"allow := set()", "set()"}, Case{"allow := null", "null"}}) {
    // The pointer comes from a temporary string that lives until the end of this statement. That
    // is long enough, because add_modules copies each module's text into the program's sources.
    Evaluator ev = load({{"p.rego", (std::string("package qor.policy\n") + c.rule).c_str()}});
    ASSERT_TRUE(ev.set_input(probe()));
    const auto v = ev.eval_rule(kAllow);
    ASSERT_TRUE(v && v->has_value()) << c.rule;
    // The value was just shown to be defined, so an empty result here means "not a boolean" and
    // can't be mistaken for undefined.
    EXPECT_EQ((*v)->as_bool(), std::nullopt) << c.rule;
    EXPECT_EQ((*v)->debug_string(), c.shown);
  }
}

TEST(RegoPolicy, ModulesLoadInOrderAndMayCallFunctionsOfLaterOnes) {
  Evaluator ev;
  // Adding succeeds although the function is unknown: the failure is kept with the program and
  // thrown by the first evaluation, not by the load.
  ASSERT_TRUE(ev.add_module("a.rego", R"(package qor.policy
allow if data.lib.permitted(input.tool)
)"));
  // Until b.rego defines the function, nothing can be evaluated.
  const auto early = ev.eval_rule(kAllow);
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().code, "rego_type_error");
  // The place is that of the call, on the second line of a.rego, so the message points to the
  // caller of the missing function.
  EXPECT_NE(early.error().message.find("a.rego:2:"), std::string::npos) << early.error().message;
  EXPECT_NE(early.error().message.find("undefined function data.lib.permitted"), std::string::npos);

  // Compiles both sources afresh, and with the function now defined no failure is left pending.
  ASSERT_TRUE(ev.add_module("b.rego", R"(package lib
permitted(t) if t in {"click", "scroll"}
)"));
  EXPECT_EQ(decide(ev, call("scroll", {})), true);
  EXPECT_EQ(decide(ev, call("drag", {})), std::nullopt);
}

TEST(RegoPolicy, AModuleThatDoesNotCompileIsNotAdded) {
  // Referring to data.qor.policy.q before anything defines it is allowed, because a missing part
  // of data is merely undefined. This differs from a missing function, which blocks evaluation.
  Evaluator ev = load({{"a.rego", "package qor.policy\nallow := data.qor.policy.q\n"}});
  // Closes a cycle: allow reads q and q reads allow. Neither module is recursive alone, so the
  // error can only come from compiling them together.
  const auto added = ev.add_module("b.rego", "package qor.policy\nq := allow\n");
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error().code, "rego_recursion_error");
  EXPECT_NE(added.error().message.find("is recursive: "), std::string::npos);
  EXPECT_NE(added.error().message.find("data.qor.policy.allow -> data.qor.policy.q"),
            std::string::npos)
      << added.error().message;
  // a.rego alone still evaluates: b.rego left nothing behind.
  ASSERT_TRUE(ev.set_input(probe()));
  const auto v = ev.eval_rule(kAllow);
  ASSERT_TRUE(v);
  // With b.rego refused, q still has no definition, so allow is undefined rather than an error.
  EXPECT_FALSE(v->has_value());
}

TEST(RegoPolicy, ModulesAddedTogetherFailWhereOneByOneTheyWould) {
  // Each list fails at the module named, with the error adding them one by one gives there.
  const std::string ok = "package qor.policy\nallow if input.tool == \"click\"\n";
  // Harmless until loop_b is present too, so a list holding both must fail at loop_b and not at
  // this one.
  const std::string loop_a = "package qor.policy\nallow := data.qor.policy.q\n";
  const std::string loop_b = "package qor.policy\nq := allow\n";
  const std::string broken = "package qor.policy\nallow if {\n";
  // Makes allow a partial set, which conflicts with the complete rule in `ok`. The text compiles
  // by itself and fails only after a module that defines allow otherwise.
  const std::string kind = "package qor.policy\nallow contains 1\n";
  // Exactly the 200 bytes allowed below.
  const std::string at_limit = ok + std::string(199 - ok.size(), '#') + "\n";
  struct Case {
    std::vector<std::string> texts;
    std::size_t failed;  // past the last: none fails
  };
  // The lists lead the search by halves along different ways. In the fourth, the prefixes of 2 and
  // 3 modules compile and that of 4 fails, so index 3 is reported with the recursion error and the
  // broken module after it is never blamed. In the fifth, the size check stops at index 2 before
  // the broken module is compiled.
  std::vector<Case> cases = {
      {{ok, ok, ok}, 3},
      {{ok, broken, ok, ok}, 1},
      {{ok, ok, ok, ok, ok, kind}, 5},
      {{loop_a, ok, ok, loop_b, broken}, 3},
      {{ok, ok, "package qor.policy\n" + std::string(300, '#'), broken}, 2},
      {{ok, at_limit, ok}, 3},
      {{ok, at_limit + "#", ok}, 1},
  };
  Limits limits;
  limits.max_module_bytes = 200;
  for (const Case& c : cases) {
    std::vector<Evaluator::ModuleText> modules;
    std::vector<std::string> names;
    // All names are stored before the next loop takes views of them. Filling both vectors in one
    // loop could reallocate `names` and leave earlier views pointing at moved strings.
    for (std::size_t i = 0; i < c.texts.size(); ++i) names.push_back(std::to_string(i) + ".rego");
    for (std::size_t i = 0; i < c.texts.size(); ++i) modules.push_back({names[i], c.texts[i]});
    SCOPED_TRACE(c.failed);
    Evaluator one_by_one;
    one_by_one.set_limits(limits);
    std::optional<Error> first;
    for (const auto& m : modules) {
      if (auto added = one_by_one.add_module(m.name, m.text); !added) {
        first = added.error();
        // Stops at the first failure, since adding further modules would go beyond what the
        // combined call reports.
        break;
      }
    }
    Evaluator together;
    together.set_limits(limits);
    // A value that matches no index in the lists, so the comparison below fails unless add_modules
    // has written to it.
    std::size_t failed = 99;
    const auto added = together.add_modules(modules, &failed);
    EXPECT_EQ(added.has_value(), c.failed == c.texts.size());
    // On success there is no error to compare and `failed` is left untouched.
    if (added) continue;
    EXPECT_EQ(failed, c.failed);
    ASSERT_TRUE(first);
    // The whole message is compared, which ties the search by halves to the error of the shortest
    // failing list and not just to the right index.
    EXPECT_EQ(added.error().message, first->message);
    // Nothing was added: the evaluator has no policy.
    ASSERT_TRUE(together.set_input(probe()));
    // Dereferencing gives the optional value, and empty means undefined. Even the modules before
    // the failing one must be absent, otherwise a partly loaded policy could decide.
    EXPECT_FALSE(*together.eval_rule(kAllow));
  }
}

TEST(RegoPolicy, LoadErrorsNameTheirPlaceAndKind) {
  struct Case {
    const char* text;
    const char* code;
    const char* part;  // a piece of the message
  };
  const Case cases[] = {
      {"package p\nallow if {\n  input.x ==\n", "rego_parse_error", "m.rego:4:"},
      {"package p\nallow if { x > 1 }\n", "rego_unsafe_var_error", "var x is unsafe"},
      {"package p\nallow if { not input[x] }\n", "rego_unsafe_var_error", "var x is unsafe"},
      {"package p\nf(x) := f(x)\n", "rego_recursion_error", "rule data.p.f is recursive"},
      {"package p\nq if data.p.s[_]\ns.t := r\nr := q\n", "rego_recursion_error",
       "rule data.p.q is recursive: data.p.q -> data.p.s.t -> data.p.r -> data.p.q"},
      {"package p\nq if data\n", "rego_recursion_error",
       "rule data.p.q is recursive: data.p.q -> data.p.q"},
      {"package p\nallow if { count(1, 2, 3) }\n", "rego_type_error", "arity mismatch"},
      {"package p\nallow := 1\nallow.x := 2\n", "rego_type_error", "conflicts with other rules"},
      {"package p\ndefault allow := 1\ndefault allow := 2\n", "rego_type_error",
       "multiple default rules data.p.allow"},
      {"package p\nallow if { x := 1; x := 2 }\n", "rego_compile_error", "var x assigned above"},
      {"package p\nx := {\"a\": 1, \"b\": 2, \"a\": 3}\n", "rego_compile_error",
       "object keys must be unique"},
      {"package p\nallow := \"\xff\"\n", "rego_parse_error", "not valid UTF-8"},
  };
  for (const Case& c : cases) {
    // A fresh evaluator keeps the cases apart, since several of them define rules in the same
    // package.
    Evaluator ev;
    const auto added = ev.add_module("m.rego", c.text);
    ASSERT_FALSE(added) << c.text;
    EXPECT_EQ(added.error().code, c.code) << added.error().message;
    EXPECT_NE(added.error().message.find(c.part), std::string::npos) << added.error().message;
  }
}

TEST(RegoPolicy, ConstructsOutsideTheSupportedSetAreRefusedByName) {
  struct Case {
    const char* text;
    const char* construct;
  };
  // A refused built-in counts wherever it is named: time.now_ns is refused as a call and also as
  // the target of `with`, where it would only be replaced.
  const Case cases[] = {
      {"package p\nallow if http.send({})\n", "built-in function http.send"},
      {"package p\nallow if time.now_ns() > 0\n", "built-in function time.now_ns"},
      {"package p\nallow if count([]) with time.now_ns as 1\n", "built-in function time.now_ns"},
      {"package p\nimport future.strict\n", "import of future.strict"},
      {"package p\nallow if -input.x < 0\n", "unary minus on a non-number"},
      {"package p\nmsg := $\"tool {input.tool}\"\n", "template strings"},
  };
  for (const Case& c : cases) {
    Evaluator ev;
    const auto added = ev.add_module("m.rego", c.text);
    ASSERT_FALSE(added) << c.text;
    EXPECT_EQ(added.error().code, "rego_unsupported_error") << added.error().message;
    // Callers may show or match the construct by itself, so it is compared exactly; the message
    // has to contain the same words.
    EXPECT_EQ(added.error().construct, c.construct);
    EXPECT_NE(added.error().message.find(c.construct), std::string::npos) << added.error().message;
  }
}

TEST(RegoPolicy, ConflictingValuesAreAnEvaluationError) {
  Evaluator ev = load({{"p.rego", R"(package qor.policy
allow if input.tool == "click"
allow := false if input.tool != ""
)"}});
  // For this input both bodies hold: the tool is "click", which gives true, and it is not empty,
  // which gives false. Two different values for one complete rule are an error, never a choice
  // between them.
  ASSERT_TRUE(ev.set_input(call("click", {})));
  const auto v = ev.eval_rule(kAllow);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().code, "eval_conflict_error");
  EXPECT_NE(v.error().message.find("complete rules must not produce multiple outputs"),
            std::string::npos);
}

TEST(RegoPolicy, AConflictIsWordedAsTheReferenceEvaluatorWordsIt) {
  // The rule asked for names itself when it alone, or an else branch, gave the second value;
  // a second rule's head, or a rule reached from another, gives the general text.
  const std::string named = "rule data.qor.policy.allow produced conflicting values";
  const std::string general = "complete rules must not produce multiple outputs";
  struct Case {
    const char* rules;
    std::string text;
  };
  // In the first case one rule yields true and then false by itself, so it is named. In the third
  // the second value comes from an else branch, also named. In the second and fifth it comes from
  // the head of another rule, and in the last the conflict lies in q, reached through allow, so
  // both get the general text.
  const Case cases[] = {
      {"allow := x if some x in [true, false]\n", named},
      {"allow := true\nallow := false\n", general},
      {"allow if false\nelse := false\n\nallow if false\nelse := true\n", named},
      {"allow if false\nelse := x if some x in [true, false]\n", named},
      {"allow := false if false\nelse := true\n\nallow := false\n", general},
      {"allow if q\nq if false\nelse := true\n\nq if false\nelse := false\n", general},
  };
  for (const Case& c : cases) {
    Evaluator ev;
    ASSERT_TRUE(ev.add_module("p.rego", std::string("package qor.policy\n\n") + c.rules))
        << c.rules;
    ASSERT_TRUE(ev.set_input(probe()));
    const auto v = ev.eval_rule(kAllow);
    ASSERT_FALSE(v) << c.rules;
    EXPECT_EQ(v.error().code, "eval_conflict_error") << c.rules;
    EXPECT_NE(v.error().message.find(c.text), std::string::npos) << c.rules << v.error().message;
  }
}

TEST(RegoPolicy, RulesDisagreeingAtOnePlaceNameARuleThatGaveAValueThere) {
  struct Case {
    const char* rules;
    const char* place;
  };
  const Case cases[] = {
      {"p[q].r := {\"s\": 1} if q := \"q\"\np.q.r.s := 2\n", "p.rego:3: "},
      {"p.a := {2}\np[x] contains 3 if x := \"a\"\n", "p.rego:3: "},
      {"p[k] := {1} if k := \"a\"\np.a contains 2\n", "p.rego:4: "},
      {"p[x] contains 1 if x := \"a\"\np.a.b := 1\n", "p.rego:3: "},
  };
  for (const Case& c : cases) {
    Evaluator ev;
    // Appending a rule that reads p makes the evaluator build p whole, which is when the values of
    // its rules meet at one place.
    ASSERT_TRUE(
        ev.add_module("p.rego", std::string("package qor.policy\n\n") + c.rules + "allow if p\n"))
        << c.rules;
    ASSERT_TRUE(ev.set_input(probe()));
    const auto v = ev.eval_rule(kAllow);
    ASSERT_FALSE(v) << c.rules;
    EXPECT_EQ(v.error().message,
              std::string(c.place) + "eval_conflict_error: object keys must be unique")
        << c.rules;
  }
}

TEST(RegoPolicy, FailingBuiltinsAreUndefinedUnlessErrorsAreStrict) {
  Evaluator ev = load({{"p.rego", R"(package qor.policy
allow if 10 / input.arguments.n > 1
allow if regex.match(input.arguments.pattern, "x")
)"}});
  // Makes both bodies fail inside a built-in: n is 0, so the division fails, and "(" is not a
  // valid regular expression.
  ASSERT_TRUE(ev.set_input(call("click", {{"n", 0}, {"pattern", "("}})));
  const auto lenient = ev.eval_rule(kAllow);
  ASSERT_TRUE(lenient);
  // With errors lenient each failing call is undefined, so neither rule gives a value and the
  // decision is undefined.
  EXPECT_FALSE(lenient->has_value());

  // Takes effect on the next evaluation; neither the module nor the input has to be set again.
  ev.set_strict_builtin_errors(true);
  const auto strict = ev.eval_rule(kAllow);
  ASSERT_FALSE(strict);
  EXPECT_EQ(strict.error().code, "eval_builtin_error");
  EXPECT_NE(strict.error().message.find("p.rego:2: eval_builtin_error: div: divide by zero"),
            std::string::npos)
      << strict.error().message;
}

TEST(RegoPolicy, RegularExpressionsRunInLinearTime) {
  Evaluator ev = load({{"p.rego", R"(package qor.policy
allow if regex.match("^(a+)+$", input.arguments.text)
)"}});
  // Exponential for a backtracking engine; immediate for RE2.
  EXPECT_EQ(decide(ev, call("type_text", {{"text", std::string(5000, 'a') + "b"}})), std::nullopt);
  // Matching the same length successfully shows that the empty result above comes from the
  // trailing "b" and not from a limit.
  EXPECT_EQ(decide(ev, call("type_text", {{"text", std::string(5000, 'a')}})), true);
}

TEST(RegoPolicy, EvaluationStepsAreBounded) {
  Evaluator ev = load({{"p.rego", R"(package qor.policy
allow if {
	some i in numbers.range(1, input.arguments.n)
	i < 0
}
)"}});
  Limits limits;
  limits.max_steps = 10'000;
  ev.set_limits(limits);
  // Walks 1000 numbers, none below 0, and finishes inside the bound. The empty result is therefore
  // a completed evaluation, since decide would have reported an error.
  EXPECT_EQ(decide(ev, call("zoom", {{"n", 1000}})), std::nullopt);
  // A thousand million numbers can't be walked in 10000 steps, so the evaluation has to be cut
  // short instead of running on or filling memory.
  ASSERT_TRUE(ev.set_input(call("zoom", {{"n", 1'000'000'000}})));
  const auto v = ev.eval_rule(kAllow);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().code, "eval_limit_error");
  // The message carries the bound that was set, which shows it comes from these limits and not
  // from the defaults.
  EXPECT_NE(v.error().message.find("10000 steps"), std::string::npos) << v.error().message;
}

// An input whose texts take a built-in thousands of steps to walk (250 KB), or a few (60 B).
nlohmann::json texts(std::size_t size) {
  std::string wide;
  // Size / 4 characters of two bytes make size / 2 bytes: for 250000 that is 62500 code points in
  // 125000 bytes. Bytes and code points differ, so built-ins priced by either can be told apart.
  for (std::size_t i = 0; i < size / 4; ++i) wide += "\u00E9";  // two bytes each
  // `half` is both a prefix and a suffix of `text`. `other` has the length of `half` and differs
  // only in its last byte, so comparing the two walks nearly all of it. `n` points two places
  // before the end, so a substring from there must pass everything before it. At size 60 both
  // lists are empty, as 60 / 1000 is 0.
  return call("type_text", {{"text", std::string(size, 'a')},
                            {"half", std::string(size / 2, 'a')},
                            {"other", std::string(size / 2 - 1, 'a') + "b"},
                            {"spaces", std::string(size, ' ')},
                            {"wide", wide},
                            {"n", size - 2},
                            {"items", std::vector<std::string>(size / 1000, std::string(100, 'a'))},
                            {"bs", std::vector<std::string>(size / 1000, "b")}});
}

TEST(RegoPolicy, BuiltInsArePricedByTheTextTheyWalk) {
  // A step is 64 bytes copied or compared, 8 bytes searched, 4 code points decoded, 1.3 code
  // points case-mapped outside ASCII. Each expression walks one of the long texts (250 KB) and
  // so costs more than its bound; the short texts cost each far less.
  struct Case {
    // Placed in a rule body behind `_ =`, so its value doesn't decide anything.
    const char* expression;
    // Below the price of the long text and above that of the short one. Searching 250000 bytes at
    // 8 a step costs 31250, over the 25000 given to contains; comparing 125000 bytes at 64 a step
    // costs about 1953, over the 1500 given to startswith.
    std::uint64_t bound;
  };
  const Case cases[] = {
      {R"(contains(input.arguments.text, "b"))", 25'000},
      {R"(startswith(input.arguments.text, input.arguments.half))", 1'500},
      {R"(endswith(input.arguments.text, input.arguments.half))", 1'500},
      {R"(lower(input.arguments.text))", 3'000},
      {R"(lower(input.arguments.wide))", 14'000},
      {R"(upper(input.arguments.wide))", 14'000},
      {R"(trim(input.arguments.spaces, " "))", 25'000},
      {R"(trim_right(input.arguments.spaces, " "))", 25'000},
      {R"(trim(input.arguments.text, " "))", 3'000},
      {R"(trim("x", input.arguments.spaces))", 25'000},
      {R"(trim_space(input.arguments.spaces))", 25'000},
      {R"(trim_prefix(input.arguments.text, "a"))", 3'000},
      {R"(trim_suffix(input.arguments.text, "a"))", 3'000},
      {R"(substring(input.arguments.text, input.arguments.n, 1))", 25'000},
      {R"(substring(input.arguments.text, 0, input.arguments.n))", 33'000},
      {R"(indexof(input.arguments.other, "b"))", 25'000},
      {R"(indexof_n(input.arguments.other, "b"))", 25'000},
      {R"(indexof_n(input.arguments.text, "a"))", 200'000},
      {R"(strings.count(input.arguments.text, "b"))", 25'000},
      {R"(strings.count(input.arguments.text, ""))", 25'000},
      {R"(strings.reverse(input.arguments.text))", 46'000},
      {R"(split(input.arguments.text, ""))", 200'000},
      {R"(split(input.arguments.text, "b"))", 25'000},
      {R"(replace(input.arguments.text, "b", "c"))", 25'000},
      {R"(strings.replace_n({"b": "c"}, input.arguments.text))", 25'000},
      {R"(strings.replace_n({"": "-"}, input.arguments.text))", 200'000},
      {R"(strings.any_prefix_match(input.arguments.items, input.arguments.bs))", 7'000},
      {R"(strings.any_suffix_match(input.arguments.text, input.arguments.half))", 1'500},
      {R"(count(input.arguments.wide))", 12'000},
      {R"(regex.match("b", input.arguments.text))", 12'000},
      {R"(concat("", [input.arguments.text]))", 3'000},
      {R"(input.arguments.other == input.arguments.half)", 1'500},
      {R"(input.arguments.other > input.arguments.half)", 1'500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expression);
    // Unifying with the wildcard holds for any defined value, including false. So contains(...,
    // "b") over a text of only "a" still lets allow be true when the evaluation completes.
    Evaluator ev = load(
        {{"p.rego",
          (std::string("package qor.policy\nallow if { _ = ") + c.expression + " }\n").c_str()}});
    Limits limits;
    limits.max_steps = c.bound;
    ev.set_limits(limits);
    // The short input must decide under the very bound the long one breaks. Without this, a bound
    // too small for the expression itself would pass as a correct price.
    EXPECT_EQ(decide(ev, texts(60)), true);
    ASSERT_TRUE(ev.set_input(texts(250'000)));
    const auto v = ev.eval_rule(kAllow);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().code, "eval_limit_error");
  }
}

TEST(RegoPolicy, OneTextIsCaseMappedOncePerDecision) {
  // Lowering the text for every item would cost 100 walks of it; once fits the bound (and
  // within half of it, what one operation may take).
  Evaluator ev = load({{"p.rego", R"(package qor.policy
import rego.v1
allow if {
	some w in input.arguments.items
	startswith(lower(input.arguments.text), w)
}
)"}});
  Limits limits;
  // Lowering 600000 bytes once, at 64 bytes a step, costs 9375 steps: below half the bound, which
  // is 10000. Doing it for each of the 100 items would cost 937500.
  limits.max_steps = 20'000;
  ev.set_limits(limits);
  std::vector<std::string> items(100, "b");
  // Only the last item matches the lowered text, so the rule has to try all the others first, each
  // of them asking for lower of the same text.
  items.back() = "aa";
  const std::string text(600'000, 'A');
  EXPECT_EQ(decide(ev, call("type_text", {{"text", text}, {"items", items}})), true);
}

TEST(RegoPolicy, TextBuiltInsKeepTheirResults) {
  // The rewritten walks give what they gave before, multi-byte characters included.
  const QueryCase cases[] = {
      {R"(x := trim("¡¡hola!!", "!¡"))", R"("hola")"},
      {R"(x := trim_left("ééaé", "é"))", R"("aé")"},
      {R"(x := trim_right("aéé", "é"))", R"("a")"},
      {R"(x := trim("", "a"))", R"("")"},
      {R"(x := trim("aaa", "a"))", R"("")"},
      {R"(x := trim_space("\u3000 día \t"))", R"("día")"},
      {R"(x := substring("añbç", 1, 2))", R"("ñb")"},
      {R"(x := substring("añbç", 1, -1))", R"("ñbç")"},
      {R"(x := substring("añbç", 4, 1))", R"("")"},
      {R"(x := substring("añbç", 9, 1))", R"("")"},
      {R"(x := substring("añbç", 3, 9))", R"("ç")"},
      {R"(x := indexof("ñaña", "ña"))", "0"},
      {R"(x := indexof("aña", "a"))", "0"},
      {R"(x := indexof("ñña", "a"))", "2"},
      {R"(x := indexof("ñña", "b"))", "-1"},
      {R"(x := indexof_n("ñaaña", "a"))", "[1, 2, 4]"},
      {R"(x := indexof_n("aaaa", "aa"))", "[0, 1, 2]"},
      {R"(x := strings.count("aaaa", "aa"))", "2"},
      {R"(x := strings.count("añb", ""))", "4"},
      {R"(x := split("a,b,,c", ","))", R"(["a", "b", "", "c"])"},
      {R"(x := split("añ", ""))", R"(["a", "ñ"])"},
      {R"(x := replace("abab", "ab", "x"))", R"("xx")"},
      {R"(x := strings.replace_n({"ab": "x", "b": "y"}, "abb"))", R"("xy")"},
      // An empty pattern goes between code points, never inside one.
      {R"(x := strings.replace_n({"": "-"}, "añ"))", R"("-a-ñ-")"},
      {R"(x := strings.reverse("añb"))", R"("bña")"},
      {R"(x := lower("ÁbC"))", R"("ábc")"},
      {R"(x := upper("ábc"))", R"("ÁBC")"},
      {R"(x := contains("abc", ""))", "true"},
      {R"(x := contains("ab", "abc"))", "false"},
      {R"(x := strings.any_suffix_match(["x.txt", "y"], [".md", ".txt"]))", "true"},
  };
  // Positions and lengths in the cases count code points: substring("añbç", 1, 2) is "ñb" although
  // ñ takes two bytes. Matches may overlap for indexof_n, which finds "aa" in "aaaa" at 0, 1 and
  // 2, but not for strings.count, which finds 2. An empty pattern counts one more than the code
  // points, 4 for "añb".
  expect_values(cases);
  // What one function kept for a text is not another's: one text lowered, raised, lowered.
  Evaluator ev;
  // The last lower comes after upper on the same text, so a result kept by text alone, without the
  // function, would return the raised form.
  const auto r = ev.eval_query(R"(s := "ÁbC"; x := [lower(s), upper(s), lower(s)])");
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_EQ(r->size(), 1u);
  // The query names two variables, s and x, so the binding is looked up by name rather than by its
  // position.
  for (const auto& binding : (*r)[0]) {
    if (binding.name == "x") {
      EXPECT_EQ(binding.value.debug_string(), R"(["ábc", "ÁBC", "ábc"])");
    }
  }
}

TEST(RegoPolicy, RulesNestedBeyondTheLimitFailInsteadOfExhaustingTheStack) {
  std::string text = "package p\nr0 := 1\n";
  // Each rule adds 1 to the one before it, so rule number i has the value i + 1, and asking for it
  // opens i further rules before the first addition can finish.
  for (int i = 1; i <= 200; ++i) {
    text += "r" + std::to_string(i) + " := r" + std::to_string(i - 1) + " + 1\n";
  }
  Evaluator ev = load({{"deep.rego", text.c_str()}});
  // Fifty nested rules stay within the limit and give 51. The module loads whole, because depth is
  // met only when a rule is evaluated.
  const auto shallow = ev.eval_rule("data.p.r50");
  ASSERT_TRUE(shallow && shallow->has_value()) << shallow.error().message;
  EXPECT_EQ((*shallow)->debug_string(), "51");
  const auto deep = ev.eval_rule("data.p.r200");
  ASSERT_FALSE(deep);
  // Rego allows such a chain, so the refusal has to be an error with a code and not an undefined
  // value, which a policy could read as an answer.
  EXPECT_EQ(deep.error().code, "eval_limit_error");
}

TEST(RegoPolicy, ValuesDoublingThroughSharedPartsAreRefused) {
  // Each rule holds its predecessor twice: small in memory, but 2^40 leaves to walk or print.
  std::string text = "package p\nr0 := 1\n";
  // Every round doubles the leaves: r1 has 2, r2 has 4, r10 has 1024.
  for (int i = 1; i <= 40; ++i) {
    text += "r" + std::to_string(i) + " := [r" + std::to_string(i - 1) + ", r" +
            std::to_string(i - 1) + "]\n";
  }
  // Printing has to visit every leaf, so sharing the parts doesn't help here.
  text += "allow if sprintf(\"%v\", [r40]) != \"\"\n";
  Evaluator ev = load({{"p.rego", text.c_str()}});
  const auto v = ev.eval_rule("data.p.allow");
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().code, "eval_limit_error");
  // The text tells this refusal apart from other failures with the same code, such as running out
  // of steps.
  EXPECT_NE(v.error().message.find("value too large"), std::string::npos) << v.error().message;
}

TEST(RegoPolicy, LongBodiesStopAtTheStackBoundInsteadOfOverflowing) {
  std::string text = "package p\nallow if {\n";
  // All the expressions hold for the input built below, so evaluation goes through the whole body
  // instead of ending at an early failure.
  for (int i = 0; i < 150; ++i) text += "  input.x == 1\n";
  text += "}\n";
  // Compiles and evaluates without Evaluator because the stack bound is not among the public
  // Limits: eval_limits sets the steps, the stop, the clock and the deadline only.
  const auto program = compile_program({{"p.rego", text}}, ParseLimits{});
  const Datum data = Datum::object({});
  const Datum input = Datum::object({{Datum::string("x"), Datum::integer(1)}});
  // The default bound, under which the same body finishes with true. It shows that the failure
  // below is due to the smaller bound.
  EvalLimits roomy;
  EXPECT_EQ(Evaluation(*program, data, input, false, roomy)
                .eval_path({Datum::string("p"), Datum::string("allow")}),
            Datum::boolean(true));
  EvalLimits tight;
  // 16 KiB, too little for 150 expressions in one body.
  tight.max_stack_bytes = 16u << 10;
  // At this level failures are thrown as Failure; turning them into Error is the work of
  // Evaluator, which is bypassed here.
  try {
    Evaluation(*program, data, input, false, tight)
        .eval_path({Datum::string("p"), Datum::string("allow")});
    // Without this line the test would pass when nothing is thrown at all.
    ADD_FAILURE() << "no failure";
  } catch (const Failure& f) {
    EXPECT_EQ(f.code, "eval_limit_error");
    EXPECT_EQ(f.text, "evaluation nested too deeply");
  }
}

TEST(RegoPolicy, DocumentsAndModulesAreBounded) {
  Limits limits;
  limits.max_document_bytes = 1000;
  limits.max_depth = 8;
  limits.max_module_bytes = 200;
  Evaluator ev;
  // Set before anything is loaded, as limits apply only to documents and modules given afterwards.
  ev.set_limits(limits);

  EXPECT_TRUE(ev.set_input(call("click", {{"text", std::string(100, 'a')}})));
  const auto big = ev.set_input(call("click", {{"text", std::string(2000, 'a')}}));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().code, "rego_input_error");

  nlohmann::json deep = 1;
  // The explicit array call wraps the value in one more array each round. Plain braces around a
  // single json value may be read as a copy, which would add no depth.
  for (int i = 0; i < 10; ++i) deep = nlohmann::json::array({deep});
  // Ten arrays inside each other exceed the depth of 8, while the document's size is far below its
  // bound of 1000.
  const auto nested = ev.set_input(deep);
  ASSERT_FALSE(nested);
  EXPECT_NE(nested.error().message.find("nested too deeply"), std::string::npos);

  // JSON text can't write a NaN, but a value built in code can hold one, so the reader has to
  // refuse it itself.
  const auto nan = ev.set_input(call("zoom", {{"scale", std::nan("")}}));
  ASSERT_FALSE(nan);
  EXPECT_NE(nan.error().message.find("not finite"), std::string::npos);

  // 310 bytes against a bound of 200. The excess is only a comment, which shows that the size is
  // judged before the text is parsed.
  const auto large = ev.add_module("big.rego", "package p\n" + std::string(300, '#'));
  ASSERT_FALSE(large);
  EXPECT_NE(large.error().message.find("larger than 200 bytes"), std::string::npos);

  // Twenty brackets each way make a module of 55 bytes, well under 200, so depth alone refuses it.
  // The one max_depth bounds modules here and documents above.
  std::string nested_term = "package p\nx := ";
  for (int i = 0; i < 20; ++i) nested_term += "[";
  for (int i = 0; i < 20; ++i) nested_term += "]";
  const auto term = ev.add_module("n.rego", nested_term);
  ASSERT_FALSE(term);
  EXPECT_NE(term.error().message.find("nested too deeply"), std::string::npos);
}

TEST(RegoPolicy, AnInputGivenInPartsIsTheObjectOfThoseParts) {
  const nlohmann::json arguments = {{"x", 1}, {"list", {1, 2, {{"deep", true}}}}};
  const nlohmann::json server = "qor-driver";
  const nlohmann::json tool = "click";
  // Listed in an order that is not the sorted one. The object built must not depend on it, and the
  // comparison below is on the printed form, member for member.
  const Evaluator::InputMember parts[] = {
      {"tool", &tool}, {"arguments", &arguments}, {"server", &server}};
  Evaluator whole;
  ASSERT_TRUE(whole.set_input(call("click", arguments)));
  Evaluator in_parts;
  ASSERT_TRUE(in_parts.set_input_object(parts));
  const auto a = whole.eval_query("x := input");
  const auto b = in_parts.eval_query("x := input");
  ASSERT_TRUE(a && b);
  EXPECT_EQ((*a)[0][0].value.debug_string(), (*b)[0][0].value.debug_string());

  // The parts count toward the document's bounds as the whole document does.
  Limits limits;
  limits.max_depth = 2;
  // Changing limits doesn't measure the input already set; only the next call reads under the new
  // depth.
  in_parts.set_limits(limits);
  const auto deep = in_parts.set_input_object(parts);
  ASSERT_FALSE(deep);
  EXPECT_NE(deep.error().message.find("nested too deeply"), std::string::npos);
}

// Arguments given with the text they were parsed from, as a call's arguments are: the value of
// input.arguments.n as a query reads it back, or the error reading the input gives.
std::string argument_n(const std::string& text, const nlohmann::json& value, Limits limits = {}) {
  // Returns the message of a refused input in place of the value, so a test can compare either
  // outcome with one string. The member points to the caller's value, which must live through the
  // call.
  Evaluator ev;
  ev.set_limits(limits);
  const Evaluator::InputMember parts[] = {{"arguments", &value, text}};
  if (auto set = ev.set_input_object(parts); !set) return set.error().message;
  const auto r = ev.eval_query("x := input.arguments.n");
  if (!r || r->size() != 1) return "no value";
  return (*r)[0][0].value.debug_string();
}

std::string argument_n(const std::string& text) {
  // Dereferences the parse result unchecked, so `text` must be valid JSON. Texts that aren't go
  // through the overload above with a value of their own.
  return argument_n(text, *base::json::parse(text));
}

TEST(RegoInput, ArgumentsKeepTheDigitsTheirTextWasWrittenWith) {
  // Numbers a double holds only in part come back as written; those it holds whole as before.
  const QueryCase cases[] = {
      {R"({"n": 18446744073709551617})", "18446744073709551617"},
      {R"({"n": -18446744073709551617})", "-18446744073709551617"},
      {R"({"n": 1000.00000000000001})", "1000.00000000000001"},
      {R"({"n": 0.30000000000000001})", "0.30000000000000001"},
      {R"({"n": [1, {"m": 2}]})", "[1, {\"m\": 2}]"},
      {R"({"a": [0.1, 2.5], "n": 18446744073709551616})", "18446744073709551616"},
      {R"({"n": 0.1})", "0.1"},
      {R"({"n": 1.50})", "1.5"},
      {R"({"n": 18446744073709551615})", "18446744073709551615"},
  };
  // The first text is 2^64 + 1, whose nearest double is 2^64; only the text still has the final 7.
  // For 1.50 nothing is lost in the double, so it prints as 1.5 and not as written.
  for (const QueryCase& c : cases) EXPECT_EQ(argument_n(c.query), c.value) << c.query;
  // Deeper, in arrays and beside members that sort before it.
  const std::string nested = R"({"n": {"b": [0.1, 7, {"c": 2.00000000000000000001}], "a": 1.5}})";
  // Matching text to value has to follow names and positions through objects and arrays: "b" is
  // written first here, while the printed object starts with "a".
  EXPECT_EQ(argument_n(nested), R"({"a": 1.5, "b": [0.1, 7, {"c": 2.00000000000000000001}]})");
  // Members written out of their order.
  EXPECT_EQ(argument_n(R"({"n": {"z": 0.30000000000000001, "a": 1000.00000000000001}})"),
            R"({"a": 1000.00000000000001, "z": 0.30000000000000001})");
}

TEST(RegoInput, ComparisonsOfArgumentsAreExactAsRegoMakesThem) {
  // What a deny-list asks of such an argument: each was answered the other way from its double.
  struct Case {
    const char* arguments;
    const char* query;
    // What exact numbers give. The double nearest to 1000.00000000000001 is 1000 itself, so
    // reading the double would make `> 1000` false and `== 1000` true.
    bool holds;
  };
  const Case cases[] = {
      {R"({"x": 18446744073709551617})", "input.arguments.x == 18446744073709551617", true},
      {R"({"x": 18446744073709551617})", "input.arguments.x == 18446744073709551616", false},
      {R"({"x": 18446744073709551617})", "input.arguments.x > 18446744073709551616", true},
      {R"({"x": 1000.00000000000001})", "input.arguments.x > 1000", true},
      {R"({"x": 1000.00000000000001})", "input.arguments.x == 1000", false},
      {R"({"x": [1000.00000000000001]})", "input.arguments.x[0] - 1000 == 0.00000000000001", true},
  };
  for (const Case& c : cases) {
    // Holds the numbers as doubles where they don't fit an integer; the digits reach the evaluator
    // only through the member's text.
    const nlohmann::json value = *base::json::parse(c.arguments);
    Evaluator ev;
    const Evaluator::InputMember parts[] = {{"arguments", &value, c.arguments}};
    ASSERT_TRUE(ev.set_input_object(parts));
    // Binding the comparison to x returns a false one as the value false. Asked as a bare
    // expression it would give no solution, which couldn't be told from another cause.
    const auto r = ev.eval_query(std::string("x := ") + c.query);
    ASSERT_TRUE(r) << c.query << ": " << r.error().message;
    ASSERT_EQ(r->size(), 1u) << c.query;
    EXPECT_EQ((*r)[0][0].value.debug_string(), c.holds ? "true" : "false")
        << c.arguments << " " << c.query;
  }
}

TEST(RegoInput, TheValueDecidesAndItsTextOnlyGivesDigitsBack) {
  // A value changed since its text was read (members taken out, a number set) keeps what it
  // holds: a number of the text counts only where the value holds the double it rounds to.
  const std::string text = R"({"a": [0.30000000000000001, 0.1], "n": 18446744073709551617})";
  struct Case {
    nlohmann::json value;
    const char* n;
  };
  // The number at the same place in the text is used only if it rounds to the double held. 5.5
  // doesn't match and stays; 2^64 does, and gets its last digit back. In the last case n is an
  // array while the text has a number there, so the equal number under "a" isn't borrowed and 0.3
  // is printed.
  const Case cases[] = {
      {{{"n", 5.5}}, "5.5"},
      {{{"n", 18446744073709551617.0}}, "18446744073709551617"},
      {{{"n", *base::json::parse("[0.1]")}}, "[0.1]"},
      {{{"n", 0.3}, {"a", 0.3}}, "0.3"},
      {{{"n", nlohmann::json::array({0.30000000000000001})}}, "[0.3]"},
  };
  for (const Case& c : cases) EXPECT_EQ(argument_n(text, c.value), c.n) << c.value.dump();
  // The element moved: a[0] is now the value's 0.1, not the text's first element.
  const nlohmann::json moved = {{"n", *base::json::parse("[0.1]")}};
  // Same place, different double: the text's number rounds to 0.3 and the value holds 0.1, so the
  // value wins.
  EXPECT_EQ(argument_n(R"({"n": [0.30000000000000001]})", moved), "[0.1]");
  // Without its text a value reads as before: each double as its shortest decimal.
  const nlohmann::json alone = *base::json::parse(R"({"n": 1000.00000000000001})");
  EXPECT_EQ(argument_n("", alone), "1000");
}

// The two readings of arguments given with their text: input.arguments.n as the text writes it,
// and as the double the value holds ("none" when the two are one).
std::pair<std::string, std::string> readings_of_n(const std::string& text) {
  const nlohmann::json value = *base::json::parse(text);
  Evaluator ev;
  const Evaluator::InputMember parts[] = {{"arguments", &value, text}};
  if (auto set = ev.set_input_object(parts); !set) return {set.error().message, ""};
  // Reads whatever input is current, so calling it before and after the switch gives the two
  // readings.
  auto n = [&ev] {
    const auto r = ev.eval_query("x := input.arguments.n");
    return r && r->size() == 1 ? (*r)[0][0].value.debug_string() : std::string("no value");
  };
  // The written reading must be taken first, as read_input_as_held() replaces it and offers no way
  // back.
  std::pair<std::string, std::string> out{n(), "none"};
  if (ev.input_has_held_reading()) {
    ev.read_input_as_held();
    out.second = n();
  }
  return out;
}

TEST(RegoInput, ANumberWrittenOtherwiseThanItsDoubleIsReadBothWays) {
  struct Case {
    const char* text;
    const char* written;
    const char* held;
  };
  // Some texts and their doubles: 999.99999999999999999 rounds up to 1000; 1e-400 is below the
  // smallest double and becomes 0; 9007199254740993 is 2^53 + 1, halfway between two doubles, and
  // goes to the even one, 2^53. By contrast 1e22 is held exactly and so has one reading, while
  // 1e23 is not.
  const Case cases[] = {
      {R"({"n": 999.99999999999999999})", "999.99999999999999999", "1000"},
      {R"({"n": 1e-400})", "1e-400", "0"},
      {R"({"n": -1e-400})", "-1e-400", "0"},
      {R"({"n": 18446744073709551617})", "18446744073709551617", "18446744073709551616"},
      // From 2^53 a double is an integer: the one it is, not the shorter name it prints as.
      {R"({"n": 18446744073709552000})", "18446744073709552000", "18446744073709551616"},
      {R"({"n": 1e23})", "100000000000000000000000", "99999999999999991611392"},
      {R"({"n": [1.5, {"m": 0.30000000000000001}]})", "[1.5, {\"m\": 0.30000000000000001}]",
       "[1.5, {\"m\": 0.3}]"},
      {R"({"n": 9007199254740993.0})", "9007199254740993", "9007199254740992"},
      // Texts a double holds as written read once.
      {R"({"n": 18446744073709551616})", "18446744073709551616", "none"},
      {R"({"n": 0.1})", "0.1", "none"},
      {R"({"n": 1.0})", "1", "none"},
      {R"({"n": 1e3})", "1000", "none"},
      {R"({"n": 1e22})", "10000000000000000000000", "none"},
      {R"({"n": 12, "s": "x"})", "12", "none"},
  };
  for (const Case& c : cases) {
    const auto [written, held] = readings_of_n(c.text);
    EXPECT_EQ(written, c.written) << c.text;
    // Expecting "none" also checks that no second reading is announced when text and double agree,
    // which would send callers to evaluate twice for nothing.
    EXPECT_EQ(held, c.held) << c.text;
  }
  // Without its text a value reads as its doubles hold it.
  EXPECT_EQ(argument_n("", *base::json::parse(R"({"n": 18446744073709552000})")),
            "18446744073709551616");
  // A second input set forgets the first's second reading.
  Evaluator ev;
  const nlohmann::json tiny = *base::json::parse(R"({"n": 1e-400})");
  const Evaluator::InputMember parts[] = {{"arguments", &tiny, R"({"n": 1e-400})"}};
  ASSERT_TRUE(ev.set_input_object(parts));
  EXPECT_TRUE(ev.input_has_held_reading());
  // This overload has no text to read, so its single reading overwrites both fields of the state.
  ASSERT_TRUE(ev.set_input(nlohmann::json{{"arguments", {{"n", 2}}}}));
  EXPECT_FALSE(ev.input_has_held_reading());
}

TEST(RegoInput, ADoublePastTwoToTheFiftyThreeCountsItsDigitsTowardTheSize) {
  // 1e308 is an integer of 309 digits: a document of many of them is refused as too large,
  // never made tens of times larger than its text.
  std::string text = "[";
  // Together with the last element this makes 4001 numbers in about 24 KB of text. At 309 digits
  // each they come to 1236309 bytes, past the default bound of 1048576.
  for (int i = 0; i < 4'000; ++i) text += "1e308,";
  text += "1e308]";
  Evaluator ev;
  const auto set = ev.set_input(*base::json::parse(text));
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().message, "rego_input_error: input document: document too large");
  // Two of them need only 618 digits, so it is the total that is refused above and not the number
  // itself.
  ASSERT_TRUE(ev.set_input(*base::json::parse("[1e308, 1e308]")));
}

TEST(RegoInput, AnArgumentsGoTypeInSprintfFollowsItsText) {
  // Rego hands Go's fmt what the text writes: 1.0 a float64, an integer past 64 bits a *big.Int.
  const std::string text =
      R"({"a": 1.0, "b": 2, "c": 18446744073709551616, "d": 1e2, "e": 18446744073709551617})";
  // The parser keeps 2 as an integer and the others as doubles, which is why only "b" is an int in
  // both halves of the test.
  const nlohmann::json value = *base::json::parse(text);
  const std::string query = R"(x := sprintf("%T %T %T %T %T", [input.arguments.a, )"
                            R"(input.arguments.b, input.arguments.c, input.arguments.d, )"
                            R"(input.arguments.e]))";
  Evaluator ev;
  const Evaluator::InputMember parts[] = {{"arguments", &value, text}};
  ASSERT_TRUE(ev.set_input_object(parts));
  const auto r = ev.eval_query(query);
  ASSERT_TRUE(r && r->size() == 1) << (r ? "" : r.error().message);
  // The way a number is written decides, not its value: 1e2 equals 100 but is written with an
  // exponent, so it stays a float64, while the two long integers become *big.Int.
  EXPECT_EQ((*r)[0][0].value.debug_string(), R"("float64 int *big.Int float64 *big.Int")");
  // Without the text only doubles are known: each is a float64, as written out from the double.
  const Evaluator::InputMember alone[] = {{"arguments", &value}};
  // Set on the same evaluator, this replaces the input read with its text, so no type from the
  // first half can carry over.
  ASSERT_TRUE(ev.set_input_object(alone));
  const auto doubles = ev.eval_query(query);
  ASSERT_TRUE(doubles && doubles->size() == 1);
  EXPECT_EQ((*doubles)[0][0].value.debug_string(), R"("float64 int float64 float64 float64")");
}

TEST(RegoInput, AnArgumentTextIsReadAsStrictlyAsTheValue) {
  const nlohmann::json value = {{"n", 1.5}};
  // Read only when the value holds a double: a value of integers and strings never reads it.
  EXPECT_EQ(argument_n("not JSON", {{"n", 1}}), "1");
  // The value itself is sound in each case; only the text is at fault. It is refused rather than
  // ignored, since dropping it would silently lose the digits it was given for.
  const std::pair<std::string, const char*> refused[] = {
      {R"({"n": 1.5, "n": 2})", "document holds a repeated member name"},
      {R"({"n": 1.5} x)", "document text is not one JSON value"},
      {R"({"n": 1.5)", "document text is not one JSON value"},
  };
  for (const auto& [text, message] : refused) {
    EXPECT_NE(argument_n(text, value).find(message), std::string::npos) << text;
  }
  // Its values count toward the input's depth as the value's own do: three levels hold the
  // arguments, an array in them and one in that.
  Limits shallow;
  shallow.max_depth = 3;
  // Three levels are the arguments, the outer array and the inner one, so the empty inner array
  // just fits. The value has no "d" at all: the depth comes from the text alone.
  EXPECT_EQ(argument_n(R"({"n": 1.5, "d": [[]]})", value, shallow), "1.5");
  const std::string deep = R"({"n": 1.5, "d": [[1]]})";
  // The 1 inside the inner array is a fourth level.
  EXPECT_NE(argument_n(deep, value, shallow).find("nested too deeply"), std::string::npos)
      << argument_n(deep, value, shallow);
  // The same text passes under the default depth, so nothing but the smaller limit refused it.
  EXPECT_EQ(argument_n(deep, value), "1.5");
  // Read twice, the value counts once toward the document's size: 63 bytes of it fit 63.
  const std::string sized = R"({"n": 1000.00000000000001, "s": "twenty bytes of text"})";
  Limits small;
  // The bound counts text plus 8 bytes per value: the names arguments, n and s take 11 bytes, the
  // string 20, and four values (the input, the arguments, the number, the string) 32, which makes
  // 63.
  small.max_document_bytes = 63;
  EXPECT_EQ(argument_n(sized, *base::json::parse(sized), small), "1000.00000000000001");
  // One byte less refuses it, so the bound is inclusive. Had the value and its text both been
  // counted, 63 would have failed as well.
  small.max_document_bytes = 62;
  EXPECT_EQ(argument_n(sized, *base::json::parse(sized), small),
            "rego_input_error: input document: document too large");
}

TEST(RegoInput, AStopIsHeardWhileAnArgumentTextIsRead) {
  std::string text = "{\"n\": 1.5, \"a\": [";
  // Long enough for the reader to look at the stop while it works; a short text might be finished
  // before it does.
  for (int i = 0; i < 50'000; ++i) text += "1,";
  text += "1]}";
  const nlohmann::json value = {{"n", 1.5}};
  const Evaluator::InputMember parts[] = {{"arguments", &value, text}};
  std::stop_source stop;
  Evaluator ev;
  // Only the stop is given. A null clock means there is no deadline, so the zero after it has no
  // effect.
  ev.set_interrupt({stop.get_token(), nullptr, 0});
  // The same members are accepted while no stop is requested, so the refusal below is due to the
  // stop and not to the text.
  EXPECT_TRUE(ev.set_input_object(parts));
  stop.request_stop();
  const auto set = ev.set_input_object(parts);
  ASSERT_FALSE(set);
  // A stop has the cancel code and not the input code, so a caller can tell its own cancelling
  // from a bad document.
  EXPECT_EQ(set.error().message, "eval_cancel_error: caller cancelled query execution");
}

TEST(RegoPolicy, CopiesShareModulesButNotDocuments) {
  Evaluator base = load({{"p.rego", "package qor.policy\nallow if input.tool == \"click\"\n"}});
  Evaluator a = base;
  Evaluator b = base;
  // Each copy has its own input, so the two decide differently with the same compiled module.
  ASSERT_TRUE(a.set_input(call("click", {})));
  ASSERT_TRUE(b.set_input(call("drag", {})));
  EXPECT_EQ((*a.eval_rule(kAllow))->as_bool(), true);
  EXPECT_FALSE(b.eval_rule(kAllow)->has_value());

  // Gives b a program of its own built from both sources, while a and base go on pointing to the
  // earlier one. The input of b is kept, so "drag" is allowed at once.
  ASSERT_TRUE(b.add_module("q.rego", "package qor.policy\nallow if input.tool == \"drag\"\n"));
  EXPECT_EQ((*b.eval_rule(kAllow))->as_bool(), true);
  EXPECT_FALSE(base.eval_rule(kAllow)->has_value());  // no input, and no q.rego
}

TEST(RegoPolicy, CopiesEvaluateConcurrently) {
  // Const and shared by all the threads, which only copy from it. The pattern is put together from
  // the input, so it isn't known when the module is compiled.
  const Evaluator prepared = load({{"p.rego", R"(package qor.policy
allow if regex.match(concat("", ["^", input.arguments.prefix, "[0-9]+$"]), input.arguments.id)
)"}});
  std::vector<std::thread> threads;
  // One counter per thread. The elements are distinct objects, so the threads may write them
  // without a lock.
  std::vector<int> right(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        Evaluator ev = prepared;
        // Seven prefixes rotate, shifted by the thread's number, so the threads keep meeting the
        // same patterns at different moments.
        const std::string prefix = "w" + std::to_string((t + i) % 7);
        const bool expected = i % 2 == 0;
        // For t = 0 and i = 2 the prefix is "w2" and the id "w22", which matches ^w2[0-9]+$. For
        // odd i the id starts with "x" and can't match any of the patterns.
        const std::string id = expected ? prefix + std::to_string(i) : "x" + std::to_string(i);
        // Skipping the round leaves the count below 200, so a failure inside a thread still shows
        // in the final check.
        if (!ev.set_input(call("click", {{"prefix", prefix}, {"id", id}}))) continue;
        const auto v = ev.eval_rule(kAllow);
        if (v && (v->has_value() == expected)) ++right[static_cast<std::size_t>(t)];
      }
    });
  }
  // All threads must end before the counters are read; a std::thread destroyed while joinable
  // would also end the program.
  for (auto& th : threads) th.join();
  for (int r : right) EXPECT_EQ(r, 200);
}

TEST(RegoPolicy, WithReplacesInputDataAndFunctions) {
  Evaluator ev = load({{"p.rego", R"(package qor.policy
import rego.v1
limits := {"click": 2}
over(tool) if count(input.arguments.targets) > limits[tool]
allow if not over(input.tool)
checked if {
	allow with input.arguments.targets as [1, 2]
	not allow with data.qor.policy.limits.click as 1 with input.arguments.targets as [1, 2]
	allow with over as never with input.arguments.targets as [1, 2, 3]
	not allow with count as five with input.arguments.targets as [1]
}
never(_) := false
five(_) := 5
)"}});
  // Three targets against a limit of 2, so without any replacement the tool is over its limit.
  // With two targets, 2 > 2 doesn't hold and allow is true; with the limit set to 1 as well, it is
  // over again; with count replaced by five, 5 > 2 holds even for a single target.
  ASSERT_TRUE(ev.set_input(call("click", {{"targets", {1, 2, 3}}})));
  const auto checked = ev.eval_rule("data.qor.policy.checked");
  ASSERT_TRUE(checked && checked->has_value()) << checked.error().message;
  // Every line of the body must hold, so one true result covers all four replacements: of input,
  // of data, of a user's function and of a built-in.
  EXPECT_EQ((*checked)->as_bool(), true);
  // The replacements held for their expressions only.
  EXPECT_FALSE(ev.eval_rule(kAllow)->has_value());
}

TEST(RegoNumbers, ArithmeticIsExact) {
  const QueryCase cases[] = {
      {"x := 0.1 + 0.2", "0.3"},
      {"x := 0.3 / 0.1", "3"},
      {"x := 1 / 4", "0.25"},
      {"x := 1 / 3", "0.3333333333333333"},
      {"x := 9223372036854775807 + 1", "9223372036854775808"},
      {"x := -9223372036854775808 - 1", "-9223372036854775809"},
      {"x := 18446744073709551616 * 18446744073709551616",
       "340282366920938463463374607431768211456"},
      {"x := 7 % -3", "1"},
      {"x := -7 % 3", "-1"},
      {"x := 100000000000000000000 % 7", "2"},
      {"x := 1e400 > 1e399", "true"},
      {"x := 0.1234567890123456789 > 0.1234567890123456788", "true"},
      {"x := round(-2.5)", "-3"},
      {"x := floor(-2.5)", "-3"},
      {"x := ceil(2.01)", "3"},
      {"x := 2.50 == 2.5", "true"},
      // 1e21 is written as a float, so Go's fmt receives a float64; 10 * 1e20 is an integer.
      {"x := sprintf(\"%v %v %d %.1f %x %v\", [1.5e-7, 1e21, 42, 2.25, 255, 10 * 1e20])",
       R"("1.5e-07 1e+21 42 2.2 ff 1000000000000000000000")"},
  };
  // Decimals are computed as written, so 0.1 + 0.2 is 0.3 and not the sum of two doubles. The
  // remainder takes the sign of the dividend (7 % -3 is 1, -7 % 3 is -1), round moves halves away
  // from zero (-2.5 to -3), and %.1f prints 2.25 as 2.2.
  expect_values(cases);
}

TEST(RegoNumbers, FormatIntPaysForTheDigitsItConverts) {
  Evaluator ev;
  Limits limits;
  limits.max_steps = 20'000;
  ev.set_limits(limits);
  // 1e300 has 997 binary digits, which fits easily in 20000 steps.
  const auto small = ev.eval_query("x := count(format_int(1e300, 2))");
  ASSERT_TRUE(small) << small.error().message;
  // 1e10000 has 33220 binary digits from a literal of seven characters, so a price by the length
  // of the input would miss the work.
  const auto large = ev.eval_query("x := count(format_int(1e10000, 2))");
  ASSERT_FALSE(large);
  EXPECT_EQ(large.error().code, "eval_limit_error");
}

TEST(RegoNumbers, ResultsBeyondThePrecisionBoundFailTheDecision) {
  // The bound on digits and exponent is ours, not Rego's: past it the decision fails closed
  // whether or not built-in errors are strict, so a deny-list over the result denies.
  const std::string digits(300, '7');  // two of them multiplied make 600 digits
  // The operators, the aggregates and a rule reached through `with` each have to apply the bound.
  // In 1e5000 + 1 the operand is accepted; it is the exact sum, with its 5001 digits, that is
  // refused.
  const std::string queries[] = {
      "x := 1e5000 + 1",
      "x := 1e5000 - 1",
      "x := " + digits + " * " + digits,
      "x := sum([1e5000, 1])",
      "x := product([" + digits + ", " + digits + "])",
      "data.p.allow with input.n as 1e5000",
  };
  // Unlike a division by zero, which is undefined when errors are lenient, this failure must end
  // the evaluation in both settings.
  for (const bool strict : {false, true}) {
    for (const std::string& query : queries) {
      Evaluator ev;
      ev.set_strict_builtin_errors(strict);
      // Used by the last query. If input.n + 1 were merely undefined, blocked would be undefined,
      // `not blocked` would hold and allow would be true; failing the evaluation prevents that.
      ASSERT_TRUE(ev.add_module(
          "p.rego",
          "package p\nimport rego.v1\nblocked if input.n + 1 > 0\nallow if not blocked\n"));
      const auto r = ev.eval_query(query);
      ASSERT_FALSE(r) << query << (strict ? " (strict)" : "");
      EXPECT_EQ(r.error().code, "eval_limit_error") << query;
      EXPECT_NE(r.error().message.find("arithmetic result out of range"), std::string::npos)
          << r.error().message;
    }
  }
  // Literals meet bounds of their own when parsed, one on the exponent and one on the count of
  // digits, shown here with a single digit more than the most allowed.
  EXPECT_FALSE(Number::parse("1e100000"));
  EXPECT_FALSE(Number::parse(std::string(Number::kMaxDigits + 1, '7')));
}

}  // namespace
}  // namespace qor::core::rego
