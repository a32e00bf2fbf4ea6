// What a decision pays for: collections walked and compared, values and texts made, regular
// expressions compiled and run, numbers divided, inputs replaced; and what ends it early (the
// step bound before the work, a cancel, a deadline).
#include <gtest/gtest.h>

#include <cstddef>
#if defined(__SANITIZE_ADDRESS__)
// The sanitizer's runtime has it; GCC installs no header that declares it.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#else
#include <malloc.h>
#endif

#include <chrono>
#include <functional>
#include <map>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "base/clock.h"
#include "driver/core/rego/builtins.h"
#include "driver/core/rego/compiler.h"
#include "driver/core/rego/eval.h"
#include "driver/core/rego/regex_cache.h"
#include "driver/core/rego/rego.h"

namespace qor::core::rego {
namespace {

// Bytes the process holds from the allocator now.
std::size_t held_bytes() {
#if defined(__SANITIZE_ADDRESS__)
  return __sanitizer_get_current_allocated_bytes();
#else
  const auto info = mallinfo2();
  return info.uordblks + info.hblkhd;
#endif
}

Datum key(const std::string& name) { return Datum::string(name); }

Datum integers(std::int64_t from, std::size_t count) {
  std::vector<Datum> items;
  for (std::size_t i = 0; i < count; ++i) items.push_back(Datum::integer(from + std::int64_t(i)));
  return Datum::array(std::move(items));
}

Datum integer_set(std::int64_t from, std::size_t count) {
  return Datum::set(integers(from, count).items());
}

Datum object_of(std::size_t count) {
  Datum::Members members;
  for (std::size_t i = 0; i < count; ++i) {
    members.emplace_back(key("k" + std::to_string(i)), Datum::integer(std::int64_t(i)));
  }
  return Datum::object(std::move(members));
}

// An input of collections of `n` elements (two equal arrays made apart, two sets half
// overlapping, an object and half its keys, `n` one-element arrays and sets, words and the text
// of them with commas, a key of 40 bytes for each element) with a loop count.
Datum collections(std::size_t n, std::int64_t times) {
  // Made once for each size: the cases share them.
  static std::map<std::pair<std::size_t, std::int64_t>, Datum> made;
  if (const auto it = made.find({n, times}); it != made.end()) return it->second;
  std::vector<Datum> keys;
  for (std::size_t i = 0; i < n; i += 2) keys.push_back(key("k" + std::to_string(i)));
  std::vector<Datum> singles;
  std::vector<Datum> single_sets;
  std::vector<Datum> words;
  std::vector<Datum> zs;
  std::string csv;
  for (std::size_t i = 0; i < n; ++i) {
    singles.push_back(Datum::array({Datum::integer(std::int64_t(i))}));
    single_sets.push_back(Datum::set({Datum::integer(std::int64_t(i))}));
    words.push_back(key("w" + std::to_string(i)));
    zs.push_back(key("z"));
    csv += "w" + std::to_string(i) + ",";
  }
  const Datum a = integers(0, n);
  return made[{n, times}] =
             Datum::object({{key("a"), a},
                            {key("b"), integers(0, n)},
                            {key("n"), Datum::integer(-1)},
                            {key("s"), integer_set(0, n)},
                            {key("t"), integer_set(std::int64_t(n / 2), n)},
                            {key("o"), object_of(n)},
                            {key("ob"), Datum::object({{key("k0"), a}})},
                            {key("keys"), Datum::array(std::move(keys))},
                            {key("singles"), Datum::array(std::move(singles))},
                            {key("single_sets"), Datum::set(std::move(single_sets))},
                            {key("words"), Datum::array(std::move(words))},
                            {key("zs"), Datum::array(std::move(zs))},
                            {key("csv"), Datum::string(csv)},
                            {key("text"), Datum::string(std::string(n, 'a'))},
                            {key("long"), Datum::string(std::string(40 * n, 'k'))},
                            {key("olong"), Datum::object({{key(std::string(40 * n, 'k')), a}})},
                            {key("times"), Datum::integer(times)}});
}

struct Outcome {
  std::string code;  // empty when the decision completed
  std::string text;
  Datum value;
};

// data.p.allow of `module` over `input` (and `data`), within `steps`.
Outcome decide_allow(const std::string& module, const Datum& input, std::uint64_t steps,
                     bool strict = false, const Datum& data = Datum::object({})) {
  EvalLimits limits;
  limits.max_steps = steps;
  try {
    const auto program = compile_program({{"p.rego", module}}, ParseLimits{});
    Evaluation evaluation(*program, data, input, strict, limits);
    return {"", "", evaluation.eval_path({key("p"), key("allow")})};
  } catch (const Failure& f) {
    return {f.code, f.text, {}};
  }
}

// A module that does `body` once for each of input.times, then fails.
std::string repeated(const std::string& body) {
  return "package p\nimport rego.v1\nallow if {\n\tsome i in numbers.range(1, input.times)\n\t" +
         body + "\n\tfalse\n}\n";
}

struct RepeatedCase {
  const char* body;
  std::function<Datum(std::size_t n, std::int64_t times)> input;
};

// Each case does its work 200 times over collections of 5,000 elements: some 1,000 steps of
// expressions, and far more than 10,000 steps of elements walked or made; once over 5 elements
// it fits.
void expect_priced(std::span<const RepeatedCase> cases) {
  for (const RepeatedCase& c : cases) {
    SCOPED_TRACE(c.body);
    const std::string module = repeated(c.body);
    const Outcome small = decide_allow(module, c.input(5, 1), 10'000);
    EXPECT_EQ(small.code, "") << small.text;
    const Outcome big = decide_allow(module, c.input(5'000, 200), 10'000);
    EXPECT_EQ(big.code, "eval_limit_error") << big.text;
  }
}

TEST(RegoPrice, CollectionOperationsPayForTheElementsTheyWalk) {
  const RepeatedCase cases[] = {
      {"x := input.n in input.a", collections},
      {"x := input.n in input.o", collections},
      {"x := input.a == input.b", collections},
      {"x := input.a != input.b", collections},
      {"x := input.a < input.b", collections},
      {"input.a = input.b", collections},
      {"x := count({input.a, input.b})", collections},
      {"x := input.s & input.t", collections},
      {"x := input.s | input.t", collections},
      {"x := input.s - input.t", collections},
      {"x := sum(input.a)", collections},
      {"x := product(input.a)", collections},
      {"x := max(input.a)", collections},
      {"x := min(input.s)", collections},
      {"x := object.keys(input.o)", collections},
      {"x := object.remove(input.o, input.keys)", collections},
      {"x := object.filter(input.o, input.keys)", collections},
      {"x := object.remove(input.o, [])", collections},
      {"x := object.filter(input.o, set())", collections},
      {"x := input.long in input.s", collections},
      {"input.long, 0 in input.o", collections},
      {R"("k0", input.b in input.ob)", collections},
      {"x := sort(input.a)", collections},
      {"x := array.concat(input.a, input.b)", collections},
      {"x := array.reverse(input.a)", collections},
      {"x := array.flatten(input.singles)", collections},
      {"x := object.get(input.o, input.long, 0)", collections},
      {"x := object.get(input.o, [input.long], 0)", collections},
      {"x := object.union(input.o, input.o)", collections},
      {"x := union(input.single_sets)", collections},
      {"x := intersection({input.s, input.t})", collections},
      {R"(x := concat(",", input.words))", collections},
      {R"(x := split(input.csv, ","))", collections},
      {R"(x := replace(input.text, "", "-"))", collections},
      {R"(x := replace(input.text, "a", "bb"))", collections},
      {R"(x := strings.replace_n({"a": "bb", "b": "c"}, input.text))", collections},
      {"x := strings.any_prefix_match(input.words, input.zs)", collections},
      {R"(x := sprintf("%v", [input.a]))", collections},
      {R"(x := sprintf("%.5000s", [input.text]))", collections},
      {"x := input.o[input.long]", collections},
      {"x := input.s[input.long]", collections},
      {"{input.long: x} = input.olong", collections},
  };
  expect_priced(cases);
}

// Each case's big input makes its module cost more than the bound, its small input far less.
// Each case's big input costs more than `fails` (when given) and no more than `fits` (when
// given); its small input far less. A module of package d is read whole, as data.d.
struct OnceCase {
  const char* name;
  std::string module;
  std::function<Datum(std::size_t n)> input;
  std::uint64_t fails;
  std::function<Datum(std::size_t n)> data = [](std::size_t) { return Datum::object({}); };
  std::uint64_t fits = 0;
};

TEST(RegoPrice, ConstructsOfTheEvaluatorPayForWhatTheyWalkAndMake) {
  const auto big_arrays = [](std::size_t n) {
    const Datum b = integers(0, n);
    return Datum::object({{key("a"), integers(0, n)},
                          {key("b"), b},
                          {key("pair"), Datum::array({b, Datum::integer(1)})}});
  };
  const auto members = [](std::size_t n) { return Datum::object({{key("o"), object_of(n)}}); };
  const auto keys = [](std::size_t n) {
    std::vector<Datum> out;
    for (std::size_t i = 0; i < n; ++i) out.push_back(key("k" + std::to_string(i)));
    return Datum::object({{key("keys"), Datum::array(std::move(out))}});
  };
  const auto no_input = [](std::size_t) { return Datum::object({}); };
  const auto no_data = no_input;
  // An integer of twice `n` decimal digits: past 64 bits from n = 10.
  const auto power = [](std::size_t n) {
    return Datum::object(
        {{key("big"), Datum::number(*Number::parse("1e" + std::to_string(2 * n)))}});
  };
  std::string literal =
      "package p\nimport rego.v1\nallow if {\n\tsome i in numbers.range(1, "
      "input.n)\n\tx := [";
  for (int i = 0; i < 300; ++i) literal += "i, ";
  literal += "i]\n\tfalse\n}\n";
  const auto count_to = [](std::size_t n) {
    return Datum::object({{key("n"), Datum::integer(std::int64_t(n))}});
  };
  // A loop to input.n of `test` run under 300 withs, each on a place under `target`.
  const auto loop_under_withs = [](const std::string& test, const std::string& target,
                                   const std::string& rules) {
    std::string module = "package p\nimport rego.v1\n" + rules +
                         "r if {\n\tsome i in numbers.range(1, input.n)\n\t" + test +
                         "\n\tfalse\n}\nallow if {\n\tnot r";
    for (int i = 0; i < 300; ++i) module += " with " + target + std::to_string(i) + " as 1";
    return module + "\n}\n";
  };
  std::string functions;
  for (int i = 0; i < 300; ++i) functions += "f" + std::to_string(i) + "(x) := x\n";
  const std::vector<OnceCase> cases = {
      {"an array literal makes its elements", literal, count_to, 100'000},
      {"a set literal sorts its members", "package p\nallow if count({input.a, input.b}) == 1\n",
       big_arrays, 30'000, no_data, 45'000},
      {"an object literal sorts its keys only",
       "package p\nallow if count({1: input.a, 2: input.b}) == 2\n", big_arrays, 0, no_data, 2'000},
      {"an object literal compares a repeated key's values",
       "package p\nallow if count({1: input.a, 1: input.b}) == 1\n", big_arrays, 2'000},
      {"an object comprehension finds each key's place",
       "package p\nimport rego.v1\nallow if count({k: v | some k, v in input.o}) > 0\n", members,
       40'000},
      {"an object comprehension compares a repeated key's values",
       "package p\nimport rego.v1\nallow if count({1: v | some v in [input.a, input.b]}) == 1\n",
       big_arrays, 2'000},
      {"a set comprehension sorts its members",
       "package p\nimport rego.v1\nallow if count({v | some v in [input.a, input.b]}) == 1\n",
       big_arrays, 10'000},
      {"a repeated variable compares its values",
       "package p\nimport rego.v1\nallow if {\n\tx := input.a\n\t[x, y] = input.pair\n\ty == "
       "1\n}\n",
       big_arrays, 2'000},
      {"a constant compares with the value",
       "package p\nallow if input.a = " + to_text(integers(0, 2'000)) + "\n",
       [](std::size_t n) {
         return Datum::object({{key("a"), integers(0, n)}});
       },
       1'000},
      {"a function's results are compared",
       "package p\ng(x) := input.a if x > 0\ng(x) := input.b if x > 1\nallow if g(2)\n", big_arrays,
       2'000},
      {"a rule's values are compared", "package p\nr := input.a\nr := input.b\nallow if r\n",
       big_arrays, 2'000},
      {"a set rule sorts its members",
       "package p\nimport rego.v1\ns contains input.a\ns contains input.b\nallow if count(s) == "
       "1\n",
       big_arrays, 10'000},
      {"a rule of many keys finds each key's place",
       "package p\nimport rego.v1\nq[k] := 1 if some k in input.keys\nallow if count(q) > 0\n",
       keys, 60'000},
      {"a rule of many members sorts them",
       "package p\nimport rego.v1\nq[k] contains v if {\n\tsome k in [\"x\"]\n\tsome v in "
       "input.keys\n}\nallow if count(q.x) > 0\n",
       keys, 60'000},
      {"a rule's keys compare their values",
       "package p\nimport rego.v1\nq[k] := input.a if k := \"x\"\nq[k] := input.b if k := "
       "\"x\"\nallow if count(q) == 1\n",
       big_arrays, 2'000},
      {"base data is merged under rules", "package d\nr := 1\n", no_input, 30'000,
       [](std::size_t n) {
         return Datum::object({{key("d"), object_of(n)}});
       }},
      {"a rule's object takes base data in", "package d\nr := {\"x\": 1}\n", no_input, 30'000,
       [](std::size_t n) {
         return Datum::object({{key("d"), Datum::object({{key("r"), object_of(n)}})}});
       }},
      {"a rule's object takes base data in, member by member", "package d\nr := input.o\n", members,
       30'000,
       [](std::size_t) {
         return Datum::object(
             {{key("d"),
               Datum::object({{key("r"), Datum::object({{key("x"), Datum::integer(1)}})}})}});
       }},

      {"a ref-head rule and a variable-key rule at one place compare their values",
       "package p\nimport rego.v1\nq.r := input.a\nq[k] := input.b if k := \"r\"\nallow if "
       "count(q) == 1\n",
       big_arrays, 4'000},
      {"a rule's value and the rules below it compare their values",
       "package p\nimport rego.v1\nq[k] := {\"x\": input.a} if k := \"r\"\nq.r.x := "
       "input.b\nallow if count(q) == 1\n",
       big_arrays, 4'000},
      {"a set rule gathered with a variable-key rule's members sorts them again",
       "package p\nimport rego.v1\nq[k] contains 0 if k := \"r\"\nq.r contains x if some x "
       "in input.keys\nallow if count(q.r) > 0\n",
       keys, 120'000},
      {"a variable-key rule's places below the first make objects",
       "package p\nimport rego.v1\nq[k][j] := 1 if {\n\tsome k in input.keys\n\tj := "
       "\"x\"\n}\nallow if count(q) > 0\n",
       keys, 135'000},
      {"format_int past 64 bits makes its decimal text and reads it into another base",
       "package p\nallow if format_int(input.big, 2) != \"x\"\n", power, 10'000},
      {"format_int past 64 bits makes its decimal text",
       "package p\nimport rego.v1\nallow if {\n\tsome i in numbers.range(1, 100)\n\t"
       "format_int(input.big, 10) == \"x\"\n}\n",
       power, 35'000, no_data, 45'000},
      {"rules meeting at one place, references and withs on data pay to the step",
       "package p\nimport rego.v1\nq[k] := {x | some x in input.keys} if k := \"r\"\nq.r "
       "contains x if some x in input.keys\nallow if {\n\tcount(q) == 1\n\tsome j\n\t"
       "input.keys[j] == \"k0\"\n\tnot data.z with data.w as input.keys with data.w[0] as 1 "
       "with data.w[1] as 2\n}\n",
       keys, 237'612, no_data, 237'613},
      {"a rule of variable keys pays for each place it makes",
       "package p\nimport rego.v1\nq[k][k][k][k][k][k][k][k][k][k][k][k] := 1 if some k in "
       "input.keys\nallow if count(q) > 0\n",
       keys, 250'000},
      {"a reference into data under withs looks through each of them",
       loop_under_withs("data.q.z == i", "data.w", ""), count_to, 100'000},
      // Each step into data under withs looks through them: the bound lies between the price
      // with and without the look made before the keys of q are enumerated.
      {"a key of data enumerated under withs looks through each of them",
       loop_under_withs("data.p.q[_] == i", "data.w", "q.a := 0\n"), count_to, 12'000'000},
      {"a call under withs on functions looks through each of them",
       loop_under_withs("abs(i) == 0", "data.p.f", functions), count_to, 100'000},
      // Two units for each override copied (its value and its path of one place): the bounds
      // lie half an override's price either side.
      {"a with under withs copies the overrides it starts from",
       loop_under_withs("input.x == i with input.x as i", "data.w", ""), count_to, 2'500'000,
       no_data, 3'500'000},
      {"data replaced by with is copied",
       "package p\nimport rego.v1\nallow if {\n\tsome i in numbers.range(1, 200)\n\tnot "
       "data.d.z with data.d.z as i\n\tfalse\n}\n",
       [](std::size_t) { return Datum::object({}); }, 10'000,
       [](std::size_t n) {
         return Datum::object({{key("d"), object_of(n)}});
       }},
  };
  for (const OnceCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto run = [&](std::size_t n, std::uint64_t bound) {
      if (c.module.starts_with("package d\n")) {
        const auto program = compile_program({{"d.rego", c.module}}, ParseLimits{});
        EvalLimits limits;
        limits.max_steps = bound;
        const Datum data = c.data(n);
        try {
          Evaluation(*program, data, c.input(n), false, limits).eval_path({key("d")});
          return std::string();
        } catch (const Failure& f) {
          return f.code;
        }
      }
      return decide_allow(c.module, c.input(n), bound, false, c.data(n)).code;
    };
    const std::uint64_t small_bound = c.fails != 0 ? c.fails : c.fits;
    EXPECT_EQ(run(5, small_bound), "");
    if (c.fails != 0) {
      EXPECT_EQ(run(5'000, c.fails), "eval_limit_error");
    }
    if (c.fits != 0) {
      EXPECT_EQ(run(5'000, c.fits), "");
    }
  }
}

TEST(RegoPrice, ThePackageOfManyRulesPaysForGatheringThem) {
  // data.d of 500 rules gathers 500 members; of 50, a tenth of them.
  auto read = [](int rules) {
    std::string module = "package d\n";
    for (int i = 0; i < rules; ++i) module += "r" + std::to_string(i) + " := 1\n";
    const auto program = compile_program({{"d.rego", module}}, ParseLimits{});
    EvalLimits limits;
    limits.max_steps = 3'000;
    const Datum data = Datum::object({});
    try {
      Evaluation(*program, data, Datum::object({}), false, limits).eval_path({key("d")});
      return std::string();
    } catch (const Failure& f) {
      return f.code;
    }
  };
  EXPECT_EQ(read(50), "");
  EXPECT_EQ(read(500), "eval_limit_error");
}

TEST(RegoPrice, FormattedTextPaysForItsFormatAndItsResult) {
  // A format of 2,500 "%%" reads 5,000 bytes and writes 2,500; a text shown whole is walked,
  // written and made into the result: each is paid for. 200 of each fit the first bound only
  // with every price left out but one.
  std::string percents;
  for (int i = 0; i < 2'500; ++i) percents += "%%";
  const Datum input = Datum::object({{key("f"), Datum::string(percents)},
                                     {key("text"), Datum::string(std::string(5'000, 'a'))},
                                     {key("times"), Datum::integer(200)}});
  EXPECT_EQ(decide_allow(repeated("x := sprintf(input.f, [])"), input, 15'000).code,
            "eval_limit_error");
  EXPECT_EQ(decide_allow(repeated(R"(x := sprintf("%s", [input.text]))"), input, 40'000).code,
            "eval_limit_error");
  EXPECT_EQ(decide_allow(repeated(R"(x := sprintf("%s", [input.text]))"), input, 60'000).code, "");
  // A width of 5,000 is paid for before its padding is made, and the text made is paid for
  // again: the first bound lies between the price with the padding paid first and without. (A
  // number of the input's: one written in the policy is folded when it loads.)
  EXPECT_EQ(decide_allow(repeated(R"(x := sprintf("%5000d", [input.times]))"), input, 40'000).code,
            "eval_limit_error");
  EXPECT_EQ(decide_allow(repeated(R"(x := sprintf("%5000d", [input.times]))"), input, 60'000).code,
            "");
}

Datum with_members(std::size_t n, std::int64_t times) {
  Datum::Members members = object_of(n).members();
  members.emplace_back(key("times"), Datum::integer(times));
  return Datum::object(std::move(members));
}

// Texts of `n` hundred bytes, and numbers of as many digits (up to 400).
Datum long_values(std::size_t n, std::int64_t times) {
  const std::size_t digits = std::min<std::size_t>(n, 400);
  return Datum::object({{key("bad"), Datum::string(std::string(100 * n, 'a'))},
                        {key("da"), Datum::string(std::string(digits, '7'))},
                        {key("db"), Datum::string(std::string(digits / 2 + 1, '3'))},
                        {key("a"), integers(0, n)},
                        {key("times"), Datum::integer(times)}});
}

TEST(RegoPrice, NumbersTextsAndReplacedInputsPayForTheirSize) {
  const RepeatedCase cases[] = {
      {"x := to_number(input.da) / to_number(input.db)", long_values},
      {"x := to_number(input.da) % to_number(input.db)", long_values},
      {"x := to_number(input.da) * to_number(input.db)", long_values},
      {"not to_number(input.bad)", long_values},
      {"x := sprintf(\"\", input.a)", long_values},
      {"not input.z with input.z as i", with_members},
      {"input.a[0] == i with input.a[0] as i", long_values},
      {"not data.z with data.q as input.a with data.q[0] as i", long_values},
      {"x := strings.replace_n({}, input.bad)", long_values},
  };
  expect_priced(cases);
}

TEST(RegoPrice, AWithsRefusedPathIsNamedAtTheWithAndTheBoundIsNot) {
  const auto failure_of = [](const std::string& body, std::uint64_t steps) {
    const auto program = compile_program(
        {{"p.rego", "package p\nimport rego.v1\nallow if {\n\t" + body + "\n}\n"}}, ParseLimits{});
    EvalLimits limits;
    limits.max_steps = steps;
    const Datum data = Datum::object({});
    try {
      Evaluation(*program, data, long_values(5'000, 1), false, limits)
          .eval_path({key("p"), key("allow")});
    } catch (const Failure& f) {
      return f;
    }
    return Failure{};
  };
  const Failure refused = failure_of("input.a[0] with input.a[9000] as 1", 1'000'000);
  EXPECT_EQ(refused.code, "eval_conflict_error");
  EXPECT_EQ(refused.file, "p.rego");
  EXPECT_EQ(refused.loc.line, 4);
  const Failure bound = failure_of("input.a[0] with input.a[0] as 1", 1'000);
  EXPECT_EQ(bound.code, "eval_limit_error");
  EXPECT_EQ(bound.file, "");
}

TEST(RegoPrice, AFailedConversionQuotesOnlyThePlaceOfItsText) {
  const Outcome o =
      decide_allow("package p\nallow if to_number(input.bad)\n", long_values(10'000, 1), 1'000'000,
                   /*strict=*/true);
  ASSERT_EQ(o.code, "eval_builtin_error");
  EXPECT_LT(o.text.size(), 200u) << o.text.substr(0, 200);
  EXPECT_NE(o.text.find("to_number: invalid syntax: \"aaaa"), std::string::npos) << o.text;
}

TEST(RegoPrice, AFormattedTextPastItsBoundFailsTheDecision) {
  // The bound is ours, not Rego's: refused without strict errors too, and never undefined, so a
  // deny-list reading the text denies.
  const std::string module =
      "package p\nimport rego.v1\ndefault allow := false\nblocked if sprintf(input.f, [input.v]) "
      "!= \"\"\nallow if not blocked\n";
  const auto call = [](const std::string& f, Datum v) {
    return Datum::object({{key("f"), Datum::string(f)}, {key("v"), std::move(v)}});
  };
  const Datum half = Datum::string(std::string(512u << 10, 'a'));
  const Datum over = Datum::string(std::string((512u << 10) + 1, 'a'));
  const struct {
    const char* name;
    Datum input;
    bool refused;
  } cases[] = {
      {"a width of the bound itself", call("%1048576d", Datum::integer(1)), false},
      {"a width of ten million digits", call("%10000000d", Datum::integer(1)), true},
      {"a precision of ten million digits", call("%.10000000f", Datum::integer(1)), true},
      {"a text of half the bound in hexadecimal", call("%x", half), false},
      {"a text past half the bound in hexadecimal", call("%x", over), true},
      {"a text past the bound", call("%s", Datum::string(std::string((1u << 20) + 1, 'a'))), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome o = decide_allow(module, c.input, 10'000'000);
    if (c.refused) {
      EXPECT_EQ(o.code, "eval_limit_error");
      EXPECT_EQ(o.text, "sprintf: formatted text too large");
    } else {
      EXPECT_EQ(o.code, "") << o.text;
      EXPECT_EQ(o.value, Datum::boolean(false));
    }
  }
}

TEST(RegoPrice, APrecisionWalksOnlyThePartItKeeps) {
  // 50,000 cuts of two characters from 500 KB: a few steps each. Walking the whole text each
  // time would take minutes; the bound here is only a generous one for a slow machine.
  const auto started = std::chrono::steady_clock::now();
  const Datum input = Datum::object({{key("t"), Datum::string(std::string(500'000, 'a'))},
                                     {key("times"), Datum::integer(50'000)}});
  const Outcome o =
      decide_allow(repeated(R"(sprintf("%.2s", [input.t]) == "aa")"), input, 1'000'000);
  EXPECT_EQ(o.code, "") << o.text;
  // %x takes that many bytes, in hexadecimal.
  const Outcome hex =
      decide_allow(repeated(R"(sprintf("%.2x", [input.t]) == "6161")"), input, 1'000'000);
  EXPECT_EQ(hex.code, "") << hex.text;
  // Whole, a text of half the formatted limit fits; a byte more is refused before it is written.
  const std::string hex_module = "package p\nallow := count(sprintf(\"%x\", [input.t]))\n";
  const Outcome half = decide_allow(
      hex_module, Datum::object({{key("t"), Datum::string(std::string(512u << 10, 'a'))}}),
      1'000'000, /*strict=*/true);
  EXPECT_EQ(half.value, Datum::integer(1 << 20)) << half.text;
  const Outcome over = decide_allow(
      hex_module, Datum::object({{key("t"), Datum::string(std::string((512u << 10) + 1, 'a'))}}),
      1'000'000, /*strict=*/true);
  EXPECT_EQ(over.text, "sprintf: formatted text too large");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
}

// A built-in's context that allows `units` of work and then refuses, noting what the process
// held from the allocator at that moment.
class Allowance final : public BuiltinContext {
 public:
  explicit Allowance(std::uint64_t units) : left_(units) {}
  struct Refused {};

  void pay(std::uint64_t units) override {
    if (units > left_) {
      held_at_refusal_ = held_bytes();
      throw Refused{};
    }
    left_ -= units;
  }
  RegexUse regex(const Datum& pattern) override {
    return {compile_pattern(*plan_pattern(pattern.string_value())).compiled, &paid_};
  }
  const Datum* kept(BuiltinFn, const Datum&) override { return nullptr; }
  void keep(BuiltinFn, const Datum&, const Datum&) override {}

  std::size_t held_at_refusal() const { return held_at_refusal_; }

 private:
  std::uint64_t left_;
  std::size_t held_at_refusal_ = 0;
  StatesPaid paid_;
};

TEST(RegoPrice, OutputIsPaidForBeforeItIsMade) {
  // Each call would make some 128 MB; the context allows 1 MB of work. The refusal must come
  // before the output is made, not after.
  const Datum text = Datum::string(std::string(1'000, 'a'));
  const Datum wide = Datum::string(std::string(128u << 10, 'b'));
  std::vector<Datum> many_empty(256, Datum::string(""));
  std::vector<Datum> million;
  for (int i = 0; i < 1'000'000; ++i) million.push_back(Datum::integer(i));
  const Datum big_array = Datum::array(million);
  const Datum big_array2 = Datum::array(std::move(million));
  std::vector<Datum> thousands(100'000, Datum::string(std::string(1'000, 'c')));
  struct Case {
    const char* builtin;
    std::vector<Datum> args;
  };
  const Case cases[] = {
      {"concat", {Datum::string(std::string(512u << 10, 's')), Datum::array(many_empty)}},
      {"regex.replace", {text, Datum::string("a"), wide}},
      {"replace", {text, Datum::string("a"), wide}},
      {"strings.replace_n", {Datum::object({{Datum::string("a"), wide}}), text}},
      {"strings.replace_n", {Datum::object({{Datum::string(""), wide}}), text}},
      {"sprintf", {Datum::string(""), Datum::array(thousands)}},
      {"array.concat", {big_array, big_array2}},
      {"array.flatten", {Datum::array({big_array, big_array2})}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.builtin);
    const Builtin* b = find_builtin(c.builtin);
    ASSERT_NE(b, nullptr);
    Allowance allowance(1u << 20);
    const std::size_t before = held_bytes();
    bool refused = false;
    try {
      b->fn(allowance, Args(c.args));
    } catch (const Allowance::Refused&) {
      refused = true;
    }
    EXPECT_TRUE(refused);
    if (refused) {
      EXPECT_LT(allowance.held_at_refusal(), before + (16u << 20))
          << (allowance.held_at_refusal() - before) / (1u << 20) << " MB made before paying";
    }
  }
}

TEST(RegoPrice, RegularExpressionsPayForEveryByteEachMatchMaySearch) {
  // Each match of "a" in a run of a's searches on to the end of the run for the "b" that the
  // first alternative wants: the work grows with the square of the run.
  const std::string module = R"(package p
import rego.v1
allow if count(regex.replace(input.t, "a+b|a", "x")) > 0
)";
  const Outcome small = decide_allow(
      module, Datum::object({{key("t"), Datum::string(std::string(100, 'a'))}}), 1'000'000);
  EXPECT_EQ(small.code, "") << small.text;
  const Outcome big = decide_allow(
      module, Datum::object({{key("t"), Datum::string(std::string(20'000, 'a'))}}), 1'000'000);
  EXPECT_EQ(big.code, "eval_limit_error") << big.text;
}

TEST(RegoPrice, ARegularExpressionCostsItsProgramForEveryByte) {
  // An expression whose automaton has thousands of states searches a byte far slower than one
  // of a single letter: the same text costs it more.
  std::string text;
  unsigned x = 1;
  while (text.size() < 300'000) {
    x = x * 1103515245u + 12345u;
    text += (x >> 16) & 1 ? 'a' : 'b';
  }
  const Datum input = Datum::object({{key("t"), Datum::string(text)}});
  const Outcome plain =
      decide_allow("package p\nallow if regex.match(\"c\", input.t)\n", input, 1'000'000);
  EXPECT_EQ(plain.code, "") << plain.text;
  const Outcome large = decide_allow(
      "package p\nallow if regex.match(\"[ab]*a[ab]{14}c\", input.t)\n", input, 1'000'000);
  EXPECT_EQ(large.code, "eval_limit_error") << large.text;
}

TEST(RegoPrice, ARefusedPatternIsCompiledOncePerDecision) {
  // 16 KB of pattern that RE2 refuses at its end, asked about 500 times.
  const Datum input = Datum::object({{key("p"), Datum::string("(" + std::string(16'000, 'a'))},
                                     {key("times"), Datum::integer(500)}});
  const Outcome o = decide_allow(repeated("not regex.is_valid(input.p)"), input, 100'000);
  EXPECT_EQ(o.code, "") << o.text;
}

TEST(RegoPrice, APatternKeptForTheDecisionAnswersAsBefore) {
  // Met twice, a valid pattern matches and a refused one is refused, with Go's words.
  const Outcome twice = decide_allow(R"(package p
import rego.v1
allow if {
	regex.match("^a+$", "aa")
	regex.match("^a+$", "aaa")
	not regex.is_valid("(")
	not regex.is_valid("(")
}
)",
                                     Datum::object({}), 100'000);
  EXPECT_EQ(twice.value, Datum::boolean(true)) << twice.text;
  const Outcome strict = decide_allow(
      "package p\nimport rego.v1\nallow if {\n\tnot regex.is_valid(\"(\")\n\tregex.match(\"(\", "
      "\"x\")\n}\n",
      Datum::object({}), 100'000, /*strict=*/true);
  EXPECT_EQ(strict.code, "eval_builtin_error");
  EXPECT_NE(strict.text.find("regex.match: error parsing regexp: missing closing ): `(`"),
            std::string::npos)
      << strict.text;
}

TEST(RegoPrice, EveryPatternMetPaysForItsCompiling) {
  // 200 patterns of 1 KB, each refused: what RE2 reads of each is paid for.
  std::vector<Datum> patterns;
  for (int i = 0; i < 200; ++i) {
    patterns.push_back(Datum::string("(" + std::string(1'000, 'a') + std::to_string(i)));
  }
  const Outcome o = decide_allow(
      "package p\nimport rego.v1\nallow if {\n\tsome p in input.ps\n\tregex.is_valid(p)\n}\n",
      Datum::object({{key("ps"), Datum::array(std::move(patterns))}}), 10'000);
  EXPECT_EQ(o.code, "eval_limit_error");
}

TEST(RegoPrice, PatternsKeptAreFoundByTheirTextAtTheCostOfComparingIt) {
  // 30 patterns of 16 KB alike but for their end, then the same 30 made apart: each is found
  // among those kept by comparing texts of its size, each comparison paid for.
  std::vector<Datum> first;
  std::vector<Datum> again;
  for (int i = 10; i < 40; ++i) {
    const std::string text = "(" + std::string(16'000, 'x') + std::to_string(i);
    first.push_back(Datum::string(text));
    again.push_back(Datum::string(text));
  }
  const std::string module = R"(package p
import rego.v1
refused(ps) := count([p | some p in ps; not regex.is_valid(p)])
allow if refused(input.first) + refused(input.again) == 60
)";
  const Datum input = Datum::object({{key("first"), Datum::array(std::move(first))},
                                     {key("again"), Datum::array(std::move(again))}});
  EXPECT_EQ(decide_allow(module, input, 400'000).value, Datum::boolean(true));
  EXPECT_EQ(decide_allow(module, input, 200'000).code, "eval_limit_error");
}

TEST(RegoPrice, ProgramsAreBoundedInSizeAndInMemoryKept) {
  const Outcome large =
      decide_allow("package p\nallow if regex.is_valid(\"(\\\\w+\\\\s*){1000}z\")\n",
                   Datum::object({}), 1'000'000);
  EXPECT_EQ(large.value, Datum::boolean(true)) << large.text;
  const Outcome fits = decide_allow("package p\nallow if regex.is_valid(\"(\\\\w+\\\\s*){20}z\")\n",
                                    Datum::object({}), 1'000'000);
  EXPECT_EQ(fits.value, Datum::boolean(true));

  // 100 distinct expressions, each run over a text that fills its automaton's memory: what the
  // program keeps of them afterwards stays bounded.
  std::vector<Datum> patterns;
  for (int i = 0; i < 100; ++i) {
    patterns.push_back(Datum::string("[ab]*a[ab]{14}c" + std::to_string(i)));
  }
  std::string text;
  unsigned x = 7;
  while (text.size() < 20'000) {
    x = x * 1103515245u + 12345u;
    text += (x >> 16) & 1 ? 'a' : 'b';
  }
  const auto program = compile_program({{"p.rego", R"(package p
import rego.v1
allow if {
	some p in input.patterns
	regex.match(p, input.t)
}
)"}},
                                       ParseLimits{});
  const Datum input = Datum::object(
      {{key("patterns"), Datum::array(std::move(patterns))}, {key("t"), Datum::string(text)}});
  EvalLimits roomy;
  roomy.max_steps = 1'000'000'000;
  const Datum data = Datum::object({});
  const std::size_t before = held_bytes();
  Evaluation(*program, data, input, false, roomy).eval_path({key("p"), key("allow")});
  EXPECT_LT(held_bytes(), before + (64u << 20))
      << (held_bytes() - before) / (1u << 20) << " MB kept";
}

// A clock that moves on by `step_ms` each time it is read, and counts its reads; on the read
// numbered `stop_at` it requests `stop`.
class ReadClock final : public base::Clock {
 public:
  explicit ReadClock(std::int64_t step_ms, std::stop_source* stop = nullptr, int stop_at = 0)
      : step_ms_(step_ms), stop_(stop), stop_at_(stop_at) {}
  std::int64_t wall_ms() const override { return 0; }
  std::int64_t monotonic_ms() const override {
    if (stop_ != nullptr && ++reads_ == stop_at_) stop_->request_stop();
    if (stop_ == nullptr) ++reads_;
    return now_ += step_ms_;
  }
  int reads() const { return reads_; }

 private:
  std::int64_t step_ms_;
  std::stop_source* stop_;
  int stop_at_;
  mutable int reads_ = 0;
  mutable std::int64_t now_ = 0;
};

// data.p.allow of a loop of `times` plain steps, with the stop and clock given.
Outcome loop_with(std::int64_t times, const EvalLimits& limits) {
  const auto program = compile_program({{"p.rego", repeated("i >= 0")}}, ParseLimits{});
  const Datum data = Datum::object({});
  const Datum input = Datum::object({{key("times"), Datum::integer(times)}});
  try {
    Evaluation evaluation(*program, data, input, false, limits);
    return {"", "", evaluation.eval_path({key("p"), key("allow")})};
  } catch (const Failure& f) {
    return {f.code, f.text, {}};
  }
}

TEST(RegoInterrupt, ARequestedStopEndsTheDecisionAtItsFirstStep) {
  std::stop_source stop;
  stop.request_stop();
  EvalLimits limits;
  limits.stop = stop.get_token();
  const Outcome o = loop_with(1, limits);
  EXPECT_EQ(o.code, "eval_cancel_error");
  EXPECT_EQ(o.text, "caller cancelled query execution");
  EXPECT_EQ(loop_with(1, EvalLimits{}).code, "");
}

TEST(RegoInterrupt, TheStopAndTheClockAreReadAsTheWorkGoesOn) {
  // A stop requested while the decision runs (on the third read of the clock) ends it.
  std::stop_source stop;
  const ReadClock stopping(0, &stop, 3);
  EvalLimits limits;
  limits.stop = stop.get_token();
  limits.clock = &stopping;
  limits.deadline_ms = INT64_MAX;
  EXPECT_EQ(loop_with(100'000, limits).code, "eval_cancel_error");

  // 300,000 steps read the clock at least every 2,000 steps.
  const ReadClock counting(0);
  EvalLimits counted;
  counted.clock = &counting;
  counted.deadline_ms = INT64_MAX;
  EXPECT_EQ(loop_with(100'000, counted).code, "");
  EXPECT_GE(counting.reads(), 150);
  EXPECT_LE(counting.reads(), 1'000);
}

TEST(RegoInterrupt, ADeadlineEndsTheDecisionWithTheLimitError) {
  const ReadClock ticking(1);
  EvalLimits limits;
  limits.clock = &ticking;
  limits.deadline_ms = 20;
  const Outcome o = loop_with(100'000, limits);
  EXPECT_EQ(o.code, "eval_limit_error");
  EXPECT_EQ(o.text, "evaluation exceeded its time limit");
  EXPECT_EQ(ticking.reads(), 20);  // the read that showed 20 ms ended it
  const ReadClock late(1);
  limits.clock = &late;
  limits.deadline_ms = 1'000'000;
  EXPECT_EQ(loop_with(100'000, limits).code, "");
}

TEST(RegoInterrupt, TheEvaluatorHandsItsInterruptToEachEvaluation) {
  Evaluator ev;
  ASSERT_TRUE(ev.add_module("p.rego", repeated("i >= 0")));
  ASSERT_TRUE(ev.set_input(nlohmann::json{{"times", 100'000}}));
  const ReadClock early(1);
  ev.set_interrupt({{}, &early, 20});
  const auto ended = ev.eval_rule("data.p.allow");
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().message, "eval_limit_error: evaluation exceeded its time limit");
  const ReadClock late(1);
  ev.set_interrupt({{}, &late, 1'000'000});
  EXPECT_TRUE(ev.eval_rule("data.p.allow"));
  std::stop_source stop;
  stop.request_stop();
  ev.set_interrupt({stop.get_token(), nullptr, 0});
  EXPECT_EQ(ev.eval_rule("data.p.allow").error().code, "eval_cancel_error");
}

TEST(RegoInterrupt, AStopIsHeardWhileTheInputIsRead) {
  // Arguments of 50,000 values: read whole without a stop, given up with one, as a document and
  // in parts alike.
  nlohmann::json arguments = nlohmann::json::array();
  for (int i = 0; i < 50'000; ++i) arguments.push_back(i);
  const nlohmann::json document = {{"arguments", arguments}};
  const Evaluator::InputMember parts[] = {{"arguments", &arguments}};
  std::stop_source stop;
  Evaluator ev;
  ev.set_interrupt({stop.get_token(), nullptr, 0});
  EXPECT_TRUE(ev.set_input(document));
  EXPECT_TRUE(ev.set_input_object(parts));
  stop.request_stop();
  for (const auto& set : {ev.set_input(document), ev.set_input_object(parts)}) {
    ASSERT_FALSE(set);
    EXPECT_EQ(set.error().message, "eval_cancel_error: caller cancelled query execution");
  }
}

TEST(RegoInterrupt, ABoundOfNStepsLetsExactlyNStepsRun) {
  // Two places stepped through (p, allow) and three expressions: five steps.
  const std::string module = "package p\nallow if {\n\ttrue\n\ttrue\n\ttrue\n}\n";
  EXPECT_EQ(decide_allow(module, Datum::object({}), 5).value, Datum::boolean(true));
  const Outcome o = decide_allow(module, Datum::object({}), 4);
  EXPECT_EQ(o.code, "eval_limit_error");
  EXPECT_EQ(o.text, "evaluation exceeded the limit of 4 steps");
}

TEST(RegoPrice, AValueCutForAMessageIsMarkedAsCut) {
  EXPECT_EQ(to_text(Datum::string("abcdef"), 3), "\"ab...");
  EXPECT_EQ(to_text(Datum::string("ab"), 4), "\"ab\"");
  EXPECT_EQ(to_text(Datum::array({Datum::integer(-12), Datum::integer(345)}), 100), "[-12, 345]");
}

TEST(RegoPrice, AnArrayMadeAPartAtATimePaysForTheRoomItGrowsBy) {
  // 5,000 matches, or parts of one byte: each element, and the room the array doubles into.
  const auto text = [](std::size_t n) {
    return Datum::object({{key("text"), Datum::string(std::string(n, 'a'))}});
  };
  const struct {
    const char* expression;
    std::uint64_t bound;  // between the price without the room and the price with it
  } cases[] = {
      {R"(x := indexof_n(input.text, "a"))", 12'000},
      {R"(x := split(input.text, ""))", 20'000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expression);
    const std::string module =
        std::string("package p\nimport rego.v1\nallow if {\n\t") + c.expression + "\n\tfalse\n}\n";
    EXPECT_EQ(decide_allow(module, text(5), c.bound).code, "");
    EXPECT_EQ(decide_allow(module, text(5'000), c.bound).code, "eval_limit_error");
  }
}

TEST(RegoPrice, APriceTooLargeForSixtyFourBitsIsTheLargestInsteadOfWrapping) {
  // The span of numbers.range over all 64-bit integers is 2^64 - 1: one more number than that
  // to make wraps to nothing.
  const std::string module = "package p\nallow if count(numbers.range(input.a, input.b)) > 0\n";
  const auto span = [](std::int64_t a, std::int64_t b) {
    return Datum::object({{key("a"), Datum::integer(a)}, {key("b"), Datum::integer(b)}});
  };
  for (const Datum& input : {span(INT64_MIN, INT64_MAX), span(INT64_MAX, INT64_MIN),
                             span(0, INT64_MAX), span(-1, INT64_MAX)}) {
    SCOPED_TRACE(to_text(input));
    const Outcome o = decide_allow(module, input, 1'000'000);
    EXPECT_EQ(o.code, "eval_limit_error");
    EXPECT_EQ(o.text, "evaluation exceeded the limit of 1000000 steps");
  }
}

// A built-in run alone, its payments added up.
class PaymentsSeen final : public BuiltinContext {
 public:
  void pay(std::uint64_t units) override { paid += units; }
  RegexUse regex(const Datum&) override { return {}; }
  const Datum* kept(BuiltinFn, const Datum&) override { return nullptr; }
  void keep(BuiltinFn, const Datum&, const Datum&) override {}
  std::uint64_t paid = 0;
};

TEST(RegoPrice, ARangePaysAStepForEveryNumberItMakes) {
  const Builtin* range = find_builtin("numbers.range");
  ASSERT_NE(range, nullptr);
  const struct {
    std::int64_t from, to;
    std::size_t made;
  } cases[] = {{1, 1, 1}, {1, 3, 3}, {3, 1, 3}, {-2, 2, 5}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.from) + ".." + std::to_string(c.to));
    PaymentsSeen ctx;
    const Datum args[] = {Datum::integer(c.from), Datum::integer(c.to)};
    const Datum out = range->fn(ctx, Args(args, 2));
    EXPECT_EQ(out.items().size(), c.made);
    EXPECT_EQ(ctx.paid, c.made * price::kUnitsPerStep);
  }
}

TEST(RegoInterrupt, NoOperationTakesMoreThanHalfTheBound) {
  // Nothing reads the stop while one operation runs: one priced above half the bound is refused
  // before it starts, even with the rest of the bound unspent.
  const std::string module = "package p\nallow if count(numbers.range(1, input.n)) > 0\n";
  EXPECT_EQ(decide_allow(module, Datum::object({{key("n"), Datum::integer(5'000)}}), 10'000).code,
            "");
  const Outcome o =
      decide_allow(module, Datum::object({{key("n"), Datum::integer(6'000)}}), 10'000);
  EXPECT_EQ(o.code, "eval_limit_error");
  EXPECT_EQ(o.text, "an operation would take more than half of the limit of 10000 steps");
}

}  // namespace
}  // namespace qor::core::rego
