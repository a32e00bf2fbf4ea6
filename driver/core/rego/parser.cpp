// Recursive-descent parser over the token list. Operators become calls of the built-in of the
// same meaning ("plus", "equal", "internal.member_2", ...).
#include "driver/core/rego/parser.h"

#include <set>
#include <utility>

#include "driver/core/rego/failure.h"
#include "driver/core/rego/lexer.h"

namespace qor::core::rego {
namespace {

// Turns the text of a module, a query or a single term into a tree of rules, bodies, expressions
// and terms. The whole text is tokenized first, then `Parser` moves one position over the tokens;
// going back is a matter of restoring that position. Control descends from `rule` through bodies
// and `literal` to `membership`, `binary`, `unary`, `postfix` and `primary`, each filling a place
// its caller owns. `DepthGuard` bounds open brackets during the descent, while `measured` and
// `measure_expr` bound the height of what was built. Errors leave as a thrown `Failure`.
const std::set<std::string, std::less<>>& keywords() {
  static const std::set<std::string, std::less<>> kWords = {
      "package", "import", "default", "else", "not",  "with",  "as",      "some",
      "in",      "every",  "if",      "null", "true", "false", "contains"};
  return kWords;
}

void set_var(Term& t, std::string name, Location loc) {
  t.kind = TermKind::kVar;
  t.loc = loc;
  // Read before the next line moves `name` away.
  t.wildcard = name == "_";
  t.name = std::move(name);
}

void set_scalar(Term& t, Datum value, Location loc) {
  t.kind = TermKind::kScalar;
  t.loc = loc;
  t.value = std::move(value);
}

Term make_var(std::string name, Location loc) {
  Term t;
  set_var(t, std::move(name), loc);
  return t;
}

Term make_scalar(Datum value, Location loc) {
  Term t;
  set_scalar(t, std::move(value), loc);
  return t;
}

// `t` becomes a term of `kind` whose first argument is what `t` was. Not inlined: the temporary
// stays out of the frames of the recursive descent.
[[gnu::noinline]] void wrap(Term& t, TermKind kind, Location loc) {
  Term inner = std::move(t);
  // Moving out of a term leaves its plain fields, such as `wildcard` and `operator_call`, as they
  // were; the fresh value keeps them from leaking into the wrapper.
  t = Term();
  t.kind = kind;
  t.loc = loc;
  t.args.push_back(std::move(inner));
}

class Parser {
 public:
  Parser(std::string_view text, const std::string& file, const ParseLimits& limits)
      : file_(file), limits_(limits), toks_(tokenize(text, file)) {}

  // The package declaration must come first; imports and rules may then follow in any mix, each
  // ended by a newline, a semicolon or the end of the text.
  Module module() {
    Module m;
    m.name = file_;
    skip_separators();
    m.loc = peek().loc;
    if (!at_word("package")) throw error("expected package declaration");
    advance();
    m.package = package_path();
    end_of_statement();
    while (true) {
      skip_separators();
      if (at(Tok::kEof)) break;
      if (at_word("import")) {
        // An import that changes nothing comes back as nullopt and leaves no trace in the module.
        if (auto imp = import_decl()) m.imports.push_back(std::move(*imp));
      } else {
        m.rules.push_back(rule());
      }
      end_of_statement();
    }
    return m;
  }

  Body query() {
    Body b;
    b.loc = peek().loc;
    literals_until(Tok::kEof, b);
    if (b.exprs.empty()) throw error("empty query");
    return b;
  }

  // The text must be one term and nothing more, apart from newlines around it; what is left over
  // is an error.
  Term single_term() {
    skip_newlines();
    Term t;
    membership(t, true, false);
    skip_newlines();
    if (!at(Tok::kEof)) throw unexpected();
    return t;
  }

