// Runs the Open Policy Agent project's Rego conformance cases (read at run time from
// ../shared/testdata/opa/, or from the folder OPA_CASES_DIR names) and our own cases in the same
// form (testdata/cases/ beside this file), and prints, per topic, how many ran, passed and were
// skipped because they use a construct outside the supported set.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "driver/core/rego/datum.h"
#include "driver/core/rego/rego.h"
#include "driver/core/rego/value_impl.h"

namespace qor::core::rego {
namespace {

namespace fs = std::filesystem;

// Runs conformance cases written in YAML and judges what the evaluator returns for each.
// `run_cases` walks a folder and hands every case to `run_case`, which builds values with
// `from_yaml`, evaluates the query in an evaluator of its own and compares the solutions once
// `normalize` has given them the shape of the YAML. The resulting `Outcome` goes back to
// `run_cases`, which turns a skip into a failure where the skip is not allowed, then counts it per
// folder. The tests at the end check that skip rule first, then run the two case folders. An empty
// OPA_CASES_DIR counts as unset.
fs::path cases_dir() {
  if (const char* dir = std::getenv("OPA_CASES_DIR"); dir != nullptr && *dir != '\0') return dir;
  return fs::path(VELDRO_SHARED_DIR) / "testdata" / "opa";
}

// YAML's core schema for plain scalars; quoted scalars are strings.
Datum from_yaml(const YAML::Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Null:
    case YAML::NodeType::Undefined:
      return Datum::null();
    case YAML::NodeType::Scalar: {
      const std::string& text = n.Scalar();
      // yaml-cpp gives a plain scalar the tag "?" and a quoted one "!", so `5` goes on to become a
      // number while `"5"` stays a string. A scalar with an explicit tag is taken as a string too.
      if (n.Tag() != "?") return Datum::string(text);
      if (text == "null" || text == "Null" || text == "NULL" || text == "~" || text.empty()) {
        return Datum::null();
      }
      if (text == "true" || text == "True" || text == "TRUE") return Datum::boolean(true);
      if (text == "false" || text == "False" || text == "FALSE") return Datum::boolean(false);
      // Empty text has already returned as null, so `text[0]` exists. The JSON number grammar has
      // no leading plus, which is why `+5` is read as `5`. Text that does not parse, such as
      // `007`, stays a string.
      const std::string_view digits =
          text[0] == '+' ? std::string_view(text).substr(1) : std::string_view(text);
      if (auto number = Number::parse(digits)) return Datum::number(*number);
      return Datum::string(text);
    }
    case YAML::NodeType::Sequence: {
      std::vector<Datum> items;
      for (const auto& item : n) items.push_back(from_yaml(item));
      return Datum::array(std::move(items));
    }
    case YAML::NodeType::Map: {
      Datum::Members members;
      for (const auto& member : n) {
        // Keys become strings whatever they look like, so the YAML key `1` is "1", as in JSON. A
        // key that is a sequence or a map makes `as` throw, which `run_cases` reports as a
        // malformed case.
        members.emplace_back(Datum::string(member.first.as<std::string>()),
                             from_yaml(member.second));
      }
      return Datum::object(std::move(members));
    }
  }
  return Datum::null();
}

// The JSON shape results are given in: sets as arrays, keys that are not strings as JSON text.
Datum normalize(const Datum& v) {
  switch (v.kind()) {
    case Kind::kArray:
    case Kind::kSet: {
      std::vector<Datum> items;
      for (const Datum& item : v.items()) items.push_back(normalize(item));
      // Sorted after the items are normalized, because a set nested in this one has become an
      // array by then and may compare differently. The wanted YAML has to list a set's items in
      // this same order, unless the case asks for `sort_bindings`.
      if (v.kind() == Kind::kSet) std::sort(items.begin(), items.end(), DatumLess());
      return Datum::array(std::move(items));
    }
    case Kind::kObject: {
      Datum::Members members;
      for (const auto& [key, value] : v.members()) {
        // A number key 1 becomes the string "1", which is also what `from_yaml` makes of such a
        // key in the wanted result, so the two sides can be equal.
        Datum name =
            key.kind() == Kind::kString ? key : Datum::string(base::json::write(to_json(key)));
        members.emplace_back(std::move(name), normalize(value));
      }
      return Datum::object(std::move(members));
    }
    default:
      return v;
  }
}

// Sorts the outermost array and leaves nested ones alone: [3, 1] becomes [1, 3], but the order
// inside [[2, 1]] still counts.
Datum sorted_if_array(const Datum& v) {
  if (v.kind() != Kind::kArray) return v;
  std::vector<Datum> items = v.items();
  std::sort(items.begin(), items.end(), DatumLess());
  return Datum::array(std::move(items));
}

using Solution = std::map<std::string, Datum>;

// Text for failure messages; one solution binding x to 1 comes out as `[{x: 1; } ]`.
std::string show(const std::vector<Solution>& solutions) {
  std::string out = "[";
  for (const auto& s : solutions) {
    out += "{";
    for (const auto& [name, value] : s) out += name + ": " + to_text(value) + "; ";
    out += "} ";
  }
  return out + "]";
}

// Built-ins Rego has that a decision here never runs, because they read the clock, the network,
// randomness or a token: their cases skip.
constexpr std::string_view kNeverBuilt[] = {
    "time.now_ns",  "http.send",          "io.jwt.",     "rand.",
    "uuid.rfc4122", "net.lookup_ip_addr", "opa.runtime", "crypto.x509.parse_and_verify_",
};
// Pure built-ins still being built on another branch; their cases skip until it lands.
constexpr std::string_view kNotYetBuilt[] = {
    "glob.",
    "regex.globs_match",
    "regex.split",
    "regex.find_n",
    "regex.find_all_string_submatch_n",
    "regex.template_match",
    "net.cidr_",
    "semver.",
    "time.",
    "graph.",
    "walk",
    "numbers.range_step",
    "strings.render_template",
    "trace",
};

// Every other built-in Rego has is built: a case skipped because it uses one that is missing fails.
bool may_be_missing(std::string_view construct) {
  // A construct without this prefix is a piece of the language rather than a built-in, such as
  // "template strings", and may be missing.
  constexpr std::string_view kBuiltin = "built-in function ";
  if (!construct.starts_with(kBuiltin)) return true;
  const std::string_view name = construct.substr(kBuiltin.size());
  // An entry ending in '.' or '_' stands for a family and matches as a prefix: "net.cidr_" covers
  // net.cidr_contains. Any other entry has to be the whole name, so "walk" does not cover a longer
  // name that starts with it.
  auto listed = [&](std::string_view entry) {
    return entry.ends_with('.') || entry.ends_with('_') ? name.starts_with(entry) : name == entry;
  };
  return std::any_of(std::begin(kNeverBuilt), std::end(kNeverBuilt), listed) ||
         std::any_of(std::begin(kNotYetBuilt), std::end(kNotYetBuilt), listed);
}

// `kSkipped` is provisional: `run_cases` may still turn it into `kFailed`.
enum class Verdict { kPassed, kFailed, kSkipped };

struct Outcome {
  Verdict verdict;
  std::string detail;  // why it failed, or the construct that made it skip
};

Outcome skipped(const Error& e) {
  // With no construct recorded the message takes its place, and `may_be_missing` then judges that
  // text.
  return {Verdict::kSkipped, e.construct.empty() ? e.message : e.construct};
}

Outcome check_error(const YAML::Node& c, const Error& e) {
  // Comes before the checks of the wanted error: a case that expects some other error would
  // otherwise fail on the wrong code, although it merely uses something unsupported.
  if (e.code == "rego_unsupported_error") return skipped(e);
  if (!c["want_error"] && !c["want_error_code"]) {
    return {Verdict::kFailed, "unexpected error: " + e.message};
  }
  if (c["want_error_code"] && e.code != c["want_error_code"].as<std::string>()) {
    return {Verdict::kFailed, "error code " + e.code + " instead of " +
                                  c["want_error_code"].as<std::string>() + ": " + e.message};
  }
  // The code has to be equal, but the wanted text need only occur somewhere in the message. When a
  // case gives both, both must hold.
  if (c["want_error"] && e.message.find(c["want_error"].as<std::string>()) == std::string::npos) {
    return {Verdict::kFailed, "error \"" + e.message + "\" does not contain \"" +
                                  c["want_error"].as<std::string>() + "\""};
  }
  return {Verdict::kPassed, {}};
}

Outcome run_case(const YAML::Node& c) {
  Evaluator ev;
  // A key the case does not have gives an undefined node, which tests false, so `as<bool>` is not
  // reached for it.
  ev.set_strict_builtin_errors(c["strict_error"] && c["strict_error"].as<bool>());
  if (c["modules"]) {
    int i = 0;
    for (const auto& m : c["modules"]) {
      const auto added =
          ev.add_module("test-" + std::to_string(i++) + ".rego", m.as<std::string>());
      // A module that is refused settles the case at once: the error may be the one the case
      // wants, so it goes to `check_error`. Trouble with `data` or `input` below is a plain
      // failure instead.
      if (!added) return check_error(c, added.error());
    }
  }
  if (c["data"] && !c["data"].IsNull()) {
    const auto set = ev.set_data(make_value(from_yaml(c["data"])));
    if (!set) return {Verdict::kFailed, "data: " + set.error().message};
  }
  // Unlike `data`, an explicit `input: null` is handed on, since a null node is defined; a case
  // without the key leaves the input unset.
  if (c["input"]) {
    const auto set = ev.set_input(make_value(from_yaml(c["input"])));
    if (!set) return {Verdict::kFailed, "input: " + set.error().message};
  }
  // The input written as a Rego term, which can hold values that YAML has no form for, such as
  // sets. Its parse error may be the wanted one.
  if (c["input_term"]) {
    const auto term = Value::parse(c["input_term"].as<std::string>());
    if (!term) return check_error(c, term.error());
    const auto set = ev.set_input(*term);
    if (!set) return {Verdict::kFailed, "input: " + set.error().message};
  }
  const auto result = ev.eval_query(c["query"].as<std::string>());
  if (!result) return check_error(c, result.error());
  // Has to come before the comparison: a case that wants an error usually has no `want_result`,
  // and an empty result would then count as a pass.
  if (c["want_error"] || c["want_error_code"]) {
    return {Verdict::kFailed,
            "expected an error, got " + std::to_string(result->size()) + " solutions"};
  }
  const bool sort_bindings = c["sort_bindings"] && c["sort_bindings"].as<bool>();
  std::vector<Solution> got;
  for (const auto& row : *result) {
    Solution s;
    for (const auto& b : row) {
      Datum v = normalize(b.value.impl().datum);
      s[b.name] = sort_bindings ? sorted_if_array(v) : v;
    }
    got.push_back(std::move(s));
  }
  std::vector<Solution> want;
  // Without `want_result` the list stays empty, so the case passes only when the query has no
  // solution.
  if (c["want_result"]) {
    for (const auto& row : c["want_result"]) {
      Solution s;
      for (const auto& b : row) {
        Datum v = from_yaml(b.second);
        s[b.first.as<std::string>()] = sort_bindings ? sorted_if_array(v) : v;
      }
      want.push_back(std::move(s));
    }
  }
  // Orders solutions by their bindings in name order, each by name and then by value: {x: 1} comes
  // before {x: 2}, and both before {y: 0}.
  auto less = [](const Solution& a, const Solution& b) {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                        [](const auto& x, const auto& y) {
                                          if (x.first != y.first) return x.first < y.first;
                                          return compare(x.second, y.second) < 0;
                                        });
  };
  // Both lists are sorted, so the order in which solutions arrive does not matter. Their number
  // does: the same solution twice is not equal to having it once.
  std::sort(got.begin(), got.end(), less);
  std::sort(want.begin(), want.end(), less);
  if (got != want) return {Verdict::kFailed, "got " + show(got) + ", want " + show(want)};
  return {Verdict::kPassed, {}};
}

