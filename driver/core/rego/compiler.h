// Turns parsed modules into a program: the tree of rules under data, every variable resolved to
// a slot or a data path, every call to a built-in or a function, bodies reordered so each
// variable is bound before it is read, and recursion refused.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "driver/core/rego/ast.h"
#include "driver/core/rego/failure.h"
#include "driver/core/rego/parser.h"
#include "driver/core/rego/regex_cache.h"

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

// Throws Failure. `earlier`, the program `sources` grow from, lends what it prepared.
std::shared_ptr<const Program> compile_program(std::vector<ModuleSource> sources,
                                               const ParseLimits& limits,
                                               const Program* earlier = nullptr);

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
