// Policy texts nested, chained or repeated far past what a policy needs, loaded and decided on a
// thread with a 1 MB stack (a worker thread's): each loads, or is refused with a sentence, and a
// decision over what loads ends with an answer or an error that denies, never a crash.
#include <gtest/gtest.h>
#include <pthread.h>

#include <functional>
#include <string>
#include <vector>

#include "driver/core/rego/rego.h"

namespace qor::core::rego {
namespace {

constexpr std::size_t kSmallStack = 1u << 20;

// Runs `body` on a new thread whose stack is `bytes`, and waits for it.
void on_stack_of(std::size_t bytes, const std::function<void()>& body) {
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, bytes), 0);
  pthread_t thread;
  auto run = [](void* f) -> void* {
    (*static_cast<const std::function<void()>*>(f))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attr, run, const_cast<std::function<void()>*>(&body)), 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

std::string copies(const std::string& part, std::size_t times) {
  std::string out;
  out.reserve(part.size() * times);
  for (std::size_t i = 0; i < times; ++i) out += part;
  return out;
}

// A module `p` built around `n`, loaded and, when it loads, asked for data.p.allow.
struct Decided {
  std::string code;     // empty when it loaded and decided
  std::string message;  // of the error
  std::string value;    // the decision: its value, or "undefined"
};

Decided load_and_decide(const std::string& text) {
  Decided out;
  Evaluator ev;
  if (auto added = ev.add_module("p.rego", text); !added) {
    return {added.error().code, added.error().message, {}};
  }
  if (auto set = ev.set_input(nlohmann::json{{"tool", "click"}}); !set) {
    return {set.error().code, set.error().message, {}};
  }
  const auto v = ev.eval_rule("data.p.allow");
  if (!v) return {v.error().code, v.error().message, {}};
  out.value = v->has_value() ? (*v)->debug_string() : "undefined";
  return out;
}

Decided on_small_stack(const std::string& text) {
  Decided out;
  on_stack_of(kSmallStack, [&] { out = load_and_decide(text); });
  return out;
}

TEST(RegoNesting, TextsThatWouldCrashOrFillTheLoaderAreRefusedWithASentence) {
  struct Case {
    const char* name;
    std::string text;
    const char* code;
    const char* message;  // a part of it
  };
  const std::vector<Case> cases = {
      {"15,000 terms added up", "package p\nx := 1" + copies(" + 1", 15'000) + "\n",
       "rego_parse_error", "p.rego:2: rego_parse_error: expression nested too deeply"},
      {"a with on a path of 30,000 places",
       "package p\nallow if {\n\ttrue with input.p" + copies(".a", 30'000) + " as 1\n}\n",
       "rego_parse_error", "expression nested too deeply"},
      {"a reference of 30,000 places", "package p\nallow if input" + copies(".a", 30'000) + "\n",
       "rego_parse_error", "expression nested too deeply"},
      {"a rule head of 10,000 places", "package p\np" + copies(".a", 10'000) + " := 1\n",
       "rego_compile_error", "p.rego:2: rego_compile_error: rule path nested too deeply"},
      {"a package path of 10,000 places", "package p" + copies(".a", 10'000) + "\n",
       "rego_parse_error", "package path nested too deeply"},
      {"20,000 uses of a rule in a package 63 places deep",
       "package " + copies("a.", 62) + "a\np := 1\nq := [p" + copies(", p", 20'000) + "]\n",
       "rego_compile_error",
       "policy too large: its names stand for more than 100000 places of data paths"},
      {"an import of 10,000 places",
       "package p\nimport data.q" + copies(".a", 10'000) + "\nallow if a\n", "rego_parse_error",
       "import path nested too deeply"},
      {"30,000 arrays", "package p\nx := " + copies("[", 30'000) + "\n", "rego_parse_error",
       "expression nested too deeply"},
      {"30,000 calls", "package p\nx := " + copies("abs(", 30'000) + "\n", "rego_parse_error",
       "expression nested too deeply"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Decided out = on_small_stack(c.text);
    EXPECT_EQ(out.code, c.code) << out.message;
    EXPECT_NE(out.message.find(c.message), std::string::npos) << out.message;
  }
}

// Each way of nesting one term or body in another, `n` levels deep around `true`.
struct Nesting {
  const char* name;
  std::size_t deepest;  // the most levels that load
  std::function<std::string(std::size_t)> module;
};

std::string around(std::size_t n, const std::string& open, const std::string& inner,
                   const std::string& close) {
  return copies(open, n) + inner + copies(close, n);
}

std::string value_rule(const std::string& term) {
  return "package p\nv := " + term + "\nallow if v\n";
}

// `n` comprehensions, each binding its own name to the next.
std::string comprehensions(std::size_t n, const std::string& head, const std::string& open,
                           const std::string& close, const std::string& inner) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    const std::string x = "x" + std::to_string(i);
    out += open + (head.empty() ? "" : head + ": ") + x + " | " + x + " := ";
  }
  return out + inner + copies(close, n);
}

const std::vector<Nesting>& nestings() {
  static const std::vector<Nesting> kNestings = {
      {"arrays", 64, [](std::size_t n) { return value_rule(around(n, "[", "true", "]")); }},
      {"sets", 64, [](std::size_t n) { return value_rule(around(n, "{", "true", "}")); }},
      {"objects", 64, [](std::size_t n) { return value_rule(around(n, "{\"a\": ", "true", "}")); }},
      {"parentheses", 64, [](std::size_t n) { return value_rule(around(n, "(", "true", ")")); }},
      {"calls", 64, [](std::size_t n) { return value_rule(around(n, "abs(", "1", ")")); }},
      {"keys of references", 64,
       [](std::size_t n) {
         return "package p\no := {\"a\": \"a\"}\nv := " + around(n, "o[", "\"a\"", "]") +
                "\nallow if v\n";
       }},
      {"places of a reference", 64,
       [](std::size_t n) { return "package p\nallow if input.tool" + copies(".a", n - 1) + "\n"; }},
      {"array comprehensions", 64,
       [](std::size_t n) { return value_rule(comprehensions(n, "", "[", "]", "true")); }},
      {"set comprehensions", 64,
       [](std::size_t n) { return value_rule(comprehensions(n, "", "{", "}", "true")); }},
      {"object comprehensions", 64,
       [](std::size_t n) { return value_rule(comprehensions(n, "1", "{", "}", "true")); }},
      {"operators", 64,
       [](std::size_t n) { return value_rule("1" + copies(" + 1", n - 1) + " > 0"); }},
      {"operators in a body", 64,
       [](std::size_t n) {
         return "package p\nallow if {\n\t1" + copies(" + 1", n - 1) + " > 0\n}\n";
       }},
      {"operators in an every in a comprehension", 64,
       [](std::size_t n) {
         return value_rule("[1 | every x in [1] { x" + copies(" + 1", n - 3) + " > 0 }]");
       }},
      {"a with's value in a comprehension", 64,
       [](std::size_t n) {
         return value_rule("[1 | true with input.x as 1" + copies(" + 1", n - 1) + "]");
       }},
      {"calls of dotted names", 64,
       [](std::size_t n) { return value_rule(around(n, "strings.reverse(", "\"ab\"", ")")); }},
      {"places of a package", 64,
       [](std::size_t n) { return "package p" + copies(".a", n - 1) + "\n"; }},
      {"places of an import", 64,
       [](std::size_t n) {
         return "package p\nimport data" + copies(".a", n - 1) + "\nallow if true\n";
       }},
      {"every", 63,
       [](std::size_t n) {
         std::string body;
         for (std::size_t i = 0; i < n; ++i) {
           body += "every x" + std::to_string(i) + " in [1] {\n";
         }
         return "package p\nallow if {\n" + body + "true\n" + copies("}\n", n) + "}\n";
       }},
      {"brackets, operators and comprehensions at once", 64,
       [](std::size_t n) {
         const std::size_t third = n / 3;
         return value_rule(comprehensions(third, "", "[", "]", around(third, "[", "1", "]")) +
                           copies(" != 1", n - 2 * third));
       }},
  };
  return kNestings;
}

TEST(RegoNesting, EveryKindOfNestingLoadsAndDecidesToItsBoundAndIsRefusedPastIt) {
  for (const Nesting& n : nestings()) {
    SCOPED_TRACE(n.name);
    const Decided deepest = on_small_stack(n.module(n.deepest));
    EXPECT_EQ(deepest.code, "") << deepest.message;
    EXPECT_NE(deepest.value, "") << deepest.message;
    const Decided past = on_small_stack(n.module(n.deepest + 1));
    EXPECT_EQ(past.code, "rego_parse_error") << past.message;
    EXPECT_NE(past.message.find("nested too deeply"), std::string::npos) << past.message;
  }
}

TEST(RegoNesting, LongChainsLoadAndADecisionOverThemFailsClosed) {
  struct Case {
    const char* name;
    std::string text;
    const char* code;   // of the decision; empty when it decides
    const char* value;  // the decision, or a part of the error's message
  };
  std::string else_chain = "package p\nallow := false if false\n";
  for (int i = 0; i < 5'000; ++i) else_chain += "else := false if false\n";
  else_chain += "else := true\n";
  std::string rule_chain = "package p\nallow := r0\n";
  for (int i = 0; i < 3'000; ++i) {
    rule_chain += "r" + std::to_string(i) + " := r" + std::to_string(i + 1) + "\n";
  }
  rule_chain += "r3000 := true\n";
  // Each expression puts the last value 60 levels deeper: 6,000 levels in all.
  std::string deep_value = "package p\nallow if {\n\tx0 := 1\n";
  for (int i = 1; i <= 100; ++i) {
    deep_value += "\tx" + std::to_string(i) +
                  " := " + around(60, "[", "x" + std::to_string(i - 1), "]") + "\n";
  }
  deep_value += "\tx100 != 1\n}\n";
  // Each expression needs the one written after it: placed in the reverse of their order.
  std::string backwards = "package p\nallow if {\n";
  for (int i = 100; i > 0; --i) {
    backwards += "\tx" + std::to_string(i) + " = x" + std::to_string(i - 1) + " + 1\n";
  }
  backwards += "\tx0 = 0\n\tx100 == 100\n}\n";
  // Each rule reads the next with its input put up to 30 places down itself, `places` in all:
  // levels withs made, where no value is checked as it is made. The input, an object of one
  // level, then stands `places` + 1 levels deep.
  const auto withs_deepening = [](int places) {
    const int rules = (places + 29) / 30;
    std::string text = "package p\nr" + std::to_string(rules) + " := count(input)\n";
    for (int i = rules - 1; i >= 0; --i) {
      const int here = i == rules - 1 ? places - 30 * (rules - 1) : 30;
      text += "r" + std::to_string(i) + " := x if {\n\tx := r" + std::to_string(i + 1) +
              " with input" + copies(".a", static_cast<std::size_t>(here)) + " as input\n}\n";
    }
    return text + "allow if r0 >= 0\n";
  };
  const std::vector<Case> cases = {
      {"withs putting input 240 places down", withs_deepening(240), "", "true"},
      // 256 levels, as a value made elsewhere may stand, and one more.
      {"withs putting input 255 places down", withs_deepening(255), "", "true"},
      {"withs putting input 256 places down", withs_deepening(256), "eval_limit_error",
       "value nested too deeply"},
      {"withs putting input 300 places down", withs_deepening(300), "eval_limit_error",
       "value nested too deeply"},
      {"5,000 else branches", else_chain, "", "true"},
      {"a body of 100 expressions written backwards", backwards, "", "true"},
      {"a rule reading the next, 3,000 times", rule_chain, "eval_limit_error",
       "rules nested too deeply"},
      {"a value 6,000 levels deep", deep_value, "eval_limit_error", "value nested too deeply"},
      {"an array of 30,000 names",
       "package p\nallow if {\n\tx := 1\n\ty := [x" + copies(", x", 29'999) +
           "]\n\tcount(y) > 0\n}\n",
       "eval_limit_error", "evaluation nested too deeply"},
      {"3,000 withs on one expression",
       "package p\nq if input.tool\nallow if {\n\tq" + copies(" with input.tool as 1", 3'000) +
           "\n}\n",
       "eval_limit_error", "evaluation nested too deeply"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Decided out = on_small_stack(c.text);
    EXPECT_EQ(out.code, c.code) << out.message;
    if (out.code.empty()) {
      EXPECT_EQ(out.value, c.value);
    } else {
      EXPECT_NE(out.message.find(c.value), std::string::npos) << out.message;
    }
  }
}

TEST(RegoNesting, ValuesNestTo256LevelsAndNoDeeper) {
  // Eight expressions of 32 levels each make 256; one more level is refused, whether the levels
  // are arrays or objects.
  for (const auto& [open, close] : {std::pair<std::string, std::string>{"[", "]"},
                                    std::pair<std::string, std::string>{"{\"a\": ", "}"}}) {
    SCOPED_TRACE(open);
    std::string body = "package p\nallow if {\n\tx0 := 1\n";
    for (int i = 1; i <= 8; ++i) {
      body += "\tx" + std::to_string(i) +
              " := " + around(32, open, "x" + std::to_string(i - 1), close) + "\n";
    }
    EXPECT_EQ(load_and_decide(body + "\tx8 != 1\n}\n").value, "true");
    const Decided deeper = load_and_decide(body + "\t" + open + "x8" + close + " != 1\n}\n");
    EXPECT_EQ(deeper.code, "eval_limit_error");
    EXPECT_NE(deeper.message.find("value nested too deeply"), std::string::npos) << deeper.message;
  }
}

TEST(RegoNesting, NamesStandForAHundredThousandPlacesOfDataPathsAndNoMore) {
  // A rule of a package of three places is a path of four: 25,000 uses are the bound.
  const auto uses = [](std::size_t n) {
    return "package a.b.c\np := 1\nq := [p" + copies(", p", n - 1) + "]\n";
  };
  Evaluator at_the_bound;
  EXPECT_TRUE(at_the_bound.add_module("p.rego", uses(25'000)));
  Evaluator past_it;
  const auto refused = past_it.add_module("p.rego", uses(25'001));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message.find("policy too large"), std::string::npos)
      << refused.error().message;
}

}  // namespace
}  // namespace qor::core::rego
