// Regular expressions as Rego's regex.* read them, in Go's syntax: what Go accepts however large
// RE2's program of it, what Go refuses, the replacement template of Go's Expand, and the bounds
// of ours, which fail a decision instead of answering it.
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <cstddef>
#include <cstdio>
#include <functional>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "driver/core/rego/automaton.h"
#include "driver/core/rego/compiler.h"
#include "driver/core/rego/eval.h"
#include "driver/core/rego/pattern.h"
#include "driver/core/rego/re2_checks.h"
#include "driver/core/rego/regex_cache.h"
#include "driver/core/rego/rego.h"

namespace qor::core::rego {
namespace {

// The value of x := <expr> in a policy of its own (so its literal patterns are the policy's),
// as written, or "undefined", or the failure's code.
std::string decide(std::string_view expr, const nlohmann::json& input = nlohmann::json::object(),
                   bool strict = false, std::string* message = nullptr) {
  Evaluator ev;
  ev.set_strict_builtin_errors(strict);
  const std::string module = "package t\nimport rego.v1\nx := " + std::string(expr) + "\n";
  if (auto added = ev.add_module("t.rego", module); !added) return added.error().message;
  if (auto set = ev.set_input(input); !set) return set.error().message;
  const auto v = ev.eval_rule("data.t.x");
  if (!v) {
    if (message != nullptr) *message = v.error().message;
    return v.error().code;
  }
  return *v ? (*v)->debug_string() : "undefined";
}

// A Rego string literal of `text`.
std::string rego_text(std::string_view text) { return nlohmann::json(std::string(text)).dump(); }

// A pattern, a text and what regex.match answers.
struct MatchCase {
  const char* pattern;
  const char* text;
  const char* want;
};

// The patterns that fail closed: each reads the pattern from the input.
const char* const kUsesOfAPattern[] = {
    "regex.match(input.p, input.t)",
    "regex.is_valid(input.p)",
    R"(regex.replace(input.t, input.p, "x"))",
};

TEST(RegoRegex, LargePatternsGoAcceptsMatchAsGoDoes) {
  // Repeat counts up to 1,000 of classes of hundreds of ranges: RE2 makes programs of some
  // 100,000 instructions of them. Written in the policy, they are prepared when it loads.
  const MatchCase cases[] = {
      {R"(^\pL{1,20}$)", "abc", "true"},
      {R"(^\pL{1,20}$)", "ñandú", "true"},
      {R"(^\pL{1,20}$)", "abc1", "false"},
      {R"(^\pL{1,20}$)", "abcdefghijklmnopqrstu", "false"},
      {R"(^\pL{1,64}$)", "abc", "true"},
      {R"(^[\pL\pN_-]{1,64}$)", "build_2-é", "true"},
      {R"(^[\pL\pN_-]{1,64}$)", "a b", "false"},
      {R"(^.{0,1000}$)", "abc", "true"},
      {R"(^.{0,1000}$)", "a\nb", "false"},
      {R"((?i)^[\pL ]{0,80}$)", "John Smith", "true"},
      {R"((?i)^[\pL ]{0,80}$)", "J0hn", "false"},
  };
  for (const MatchCase& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " on " + c.text);
    EXPECT_EQ(decide("regex.match(" + rego_text(c.pattern) + ", input.t)", {{"t", c.text}}),
              c.want);
    EXPECT_EQ(decide("regex.is_valid(" + rego_text(c.pattern) + ")"), "true");
  }
  // From the input, they are compiled within the decision's own bound.
  for (const char* p :
       {R"(^\pL{1,20}$)", "^.{0,1000}$", R"(^\pL{1,64}$)", R"(^[\pL\pN_-]{1,64}$)"}) {
    SCOPED_TRACE(p);
    EXPECT_EQ(decide("regex.match(input.p, input.t)", {{"p", p}, {"t", "abc"}}), "true");
    EXPECT_EQ(decide("regex.is_valid(input.p)", {{"p", p}}), "true");
  }
}

// The value of data.t.allow for a policy of `rules`, with `data` and an input of one name.
std::string allowed(const std::string& rules, const nlohmann::json& data, const std::string& name,
                    std::uint64_t max_steps = Limits{}.max_steps) {
  Evaluator ev;
  Limits limits;
  limits.max_steps = max_steps;
  ev.set_limits(limits);
  if (auto added = ev.add_module("t.rego", "package t\nimport rego.v1\n" + rules); !added) {
    return added.error().message;
  }
  if (auto set = ev.set_data(data); !set) return set.error().message;
  if (auto set = ev.set_input(nlohmann::json{{"name", name}}); !set) return set.error().message;
  const auto v = ev.eval_rule("data.t.allow");
  if (!v) return v.error().code;
  return *v ? (*v)->debug_string() : "undefined";
}

TEST(RegoRegex, APatternFitsADecisionWhereverThePolicyHoldsIt) {
  // Some 90,000 instructions: a decision may compile it within its bound, and a policy that
  // holds it has it prepared when it loads.
  const std::string pattern = R"(^[\pL\pN_-]{1,64}$)";
  const nlohmann::json data = {{"valid", {{"name", pattern}}}};
  const std::string quoted = rego_text(pattern);
  struct Case {
    const char* where;
    std::string rules;
  };
  const Case cases[] = {
      {"a rule's value",
       "valid := {\"name\": " + quoted + "}\nallow if regex.match(valid.name, input.name)\n"},
      {"a rule's string", "name := " + quoted + "\nallow if regex.match(name, input.name)\n"},
      {"a literal collection",
       "allow if {\n\tsome p in [" + quoted + ", input.name]\n\tregex.match(p, input.name)\n}\n"},
      {"a literal argument", "allow if regex.match(" + quoted + ", input.name)\n"},
      {"data", "allow if regex.match(data.valid.name, input.name)\n"},
      {"is_valid", "allow if regex.is_valid(" + quoted + ")\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.where);
    EXPECT_EQ(allowed(c.rules, data, "build_2-é"), "true");
  }
  EXPECT_EQ(allowed(cases[0].rules, data, "a b"), "undefined");
  EXPECT_EQ(allowed(cases[0].rules, data, std::string(65, 'a')), "undefined");

  // Held by the policy, it was compiled when it loaded: a decision that could not pay for its
  // compile searches with it all the same.
  for (const Case& c : {cases[0], cases[1], cases[2]}) {
    SCOPED_TRACE(c.where);
    EXPECT_EQ(allowed(c.rules, data, "build_2-é", 50'000), "true");
    const auto program =
        compile_program({{"t.rego", "package t\nimport rego.v1\n" + c.rules}}, ParseLimits{});
    const auto held = program->regexes.find(pattern);
    ASSERT_NE(held, nullptr);
    EXPECT_TRUE(held->at_load);
    EXPECT_NE(held->compiled, nullptr);
  }
  // So is one the data document holds; one read from the input is compiled by the decision,
  // which pays for that.
  EXPECT_EQ(allowed(cases[4].rules, data, "build_2-é", 50'000), "true");
  const std::string from_input = "allow if regex.match(input.name, \"build\")\n";
  EXPECT_EQ(allowed(from_input, nlohmann::json::object(), pattern, 50'000), "eval_limit_error");
  EXPECT_EQ(allowed(from_input, nlohmann::json::object(), pattern), "true");
  // Texts no regex.* can read a pattern from are left alone.
  const auto program =
      compile_program({{"t.rego", "package t\nimport rego.v1\nvalid := " + quoted +
                                      "\nallow if regex.match(\"a\", input.name)\n"}},
                      ParseLimits{});
  EXPECT_EQ(program->regexes.find(pattern), nullptr);
}

TEST(RegoRegex, APatternPastOurBoundFailsTheDecisionWhateverTheStrictness) {
  std::string nested;
  for (int i = 0; i < kMaxPatternNesting + 1; ++i) nested += "(?:";
  nested += "a" + std::string(kMaxPatternNesting + 1, ')');
  // Go accepts each: 1,000 copies of \pL (a program of 1.2 million instructions), 20,000 of
  // them written out (Go's own bound is 33 million runes of classes), groups 101 deep.
  std::string twenty_thousand;
  for (int i = 0; i < 20'000; ++i) twenty_thousand += R"(\pL)";
  for (const std::string& p : {std::string(R"(\pL{1000})"), twenty_thousand, nested}) {
    for (const char* use : kUsesOfAPattern) {
      for (const bool strict : {false, true}) {
        SCOPED_TRACE(p.substr(0, 40) + " " + use + (strict ? " strict" : ""));
        EXPECT_EQ(decide(use, {{"p", p}, {"t", "abc"}}, strict), "eval_limit_error");
      }
    }
  }
  // Groups 100 deep are read; 999 captures deep are Go's, but past our bound.
  std::string hundred;
  for (int i = 0; i < kMaxPatternNesting; ++i) hundred += "(?:";
  hundred += "a" + std::string(kMaxPatternNesting, ')');
  EXPECT_EQ(decide("regex.is_valid(input.p)", {{"p", hundred}}), "true");
  std::string captures(999, '(');
  captures += "a" + std::string(999, ')');
  EXPECT_EQ(decide("regex.is_valid(input.p)", {{"p", captures}}), "eval_limit_error");
  // A program past half the step bound is refused before RE2 makes it, even where the bound
  // as a whole could pay for it.
  std::string past_half;
  EXPECT_EQ(decide("regex.match(input.p, input.t)", {{"p", R"(\pL{110})"}, {"t", "abc"}}, false,
                   &past_half),
            "eval_limit_error");
  EXPECT_NE(past_half.find("regular expression too large"), std::string::npos) << past_half;
  // Past 128 Ki instructions RE2 takes some three times as long for each: 500,000 of them are
  // past half of even 10,000,000 steps.
  Evaluator roomy;
  Limits ten_million;
  ten_million.max_steps = 10'000'000;
  roomy.set_limits(ten_million);
  ASSERT_TRUE(roomy.add_module("t.rego", "package t\nx := regex.match(input.p, \"abc\")\n"));
  ASSERT_TRUE(roomy.set_input(nlohmann::json{{"p", R"(\pL{420})"}}));
  const auto large = roomy.eval_rule("data.t.x");
  ASSERT_FALSE(large);
  EXPECT_EQ(large.error().code, "eval_limit_error");
  std::string message;
  decide("regex.match(input.p, input.t)", {{"p", twenty_thousand}, {"t", "abc"}}, false, &message);
  EXPECT_NE(message.find("regular expression too large"), std::string::npos) << message;
}

TEST(RegoRegex, WhatGoRefusesIsUndefinedAndNotValid) {
  std::string deep;
  for (int i = 0; i < 1'000; ++i) deep += "(";
  deep += "a" + std::string(1'000, ')');
  struct Case {
    std::string pattern;
    const char* go_says;  // Go's words after "error parsing regexp: "
  };
  const Case cases[] = {
      {R"(\C)", "invalid escape sequence: `\\C`"},
      {R"(a\Cb)", "invalid escape sequence: `\\C`"},
      {R"([\C])", "invalid escape sequence: `\\C`"},
      {"(?P<é>a)", "invalid named capture: `(?P<é>`"},
      {"(?<>a)", "invalid named capture: `(?<>`"},
      {"(?P<a", "invalid named capture: `(?P<a`"},
      {"(?P=a)", "invalid or unsupported Perl syntax: `(?P`"},
      {"(?i-)", "invalid or unsupported Perl syntax: `(?i-)`"},
      {"a**", "invalid nested repetition operator: `**`"},
      {"a{2}{3}", "invalid nested repetition operator: `{2}{3}`"},
      {"*a", "missing argument to repetition operator: `*`"},
      {"(|+)", "missing argument to repetition operator: `+`"},
      {"x{1001}", "invalid repeat count: `{1001}`"},
      {"x{2,1}", "invalid repeat count: `{2,1}`"},
      {"(x{100}){11}", "invalid repeat count: `{11}`"},
      {"((x{10}){10}){11}", "invalid repeat count: `{11}`"},
      // Go counts the copies of every repeat of two or more: {2} and {0,2} too.
      {"(?:x{1000}){2}", "invalid repeat count: `{2}`"},
      {"(?:x{1000}){0,2}", "invalid repeat count: `{0,2}`"},
      {"(?:x{1000}){2,}", "invalid repeat count: `{2,}`"},
      {"(?:x{7}){143}", "invalid repeat count: `{143}`"},
      {"(ab", "missing closing ): `(ab`"},
      {"ab)", "unexpected ): `ab)`"},
      {"[ab", "missing closing ]: `[ab`"},
      {"[z-a]", "invalid character class range: `z-a`"},
      {R"(\p{Nope})", "invalid character class range: `\\p{Nope}`"},
      {"[[:nope:]]", "invalid character class range: `[:nope:]`"},
      {R"(\8)", "invalid escape sequence: `\\8`"},
      {R"(\xZZ)", "invalid escape sequence: `\\xZZ`"},
      {"a\\", "trailing backslash at end of expression: ``"},
      {deep, "expression nests too deeply: `((("},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern.substr(0, 40));
    const nlohmann::json input = {{"p", c.pattern}, {"t", "abc"}};
    EXPECT_EQ(decide("regex.is_valid(input.p)", input), "false");
    EXPECT_EQ(decide("regex.match(input.p, input.t)", input), "undefined");
    EXPECT_EQ(decide(R"(regex.replace(input.t, input.p, "x"))", input), "undefined");
    std::string message;
    EXPECT_EQ(decide("regex.match(input.p, input.t)", input, true, &message), "eval_builtin_error");
    EXPECT_NE(message.find(std::string("regex.match: error parsing regexp: ") + c.go_says),
              std::string::npos)
        << message;
    // Written in the policy, the same refusal.
    EXPECT_EQ(decide("regex.is_valid(" + rego_text(c.pattern) + ")"), "false");
  }
}

TEST(RegoRegex, WhatGoAcceptsButRe2SpellsOtherwiseIsValid) {
  const MatchCase cases[] = {
      {"(?<year>[0-9]{4})", "in 2024", "true"},
      {"(?P<x>a)|(?P<x>b)", "b", "true"},  // one name for two groups
      {R"(\Q(?P<\E)", "(?P<", "true"},
      {R"(\_\pL)", "_a", "true"},
      {"a{,5}", "a{,5}", "true"},  // no repeat: the braces are literal
      {"a{01}", "a{01}", "true"},
      {R"(\x{1F600}|\101)", "A", "true"},
      {"(?i)k", "\u212A", "true"},      // the Kelvin sign folds to k
      {"(?:x{8}){125}", "x", "false"},  // exactly 1,000 copies
      {"(?:x{1000}){0,1}", "x", "true"},
      {"(?:x{1000}){1}", "x", "false"},
  };
  for (const MatchCase& c : cases) {
    SCOPED_TRACE(c.pattern);
    EXPECT_EQ(decide("regex.is_valid(input.p)", {{"p", c.pattern}}), "true");
    EXPECT_EQ(decide("regex.match(input.p, input.t)", {{"p", c.pattern}, {"t", c.text}}), c.want);
  }
}

TEST(RegoRegex, ReplaceExpandsTheTemplateAsGoDoes) {
  struct Case {
    const char* pattern;
    const char* text;
    const char* with;
    const char* want;
  };
  const Case cases[] = {
      // Go's documented examples.
      {"a(x*)b", "-ab-axxb-", "T", "-T-T-"},
      {"a(x*)b", "-ab-axxb-", "$1", "--xx-"},
      {"a(x*)b", "-ab-axxb-", "$1W", "---"},  // the group named 1W, which is none
      {"a(x*)b", "-ab-axxb-", "${1}W", "-W-xxW-"},
      {"a(?P<1W>x*)b", "-ab-axxb-", "$1W", "--xx-"},
      {"a(?P<1W>x*)b", "-ab-axxb-", "${1}W", "-W-xxW-"},
      {R"((?m)(?P<key>\w+):\s+(?P<value>\w+)$)", "option1: value1", "$key=$value",
       "option1=value1"},
      // $$, a number past the groups, leading zeros, a $ that names nothing.
      {"a(x*)b", "-axb-", "$$1", "-$1-"},
      {"a(x*)b", "-axb-", "$10", "--"},
      {"a(x*)b", "-axb-", "$2", "--"},
      {"a(x*)b", "-axb-", "$01", "--"},
      {"a(x*)b", "-axb-", "${1", "-${1-"},
      {"a(x*)b", "-axb-", "$!$", "-$!$-"},
      {"a(x*)b", "-axb-", "$0.$1", "-axb.x-"},
      {"a(x*)b", "-axb-", "$nope", "--"},
      // A name is the longest run of letters (any script), digits and underscores.
      {"(?P<n>a)", "a", "$n-é", "a-é"},
      {"(?P<n>a)", "a", "$né", ""},
      // Of groups of one name, the first that took part.
      {"(?P<x>a)|(?P<x>b)", "ab", "[$x]", "[a][b]"},
      {"(?<word>o+)", "foo", "<${word}>", "f<oo>"},
      // The issue of a home folder's owner.
      {"^/home/([a-z]+)/.*$", "/home/root/.ssh/id_rsa", "${1}", "root"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " " + c.with);
    EXPECT_EQ(decide("regex.replace(input.t, input.p, input.w)",
                     {{"p", c.pattern}, {"t", c.text}, {"w", c.with}}),
              rego_text(c.want));
  }
}

TEST(RegoRegex, ReplaceOutputIsPaidForByItsReferencesBeforeItIsMade) {
  std::string refs;
  for (int i = 0; i < 5'000; ++i) refs += "$0";
  // 5,000 copies of a match of 20 KB would be 100 MB.
  const nlohmann::json big = {{"t", std::string(20'000, 'a')}, {"w", refs}};
  EXPECT_EQ(decide(R"(is_string(regex.replace(input.t, "a+", input.w)))", big), "eval_limit_error");
  // The same references of a short match cost what they make.
  const nlohmann::json small = {{"t", std::string(20, 'a')}, {"w", refs}};
  EXPECT_EQ(decide(R"(count(regex.replace(input.t, "a+", input.w)))", small), "100000");
}

TEST(RegoRegex, APatternBuiltOfConstantsIsFoldedAndPreparedWhenThePolicyLoads) {
  // concat of constants, as a policy builds a long alternation or a class from its parts: the
  // call is folded into its value when the policy loads, so the pattern is a literal, prepared
  // with the others (a decision could not afford to compile this one), and no decision computes
  // it. Calls that fail are left to the decisions, and so is every call of a built-in that a
  // `with` replaces somewhere in the policy.
  const auto program = compile_program({{"t.rego", R"(package t
import rego.v1
name := concat("", ["^[", "\\pL", " ]{1,95}$"])
valid if regex.match(name, input.t)
found if regex.match(concat("", ["(?i)\\b(", upper(concat("|", ["alpha", "beta"])), ")\\b"]), input.t)
broken if regex.match(concat("", [1, "a"]), input.t)
)"}},
                                       ParseLimits{});
  const auto mocking = compile_program({{"t.rego", R"(package t
import rego.v1
mocked if regex.match(concat("", ["a", "b"]), input.t) with concat as fake
fake(_, _) := "z"
)"}},
                                       ParseLimits{});
  const auto folded = program->regexes.find(R"(^[\pL ]{1,95}$)");
  ASSERT_NE(folded, nullptr);
  EXPECT_TRUE(folded->at_load);
  EXPECT_NE(folded->compiled, nullptr);
  EXPECT_NE(program->regexes.find(R"((?i)\b(ALPHA|BETA)\b)"), nullptr);
  EXPECT_EQ(mocking->regexes.find("ab"), nullptr);
  const Datum data = Datum::object({});
  const auto rule = [&](const Program& p, const char* name, const char* text) -> std::string {
    try {
      return to_text(Evaluation(p, data, Datum::object({{Datum::string("t"), Datum::string(text)}}),
                                true, EvalLimits{})
                         .eval_path({Datum::string("t"), Datum::string(name)}));
    } catch (const Failure& f) {
      return f.code;
    }
  };
  EXPECT_EQ(rule(*program, "valid", "John Smith"), "true");
  EXPECT_EQ(rule(*program, "found", "the beta build"), "true");
  EXPECT_EQ(rule(*program, "broken", "a"), "eval_type_error");
  EXPECT_EQ(rule(*mocking, "mocked", "z"), "true");
  EXPECT_EQ(rule(*mocking, "mocked", "ab"), "undefined");
}

TEST(RegoRegex, ThePolicysPatternsArePreparedOnceWhenItLoads) {
  const auto program = compile_program({{"t.rego", R"(package t
import rego.v1
big if regex.match("^\\pL{1,95}$", input.t)
bad if regex.is_valid("\\C")
)"}},
                                       ParseLimits{});
  const auto big = program->regexes.find(R"(^\pL{1,95}$)");
  ASSERT_NE(big, nullptr);
  EXPECT_TRUE(big->at_load);
  EXPECT_NE(big->compiled, nullptr);
  const auto bad = program->regexes.find(R"(\C)");
  ASSERT_NE(bad, nullptr);
  EXPECT_EQ(bad->compiled, nullptr);
  EXPECT_FALSE(bad->bound);
  // A module added later takes what the program before it prepared, as it stands.
  const auto grown = compile_program(
      {program->sources[0], {"u.rego", "package u\nx := regex.match(\"a\", \"a\")\n"}},
      ParseLimits{}, program.get());
  EXPECT_EQ(grown->regexes.find(R"(^\pL{1,95}$)"), big);
  EXPECT_NE(grown->regexes.find("a"), nullptr);

  // A decision pays nothing for what the load made: it searches the text with the prepared
  // program, which it could not afford to compile.
  const Datum data = Datum::object({});
  const Datum input = Datum::object({{Datum::string("t"), Datum::string("JohnSmith")}});
  EXPECT_EQ(Evaluation(*program, data, input, false, EvalLimits{})
                .eval_path({Datum::string("t"), Datum::string("big")}),
            Datum::boolean(true));
  EXPECT_EQ(decide("regex.match(input.p, input.t)", {{"p", R"(^\pL{1,95}$)"}, {"t", "John"}}),
            "eval_limit_error");
}

// A policy of `rules` loaded, then asked data.t.allow for `name`: the value, or the error.
std::string allowed_name(const std::string& rules, const std::string& name) {
  Evaluator ev;
  if (auto added = ev.add_module("t.rego", "package t\nimport rego.v1\n" + rules); !added) {
    return added.error().message;
  }
  if (auto set = ev.set_input(nlohmann::json{{"name", name}}); !set) return set.error().message;
  const auto v = ev.eval_rule("data.t.allow");
  if (!v) return v.error().code;
  return *v ? (*v)->debug_string() : "undefined";
}

TEST(RegoRegex, PoliciesOfNameAndFieldPatternsLoadAndDecide) {
  // Patterns of 100,000 to 240,000 instructions, RE2's own count, each compiled when the policy
  // loads: its decisions pay nothing for them, and decide.
  std::string fields;
  for (int i = 0; i < 12; ++i) {
    fields += "valid_" + std::to_string(i) + " if regex.match(\"^[\\\\pL\\\\pN_.-]{1," +
              std::to_string(40 + i) + "}$\", input.name)\n";
  }
  fields += "allow if {\n";
  for (int i = 0; i < 12; ++i) fields += "\tvalid_" + std::to_string(i) + "\n";
  fields += "}\n";
  struct Case {
    const char* what;
    std::string rules;
  };
  const Case cases[] = {
      {"a person's name",
       "allow if regex.match(\"^[\\\\p{L}\\\\p{M}\\\\s'-]{1,100}$\", input.name)\n"},
      {"letters and spaces", "allow if regex.match(\"(?i)^[\\\\pL ]{0,200}$\", input.name)\n"},
      {"letters", "allow if regex.match(\"^\\\\pL{1,200}$\", input.name)\n"},
      {"four field checks",
       "allow if {\n\tregex.match(\"^[\\\\pL\\\\pN_-]{1,64}$\", input.name)\n"
       "\tregex.match(\"^[\\\\pL\\\\pN._-]{1,64}$\", input.name)\n"
       "\tregex.match(\"^[\\\\pL\\\\pN .-]{1,64}$\", input.name)\n"
       "\tregex.match(\"^[\\\\pL\\\\pN@._+-]{1,64}$\", input.name)\n}\n"},
      {"twelve field checks", fields},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(allowed_name(c.rules, "Zoë"), "true");
    EXPECT_EQ(allowed_name(c.rules, "Zoë 1\n"), "undefined");
  }
  // Validators of an e-mail address and of a postal address, over one and over a mebibyte.
  std::string long_text;
  while (long_text.size() < (1u << 20) - 64) long_text += "zoë.o'brien.núñez ";
  const Case validators[] = {
      {"an e-mail address",
       "allow if regex.match(\"^[\\\\pL\\\\pN._%+-]{1,64}@[\\\\pL\\\\pN.-]{1,253}"
       "\\\\.\\\\pL{2,63}$\", input.name)\n"},
      {"a postal address",
       "allow if regex.match(\"^[\\\\pL\\\\pN .,'#/-]{5,200}$\", input.name)\n"},
  };
  EXPECT_EQ(allowed_name(validators[0].rules, "zoë.obrien@example.org"), "true");
  EXPECT_EQ(allowed_name(validators[1].rules, "Calle de Alcalá 42, 28014 Madrid"), "true");
  for (const Case& c : validators) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(allowed_name(c.rules, long_text), "undefined");
  }
}

TEST(RegoRegex, APolicyPastWhatItsLoadMayCompileIsRefusedNamingThePattern) {
  // One pattern past what one may take (\pL{1000}: 1.2 million instructions), as a literal
  // argument or as a text a pattern is read from.
  const std::string one = allowed_name("allow if regex.match(\"\\\\pL{1000}\", input.name)\n", "a");
  EXPECT_NE(one.find("t.rego:3: rego_compile_error: the regular expression `\\pL{1000}`"),
            std::string::npos)
      << one;
  const std::string held =
      allowed_name("p := \"\\\\pL{1000}\"\nallow if regex.match(p, input.name)\n", "a");
  EXPECT_NE(held.find("rego_compile_error: the regular expression `\\pL{1000}`"), std::string::npos)
      << held;
  // Patterns that fit one by one, past what a load may take together: the first past it is
  // named. Each is some 24,000 instructions, and as many read backwards, which RE2 makes too,
  // with the model's programs of both: a budget of 800,000 steps here takes two.
  std::vector<std::string> patterns;
  for (const char* tail : {"a", "b", "c", "d"})
    patterns.push_back(std::string(R"(\pL{20})") + tail);
  RegexCache cache;
  const auto refused = cache.prepare(patterns, {}, nullptr, 800'000);
  ASSERT_FALSE(refused);
  ASSERT_TRUE(refused.error().pattern);
  EXPECT_EQ(*refused.error().pattern, 2u);
  EXPECT_NE(refused.error().text.find(R"(`\pL{20}c`)"), std::string::npos) << refused.error().text;
  // Far past it, refused before anything is compiled: 400 patterns of some 72,000 instructions.
  std::vector<std::string> many;
  for (int i = 0; i < 400; ++i) many.push_back(R"(\pL{60})" + std::to_string(i));
  RegexCache far;
  const auto far_refused = far.prepare(many, {}, nullptr);
  ASSERT_FALSE(far_refused);
  EXPECT_LT(*far_refused.error().pattern, 400u);
  EXPECT_EQ(far.find(many[0]), nullptr);
  EXPECT_EQ(far.load_steps(), 0u);
  RegexCache roomy;
  EXPECT_TRUE(roomy.prepare(patterns, {}, nullptr, 1'600'000));
  // Priced by RE2's programs (4 x 2 x 24,000 instructions at 5 steps) and the model's.
  EXPECT_GT(roomy.load_steps(), 900'000u);
}

TEST(RegoRegex, AnAnchoredSearchIsPricedByWhatItCanRead) {
  // Ordinary patterns over texts up to the document bound: an anchored one reads no further than
  // its longest match, and meets one copy of each repeat at a byte.
  const std::string name_pattern = R"(^[\pL\pN_-]{1,64}$)";
  struct Case {
    std::string text;
    const char* want;
  };
  std::string long_name;
  while (long_name.size() < 130) long_name += "é";
  const Case cases[] = {
      {"build_2-é", "true"},
      {long_name, "false"},
      {std::string(64, 'a'), "true"},
      {std::string(65, 'a'), "false"},
      {std::string(1'000'000, 'a'), "false"},
      {"!" + std::string(1'000'000, 'a'), "false"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.size());
    EXPECT_EQ(decide("regex.match(" + rego_text(name_pattern) + ", input.t)", {{"t", c.text}}),
              c.want);
  }
  EXPECT_EQ(decide(R"(count(regex.replace(input.t, "^a{1,3}", "b")))",
                   {{"t", std::string(1'000'000, 'a')}}),
            "999998");

  // The shapes that bound what an anchored search reads and visits, and those that do not.
  struct Shape {
    const char* pattern;
    std::uint64_t reach;  // kNoReach where the search may read the whole text
    bool single;          // one copy of each repeat at a byte
  };
  const std::uint64_t none = PatternPlan::kNoReach;
  const Shape shapes[] = {
      {R"(^[\pL\pN_-]{1,64}$)", 4 * 64 + 1, true},
      {R"(\A\pL{3})", 4 * 3 + 1, true},
      {"(?i)^k{1,5}", 4 * 5 + 1, true},
      {"^(abc){2}", 3 * 2 + 1, false},
      {"^[a-z]{1,64}[a-z]{1,64}$", 4 * 128 + 1, false},  // a class may take four bytes
      {"^[a-z]{64}[a-z]{1,64}$", 4 * 128 + 1, true},
      // Copies of a repeat after a part of varying length start at one place at a time where
      // the repeat reads none of the characters that part may end with.
      {"^[a-z.]{1,8}@[a-z]{2,8}$", 4 * 16 + 1 + 1, true},
      {"^[a-z.]{1,8}\\.[a-z]{2,8}$", 4 * 16 + 1 + 1, true},
      {"^[a-z.]{1,8}\\.[a-z.]{2,8}$", 4 * 16 + 1 + 1, false},
      {"^[\\pL.]{1,8}\\.\\pL{2,8}$", 4 * 16 + 1 + 1, true},
      {"^[\\pL.]{1,8}é\\pL{2,8}$", 4 * 16 + 2 + 1, false},
      {"^(ab|cd){1,64}$", none, false},
      {R"(\pL{20})", none, false},
      {"(?m)^abc", none, false},
      {"^a|b", none, false},
      {"^a+", none, true},
      {"^a*b{1,5}", none, false},
      {"(^a)", none, false},
      {"^?a", none, false},
      {R"(\A*a)", none, false},
  };
  for (const Shape& s : shapes) {
    SCOPED_TRACE(s.pattern);
    const auto plan = plan_pattern(s.pattern);
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->reach, s.reach);
    if (s.reach != none) {
      if (s.single) {
        EXPECT_LT(plan->anchored_visits, plan->visits);
      } else {
        EXPECT_EQ(plan->anchored_visits, plan->visits);
      }
    }
  }
  // A search past what it can afford still ends the decision, closed: anchored, but making a
  // new state at nearly every byte.
  std::mt19937 rng(7);
  std::string ab;
  while (ab.size() < 1'000'000) ab += "ab"[rng() % 2];
  EXPECT_EQ(decide(R"(regex.match("^[ab]*a[ab]{20}c", input.t))", {{"t", ab}}), "eval_limit_error");
}

// Words, spaces, digits and a few characters past ASCII, as a file or a message holds them, to
// `bytes` (whole characters).
std::string prose(std::size_t bytes) {
  static const char* const kWords[] = {"the",  "report", "copy", "files", "user",
                                       "name", "value",  "über", "café",  "data",
                                       "2024", "42",     "rm",   "list",  "run"};
  std::string text;
  unsigned x = 12345;
  while (text.size() < bytes) {
    x = x * 1103515245u + 12345u;
    text += kWords[(x >> 16) % std::size(kWords)];
    text += (x >> 8) % 11 == 0 ? "\n" : " ";
  }
  while (text.size() > bytes) text.pop_back();
  while (!text.empty() && (static_cast<unsigned char>(text.back()) & 0xC0) == 0x80) text.pop_back();
  if (!text.empty() && static_cast<unsigned char>(text.back()) >= 0xC0) text.pop_back();
  return text;
}

// `words` alternatives of keyword-like words, as a deny-list writes them.
std::string alternation(int words) {
  std::string out = "(";
  for (int i = 0; i < words; ++i) {
    if (i > 0) out += "|";
    out += "kw" + std::to_string(i * 7919) + "x";
  }
  return out + ")";
}

TEST(RegoRegex, SearchesOfSmallPatternsOverTheWholeDocumentBoundDecide) {
  // Unanchored searches that RE2 runs over a mebibyte in a millisecond or two: priced by RE2's
  // automaton, whose states fit the memory RE2 is given, they decide.
  const std::string text = prose((1u << 20) - 100);
  struct Case {
    std::string expr;
    const char* want;
  };
  const Case cases[] = {
      {R"(regex.match("secret", input.t))", "false"},
      {R"(regex.match("$", input.t))", "true"},
      {R"(regex.match("(?i)password", input.t))", "false"},
      {R"(regex.match("\\bpassword\\b", input.t))", "false"},
      {R"(regex.match("rm\\s+-rf", input.t))", "false"},
      {R"(regex.match("(?s).*secret", input.t))", "false"},
      {"regex.match(" + rego_text(alternation(50)) + ", input.t)", "false"},
      {"regex.match(" + rego_text("(?i)\\b" + alternation(50) + "\\b") + ", input.t)", "false"},
      {R"([regex.match("(?i)password", input.t), regex.match("secret", input.t), )"
       R"(regex.match("\\btoken\\b", input.t)])",
       "[false, false, false]"},
      {R"(regex.match("\\d{4}", input.t))", "true"},
      {R"(regex.match("café", input.t))", "true"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expr);
    std::string message;
    EXPECT_EQ(decide(c.expr, {{"t", text}}, false, &message), c.want) << message;
  }
}

TEST(RegoRegex, ReplacePaysForTheBytesEachSearchReads) {
  // A search from each match reads on only as far as a better match could still be found:
  // normalising a command's spaces and masking digit groups cost their text, not its square.
  std::string command;
  while (command.size() < 2'700) command += "ls   -la\t/tmp/a   b  ;  echo   done ";
  std::string digits;
  while (digits.size() < 5'000) digits += "card 4111 1111 1111 1111, phone 555 0100; ";
  struct Case {
    const char* expr;
    std::string text;
  };
  const Case cases[] = {
      {R"(count(regex.replace(input.t, "\\s+", " ")))", command},
      {R"(count(regex.replace(input.t, "\\d{4}", "####")))", digits},
      {R"(count(regex.replace(input.t, "\\d+", "#")))", digits},
      {R"(count(regex.replace(input.t, "\\s+", " ")))", prose(256u << 10)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.expr) + " over " + std::to_string(c.text.size()));
    std::string message;
    const std::string got = decide(c.expr, {{"t", c.text}}, false, &message);
    EXPECT_NE(got, "eval_limit_error") << message;
  }
  EXPECT_EQ(decide(R"(regex.replace(input.t, "\\s+", " "))", {{"t", "rm   -rf \t /"}}),
            R"("rm -rf /")");
  EXPECT_EQ(decide(R"(regex.replace(input.t, "\\d{4}", "#"))", {{"t", "1234 56789 0000"}}),
            R"("# #9 #")");
}

TEST(RegoRegex, OrdinaryPatternsSearchTextsOfTensOfKilobytes) {
  // Priced at what RE2 was measured to take for each instruction a byte may visit, not many
  // times that.
  const auto filler = [](std::size_t bytes) {
    std::string text;
    while (text.size() < bytes) text += "a few words, 1 2 3; ";
    return text;
  };
  struct Case {
    const char* pattern;
    std::string text;
    const char* want;
  };
  const Case cases[] = {
      {R"(\pL{20})", filler(600), "false"},
      {R"(\pL{20})", filler(600) + "abcdefghijklmnopqrstuvwxyz", "true"},
      {R"([\pL\pN]+@[\pL\pN]+\.[\pL]{2,})", filler(10'000), "false"},
      {R"([\pL\pN]+@[\pL\pN]+\.[\pL]{2,})", filler(10'000) + " me@example.org", "true"},
      {R"((?i)password\s*[:=]\s*\S+)", filler(37'000), "false"},
      {R"((?i)password\s*[:=]\s*\S+)", filler(37'000) + "Password = hunter2", "true"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " over " + std::to_string(c.text.size()));
    EXPECT_EQ(decide("regex.match(" + rego_text(c.pattern) + ", input.t)", {{"t", c.text}}),
              c.want);
  }
}

TEST(RegoRegex, ASearchThatReportsGroupsPaysForCarryingThem) {
  // 1,000 groups over a match of 1,000 bytes: RE2 carries their places through each of its
  // steps (some 400 ms), which a decision of 2,000,000 steps cannot pay for; with one group it
  // can.
  std::string groups;
  for (int i = 0; i < 1'000; ++i) groups += "(?P<a>x)";
  const nlohmann::json input = {{"p", groups}, {"t", std::string(1'000, 'x')}};
  const std::string rules = "allow := count(regex.replace(input.name.t, input.name.p, \"$a\"))\n";
  Evaluator ev;
  Limits limits;
  limits.max_steps = 2'000'000;
  ev.set_limits(limits);
  ASSERT_TRUE(ev.add_module("t.rego", "package t\nimport rego.v1\n" + rules));
  ASSERT_TRUE(ev.set_input(nlohmann::json{{"name", input}}));
  const auto many = ev.eval_rule("data.t.allow");
  ASSERT_FALSE(many);
  EXPECT_EQ(many.error().code, "eval_limit_error");
  ASSERT_TRUE(ev.set_input(nlohmann::json{
      {"name", {{"p", "(?P<a>x)" + std::string(999, 'x')}, {"t", std::string(1'000, 'x')}}}}));
  const auto one = ev.eval_rule("data.t.allow");
  ASSERT_TRUE(one) << one.error().message;
  ASSERT_TRUE(*one);
  EXPECT_EQ((*one)->debug_string(), "1");
}

TEST(RegoRegex, GroupsArePaidForByTheThreadsAliveOverEachMatch) {
  // RE2 finds a match's groups by following every thread alive over it (backtracking, or its
  // slowest engine), each thread's instructions at each byte: a repeat whose copies may each
  // end the match keeps some sixty of them alive. Over a mebibyte of such matches, the groups
  // are past the bound, while the same replace of the whole matches decides; so does the one
  // with groups over a mebibyte where nothing matches.
  std::string letters;
  while (letters.size() < (1u << 20) - 100) letters += "abcdefghij";
  const std::string pattern = "((?:[a-z]|[a-m]){1,60})";
  const Datum data = Datum::object({});
  const auto replace = [&](const std::string& text, const char* with) -> std::string {
    const auto program = compile_program(
        {{"t.rego", "package t\nimport rego.v1\nx := count(regex.replace(input.t, " +
                        rego_text(pattern) + ", " + rego_text(with) + "))\n"}},
        ParseLimits{});
    try {
      return to_text(Evaluation(*program, data,
                                Datum::object({{Datum::string("t"), Datum::string(text)}}), false,
                                EvalLimits{})
                         .eval_path({Datum::string("t"), Datum::string("x")}));
    } catch (const Failure& f) {
      return f.code;
    }
  };
  EXPECT_EQ(replace(letters, "<$1>"), "eval_limit_error");
  EXPECT_EQ(replace(letters, "<$0>"),
            std::to_string(letters.size() + 2 * ((letters.size() + 59) / 60)));
  EXPECT_EQ(replace(std::string(letters.size(), '#'), "<$1>"), std::to_string(letters.size()));
}

TEST(RegoRegex, TheCacheOfDecisionsPatternsStaysWithinItsMemory) {
  // Each pattern's program is some 50,000 instructions, which RE2 may hold 1.5 MB for: 24 of
  // them are past the cache's bound.
  const auto program = compile_program(
      {{"t.rego", "package t\nimport rego.v1\nx if regex.match(input.p, \"a\")\n"}}, ParseLimits{});
  const Datum data = Datum::object({});
  EvalLimits roomy;
  roomy.max_steps = 10'000'000;
  for (int i = 0; i < 24; ++i) {
    const Datum input =
        Datum::object({{Datum::string("p"), Datum::string(std::to_string(i) + R"(\pL{40})")}});
    Evaluation(*program, data, input, false, roomy)
        .eval_path({Datum::string("t"), Datum::string("x")});
    EXPECT_LE(program->regexes.memory(), RegexCache::kMaxMemory) << i;
  }
  EXPECT_GT(program->regexes.memory(), RegexCache::kMaxMemory / 2);
}

TEST(RegoRegex, PlansCountWhatRepeatsAndClassesExpandTo) {
  // The estimate bounds what RE2 makes, within the memory it is given for it, and grows with
  // the repeats: a program RE2 cannot make within it is our refusal, never a silent cut.
  for (const char* p : {R"(^\pL{1,64}$)", R"((?i)^[\pL ]{0,200}$)", "^.{0,1000}$",
                        R"((\w+\s*){200}z)", "[^a-z]{500}", R"((?i)[\x{100}-\x{2000}]{300})"}) {
    SCOPED_TRACE(p);
    const auto plan = plan_pattern(p);
    ASSERT_TRUE(plan);
    const PreparedPattern made = compile_pattern(*plan);
    ASSERT_NE(made.compiled, nullptr) << made.refusal;
  }
  const auto ten = plan_pattern(R"(\pL{10})");
  const auto hundred = plan_pattern(R"(\pL{100})");
  ASSERT_TRUE(ten && hundred);
  EXPECT_GE(hundred->instructions, 9 * ten->instructions);
  EXPECT_GE(ten->instructions, 10'000u);  // \pL alone is some 1,200 instructions
}

TEST(RegoRegex, APatternADecisionComputesIsCompiledOnceForThePolicy) {
  const auto program = compile_program(
      {{"t.rego", "package t\nimport rego.v1\nx := regex.match(input.p, \"a\")\n"}}, ParseLimits{});
  const Datum data = Datum::object({});
  const Datum input = Datum::object({{Datum::string("p"), Datum::string(R"(\pL{40})")}});
  const std::vector<Datum> path = {Datum::string("t"), Datum::string("x")};
  // A decision too tight to compile it fails, closed; one that can compiles it and pays.
  EvalLimits tight;
  tight.max_steps = 300'000;
  try {
    Evaluation(*program, data, input, false, tight).eval_path(path);
    ADD_FAILURE() << "a compile was not paid for";
  } catch (const Failure& f) {
    EXPECT_EQ(f.code, "eval_limit_error");
  }
  EvalLimits roomy;
  roomy.max_steps = 10'000'000;
  EXPECT_EQ(Evaluation(*program, data, input, false, roomy).eval_path(path), Datum::boolean(false));
  // Kept by the program, it is not compiled or paid for again.
  EXPECT_EQ(Evaluation(*program, data, input, false, tight).eval_path(path), Datum::boolean(false));

  // Reading a pattern costs its bytes, even when Go refuses it at its end: 100 patterns of
  // 16 KB, each of another length, so that none is compared with another.
  std::vector<Datum> patterns;
  for (int i = 0; i < 100; ++i) {
    patterns.push_back(Datum::string(std::string(16'000 + static_cast<std::size_t>(i), 'a') + ")"));
  }
  const auto refusing = compile_program({{"t.rego",
                                          "package t\nimport rego.v1\nx := count([p | some p in "
                                          "input.ps; not regex.is_valid(p)])\n"}},
                                        ParseLimits{});
  EvalLimits some;
  some.max_steps = 100'000;
  try {
    Evaluation(*refusing, data,
               Datum::object({{Datum::string("ps"), Datum::array(std::move(patterns))}}), false,
               some)
        .eval_path(path);
    ADD_FAILURE() << "reading the patterns was not paid for";
  } catch (const Failure& f) {
    EXPECT_EQ(f.code, "eval_limit_error");
  }
}

TEST(RegoRegex, AProgramPastTheMemoryItsEstimateBoughtIsOurRefusal) {
  PatternPlan lying;
  lying.re2_text = R"(\pL{100})";
  lying.names = {""};
  lying.instructions = 1;
  const PreparedPattern made = compile_pattern(lying);
  EXPECT_EQ(made.compiled, nullptr);
  EXPECT_TRUE(made.bound);
  EXPECT_NE(made.refusal.find("regular expression too large"), std::string::npos) << made.refusal;
}

TEST(RegoRegex, TheCacheKeepsTheLatestPatterns) {
  RegexCache cache;
  const auto keep = [&](int i) {
    auto plan = plan_pattern("p" + std::to_string(i));
    cache.keep("p" + std::to_string(i),
               std::make_shared<const PreparedPattern>(compile_pattern(*plan)));
  };
  // As many as it keeps within its bounds on their count and their memory.
  keep(0);
  keep(1);
  int kept = 2;
  for (; kept < static_cast<int>(RegexCache::kMaxEntries) &&
         cache.memory() + cache.find("p0")->memory <= RegexCache::kMaxMemory;
       ++kept) {
    keep(kept);
  }
  EXPECT_NE(cache.find("p0"), nullptr);  // which makes it the latest used
  keep(kept);
  EXPECT_NE(cache.find("p0"), nullptr);
  EXPECT_EQ(cache.find("p1"), nullptr);
  EXPECT_NE(cache.find("p2"), nullptr);
}

TEST(RegoRegex, EstimatesCoverWhatRe2MakesOfEachConstruct) {
  // Each pattern is mostly one construct, repeated so that it outweighs the rest: its estimate
  // must cover RE2's program (so compiling is paid for in full and RE2 is given the memory it
  // needs), and stay within a few times of it.
  const std::string patterns[] = {
      std::string(2'000, 'a'),                             // characters
      "(?i)" + std::string(2'000, 'k'),                    // characters of three cases
      "\u00e9{300}\u4e00{300}",                            // multi-byte characters
      R"(\pN{100})",                                       // a class by name
      R"((?i)\p{Lu}{50})",                                 // folded
      R"([\pL\pN_-]{50})",                                 // a bracketed class
      "[^a-z]{500}",                                       // negated
      R"([\x{100}-\x{2000}]{300})",                        // a range past ASCII
      "(?:a*)(?:b+)(?:c?)(?:d*)(?:e+)(?:f?)(?:g*)(?:h+)",  // repeats
      "(?:ab|cd|ef|gh){200}",                              // alternations
      "(a)(b)(c)(d)(e)(f)(g)(h)(i)(j)",                    // captures
      "(?:a{2,5}){100}",                                   // counted repeats
      "(?:a{3,}){200}",                                    // open repeats
      "(?s).{500}",                                        // any character
  };
  for (const std::string& p : patterns) {
    SCOPED_TRACE(p.substr(0, 40));
    const auto plan = plan_pattern(p);
    ASSERT_TRUE(plan);
    RE2::Options options;
    options.set_log_errors(false);
    options.set_max_mem(64 << 20);
    const RE2 re(plan->re2_text, options);
    ASSERT_TRUE(re.ok()) << re.error();
    const auto size = static_cast<std::uint64_t>(re.ProgramSize());
    EXPECT_GE(plan->instructions, size);
    EXPECT_LE(plan->instructions, 3 * size + 16);
  }
}

// --- Properties over generated patterns.

// The seed of this run's generated cases: VELDRO_SEED when set, so that a failure replays.
std::uint32_t seed_of(const char* test) {
  std::uint32_t seed = std::random_device{}();
  if (const char* given = std::getenv("VELDRO_SEED"))
    seed = static_cast<std::uint32_t>(std::stoul(given));
  std::printf("%s: VELDRO_SEED=%u\n", test, seed);
  return seed;
}

// An ordinary pattern of a deny-list or a validator, and a text it matches: a word (folded, or
// between word boundaries), an alternation of up to 50 words, ASCII classes with bounded repeats,
// digits and spaces, the classes of other scripts; one or two of them, an anchor now and then.
struct Ordinary {
  std::string pattern;
  std::string sample;  // a match, to be put in a text where the anchors let it
  bool at_start = false;
  bool at_end = false;
};

Ordinary ordinary_pattern(std::mt19937& rng) {
  const auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  const auto word = [&] {
    std::string w;
    const int length = 2 + pick(8);
    for (int i = 0; i < length; ++i) w += static_cast<char>('a' + pick(26));
    return w;
  };
  const auto digits = [&](int n) {
    std::string d;
    for (int i = 0; i < n; ++i) d += static_cast<char>('0' + pick(10));
    return d;
  };
  const auto piece = [&](bool alternation) -> std::pair<std::string, std::string> {
    switch (pick(alternation ? 11 : 10)) {
      case 0: {
        const std::string w = word();
        return {w, w};
      }
      case 1: {
        std::string w = word();
        const std::string p = "(?i)" + w;
        for (char& c : w) c = pick(2) ? static_cast<char>(c - 'a' + 'A') : c;
        return {p, w};
      }
      case 2: {
        const std::string w = word();
        return {"\\b" + w + "\\b", w};
      }
      case 3: {
        const int n = 1 + pick(8);
        return {"\\d{" + std::to_string(n) + "}", digits(n)};
      }
      case 4: {
        const int n = 1 + pick(40);
        return {"[a-z0-9_.-]{1," + std::to_string(n) + "}", word().substr(0, n)};
      }
      case 5: {
        const int n = 4 + pick(10);
        std::string tail;
        for (int i = 0; i < n; ++i) {
          tail += static_cast<char>(pick(2) ? 'A' + pick(26) : '0' + pick(10));
        }
        return {"[A-Z]{2}\\d{2}[A-Z0-9]{" + std::to_string(n) + "}", "DE" + digits(2) + tail};
      }
      case 6:
        return {"\\d+", digits(1 + pick(6))};
      case 7: {
        const std::string w = word();
        return {"(?s).*" + w, w};
      }
      case 8: {
        // Letters of several scripts, as many as the repeat counts.
        static const char* const kLetters[] = {"Ü", "b", "é", "r", "ß", "ж", "λ", "x"};
        const int n = 8 + pick(16);
        std::string letters;
        for (int i = 0; i < n; ++i) letters += kLetters[pick(8)];
        return {"\\pL{" + std::to_string(n) + "}", letters};
      }
      case 9:
        return {"[\\pL\\pN._%+-]+@[\\pL\\pN.-]+\\.\\pL{2,}", "jürgen.müller@bäckerei.de"};
      default: {
        const bool folded = pick(2) == 0;
        std::string p = folded ? "(?i)\\b(" : "(?:";
        const int words = 2 + pick(49);
        std::string sample;
        const int chosen = pick(words);
        for (int j = 0; j < words; ++j) {
          const std::string w = word();
          if (j == chosen) sample = w;
          p += (j > 0 ? "|" : "") + w;
        }
        return {p + (folded ? ")\\b" : ")"), sample};
      }
    }
  };
  auto [p, sample] = piece(true);
  if (pick(3) == 0 && p.find(".*") == std::string::npos) {
    const bool spaces = pick(2) == 0;
    auto [q, more] = piece(false);
    p += (spaces ? "\\s+" : "\\s*[:=]\\s*") + q;
    sample += (spaces ? " " : " = ") + more;
  }
  Ordinary o{p, sample};
  if (pick(6) == 0) {
    o.pattern = "^" + o.pattern;
    o.at_start = true;
  }
  if (pick(6) == 0) {
    o.pattern += "$";
    o.at_end = true;
  }
  return o;
}

// A text of `bytes` of prose; where `with` is given, holding its sample a few times (at the start
// or the end where the pattern is anchored there), each between spaces.
std::string text_for(std::mt19937& rng, std::size_t bytes, const Ordinary* with) {
  std::string text = prose(bytes);
  if (with == nullptr) return text;
  // A validator's value: the match alone.
  if (with->at_start && with->at_end) return with->sample;
  if (with->at_start)
    text.replace(0, std::min(text.size(), with->sample.size() + 1), with->sample + " ");
  if (with->at_end) {
    text.resize(text.size() - std::min(text.size(), with->sample.size() + 1));
    while (!text.empty() && (static_cast<unsigned char>(text.back()) & 0xC0) == 0x80)
      text.pop_back();
    if (!text.empty() && static_cast<unsigned char>(text.back()) >= 0xC0) text.pop_back();
    text += " " + with->sample;
  }
  if (!with->at_start && !with->at_end) {
    for (unsigned i = 0, n = 1 + rng() % 3; i < n; ++i) {
      // After a space, so that no character is cut.
      std::size_t at = text.find(' ', rng() % text.size());
      if (at == std::string::npos) at = 0;
      text.insert(at, " " + with->sample + " ");
    }
  }
  return text;
}

// What a decision gave: its error's code and text, or its value.
struct Verdict {
  std::string code;
  std::string text;
  Datum value;
};

// data.t.<rule> (allow: of a deny-list) of one pattern from the input, over the input's text.
Verdict deny_list(const Program& program, const std::string& pattern, const Datum& text,
                  const char* rule = "allow") {
  const Datum input =
      Datum::object({{Datum::string("p"), Datum::string(pattern)}, {Datum::string("t"), text}});
  const Datum data = Datum::object({});
  try {
    return {"", "",
            Evaluation(program, data, input, false, EvalLimits{})
                .eval_path({Datum::string("t"), Datum::string(rule)})};
  } catch (const Failure& f) {
    return {f.code, f.text, {}};
  }
}

TEST(RegoRegex, OrdinaryPatternsDecideOverTextsUpToTheBound) {
  // Generated patterns, written in a deny-list policy and a mask, over texts of a kilobyte to a
  // mebibyte, half of them holding a match of the pattern now and then: each decides, and as
  // RE2 answers, and the mask replaces what RE2 finds.
  std::mt19937 rng(seed_of("OrdinaryPatternsDecideOverTextsUpToTheBound"));
  const std::size_t sizes[] = {1u << 10, 16u << 10, 64u << 10, 256u << 10, (1u << 20) - 100};
  int matched = 0;
  int missed = 0;
  int masked = 0;
  int dense = 0;
  for (const std::size_t size : sizes) {
    for (int i = 0; i < 10; ++i) {
      const Ordinary o = ordinary_pattern(rng);
      const bool with = i % 2 == 0;
      const std::string text = text_for(rng, size, with ? &o : nullptr);
      const Datum shared = Datum::string(text);
      SCOPED_TRACE(o.pattern + " over " + std::to_string(text.size()) +
                   (with ? " holding " + o.sample : ""));
      const auto program = compile_program(
          {{"t.rego", "package t\nimport rego.v1\ndeny if regex.match(" + rego_text(o.pattern) +
                          ", input.t)\nmasked := regex.replace(input.t, " + rego_text(o.pattern) +
                          ", \"<$0>\")\nallow if not deny\n"}},
          ParseLimits{});
      const RE2 re(o.pattern);
      const bool re2_matches = RE2::PartialMatch(text, re);
      // A text that holds a match where the anchors let it is one RE2 finds.
      if (with) {
        EXPECT_TRUE(re2_matches);
      }
      (re2_matches ? matched : missed) += 1;
      const Verdict decided = deny_list(*program, o.pattern, shared);
      ASSERT_EQ(decided.code, "") << decided.text;
      EXPECT_EQ(decided.value.defined(), !re2_matches);
      // A mask pays for each match it makes: one of a match every few bytes of a mebibyte (a
      // word of every word) may be past the bound, and then fails closed.
      const std::string want = replaced_whole(re, text);
      const std::size_t matches = (want.size() - text.size()) / 2;
      const Verdict mask = deny_list(*program, o.pattern, shared, "masked");
      if (mask.code == "eval_limit_error" && matches > text.size() / 32) {
        ++dense;
        continue;
      }
      ASSERT_EQ(mask.code, "") << mask.text << " (" << matches << " matches)";
      EXPECT_TRUE(mask.value == Datum::string(want));
      ++masked;
    }
  }
  // Both answers, many times each: a search that missed what it should find fails above.
  EXPECT_GE(matched, 25);
  EXPECT_GE(missed, 5);
  EXPECT_GE(masked, 40);
  EXPECT_LE(dense, 10);
}

// A small pattern of every construct that decides where a search may stop: choices, greedy and
// lazy repeats, classes, word boundaries and anchors, groups.
std::string small_pattern(std::mt19937& rng, int depth = 0) {
  const auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  static const char* const kAtoms[] = {"a",     "b",    "c",   " ",   "1",    "[ab]",
                                       "[a-c]", "[^a]", "\\d", "\\s", "\\w",  ".",
                                       "\\b",   "\\B",  "$",   "^",   "(?m)^"};
  static const char* const kRepeats[] = {"*", "+", "?", "{1,3}", "{2}", "*?", "+?", "{0,2}?"};
  switch (depth > 2 ? 0 : pick(5)) {
    case 0:
      return kAtoms[pick(static_cast<int>(std::size(kAtoms)))];
    case 1:
      return small_pattern(rng, depth + 1) + small_pattern(rng, depth + 1) +
             (pick(2) ? small_pattern(rng, depth + 1) : "");
    case 2:
      return "(?:" + small_pattern(rng, depth + 1) + "|" + small_pattern(rng, depth + 1) + ")";
    case 3:
      return "(?:" + small_pattern(rng, depth + 1) + ")" +
             kRepeats[pick(static_cast<int>(std::size(kRepeats)))];
    default:
      return "(" + small_pattern(rng, depth + 1) + ")";
  }
}

TEST(RegoRegex, ReplaceFindsTheMatchesAWholeSearchFinds) {
  // Each search of a replace is priced by walking RE2's automata from where the last match
  // ended, and RE2's own search follows: whatever the pattern, what is replaced is what searches
  // over the whole rest of the text find.
  std::mt19937 rng(seed_of("ReplaceFindsTheMatchesAWholeSearchFinds"));
  const auto program = compile_program(
      {{"t.rego", "package t\nimport rego.v1\nx := regex.replace(input.t, input.p, \"<$0>\")\n"}},
      ParseLimits{});
  EvalLimits roomy;
  roomy.max_steps = 100'000'000;
  static const char kAlphabet[] = "aab  c1b\nadxyz";
  int replaced = 0;
  for (int i = 0; i < 400; ++i) {
    const std::string pattern = small_pattern(rng);
    const RE2 re(pattern);
    const auto plan = plan_pattern(pattern);
    if (!re.ok() || !plan) continue;
    std::string text;
    const std::size_t length = 200 + rng() % 3'000;
    while (text.size() < length) text += kAlphabet[rng() % (sizeof kAlphabet - 1)];
    SCOPED_TRACE(pattern + " over " + std::to_string(text.size()));
    const Datum input = Datum::object(
        {{Datum::string("p"), Datum::string(pattern)}, {Datum::string("t"), Datum::string(text)}});
    const Datum data = Datum::object({});
    try {
      const Datum got = Evaluation(*program, data, input, false, roomy)
                            .eval_path({Datum::string("t"), Datum::string("x")});
      EXPECT_EQ(got, Datum::string(replaced_whole(re, text)));
      if (got != Datum::string(text)) ++replaced;
    } catch (const Failure& f) {
      EXPECT_EQ(f.code, "eval_limit_error") << f.text;
    }
  }
  EXPECT_GT(replaced, 100);
}

TEST(RegoRegex, ReplaceTakesTheBetterMatchThatStartsFirst) {
  // A pattern whose better match starts before a worse one and ends past it, at every place in
  // the text: the walk of the search reads on past the worse match, and the better one is found.
  struct Case {
    const char* pattern;
    const char* better;  // a text of the better match, holding a worse one after its start
  };
  const Case cases[] = {
      {"ab|a", "ab"},
      {"abc|b", "abc"},
      {"a.{5}x|b", "ab1234x"},
      {"a\\w{3}z|\\w", "abcdz"},
      {"(?:ab)+|a", "ababab"},
      {"x[^y]{4}y|[^y]", "xabcdy"},
      {"a(?:b|c){2,4}d|c", "abcbd"},
      {"(?:a|b){3}c|b", "abac"},
      {"\\d{3}-\\d{4}|\\d", "555-1234"},
      {"key ?= ?\\w{1,20}|=", "key = hunter2"},
  };
  const auto program = compile_program(
      {{"t.rego", "package t\nimport rego.v1\nx := regex.replace(input.t, input.p, \"<$0>\")\n"}},
      ParseLimits{});
  for (const Case& c : cases) {
    const RE2 re(c.pattern);
    for (std::size_t at = 0; at < 80; ++at) {
      const std::string text = std::string(at, '#') + c.better + std::string(40, '#');
      SCOPED_TRACE(std::string(c.pattern) + " at " + std::to_string(at));
      const Datum input = Datum::object({{Datum::string("p"), Datum::string(c.pattern)},
                                         {Datum::string("t"), Datum::string(text)}});
      const Datum data = Datum::object({});
      EXPECT_EQ(Evaluation(*program, data, input, false, EvalLimits{})
                    .eval_path({Datum::string("t"), Datum::string("x")}),
                Datum::string(replaced_whole(re, text)));
    }
  }
}

TEST(RegoRegex, HostilePatternsFailClosedAndNeverAllow) {
  // Patterns whose automata make a new state at nearly every byte of the texts that are their
  // worst: RE2's memory for states fills again and again, so it gives its automaton up for its
  // slowest engine, which no decision pays for over these texts. Each deny-list ends with
  // eval_limit_error.
  const auto program = compile_program({{"t.rego", R"(package t
import rego.v1
deny if regex.match(input.p, input.t)
allow if not deny
)"}},
                                       ParseLimits{});
  std::mt19937 rng(seed_of("HostilePatternsFailClosedAndNeverAllow"));
  const auto letters = [&](std::string_view alphabet, std::size_t bytes) {
    std::string t;
    while (t.size() < bytes) t += alphabet[rng() % alphabet.size()];
    return Datum::string(std::move(t));
  };
  for (int i = 0; i < 8; ++i) {
    const int k = 14 + static_cast<int>(rng() % 8);
    struct Case {
      std::string pattern;
      Datum text;
    };
    const Case cases[] = {
        {"[ab]*a[ab]{" + std::to_string(k) + "}c", letters("ab", 300u << 10)},
        {"(a|b)*a(a|b){" + std::to_string(k + 2) + "}c", letters("ab", 600u << 10)},
        {"a[ab]{" + std::to_string(k) + "}c", letters("ab", 600u << 10)},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.pattern);
      const Verdict o = deny_list(*program, c.pattern, c.text);
      EXPECT_EQ(o.code, "eval_limit_error") << to_text(o.value);
      EXPECT_FALSE(o.value.defined());
    }
  }
}

TEST(RegoRegex, WordBoundariesAndEndsDoNotBoundWhatASearchReads) {
  // \b, \B and \z hold past the text's start too: a search that begins with them reads the
  // whole text, paying for what it reads there, and decides as RE2 does.
  const std::string words = prose(1u << 20);
  const auto program = compile_program(
      {{"t.rego", "package t\nimport rego.v1\nallow if not regex.match(input.p, input.t)\n"}},
      ParseLimits{});
  for (const char* p : {"\\b\\pL{20}", "\\B\\pL{4}", "\\z\\pL{20}", "\\A\\pL{20}", "\\Bport\\b"}) {
    SCOPED_TRACE(p);
    const Verdict o = deny_list(*program, p, Datum::string(words));
    ASSERT_EQ(o.code, "") << o.text;
    EXPECT_EQ(o.value.defined(), !RE2::PartialMatch(words, RE2(p)));
  }
}

// Prose of `bytes` with `line` at the end of every `every`-th line, or nowhere.
std::string lines_with(std::size_t bytes, const std::string& line, int every) {
  std::string text;
  int n = 0;
  const std::string words = prose(4'000);
  while (text.size() < bytes) {
    const std::size_t at = (static_cast<std::size_t>(n) * 97) % 3'000;
    text += words.substr(at, 60);
    while (!text.empty() && (static_cast<unsigned char>(text.back()) & 0xC0) == 0x80)
      text.pop_back();
    if (!text.empty() && static_cast<unsigned char>(text.back()) >= 0xC0) text.pop_back();
    if (every > 0 && n % every == 0) text += " " + line;
    text += "\n";
    ++n;
  }
  return text;
}

TEST(RegoRegex, TheSearchesSecurityTeamsWriteDecideOverAMebibyte) {
  // Token finders, letters of any script, an e-mail finder and a folded word: RE2 reads a
  // mebibyte of each in milliseconds, and the decision, priced by what RE2's automaton does on
  // that text, decides as RE2 answers, with a token in the text and without.
  struct Case {
    const char* pattern;
    const char* token;  // a match
  };
  const Case cases[] = {
      {R"(AIza[0-9A-Za-z_-]{35})", "AIzaSyA1b2C3d4E5f6G7h8I9j0K_L-m1N2o3P4q"},
      {R"(AccountKey=[A-Za-z0-9+/=]{88})",
       "AccountKey="
       "Zm9vYmFyYmF6cXV4Zm9vYmFyYmF6cXV4Zm9vYmFyYmF6cXV4Zm9vYmFyYmF6cXV4Zm9vYmFyYmF6cXV4Zm"
       "9vYmFyYmF6cXV4YQ=="},
      {R"(pypi-AgEIcHlwaS5vcmc[A-Za-z0-9_-]{50,})",
       "pypi-AgEIcHlwaS5vcmcCJDU3ZjJhNzY1LTk3YzItNGQ1ZC04ZTk2LWQ0NjYyYjA4YTk3ZgACKlsz"},
      {R"([hH]eroku.{0,30}[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12})",
       "heroku_api_key: 01234567-89AB-CDEF-0123-456789ABCDEF"},
      {R"((?i)(api|secret|token)[_-]?key\s*[:=]\s*['"]?[A-Za-z0-9_\-]{32,})",
       "SECRET_KEY = 'abcdefghijklmnopqrstuvwxyz0123456789'"},
      {R"(\pL{20})", "Donaudampfschifffahrtsgesellschaft"},
      {R"([\pL\pN._%+-]+@[\pL\pN.-]+\.\pL{2,})", "jürgen.müller@bäckerei.de"},
      {R"((?i)straße)", "STRAẞE"},
  };
  const auto program = compile_program(
      {{"t.rego", "package t\nimport rego.v1\nallow if not regex.match(input.p, input.t)\n"}},
      ParseLimits{});
  int found = 0;
  for (const Case& c : cases) {
    for (const int every : {0, 5'000}) {
      const std::string text = lines_with((1u << 20) - 200, c.token, every);
      SCOPED_TRACE(std::string(c.pattern) + (every > 0 ? " with tokens" : ""));
      const RE2 re(c.pattern);
      const bool matches = RE2::PartialMatch(text, re);
      EXPECT_EQ(matches, every > 0);
      const Verdict o = deny_list(*program, c.pattern, Datum::string(text));
      ASSERT_EQ(o.code, "") << o.text;
      EXPECT_EQ(o.value.defined(), !matches);
      found += matches ? 1 : 0;
    }
  }
  EXPECT_EQ(found, static_cast<int>(std::size(cases)));
}

TEST(RegoRegex, MasksWithAMatchOnEveryLineDecideOverAMebibyte) {
  // A mask pays for the bytes its searches read and the text it makes, once: an unbounded
  // repeat before what must follow reads on only as far as RE2's automaton does, and groups are
  // paid for where a match is, not over the rest of the text.
  struct Case {
    const char* pattern;
    const char* with;     // as Go writes the template
    const char* rewrite;  // as RE2 does
    const char* line;     // a match, on every line
  };
  const Case cases[] = {
      {R"([A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+\.[A-Za-z]{2,})", "[EMAIL]", "[EMAIL]",
       "mail me@example.org"},
      {R"(<[^>]*>)", "", "", "<b>bold</b>"},
      {R"("[^"]*")", R"("*")", R"("*")", R"(said "hello there")"},
      {R"(\[([^\]]*)\]\(([^)]*)\))", "$1", "\\1", "[docs](https://example.org/docs)"},
      {R"((?mi)^hdr:.*$)", "hdr: x", "hdr: x", "\nHdr: secret value"},
      {R"(\s*[:=]\s*\S+)", "=***", "=***", "password = hunter2"},
      {R"((password|token)\s*[:=]\s*(\S+))", "${1}=[REDACTED]", "\\1=[REDACTED]", "token: abc123"},
      {R"((?i)(api|secret)[_-]?key\s*[:=]\s*(\S+))", "${1}_key=[REDACTED]", "\\1_key=[REDACTED]",
       "API_KEY=xyz"},
  };
  const auto program = compile_program(
      {{"t.rego", "package t\nimport rego.v1\nx := regex.replace(input.t, input.p, input.w)\n"}},
      ParseLimits{});
  for (const Case& c : cases) {
    for (const int every : {0, 1}) {
      const std::string text = lines_with((1u << 20) - 200, c.line, every);
      SCOPED_TRACE(std::string(c.pattern) + (every > 0 ? " on every line" : " nowhere"));
      const Datum input = Datum::object({{Datum::string("p"), Datum::string(c.pattern)},
                                         {Datum::string("t"), Datum::string(text)},
                                         {Datum::string("w"), Datum::string(c.with)}});
      const Datum data = Datum::object({});
      try {
        const Datum got = Evaluation(*program, data, input, false, EvalLimits{})
                              .eval_path({Datum::string("t"), Datum::string("x")});
        std::string want = text;
        RE2::GlobalReplace(&want, RE2(c.pattern), c.rewrite);
        EXPECT_TRUE(got == Datum::string(want));
        EXPECT_EQ(every > 0, want != text);
      } catch (const Failure& f) {
        ADD_FAILURE() << f.code << ": " << f.text;
      }
    }
  }
}

// A small pattern of every construct a walk must follow as RE2 does, with classes of other
// scripts and folding among them.
std::string walked_pattern(std::mt19937& rng, int depth = 0);

TEST(RegoRegex, WalksOfRe2sAutomataReadAndAnswerAsRe2Does) {
  // The price of a search is what the walk of RE2's automaton does on the text: so the walk
  // must be RE2's own search. Over generated patterns and texts, each walk that RE2 does not
  // give up answers as RE2 answers: whether there is a match, where the leftmost-first match
  // ends and where it starts; and RE2, given the memory the pattern was compiled with, never
  // runs out of it where the walk did not. Hostile patterns reach the walk's giving up.
  std::mt19937 rng(seed_of("WalksOfRe2sAutomataReadAndAnswerAsRe2Does"));
  static const char* const kPieces[] = {"a", "b", "c",  " ", "1", "_", "\n", "x", "é", "É",
                                        "ß", "ẞ", "日", "😀", "k", "K", "ſ",  "-", "@", "."};
  const auto nothing = [](const WalkCost&) {};
  int matched = 0;
  int missed = 0;
  int found = 0;
  int failed = 0;
  int walked = 0;
  for (int round = 0; round < 300; ++round) {
    std::string pattern;
    if (round % 10 == 9) {
      pattern = "[ab]*a[ab]{" + std::to_string(9 + rng() % 6) + "}c";
    } else {
      pattern = walked_pattern(rng);
    }
    const auto plan = plan_pattern(pattern);
    if (!plan) continue;
    const PreparedPattern made = compile_pattern(*plan);
    if (made.compiled == nullptr) continue;
    const CompiledPattern& p = *made.compiled;
    SCOPED_TRACE(pattern);
    RE2::Options told = p.re->options();
    told.set_log_errors(true);
    const RE2 re(plan->re2_text, told);
    for (int t = 0; t < 3; ++t) {
      std::string text;
      const std::size_t length = 1 + rng() % (round % 10 == 9 ? 40'000 : 400);
      while (text.size() < length) {
        text +=
            round % 10 == 9 ? std::string(1, "ab"[rng() % 2]) : kPieces[rng() % std::size(kPieces)];
      }
      bool gave_up = false;
      const std::string said = standard_error_of([&] {
        // Yes or no.
        const DfaPlan& yes_no = !p.anchor_start && p.anchor_end ? p.backward : p.forward_longest;
        const bool answer = RE2::PartialMatch(text, re);
        if (yes_no.program) {
          ++walked;
          DfaWalker w(yes_no.program, yes_no.search, yes_no.budget);
          const WalkOutcome o = w.run(text, 0, text.size(), nothing);
          if (o.failed) {
            gave_up = true;
            ++failed;
          } else {
            EXPECT_EQ(o.matched, answer) << text;
          }
        }
        (answer ? matched : missed) += 1;
        // Leftmost-first, from each place a replace searches from.
        const DfaPlan* forward = p.anchor_start
                                     ? (p.anchor_end ? &p.forward_longest : &p.forward_first)
                                 : p.anchor_end ? nullptr
                                                : &p.forward_first;
        const DfaPlan* backward = p.anchor_start ? nullptr : &p.backward;
        std::unique_ptr<DfaWalker> fw, bw;
        if (forward != nullptr && forward->program)
          fw = std::make_unique<DfaWalker>(forward->program, forward->search, forward->budget);
        if (backward != nullptr && backward->program)
          bw = std::make_unique<DfaWalker>(backward->program, backward->search, backward->budget);
        re2::StringPiece m;
        for (std::size_t pos = 0; pos <= text.size() && !(p.anchor_start && pos > 0);) {
          const bool hit = re.Match(text, pos, text.size(), RE2::UNANCHORED, &m, 1);
          const std::size_t start = hit ? static_cast<std::size_t>(m.data() - text.data()) : 0;
          const std::size_t end = start + m.size();
          std::size_t to = text.size();
          if (fw) {
            const WalkOutcome o = fw->run(text, pos, text.size(), nothing);
            gave_up = gave_up || o.failed;
            if (!o.failed) {
              EXPECT_EQ(o.matched, hit) << pos << " in " << text;
              if (hit && o.matched) {
                EXPECT_EQ(o.at, p.anchor_end ? text.size() : end) << text;
              }
              to = o.at;
            }
          }
          if (bw && hit) {
            const WalkOutcome o = bw->run(text, pos, fw ? to : text.size(), nothing);
            gave_up = gave_up || o.failed;
            if (!o.failed) {
              EXPECT_TRUE(o.matched) << pos << " in " << text;
              EXPECT_EQ(o.at, start) << text;
            }
          }
          if (!hit) break;
          ++found;
          pos = end > pos ? end : pos + 1;
        }
      });
      // RE2 falls back only where a walk gave up too.
      if (!gave_up) {
        EXPECT_EQ(said.find("DFA out of memory"), std::string::npos) << said.substr(0, 200);
      }
    }
  }
  EXPECT_GT(walked, 500);
  EXPECT_GT(matched, 150);
  EXPECT_GT(missed, 150);
  EXPECT_GT(found, 500);
  EXPECT_GT(failed, 0);
}

std::string walked_pattern(std::mt19937& rng, int depth) {
  const auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  static const char* const kAtoms[] = {
      "a",     "b",    "c",  " ",     "1",     "[ab]", "[a-c]", "[^a]",         "\\d",
      "\\s",   "\\w",  ".",  "\\b",   "\\B",   "$",    "^",     "(?m)^",        "(?m)$",
      "\\pL",  "\\PL", "é",  "(?i)é", "(?i)ß", "日",   "\\pN",  "[\\pL\\pN_-]", "(?i)k",
      "(?s).", "\\z",  "\\A"};
  static const char* const kRepeats[] = {"*", "+", "?", "{1,3}", "{2}", "*?", "+?", "{0,2}?"};
  switch (depth > 2 ? 0 : pick(5)) {
    case 0:
      return kAtoms[pick(static_cast<int>(std::size(kAtoms)))];
    case 1:
      return walked_pattern(rng, depth + 1) + walked_pattern(rng, depth + 1) +
             (pick(2) ? walked_pattern(rng, depth + 1) : "");
    case 2:
      return "(?:" + walked_pattern(rng, depth + 1) + "|" + walked_pattern(rng, depth + 1) + ")";
    case 3:
      return "(?:" + walked_pattern(rng, depth + 1) + ")" +
             kRepeats[pick(static_cast<int>(std::size(kRepeats)))];
    default:
      return "(" + walked_pattern(rng, depth + 1) + ")";
  }
}

}  // namespace
}  // namespace qor::core::rego