 private:
  // --- token access
  const Token& peek(std::size_t ahead = 0) const {
    // Looking past the end gives the last token, so `peek(1)` and `peek(2)` need no bounds check
    // at their callers.
    const std::size_t i = std::min(pos_ + ahead, toks_.size() - 1);
    return toks_[i];
  }
  bool at(Tok k) const { return peek().kind == k; }
  bool at_word(std::string_view w) const { return at(Tok::kIdent) && peek().text == w; }
  // Returns the token it steps over and stays put on the last one. The token list does not change
  // after construction, so the reference remains good across later calls.
  const Token& advance() {
    const Token& t = toks_[pos_];
    if (pos_ + 1 < toks_.size()) ++pos_;
    return t;
  }
  bool accept(Tok k) {
    if (!at(k)) return false;
    advance();
    return true;
  }
  void expect(Tok k) {
    if (!accept(k)) throw error(std::string("expected ") + describe(k) + ", found " + found());
  }
  void skip_newlines() {
    while (at(Tok::kNewline)) advance();
  }
  void skip_separators() {
    while (at(Tok::kNewline) || at(Tok::kSemicolon)) advance();
  }
  std::string found() const {
    const Token& t = peek();
    if (t.kind == Tok::kIdent) return "'" + t.text + "'";
    return describe(t.kind);
  }
  Failure error(const std::string& text) const {
    return failure(code::kParse, text, file_, peek().loc);
  }
  Failure unexpected() const { return error("unexpected " + found()); }
  // `construct` is also kept apart from the message, so that a caller can group or compare by it,
  // as the conformance test does for its skips.
  Failure unsupported(const std::string& construct, Location loc) const {
    Failure f = failure(code::kUnsupported, construct + " is not supported", file_, loc);
    f.construct = construct;
    return f;
  }
  // Checks without consuming; `module` skips the separators itself on its next turn.
  void end_of_statement() {
    if (at(Tok::kNewline) || at(Tok::kSemicolon) || at(Tok::kEof)) return;
    throw unexpected();
  }

  // Counts the brackets open at this moment. With a limit of 3 the fourth nested level throws. The
  // destructor gives the level back however the guarded scope is left, by return or by exception.
  struct DepthGuard {
    Parser& p;
    explicit DepthGuard(Parser& parser) : p(parser) {
      if (++p.depth_ > p.limits_.max_depth) throw p.error("expression nested too deeply");
    }
    ~DepthGuard() { --p.depth_; }
  };

  // Every walk of the tree after parsing (names resolved, bodies ordered, values computed)
  // recurses once for each level of terms, and operators and the segments of a reference nest
  // terms without brackets: the height of every term is bounded, however it was reached.
  Term& measured(Term& t) const {
    // A reference keeps its segments flat in `args`, yet each counts as a level: `a.b.c` has three
    // args and so height 2. For the call `f(a.b)` the height is 2 as well, 1 for `a.b` and one
    // more for the call.
    std::size_t h = t.kind == TermKind::kRef ? t.args.size() - 1 : 0;
    // A call's first argument is its callee, a name that is never evaluated.
    const std::size_t first = t.kind == TermKind::kCall ? 1 : 0;
    // Uses the heights the arguments already carry, so a term is measured after its last argument
    // has been parsed. A term without children keeps height 0.
    for (std::size_t i = first; i < t.args.size(); ++i) {
      h = std::max<std::size_t>(h, t.args[i].height + 1);
    }
    if (t.body) h = std::max<std::size_t>(h, t.body->height + 1);
    if (h > limits_.max_depth) {
      throw failure(code::kParse, "expression nested too deeply", file_, t.loc);
    }
    t.height = static_cast<std::uint32_t>(h);
    return t;
  }

  // A body is as high as its highest expression; a nested `every` is a level of its own.
  void measure_expr(Body& b, const Expr& e) const {
    // Reads heights that `measured` has set, so the expression must be complete. Its terms add no
    // level of their own to the body: a body holding just `a.b.c` has height 2.
    std::size_t h = e.body ? e.body->height + 1 : 0;
    for (const Term& t : e.terms) h = std::max<std::size_t>(h, t.height);
    for (const With& w : e.withs) {
      h = std::max<std::size_t>(h, std::max(w.target.height, w.value.height));
    }
    if (h > limits_.max_depth) {
      throw failure(code::kParse, "expression nested too deeply", file_, e.loc);
    }
    b.height = std::max(b.height, static_cast<std::uint32_t>(h));
  }

  // A path of the data tree (a package, an import): each of its places is a level of the tree.
  void bounded_path(std::size_t size, const char* what) const {
    if (size > limits_.max_depth) throw error(std::string(what) + " nested too deeply");
  }

  // Takes any identifier, keywords included; a caller that needs a variable has to check for them,
  // as `every_literal` does.
  std::string name() {
    if (!at(Tok::kIdent)) throw error("expected a name, found " + found());
    return advance().text;
  }

  // --- module level
  std::vector<Datum> package_path() {
    std::vector<Datum> path;
    path.push_back(Datum::string(name()));
    while (true) {
      bounded_path(path.size(), "package path");
      if (accept(Tok::kDot)) {
        path.push_back(Datum::string(name()));
      } else if (at(Tok::kLBracket) && peek(1).kind == Tok::kString &&
                 peek(2).kind == Tok::kRBracket) {
        advance();
        path.push_back(Datum::string(advance().text));
        advance();
      } else {
        return path;
      }
    }
  }

