// Refuses programs in which a rule or function depends on itself, directly or through others:
// evaluation then always terminates.
#include <algorithm>
#include <map>
#include <set>

#include "driver/core/rego/compiler_internal.h"
#include "driver/core/rego/failure.h"

namespace qor::core::rego {
namespace {

using Edges = std::map<const Node*, std::set<const Node*>>;

void rule_nodes_below(const Node& n, std::set<const Node*>& out) {
  if (n.has_rules()) out.insert(&n);
  for (const auto& [key, child] : n.children) rule_nodes_below(*child, out);
}

// The rule nodes a reference to data may evaluate, from segment `i` on at node `n`: a rule on the
// way holds all below it, a key known only when run may be any child, and once the reference
// ends everything below counts.
void ref_targets(const Node& n, const Term& ref, std::size_t i, std::set<const Node*>& out) {
  if (n.has_rules()) {
    out.insert(&n);
    return;
  }
  if (i == ref.args.size()) {
    rule_nodes_below(n, out);
    return;
  }
  if (ref.args[i].kind == TermKind::kScalar) {
    if (const Node* child = n.child(ref.args[i].value)) ref_targets(*child, ref, i + 1, out);
    return;
  }
  for (const auto& [key, child] : n.children) ref_targets(*child, ref, i + 1, out);
}

void term_deps(const Node& root, const Term& t, std::set<const Node*>& out);

void body_deps(const Node& root, const Body& b, std::set<const Node*>& out) {
  for (const Expr& e : b.exprs) {
    for (const Term& t : e.terms) term_deps(root, t, out);
    for (const With& w : e.withs) {
      if (w.value_kind == WithValue::kFunction) out.insert(w.value_function);
      if (w.value_kind == WithValue::kTerm) term_deps(root, w.value, out);
    }
    if (e.body) body_deps(root, *e.body, out);
  }
}

void term_deps(const Node& root, const Term& t, std::set<const Node*>& out) {
  std::size_t first = 0;
  if (t.kind == TermKind::kRef && t.args[0].kind == TermKind::kVar &&
      t.args[0].role == VarRole::kData) {
    ref_targets(root, t, 1, out);
    first = 1;  // the head is the root of this path, not a reference to all of data
  } else if (t.kind == TermKind::kVar && t.role == VarRole::kData) {
    rule_nodes_below(root, out);
  }
  if (t.kind == TermKind::kCall && t.function != nullptr) out.insert(t.function);
  for (std::size_t i = first; i < t.args.size(); ++i) term_deps(root, t.args[i], out);
  if (t.body) body_deps(root, *t.body, out);
}

void rule_deps(const Node& root, const Rule* r, std::set<const Node*>& out) {
  for (const Rule* b = r; b != nullptr; b = b->else_rule.get()) {
    for (const Term& t : b->ref) term_deps(root, t, out);
    for (const Term& t : b->params) term_deps(root, t, out);
    if (b->value) term_deps(root, *b->value, out);
    if (b->body) body_deps(root, *b->body, out);
  }
}

void build(const Node& root, const Node& n, Edges& edges) {
  if (n.has_rules()) {
    auto& out = edges[&n];
    for (const auto* list : {&n.complete, &n.multi, &n.dynamic, &n.functions}) {
      for (const Rule* r : *list) rule_deps(root, r, out);
    }
    if (n.default_rule != nullptr) rule_deps(root, n.default_rule, out);
    if (n.default_function != nullptr) rule_deps(root, n.default_function, out);
  }
  for (const auto& [key, child] : n.children) build(root, *child, edges);
}

const Rule* first_rule(const Node& n) {
  for (const auto* list : {&n.complete, &n.multi, &n.dynamic, &n.functions}) {
    if (!list->empty()) return list->front();
  }
  return n.default_rule != nullptr ? n.default_rule : n.default_function;
}

// A depth-first search kept on a stack of its own: a chain of thousands of rules, each reading
// the next, is walked without recursion.
class CycleFinder {
 public:
  explicit CycleFinder(const Edges& edges) : edges_(edges) {}

  void run() {
    for (const auto& [node, deps] : edges_) visit(node);
  }

 private:
  struct Frame {
    const Node* node;
    std::set<const Node*>::const_iterator next;
    std::set<const Node*>::const_iterator end;
  };

  void visit(const Node* start) {
    if (done_.count(start) != 0) return;
    enter(start);
    while (!stack_.empty()) {
      Frame& top = stack_.back();
      if (top.next == top.end) {
        on_path_.erase(top.node);
        done_.insert(top.node);
        stack_.pop_back();
        continue;
      }
      const Node* dep = *top.next++;
      if (done_.count(dep) != 0) continue;
      if (on_path_.count(dep) != 0) throw recursive(dep);
      enter(dep);
    }
  }

  void enter(const Node* n) {
    static const std::set<const Node*> kNone;
    const auto it = edges_.find(n);
    const auto& deps = it != edges_.end() ? it->second : kNone;
    stack_.push_back(Frame{n, deps.begin(), deps.end()});
    on_path_.insert(n);
  }

  Failure recursive(const Node* n) const {
    auto from = stack_.begin();
    while (from->node != n) ++from;
    std::string chain;
    for (auto it = from; it != stack_.end(); ++it) chain += it->node->path_text() + " -> ";
    chain += n->path_text();
    const Rule* r = first_rule(*n);
    return failure(code::kRecursion, "rule " + n->path_text() + " is recursive: " + chain,
                   r != nullptr ? r->module->name : std::string(),
                   r != nullptr ? r->loc : Location{});
  }

  const Edges& edges_;
  std::vector<Frame> stack_;
  std::set<const Node*> on_path_;
  std::set<const Node*> done_;
};

}  // namespace

void check_recursion(const Program& program) {
  Edges edges;
  build(program.root, program.root, edges);
  CycleFinder(edges).run();
}

}  // namespace qor::core::rego