// Each case adds one to `ran` and one to exactly one of `passed`, `skipped` and `failed`.
// `constructs` counts the skips by reason and is printed per topic, not summed into the total.
struct Tally {
  int ran = 0;
  int passed = 0;
  int skipped = 0;
  int failed = 0;
  std::map<std::string, int> constructs;
};

// Runs every case file under `dir`; a case that fails is reported as a test failure, and so is one
// skipped for a built-in that should be there. Our own cases are written for the supported set,
// so one of them that skips fails too.
Tally run_cases(const fs::path& dir, bool skips_fail) {
  std::vector<fs::path> files;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (entry.is_regular_file() && entry.path().extension() == ".yaml")
      files.push_back(entry.path());
  }
  // Directory iteration has no fixed order; sorting keeps the reports the same from run to run.
  std::sort(files.begin(), files.end());
  std::map<std::string, Tally> topics;
  for (const fs::path& file : files) {
    // The topic is the folder relative to `dir`, so files in one folder share a tally, and files
    // directly in `dir` fall under ".".
    const std::string topic = fs::relative(file.parent_path(), dir).string();
    Tally& tally = topics[topic];
    YAML::Node doc;
    // A file that does not load is a test failure, but the remaining files still run.
    try {
      doc = YAML::LoadFile(file.string());
    } catch (const YAML::Exception& e) {
      ADD_FAILURE() << file << ": " << e.what();
      continue;
    }
    for (const auto& c : doc["cases"]) {
      ++tally.ran;
      const std::string note = c["note"].as<std::string>();
      Outcome outcome;
      // A missing query or a field of the wrong type throws from yaml-cpp; it fails this one case
      // and the loop goes on.
      try {
        outcome = run_case(c);
      } catch (const YAML::Exception& e) {
        outcome = {Verdict::kFailed, std::string("malformed case: ") + e.what()};
      }
      // Decided before the counting below, so a skip that is not allowed is tallied as failed.
      if (outcome.verdict == Verdict::kSkipped && (skips_fail || !may_be_missing(outcome.detail))) {
        outcome = {Verdict::kFailed, "skipped: " + outcome.detail};
      }
      switch (outcome.verdict) {
        case Verdict::kPassed:
          ++tally.passed;
          break;
        case Verdict::kSkipped:
          ++tally.skipped;
          ++tally.constructs[outcome.detail];
          break;
        case Verdict::kFailed:
          ++tally.failed;
          ADD_FAILURE() << file.filename().string() << ": " << note << ": " << outcome.detail;
          break;
      }
    }
  }
  Tally total;
  for (const auto& [topic, t] : topics) {
    std::cout << topic << ": " << t.ran << " ran, " << t.passed << " passed, " << t.skipped
              << " skipped, " << t.failed << " failed\n";
    for (const auto& [construct, n] : t.constructs) {
      std::cout << "    skipped " << n << " using " << construct << "\n";
    }
    total.ran += t.ran;
    total.passed += t.passed;
    total.skipped += t.skipped;
    total.failed += t.failed;
  }
  std::cout << "all topics: " << total.ran << " ran, " << total.passed << " passed, "
            << total.skipped << " skipped, " << total.failed << " failed\n";
  return total;
}