  std::optional<Import> import_decl() {
    Import imp;
    imp.loc = advance().loc;
    imp.path.push_back(name());
    while (true) {
      bounded_path(imp.path.size(), "import path");
      if (accept(Tok::kDot)) {
        imp.path.push_back(name());
      } else if (at(Tok::kLBracket) && peek(1).kind == Tok::kString &&
                 peek(2).kind == Tok::kRBracket) {
        advance();
        imp.path.push_back(advance().text);
        advance();
      } else {
        break;
      }
    }
    if (at_word("as")) {
      advance();
      imp.alias = name();
    }
    const std::string& root = imp.path[0];
    // `future.keywords` and `future.keywords.in` are accepted and dropped. A longer path or an
    // alias is refused as unsupported.
    if (root == "future") {
      if (imp.path.size() >= 2 && imp.path[1] == "keywords" && imp.path.size() <= 3 &&
          imp.alias.empty()) {
        return std::nullopt;  // the keywords are always on
      }
      throw unsupported("import of " + joined(imp.path), imp.loc);
    }
    if (root == "rego") {
      if (imp.path.size() == 2 && imp.path[1] == "v1" && imp.alias.empty()) return std::nullopt;
      throw unsupported("import of " + joined(imp.path), imp.loc);
    }
    if (root != "data" && root != "input") {
      throw unsupported("import of " + joined(imp.path), imp.loc);
    }
    // Without `as` the last segment is the name: `import data.a.b` is used as `b`, and `import
    // input` as `input`.
    if (imp.alias.empty()) imp.alias = imp.path.back();
    return imp;
  }

  static std::string joined(const std::vector<std::string>& path) {
    std::string out;
    for (const auto& p : path) out += (out.empty() ? "" : ".") + p;
    return out;
  }

  Rule rule() {
    Rule r;
    r.loc = peek().loc;
    if (at_word("default")) {
      advance();
      r.is_default = true;
    }
    // A keyword cannot name a rule. This is also where a stray `else` on a line of its own ends
    // up.
    if (!at(Tok::kIdent) || (keywords().count(peek().text) != 0)) {
      throw error("expected a rule, found " + found());
    }
    r.ref.push_back(make_var(advance().text, r.loc));
    while (true) {
      if (at(Tok::kDot) && peek(1).kind == Tok::kIdent) {
        advance();
        const Token& seg = advance();
        r.ref.push_back(make_scalar(Datum::string(seg.text), seg.loc));
      } else if (at(Tok::kLBracket)) {
        advance();
        DepthGuard guard(*this);
        skip_newlines();
        // The segment is parsed straight into the reference, without the `k, v in b` form: a comma
        // here leaves the closing bracket missing.
        membership(r.ref.emplace_back(), false, false);
        skip_newlines();
        expect(Tok::kRBracket);
      } else {
        break;
      }
    }
    if (at(Tok::kLParen)) {
      r.head = HeadKind::kFunction;
      call_args(r.params);
    }
    bool has_value = false;
    if (at_word("contains")) {
      // Neither a function nor a default rule can add to a set.
      if (r.head == HeadKind::kFunction || r.is_default) throw unexpected();
      advance();
      r.head = HeadKind::kContains;
      membership(r.value.emplace(), false, false);
      has_value = true;
    } else if (at(Tok::kAssign) || at(Tok::kUnify)) {
      r.assign = at(Tok::kAssign);
      advance();
      skip_newlines();
      membership(r.value.emplace(), false, false);
      has_value = true;
    }
    // A default rule ends with its value; a body after it is left unread and refused by
    // `end_of_statement`.
    if (r.is_default) {
      if (!has_value) throw error("a default rule needs a value");
      return r;
    }
    const bool used_if = rule_body(r);
    // With `p[x] { ... }` the reference is [p, x]: x moves to the value and [p] stays. `p[x] if
    // ...` keeps both segments and remains a value rule, which is why it matters whether `if` was
    // written.
    if (r.head == HeadKind::kValue && !has_value && r.ref.size() > 1 && !used_if) {
      // Older syntax: `p[x] { ... }` adds x to the set p.
      r.head = HeadKind::kContains;
      r.value = std::move(r.ref.back());
      r.ref.pop_back();
    }
    // A rule that adds to a set has no `else`; one that follows it is refused as an unexpected
    // token or as a rule name.
    if (r.head != HeadKind::kContains) else_chain(r);
    return r;
  }

