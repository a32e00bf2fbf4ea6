// Turns parsed modules into a program: the tree of rules under data, every variable resolved to
// a slot or a data path, every call to a built-in or a function, bodies reordered so each
// variable is bound before it is read, and recursion refused.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "driver/core/rego/ast.h"
#include "driver/core/rego/failure.h"
#include "driver/core/rego/parser.h"

namespace re2 {
class RE2;
}

namespace qor::core::rego {

// One place in the data tree that rules define (or lead to).
struct Node {
  Datum key;
  const Node* parent = nullptr;       // null at data itself
  std::vector<const Rule*> complete;  // single-value rules naming exactly this place
  const Rule* default_rule = nullptr;
  std::vector<const Rule*> multi;    // `contains` rules naming exactly this place
  std::vector<const Rule*> dynamic;  // rules whose head goes on with keys known only when run
  std::vector<const Rule*> functions;
  const Rule* default_function = nullptr;
  int arity = -1;
  bool ref_head = false;  // defined through a head of more than one term, like p["x"]
  std::map<Datum, std::unique_ptr<Node>, DatumLess> children;

  bool is_function() const { return !functions.empty() || default_function != nullptr; }
  bool has_rules() const {
    return !complete.empty() || default_rule != nullptr || !multi.empty() || !dynamic.empty() ||
           is_function();
  }
  const Node* child(const Datum& key) const {
    const auto it = children.find(key);
    return it == children.end() ? nullptr : it->second.get();
  }
  // "data.a.b", made when a message needs it: a place keeps no copy of the path to it.
  std::string path_text() const;
};

// Compiled regular expressions, shared by every evaluation of a program. Each program is bounded
// in memory (its instructions and the states of its automata), and so are their number.
class RegexCache {
 public:
  // Throws BuiltinError when RE2 refuses the pattern, or its program would pass the bound.
  std::shared_ptr<const re2::RE2> get(const std::string& pattern) const;

  static constexpr std::int64_t kMaxProgramMemory = 128 << 10;

 private:
  static constexpr std::size_t kMaxEntries = 64;
  mutable std::mutex mutex_;
  mutable std::unordered_map<std::string, std::shared_ptr<const re2::RE2>> entries_;
};

struct ModuleSource {
  std::string name;
  std::string text;
};

struct Program {
  std::vector<ModuleSource> sources;
  std::vector<std::unique_ptr<Module>> modules;
  Node root;
  RegexCache regexes;
  // Set while a rule calls a function no module added so far defines: a later module may still
  // define it, but nothing can be evaluated until then.
  std::optional<Failure> pending;
};

// Throws Failure.
std::shared_ptr<const Program> compile_program(std::vector<ModuleSource> sources,
                                               const ParseLimits& limits);

struct Query {
  Body body;
  int slot_count = 0;
  std::vector<std::pair<std::string, int>> vars;  // named variables, for the results
};
// Throws Failure.
Query compile_query(const Program& program, std::string_view text, const ParseLimits& limits);
// A constant term (no variables, references or calls); throws Failure.
Datum compile_constant(std::string_view text, const ParseLimits& limits);

// "data.a.b", with brackets for keys that are not plain names.
std::string path_text(const std::vector<Datum>& path);

}  // namespace qor::core::rego
