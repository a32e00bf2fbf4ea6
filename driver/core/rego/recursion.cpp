// Refuses programs in which a rule or function depends on itself, directly or through others:
// evaluation then always terminates. The dependencies are a graph whose vertices are the places
// with rules and the sets of places a reference may reach; a set is one vertex shared by every
// reference that reaches it, so n rules that each read all of data make about n edges, not n².
#include <map>
#include <set>
#include <span>
#include <string>
#include <utility>

#include "driver/core/rego/compiler_internal.h"
#include "driver/core/rego/failure.h"

namespace qor::core::rego {
namespace {

using Vertex = std::size_t;

class Graph {
 public:
  explicit Graph(const Node& root) : root_(root) {
    // Every place with rules is a vertex before any edge is made, in the order of the tree.
    add_places(root);
    const std::size_t places = vertices_.size();
    for (Vertex v = 0; v < places; ++v) rule_deps(v, *vertices_[v].place);
  }

  struct VertexOf {
    const Node* place;  // null for a set of places
    std::vector<Vertex> next;
  };
  const std::vector<VertexOf>& vertices() const { return vertices_; }

 private:
  void add_places(const Node& n) {
    if (n.has_rules()) {
      places_.emplace(&n, vertices_.size());
      vertices_.push_back({&n, {}});
    }
    for (const auto& [key, child] : n.children) add_places(*child);
  }

  void edge(Vertex from, Vertex to) { vertices_[from].next.push_back(to); }

  // What a reference to data may evaluate, from its segments `rest` on at place `n`: a rule on
  // the way holds all below it, a key known only when run may be any child, and once the
  // reference ends everything below counts. Shared by every reference whose rest reads alike.
  Vertex reach(const Node& n, std::span<const Term> rest) {
    if (n.has_rules()) return places_.at(&n);
    std::string key;
    for (const Term& seg : rest) {
      key += seg.kind == TermKind::kScalar ? to_text(seg.value) + '\x01' : std::string("\x02");
    }
    const auto [it, fresh] = sets_.try_emplace({&n, std::move(key)}, vertices_.size());
    if (!fresh) return it->second;
    const Vertex set = it->second;
    vertices_.push_back({nullptr, {}});
    if (!rest.empty() && rest[0].kind == TermKind::kScalar) {
      if (const Node* child = n.child(rest[0].value)) edge(set, reach(*child, rest.subspan(1)));
      return set;
    }
    for (const auto& [k, child] : n.children) {
      edge(set, reach(*child, rest.empty() ? rest : rest.subspan(1)));
    }
    return set;
  }

  void term_deps(Vertex from, const Term& t) {
    std::size_t first = 0;
    if (t.kind == TermKind::kRef && t.args[0].kind == TermKind::kVar &&
        t.args[0].role == VarRole::kData) {
      edge(from, reach(root_, std::span<const Term>(t.args).subspan(1)));
      first = 1;  // the head is the root of this path, not a reference to all of data
    } else if (t.kind == TermKind::kVar && t.role == VarRole::kData) {
      edge(from, reach(root_, {}));
    }
    if (t.kind == TermKind::kCall && t.function != nullptr) edge(from, places_.at(t.function));
    for (std::size_t i = first; i < t.args.size(); ++i) term_deps(from, t.args[i]);
    if (t.body) body_deps(from, *t.body);
  }

  void body_deps(Vertex from, const Body& b) {
    for (const Expr& e : b.exprs) {
      for (const Term& t : e.terms) term_deps(from, t);
      for (const With& w : e.withs) {
        if (w.value_kind == WithValue::kFunction) edge(from, places_.at(w.value_function));
        if (w.value_kind == WithValue::kTerm) term_deps(from, w.value);
      }
      if (e.body) body_deps(from, *e.body);
    }
  }

  void rule_deps(Vertex from, const Node& n) {
    auto branches = [&](const Rule* r) {
      for (const Rule* b = r; b != nullptr; b = b->else_rule.get()) {
        for (const Term& t : b->ref) term_deps(from, t);
        for (const Term& t : b->params) term_deps(from, t);
        if (b->value) term_deps(from, *b->value);
        if (b->body) body_deps(from, *b->body);
      }
    };
    for (const auto* list : {&n.complete, &n.multi, &n.dynamic, &n.functions}) {
      for (const Rule* r : *list) branches(r);
    }
    if (n.default_rule != nullptr) branches(n.default_rule);
    if (n.default_function != nullptr) branches(n.default_function);
  }

  const Node& root_;
  std::vector<VertexOf> vertices_;
  std::map<const Node*, Vertex> places_;
  std::map<std::pair<const Node*, std::string>, Vertex> sets_;
};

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
  explicit CycleFinder(const Graph& graph) : vertices_(graph.vertices()) {
    state_.assign(vertices_.size(), kNew);
  }

  void run() {
    for (Vertex v = 0; v < vertices_.size(); ++v) visit(v);
  }

 private:
  enum : char { kNew, kOnPath, kDone };
  struct Frame {
    Vertex vertex;
    std::size_t next = 0;
  };

  void visit(Vertex start) {
    if (state_[start] != kNew) return;
    enter(start);
    while (!stack_.empty()) {
      Frame& top = stack_.back();
      const auto& next = vertices_[top.vertex].next;
      if (top.next == next.size()) {
        state_[top.vertex] = kDone;
        stack_.pop_back();
        continue;
      }
      const Vertex to = next[top.next++];
      if (state_[to] == kDone) continue;
      if (state_[to] == kOnPath) throw recursive(to);
      enter(to);
    }
  }

  void enter(Vertex v) {
    stack_.push_back(Frame{v});
    state_[v] = kOnPath;
  }

  // The places of the cycle that closes at `to`, from the first of them round to it again.
  Failure recursive(Vertex to) const {
    auto from = stack_.begin();
    while (from->vertex != to) ++from;
    std::vector<const Node*> cycle;
    for (auto it = from; it != stack_.end(); ++it) {
      if (const Node* place = vertices_[it->vertex].place) cycle.push_back(place);
    }
    const Node* n = cycle.front();
    std::string chain;
    for (const Node* place : cycle) chain += place->path_text() + " -> ";
    chain += n->path_text();
    const Rule* r = first_rule(*n);
    return failure(code::kRecursion, "rule " + n->path_text() + " is recursive: " + chain,
                   r != nullptr ? r->module->name : std::string(),
                   r != nullptr ? r->loc : Location{});
  }

  const std::vector<Graph::VertexOf>& vertices_;
  std::vector<char> state_;
  std::vector<Frame> stack_;
};

}  // namespace

void check_recursion(const Program& program) {
  const Graph graph(program.root);
  CycleFinder(graph).run();
}

}  // namespace qor::core::rego