  // Reads `if body`, `if literal` or an older `{ body }`; true when `if` was written.
  bool rule_body(Rule& r) {
    if (at_word("if")) {
      advance();
      skip_newlines();
      r.body = std::make_shared<Body>();
      r.body->loc = peek().loc;
      if (at(Tok::kLBrace)) {
        // Usually a body; failing that, one literal that starts with an object or set.
        const std::size_t save = pos_;
        try {
          braced_body(*r.body);
        } catch (const Failure&) {
          pos_ = save;
          // The failed attempt may have left expressions behind, and the literal has to be the
          // only one.
          r.body->exprs.clear();
          try {
            literal(r.body->exprs.emplace_back());
          } catch (const Failure&) {
            pos_ = save;
            r.body->exprs.clear();
            // The same tokens fail the same way again, so the error that escapes speaks of the
            // body rather than of the literal.
            braced_body(*r.body);  // report what is wrong with it as a body
          }
        }
      } else {
        literal(r.body->exprs.emplace_back());
      }
      return true;
    }
    if (at(Tok::kLBrace)) {
      r.body = std::make_shared<Body>();
      r.body->loc = peek().loc;
      braced_body(*r.body);
    }
    // Also reached when there is no body at all; `r.body` is then null.
    return false;
  }

  // Collects the `else` branches as a linked list, each a rule with its own copy of the head kind,
  // reference and parameters. An `else` may stand on a later line, so newlines are skipped to look
  // for it. When there is none the position goes back: in `p := 1`, newline, `q := 2`, the newline
  // has to remain for `end_of_statement`, which would otherwise refuse `q`.
  void else_chain(Rule& r) {
    Rule* last = &r;
    while (true) {
      const std::size_t save = pos_;
      skip_newlines();
      if (!at_word("else")) {
        pos_ = save;
        return;
      }
      auto e = std::make_shared<Rule>();
      e->loc = advance().loc;
      e->head = r.head;
      e->ref = r.ref;
      e->params = r.params;
      if (at(Tok::kAssign) || at(Tok::kUnify)) {
        e->assign = at(Tok::kAssign);
        advance();
        skip_newlines();
        membership(e->value.emplace(), false, false);
      }
      rule_body(*e);
      last->else_rule = e;
      last = e.get();
    }
  }

  // --- bodies and literals
  // Terms and expressions are parsed into the place that will hold them (a member of a vector,
  // or of the term around them), never into a temporary: a level of nesting then takes little
  // stack, however many functions of the grammar it passes through.
  void braced_body(Body& b) {
    DepthGuard guard(*this);
    expect(Tok::kLBrace);
    literals_until(Tok::kRBrace, b);
    if (b.exprs.empty()) throw error("empty body");
    expect(Tok::kRBrace);
  }

  // Stops in front of `close` and leaves it to the caller. A missing bracket cannot loop forever:
  // at the end of the text `literal` finds no term and throws.
  void literals_until(Tok close, Body& b) {
    while (true) {
      skip_separators();
      if (at(close)) return;
      // Checked before parsing the next one: with a limit of 100 the hundredth expression is
      // accepted and the start of another is refused.
      if (b.exprs.size() >= limits_.max_body_exprs) throw error("body has too many expressions");
      literal(b.exprs.emplace_back());
      measure_expr(b, b.exprs.back());
      if (!at(Tok::kNewline) && !at(Tok::kSemicolon) && !at(close)) throw unexpected();
    }
  }

  void literal(Expr& e) {
    e.loc = peek().loc;
    if (at_word("some")) {
      some_literal(e);
    } else if (at_word("every")) {
      every_literal(e);
    } else {
      // `not` applies to a term or an assignment only; before `some` or `every` it fails, as those
      // words cannot start a term.
      if (at_word("not")) {
        advance();
        e.negated = true;
      }
      membership(e.terms.emplace_back(), true, false);
      if (at(Tok::kAssign) || at(Tok::kUnify)) {
        e.kind = at(Tok::kAssign) ? ExprKind::kAssign : ExprKind::kUnify;
        advance();
        skip_newlines();
        membership(e.terms.emplace_back(), true, false);
      } else {
        e.kind = ExprKind::kTerm;
      }
    }
    // A `with` may stand on a following line. The newlines are first looked past and consumed only
    // when a `with` is there, because otherwise they end the literal.
    while (true) {
      std::size_t ahead = 0;
      while (peek(ahead).kind == Tok::kNewline) ++ahead;
      if (!(peek(ahead).kind == Tok::kIdent && peek(ahead).text == "with")) break;
      skip_newlines();
      with_modifier(e.withs.emplace_back());
    }
  }