TEST(OpaConformance, OnlyBuiltinsThatReadTheWorldOrAreBuiltElsewhereMaySkip) {
  EXPECT_FALSE(may_be_missing("built-in function json.unmarshal"));
  EXPECT_FALSE(may_be_missing("built-in function graphql.parse"));
  // "timer" shares letters with the entry "time." but not its dot, so it must not match.
  EXPECT_FALSE(may_be_missing("built-in function timer"));
  EXPECT_TRUE(may_be_missing("built-in function http.send"));
  EXPECT_TRUE(may_be_missing("built-in function io.jwt.decode"));
  EXPECT_TRUE(may_be_missing("built-in function crypto.x509.parse_and_verify_certificates"));
  EXPECT_TRUE(may_be_missing("built-in function glob.match"));
  EXPECT_TRUE(may_be_missing("template strings"));
}

TEST(OpaConformance, ACaseSkippedForABuiltinThatShouldBeThereFails) {
  // The process id keeps test processes running at the same time out of each other's folder.
  const fs::path dir = fs::temp_directory_path() / ("opa-cases-" + std::to_string(::getpid()));
  fs::create_directories(dir / "topic");
  // The stream is a temporary: it is closed at the end of this statement, so the file is complete
  // when `run_cases` reads it.
  std::ofstream(dir / "topic" / "cases.yaml") << R"(cases:
  - note: a built-in built elsewhere skips
    query: x := glob.match("a", [], "a")
    want_result: [{x: true}]
  - note: a missing built-in fails
    query: x := graphql.is_valid("a", "b")
    want_result: [{x: true}]
)";
  // The macro wants exactly one failure with this text, so it also proves that the glob.match case
  // skipped without one.
  EXPECT_NONFATAL_FAILURE(run_cases(dir, false), "skipped: built-in function graphql.is_valid");
  fs::remove_all(dir);
}

TEST(OpaConformance, EveryCaseInsideTheSupportedSetPasses) {
  const fs::path dir = cases_dir();
  ASSERT_TRUE(fs::is_directory(dir)) << "no case folder at " << dir;
  // Failing cases are reported inside `run_cases`; this check catches a folder from which no case
  // passed at all, such as an empty one.
  EXPECT_GT(run_cases(dir, false).passed, 0);
}

TEST(OpaConformance, EveryCaseOfOurOwnPasses) {
  const fs::path dir =
      fs::path(VELDRO_SOURCE_DIR) / "driver" / "core" / "rego" / "testdata" / "cases";
  ASSERT_TRUE(fs::is_directory(dir)) << "no case folder at " << dir;
  // `true` turns every skip into a failure.
  EXPECT_GT(run_cases(dir, true).passed, 0);
}

}  // namespace
}  // namespace qor::core::rego