  void with_modifier(With& w) {
    w.loc = advance().loc;
    postfix(w.target);
    // `input.user` and `data.a.f` are fine; a call, a number or a literal collection is not
    // something that can be replaced.
    if (w.target.kind != TermKind::kVar && w.target.kind != TermKind::kRef) {
      throw error("a with target must be a reference");
    }
    if (!at_word("as")) throw error("expected 'as', found " + found());
    advance();
    skip_newlines();
    // Read with `binary`, so an `in` is not taken as part of the value.
    binary(w.value, false);
  }

  void some_literal(Expr& e) {
    e.loc = advance().loc;
    // `binary` rather than `membership`, which would swallow the `in` that tells the two forms of
    // `some` apart.
    binary(e.terms.emplace_back(), false);
    while (accept(Tok::kComma)) {
      skip_newlines();
      binary(e.terms.emplace_back(), false);
    }
    if (at_word("in")) {
      advance();
      skip_newlines();
      if (e.terms.size() > 2) throw error("'some ... in' takes a key and a value at most");
      e.kind = ExprKind::kSomeIn;
      // Taken before the collection is appended, while `terms` holds just the variables: `some k,
      // v in obj` ends as [k, v, obj] with a key, `some v in arr` as [v, arr] without.
      e.has_key = e.terms.size() == 2;
      binary(e.terms.emplace_back(), false);
      return;
    }
    e.kind = ExprKind::kSomeDecl;
    for (const Term& t : e.terms) {
      if (t.kind != TermKind::kVar) throw error("'some' declares variables only");
    }
    e.some_vars = std::move(e.terms);
    // A moved-from vector has no guaranteed content, so it is emptied explicitly.
    e.terms.clear();
  }

  void every_literal(Expr& e) {
    e.loc = advance().loc;
    e.kind = ExprKind::kEvery;
    e.terms.push_back(make_var(name(), e.loc));
    if (accept(Tok::kComma)) e.terms.push_back(make_var(name(), e.loc));
    if (!at_word("in")) throw error("expected 'in', found " + found());
    advance();
    // As in `some_literal`, counted before the collection joins the terms.
    e.has_key = e.terms.size() == 2;
    for (const Term& v : e.terms) {
      if (keywords().count(v.name) != 0) throw error("'every' declares variables only");
    }
    // No operator or postfix form begins with '{', so the collection ends by itself where the body
    // opens.
    binary(e.terms.emplace_back(), false);
    e.body = std::make_shared<Body>();
    e.body->loc = peek().loc;
    braced_body(*e.body);
  }

  // --- expressions
  // `a in b`, and with `allow_comma`, `k, v in b`. `no_bar` leaves a top-level '|' alone (the
  // head of a comprehension).
  void membership(Term& out, bool allow_comma, bool no_bar) {
    const Location loc = peek().loc;
    binary(out, no_bar);
    // `k, v in b` becomes internal.member_3 with args [callee, k, v, b]. Once the comma is taken
    // there is no way back: the `in` must follow, so callers with comma-separated lists pass
    // `allow_comma` as false.
    if (allow_comma && at(Tok::kComma)) {
      advance();
      skip_newlines();
      begin_operator(out, "internal.member_3", loc, 3);
      binary(out.args[2], no_bar);
      if (!at_word("in")) throw error("expected 'in', found " + found());
      advance();
      skip_newlines();
      binary(out.args[3], no_bar);
      measured(out);
    }
    // Repeats to the left: `a in b in c` tests whether the result of `a in b` is in c.
    while (at_word("in")) {
      advance();
      skip_newlines();
      begin_operator(out, "internal.member_2", loc, 2);
      binary(out.args[2], no_bar);
      measured(out);
    }
  }

  // The binary operators, each the built-in of its meaning, from the loosest: comparisons, '|',
  // '&', '+' and '-', then '*', '/' and '%'. 0 for a token that is none (or '|' under `no_bar`).
  static int precedence(Tok k, bool no_bar) {
    switch (k) {
      case Tok::kEq:
      case Tok::kNeq:
      case Tok::kLt:
      case Tok::kLte:
      case Tok::kGt:
      case Tok::kGte:
        return 1;
      case Tok::kBar:
        return no_bar ? 0 : 2;
      case Tok::kAmp:
        return 3;
      case Tok::kPlus:
      case Tok::kMinus:
        return 4;
      case Tok::kStar:
      case Tok::kSlash:
      case Tok::kPercent:
        return 5;
      default:
        return 0;
    }
  }

  // Meant for tokens that `precedence` ranks above 0: '%' has no case of its own, so anything
  // unlisted becomes "rem".
  static const char* operator_name(Tok k) {
    switch (k) {
      case Tok::kEq:
        return "equal";
      case Tok::kNeq:
        return "neq";
      case Tok::kLt:
        return "lt";
      case Tok::kLte:
        return "lte";
      case Tok::kGt:
        return "gt";
      case Tok::kGte:
        return "gte";
      case Tok::kBar:
        return "or";
      case Tok::kAmp:
        return "and";
      case Tok::kPlus:
        return "plus";
      case Tok::kMinus:
        return "minus";
      case Tok::kStar:
        return "mul";
      case Tok::kSlash:
        return "div";
      default:
        return "rem";
    }
  }

  void binary(Term& out, bool no_bar) {
    unary(out);
    climb(out, 1, no_bar);
  }

  // Folds the operators of at least precedence `min` that follow into `lhs`, each left to right;
  // an operand followed by a tighter operator takes that one first. Recursion here is bounded by
  // the number of precedences, whatever the length of a chain.
  void climb(Term& lhs, int min, bool no_bar) {
    // For `1 + 2 * 3 - 4`, '+' has level 4 and takes 2 as its right side. '*' has level 5, so the
    // inner call folds `2 * 3` into that side and returns at '-'. The loop then wraps the whole
    // sum: (1 + (2 * 3)) - 4.
    while (true) {
      const Tok op = peek().kind;
      const int level = precedence(op, no_bar);
      if (level == 0 || level < min) return;
      const Location loc = advance().loc;
      // A line may break after an operator but not before one, since a newline has precedence 0
      // and ends the expression.
      skip_newlines();
      begin_operator(lhs, operator_name(op), loc, 2);
      // The reference holds while the right side is parsed: that changes what is inside `rhs`, not
      // the vector around it.
      Term& rhs = lhs.args[2];
      unary(rhs);
      while (precedence(peek().kind, no_bar) > level) climb(rhs, level + 1, no_bar);
      // Each operator of a chain puts another level around the left side, so a very long `1 + 1 +
      // ...` is refused here, although the recursion stays shallow.
      measured(lhs);
    }
  }

  // `t` becomes the call of operator `name` with what `t` was as its first operand, and
  // `operands - 1` empty operands after it for the caller to parse into.
  static void begin_operator(Term& t, const char* name, Location loc, std::size_t operands) {
    // After the wrap `args` holds just the old term. The callee goes in front and the rest is
    // padded: two operands give [callee, left, empty], which is why callers parse into `args[2]`.
    wrap(t, TermKind::kCall, loc);
    t.name = name;
    t.operator_call = true;
    t.args.reserve(operands + 1);
    t.args.insert(t.args.begin(), make_var(name, loc));
    t.args.resize(operands + 1);
  }

  void unary(Term& out) {
    // The sign is folded into the literal, so `-5` is one scalar. In `x - 5` the minus never gets
    // here: `climb` takes it as the operator.
    if (at(Tok::kMinus)) {
      const Location loc = advance().loc;
      if (!at_number()) throw unsupported("unary minus on a non-number", loc);
      number_literal(out, true, loc);
      return;
    }
    postfix(out);
  }

  // A number, written with its integer part or, as Rego allows, without it (`.5`).
  bool at_number() const {
    return at(Tok::kNumber) || (at(Tok::kDot) && peek(1).kind == Tok::kNumber);
  }

  void number_literal(Term& out, bool negative, Location loc) {
    std::string text = negative ? "-" : "";
    // JSON wants digits before the point: `.5` is read as `0.5` and `-.5` as `-0.5`.
    if (accept(Tok::kDot)) text += "0.";
    text += advance().text;
    // A literal past the digits a number holds is refused, never rounded: Rego compares the
    // value it writes exactly.
    Number::Read n = Number::read(text, Number::Grammar::kJson);
    if (n.reading == Number::Reading::kRounded) {
      throw failure(code::kParse,
                    "number has more digits than a policy holds: " + text.substr(0, 64), file_,
                    loc);
    }
    // Takes the remaining outcomes together: bad syntax, beyond the largest double, and too small
    // to be told from zero. The message quotes at most 64 characters, as a literal may be very
    // long.
    if (n.reading != Number::Reading::kExact) {
      throw failure(code::kParse, "number out of range: " + text.substr(0, 64), file_, loc);
    }
    // The flag is true for text that does not write a plain integer, such as `1.0` or `1e3`, so
    // the datum can keep apart spellings of equal value.
    set_scalar(out, Datum::number(n.number, !Number::integer_text(text), text), loc);
  }

  // True for a plain name or a reference whose later segments are constant strings: `f`, `a.b` and
  // `a["b"]`, but not `a[x]`, whose name is not known while parsing.
  static bool callable(const Term& t) {
    if (t.kind == TermKind::kVar) return true;
    if (t.kind != TermKind::kRef || t.args[0].kind != TermKind::kVar) return false;
    for (std::size_t i = 1; i < t.args.size(); ++i) {
      if (t.args[i].kind != TermKind::kScalar || t.args[i].value.kind() != Kind::kString) {
        return false;
      }
    }
    return true;
  }

  // `t` becomes a reference (when it is not one yet) with one more, empty, segment: returned for
  // the caller to parse into.
  static Term& new_segment(Term& t) {
    // Wrapped the first time only, so `a.b.c` is one flat reference [a, "b", "c"]. The returned
    // place is good until the next segment is appended, and callers fill it before that.
    if (t.kind != TermKind::kRef) wrap(t, TermKind::kRef, t.loc);
    return t.args.emplace_back();
  }

  // `t` becomes a call of what it names, with the arguments that follow.
  void call(Term& t) {
    // Wrapping puts the callee at `args[0]`, where `callee_name` reads it and after which
    // `call_args` appends. The order of these steps matters.
    wrap(t, TermKind::kCall, t.loc);
    t.name = callee_name(t.args[0]);
    call_args(t.args);
    measured(t);
  }

  void postfix(Term& t) {
    primary(t);
    while (true) {
      if (at(Tok::kDot)) {
        advance();
        const Token& seg = peek();
        // Any identifier will do after a dot, keywords included, so `input.default` can be read.
        if (seg.kind != Tok::kIdent) throw error("expected a name after '.', found " + found());
        advance();
        set_scalar(new_segment(t), Datum::string(seg.text), seg.loc);
        measured(t);
      } else if (at(Tok::kLBracket)) {
        advance();
        DepthGuard guard(*this);
        skip_newlines();
        membership(new_segment(t), false, false);
        skip_newlines();
        expect(Tok::kRBracket);
        measured(t);
      } else if (at(Tok::kLParen) && callable(t)) {
        call(t);
      } else {
        return;
      }
    }
  }

  // Joins the segments with dots: [io, "jwt", "decode"] gives "io.jwt.decode". It reads each later
  // segment as a string, so `callable` must have held for the term.
  static std::string callee_name(const Term& t) {
    if (t.kind == TermKind::kVar) return t.name;
    std::string out = t.args[0].name;
    for (std::size_t i = 1; i < t.args.size(); ++i) out += "." + t.args[i].value.string_value();
    return out;
  }

  // Appends the arguments in parentheses to `args`.
  void call_args(std::vector<Term>& args) {
    DepthGuard guard(*this);
    expect(Tok::kLParen);
    skip_newlines();
    if (accept(Tok::kRParen)) return;
    while (true) {
      // The comma separates arguments here, so `f(k, v in b)` has two: `k` and `v in b`. Unlike in
      // arrays and sets, a comma before the closing parenthesis is an error, as an argument must
      // follow.
      membership(args.emplace_back(), false, false);
      skip_newlines();
      if (accept(Tok::kComma)) {
        skip_newlines();
        continue;
      }
      expect(Tok::kRParen);
      return;
    }
  }

  void primary(Term& out) {
    const Token& t = peek();
    const Location loc = t.loc;
    // Comes before the switch because a number may begin with a dot, which has no case below.
    if (at_number()) {
      number_literal(out, false, loc);
      return;
    }
    switch (t.kind) {
      case Tok::kString:
        set_scalar(out, Datum::string(advance().text), loc);
        return;
      case Tok::kIdent: {
        const std::string& w = t.text;
        if (w == "true" || w == "false") {
          const bool v = w == "true";
          advance();
          set_scalar(out, Datum::boolean(v), loc);
          return;
        }
        if (w == "null") {
          advance();
          set_scalar(out, Datum::null(), loc);
          return;
        }
        // `{}` is the empty object, so the empty set needs this spelling. All three tokens must
        // match; otherwise `set` is an ordinary name.
        if (w == "set" && peek(1).kind == Tok::kLParen && peek(2).kind == Tok::kRParen) {
          advance();
          advance();
          advance();
          set_scalar(out, Datum::set({}), loc);
          return;
        }
        // `contains` is both a keyword and a built-in function: directly before a parenthesis it
        // is read as a name.
        if (keywords().count(w) != 0 && !(w == "contains" && peek(1).kind == Tok::kLParen)) {
          throw unexpected();
        }
        set_var(out, advance().text, loc);
        return;
      }
      case Tok::kLParen: {
        advance();
        DepthGuard guard(*this);
        skip_newlines();
        // Parentheses start afresh with both flags, so `[(a | b) | ...]` can have a union in the
        // head of a comprehension.
        membership(out, true, false);
        skip_newlines();
        expect(Tok::kRParen);
        return;
      }
      case Tok::kLBracket:
        array_literal(out);
        return;
      case Tok::kLBrace:
        brace_literal(out);
        return;
      default:
        throw unexpected();
    }
  }

  // `t`, holding the head of a comprehension in its arguments, takes its body up to `close`.
  void comprehension(Term& t, TermKind kind, Tok close) {
    // The head is already in `args`: one term for an array or a set, key and value for an object.
    // The height is taken last, since the body counts towards it.
    t.kind = kind;
    t.body = std::make_shared<Body>();
    t.body->loc = peek().loc;
    literals_until(close, *t.body);
    if (t.body->exprs.empty()) throw error("empty comprehension body");
    expect(close);
    measured(t);
  }

  void array_literal(Term& t) {
    t.loc = advance().loc;
    t.kind = TermKind::kArray;
    DepthGuard guard(*this);
    skip_newlines();
    if (accept(Tok::kRBracket)) return;
    // Only after the first element can a '|' open a comprehension body, so only here is it kept
    // from being read as a union; `[1, a | b]` has a union as its second element.
    membership(t.args.emplace_back(), false, true);
    skip_newlines();
    if (accept(Tok::kBar)) return comprehension(t, TermKind::kArrayCompr, Tok::kRBracket);
    while (accept(Tok::kComma)) {
      skip_newlines();
      // A comma before the closing bracket is allowed.
      if (at(Tok::kRBracket)) break;
      membership(t.args.emplace_back(), false, false);
      skip_newlines();
    }
    expect(Tok::kRBracket);
    measured(t);
  }

  void brace_literal(Term& t) {
    t.loc = advance().loc;
    // Starts out as an object because `{}` is one; without a colon after the first term it becomes
    // a set or a set comprehension further down.
    t.kind = TermKind::kObject;
    DepthGuard guard(*this);
    skip_newlines();
    if (accept(Tok::kRBrace)) return;
    membership(t.args.emplace_back(), false, true);
    skip_newlines();
    if (accept(Tok::kColon)) {
      skip_newlines();
      membership(t.args.emplace_back(), false, true);
      skip_newlines();
      if (accept(Tok::kBar)) return comprehension(t, TermKind::kObjectCompr, Tok::kRBrace);
      while (accept(Tok::kComma)) {
        skip_newlines();
        if (at(Tok::kRBrace)) break;
        // Keys and values alternate in `args`: `{"a": 1, "b": 2}` is held as ["a", 1, "b", 2].
        membership(t.args.emplace_back(), false, false);
        skip_newlines();
        expect(Tok::kColon);
        skip_newlines();
        membership(t.args.emplace_back(), false, false);
        skip_newlines();
      }
      expect(Tok::kRBrace);
      measured(t);
      return;
    }
    if (accept(Tok::kBar)) return comprehension(t, TermKind::kSetCompr, Tok::kRBrace);
    t.kind = TermKind::kSet;
    while (accept(Tok::kComma)) {
      skip_newlines();
      if (at(Tok::kRBrace)) break;
      membership(t.args.emplace_back(), false, false);
      skip_newlines();
    }
    expect(Tok::kRBrace);
    measured(t);
  }

  // The file name and the limits are references, so both must outlive the parser; the functions
  // below use it within a single expression.
  const std::string& file_;
  const ParseLimits& limits_;
  // Must hold at least one token, since `peek` subtracts one from the size, and is expected to end
  // with `kEof`, on which `module` and `query` stop.
  std::vector<Token> toks_;
  std::size_t pos_ = 0;
  std::size_t depth_ = 0;
};

}  // namespace

Module parse_module(std::string_view text, const std::string& file, const ParseLimits& limits) {
  return Parser(text, file, limits).module();
}

Body parse_query(std::string_view text, const std::string& file, const ParseLimits& limits) {
  return Parser(text, file, limits).query();
}

Term parse_term(std::string_view text, const std::string& file, const ParseLimits& limits) {
  return Parser(text, file, limits).single_term();
}

}  // namespace qor::core::rego
