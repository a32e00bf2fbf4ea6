// Recursive-descent parser over the token list. Operators become calls of the built-in of the
// same meaning ("plus", "equal", "internal.member_2", ...).
#include "driver/core/rego/parser.h"

#include <set>
#include <utility>

#include "driver/core/rego/failure.h"
#include "driver/core/rego/lexer.h"

namespace qor::core::rego {
namespace {

const std::set<std::string, std::less<>>& keywords() {
  static const std::set<std::string, std::less<>> kWords = {
      "package", "import", "default", "else", "not",  "with",  "as",      "some",
      "in",      "every",  "if",      "null", "true", "false", "contains"};
  return kWords;
}

Term make_var(std::string name, Location loc) {
  Term t;
  t.kind = TermKind::kVar;
  t.loc = loc;
  t.wildcard = name == "_";
  t.name = std::move(name);
  return t;
}

Term make_scalar(Datum value, Location loc) {
  Term t;
  t.kind = TermKind::kScalar;
  t.loc = loc;
  t.value = std::move(value);
  return t;
}

Term make_operator(const char* name, std::vector<Term> operands, Location loc) {
  Term t;
  t.kind = TermKind::kCall;
  t.loc = loc;
  t.name = name;
  t.operator_call = true;
  t.args.reserve(operands.size() + 1);
  t.args.push_back(make_var(name, loc));
  for (Term& o : operands) t.args.push_back(std::move(o));
  return t;
}

class Parser {
 public:
  Parser(std::string_view text, const std::string& file, const ParseLimits& limits)
      : file_(file), limits_(limits), toks_(tokenize(text, file)) {}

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

  Term single_term() {
    skip_newlines();
    Term t = membership(true, false);
    skip_newlines();
    if (!at(Tok::kEof)) throw unexpected();
    return t;
  }

 private:
  // --- token access
  const Token& peek(std::size_t ahead = 0) const {
    const std::size_t i = std::min(pos_ + ahead, toks_.size() - 1);
    return toks_[i];
  }
  bool at(Tok k) const { return peek().kind == k; }
  bool at_word(std::string_view w) const { return at(Tok::kIdent) && peek().text == w; }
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
  Failure unsupported(const std::string& construct, Location loc) const {
    Failure f = failure(code::kUnsupported, construct + " is not supported", file_, loc);
    f.construct = construct;
    return f;
  }
  void end_of_statement() {
    if (at(Tok::kNewline) || at(Tok::kSemicolon) || at(Tok::kEof)) return;
    throw unexpected();
  }

  struct DepthGuard {
    Parser& p;
    explicit DepthGuard(Parser& parser) : p(parser) {
      if (++p.depth_ > p.limits_.max_depth) throw p.error("expression nested too deeply");
    }
    ~DepthGuard() { --p.depth_; }
  };

  std::string name() {
    if (!at(Tok::kIdent)) throw error("expected a name, found " + found());
    return advance().text;
  }

  // --- module level
  std::vector<Datum> package_path() {
    std::vector<Datum> path;
    path.push_back(Datum::string(name()));
    while (true) {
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
        r.ref.push_back(membership(false, false));
        skip_newlines();
        expect(Tok::kRBracket);
      } else {
        break;
      }
    }
    if (at(Tok::kLParen)) {
      r.head = HeadKind::kFunction;
      r.params = call_args();
    }
    bool has_value = false;
    if (at_word("contains")) {
      if (r.head == HeadKind::kFunction || r.is_default) throw unexpected();
      advance();
      r.head = HeadKind::kContains;
      r.value = membership(false, false);
      has_value = true;
    } else if (at(Tok::kAssign) || at(Tok::kUnify)) {
      r.assign = at(Tok::kAssign);
      advance();
      skip_newlines();
      r.value = membership(false, false);
      has_value = true;
    }
    if (r.is_default) {
      if (!has_value) throw error("a default rule needs a value");
      return r;
    }
    const bool used_if = rule_body(r);
    if (r.head == HeadKind::kValue && !has_value && r.ref.size() > 1 && !used_if) {
      // Older syntax: `p[x] { ... }` adds x to the set p.
      r.head = HeadKind::kContains;
      r.value = std::move(r.ref.back());
      r.ref.pop_back();
    }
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
          r.body->exprs.clear();
          try {
            r.body->exprs.push_back(literal());
          } catch (const Failure&) {
            pos_ = save;
            r.body->exprs.clear();
            braced_body(*r.body);  // report what is wrong with it as a body
          }
        }
      } else {
        r.body->exprs.push_back(literal());
      }
      return true;
    }
    if (at(Tok::kLBrace)) {
      r.body = std::make_shared<Body>();
      r.body->loc = peek().loc;
      braced_body(*r.body);
    }
    return false;
  }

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
        e->value = membership(false, false);
      }
      rule_body(*e);
      last->else_rule = e;
      last = e.get();
    }
  }

  // --- bodies and literals
  void braced_body(Body& b) {
    DepthGuard guard(*this);
    expect(Tok::kLBrace);
    literals_until(Tok::kRBrace, b);
    if (b.exprs.empty()) throw error("empty body");
    expect(Tok::kRBrace);
  }

  void literals_until(Tok close, Body& b) {
    while (true) {
      skip_separators();
      if (at(close)) return;
      if (b.exprs.size() >= limits_.max_body_exprs) throw error("body has too many expressions");
      b.exprs.push_back(literal());
      if (!at(Tok::kNewline) && !at(Tok::kSemicolon) && !at(close)) throw unexpected();
    }
  }

  Expr literal() {
    Expr e;
    e.loc = peek().loc;
    if (at_word("some")) {
      e = some_literal();
    } else if (at_word("every")) {
      e = every_literal();
    } else {
      if (at_word("not")) {
        advance();
        e.negated = true;
      }
      Term a = membership(true, false);
      if (at(Tok::kAssign) || at(Tok::kUnify)) {
        e.kind = at(Tok::kAssign) ? ExprKind::kAssign : ExprKind::kUnify;
        advance();
        skip_newlines();
        e.terms.push_back(std::move(a));
        e.terms.push_back(membership(true, false));
      } else {
        e.kind = ExprKind::kTerm;
        e.terms.push_back(std::move(a));
      }
    }
    while (true) {
      std::size_t ahead = 0;
      while (peek(ahead).kind == Tok::kNewline) ++ahead;
      if (!(peek(ahead).kind == Tok::kIdent && peek(ahead).text == "with")) break;
      skip_newlines();
      e.withs.push_back(with_modifier());
    }
    return e;
  }

  With with_modifier() {
    With w;
    w.loc = advance().loc;
    w.target = postfix();
    if (w.target.kind != TermKind::kVar && w.target.kind != TermKind::kRef) {
      throw error("a with target must be a reference");
    }
    if (!at_word("as")) throw error("expected 'as', found " + found());
    advance();
    skip_newlines();
    w.value = relation(false);
    return w;
  }

  Expr some_literal() {
    Expr e;
    e.loc = advance().loc;
    std::vector<Term> terms;
    terms.push_back(relation(false));
    while (accept(Tok::kComma)) {
      skip_newlines();
      terms.push_back(relation(false));
    }
    if (at_word("in")) {
      advance();
      skip_newlines();
      if (terms.size() > 2) throw error("'some ... in' takes a key and a value at most");
      e.kind = ExprKind::kSomeIn;
      e.has_key = terms.size() == 2;
      for (Term& t : terms) e.terms.push_back(std::move(t));
      e.terms.push_back(relation(false));
      return e;
    }
    e.kind = ExprKind::kSomeDecl;
    for (Term& t : terms) {
      if (t.kind != TermKind::kVar) throw error("'some' declares variables only");
      e.some_vars.push_back(std::move(t));
    }
    return e;
  }

  Expr every_literal() {
    Expr e;
    e.loc = advance().loc;
    e.kind = ExprKind::kEvery;
    std::vector<Term> vars;
    vars.push_back(make_var(name(), e.loc));
    if (accept(Tok::kComma)) vars.push_back(make_var(name(), e.loc));
    if (!at_word("in")) throw error("expected 'in', found " + found());
    advance();
    e.has_key = vars.size() == 2;
    for (Term& v : vars) {
      if (keywords().count(v.name) != 0) throw error("'every' declares variables only");
      e.terms.push_back(std::move(v));
    }
    e.terms.push_back(relation(false));
    e.body = std::make_shared<Body>();
    e.body->loc = peek().loc;
    braced_body(*e.body);
    return e;
  }

  // --- expressions, lowest precedence first
  // `a in b`, and with `allow_comma`, `k, v in b`. `no_bar` leaves a top-level '|' alone (the
  // head of a comprehension).
  Term membership(bool allow_comma, bool no_bar) {
    const Location loc = peek().loc;
    Term a = relation(no_bar);
    if (allow_comma && at(Tok::kComma)) {
      advance();
      skip_newlines();
      Term b = relation(no_bar);
      if (!at_word("in")) throw error("expected 'in', found " + found());
      advance();
      skip_newlines();
      Term c = relation(no_bar);
      a = make_operator("internal.member_3", {std::move(a), std::move(b), std::move(c)}, loc);
    }
    while (at_word("in")) {
      advance();
      skip_newlines();
      Term c = relation(no_bar);
      a = make_operator("internal.member_2", {std::move(a), std::move(c)}, loc);
    }
    return a;
  }

  Term relation(bool no_bar) {
    Term a = bit_or(no_bar);
    while (true) {
      const char* op = nullptr;
      switch (peek().kind) {
        case Tok::kEq:
          op = "equal";
          break;
        case Tok::kNeq:
          op = "neq";
          break;
        case Tok::kLt:
          op = "lt";
          break;
        case Tok::kLte:
          op = "lte";
          break;
        case Tok::kGt:
          op = "gt";
          break;
        case Tok::kGte:
          op = "gte";
          break;
        default:
          return a;
      }
      const Location loc = advance().loc;
      skip_newlines();
      Term b = bit_or(no_bar);
      a = make_operator(op, {std::move(a), std::move(b)}, loc);
    }
  }

  Term bit_or(bool no_bar) {
    Term a = bit_and();
    while (!no_bar && at(Tok::kBar)) {
      const Location loc = advance().loc;
      skip_newlines();
      Term b = bit_and();
      a = make_operator("or", {std::move(a), std::move(b)}, loc);
    }
    return a;
  }

  Term bit_and() {
    Term a = arith();
    while (at(Tok::kAmp)) {
      const Location loc = advance().loc;
      skip_newlines();
      Term b = arith();
      a = make_operator("and", {std::move(a), std::move(b)}, loc);
    }
    return a;
  }

  Term arith() {
    Term a = factor();
    while (at(Tok::kPlus) || at(Tok::kMinus)) {
      const bool plus = at(Tok::kPlus);
      const Location loc = advance().loc;
      skip_newlines();
      Term b = factor();
      a = make_operator(plus ? "plus" : "minus", {std::move(a), std::move(b)}, loc);
    }
    return a;
  }

  Term factor() {
    Term a = unary();
    while (at(Tok::kStar) || at(Tok::kSlash) || at(Tok::kPercent)) {
      const char* op = at(Tok::kStar) ? "mul" : (at(Tok::kSlash) ? "div" : "rem");
      const Location loc = advance().loc;
      skip_newlines();
      Term b = unary();
      a = make_operator(op, {std::move(a), std::move(b)}, loc);
    }
    return a;
  }

  Term unary() {
    if (at(Tok::kMinus)) {
      const Location loc = advance().loc;
      if (!at(Tok::kNumber)) throw unsupported("unary minus on a non-number", loc);
      return number_literal(true, loc);
    }
    return postfix();
  }

  Term number_literal(bool negative, Location loc) {
    const std::string text = (negative ? "-" : "") + advance().text;
    const auto n = Number::parse(text);
    if (!n) throw failure(code::kParse, "number out of range: " + text, file_, loc);
    return make_scalar(Datum::number(*n), loc);
  }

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

  static void append_segment(Term& t, Term seg) {
    if (t.kind != TermKind::kRef) {
      Term ref;
      ref.kind = TermKind::kRef;
      ref.loc = t.loc;
      ref.args.push_back(std::move(t));
      t = std::move(ref);
    }
    t.args.push_back(std::move(seg));
  }

  Term postfix() {
    Term t = primary();
    while (true) {
      if (at(Tok::kDot)) {
        advance();
        const Token& seg = peek();
        if (seg.kind != Tok::kIdent) throw error("expected a name after '.', found " + found());
        advance();
        append_segment(t, make_scalar(Datum::string(seg.text), seg.loc));
      } else if (at(Tok::kLBracket)) {
        advance();
        DepthGuard guard(*this);
        skip_newlines();
        Term key = membership(false, false);
        skip_newlines();
        expect(Tok::kRBracket);
        append_segment(t, std::move(key));
      } else if (at(Tok::kLParen) && callable(t)) {
        Term call;
        call.kind = TermKind::kCall;
        call.loc = t.loc;
        call.name = callee_name(t);
        std::vector<Term> args = call_args();
        call.args.reserve(args.size() + 1);
        call.args.push_back(std::move(t));
        for (Term& a : args) call.args.push_back(std::move(a));
        t = std::move(call);
      } else {
        return t;
      }
    }
  }

  static std::string callee_name(const Term& t) {
    if (t.kind == TermKind::kVar) return t.name;
    std::string out = t.args[0].name;
    for (std::size_t i = 1; i < t.args.size(); ++i) out += "." + t.args[i].value.string_value();
    return out;
  }

  std::vector<Term> call_args() {
    DepthGuard guard(*this);
    expect(Tok::kLParen);
    std::vector<Term> args;
    skip_newlines();
    if (accept(Tok::kRParen)) return args;
    while (true) {
      args.push_back(membership(false, false));
      skip_newlines();
      if (accept(Tok::kComma)) {
        skip_newlines();
        continue;
      }
      expect(Tok::kRParen);
      return args;
    }
  }

  Term primary() {
    const Token& t = peek();
    const Location loc = t.loc;
    switch (t.kind) {
      case Tok::kNumber:
        return number_literal(false, loc);
      case Tok::kString:
        return make_scalar(Datum::string(advance().text), loc);
      case Tok::kIdent: {
        const std::string& w = t.text;
        if (w == "true" || w == "false") {
          const bool v = w == "true";
          advance();
          return make_scalar(Datum::boolean(v), loc);
        }
        if (w == "null") {
          advance();
          return make_scalar(Datum::null(), loc);
        }
        if (w == "set" && peek(1).kind == Tok::kLParen && peek(2).kind == Tok::kRParen) {
          advance();
          advance();
          advance();
          return make_scalar(Datum::set({}), loc);
        }
        if (keywords().count(w) != 0 && !(w == "contains" && peek(1).kind == Tok::kLParen)) {
          throw unexpected();
        }
        return make_var(advance().text, loc);
      }
      case Tok::kLParen: {
        advance();
        DepthGuard guard(*this);
        skip_newlines();
        Term inner = membership(true, false);
        skip_newlines();
        expect(Tok::kRParen);
        return inner;
      }
      case Tok::kLBracket:
        return array_literal();
      case Tok::kLBrace:
        return brace_literal();
      default:
        throw unexpected();
    }
  }

  Term comprehension(TermKind kind, std::vector<Term> head, Tok close, Location loc) {
    Term t;
    t.kind = kind;
    t.loc = loc;
    t.args = std::move(head);
    t.body = std::make_shared<Body>();
    t.body->loc = peek().loc;
    literals_until(close, *t.body);
    if (t.body->exprs.empty()) throw error("empty comprehension body");
    expect(close);
    return t;
  }

  Term array_literal() {
    const Location loc = advance().loc;
    DepthGuard guard(*this);
    Term t;
    t.kind = TermKind::kArray;
    t.loc = loc;
    skip_newlines();
    if (accept(Tok::kRBracket)) return t;
    Term first = membership(false, true);
    skip_newlines();
    if (accept(Tok::kBar)) {
      std::vector<Term> head;
      head.push_back(std::move(first));
      return comprehension(TermKind::kArrayCompr, std::move(head), Tok::kRBracket, loc);
    }
    t.args.push_back(std::move(first));
    while (accept(Tok::kComma)) {
      skip_newlines();
      if (at(Tok::kRBracket)) break;
      t.args.push_back(membership(false, false));
      skip_newlines();
    }
    expect(Tok::kRBracket);
    return t;
  }

  Term brace_literal() {
    const Location loc = advance().loc;
    DepthGuard guard(*this);
    Term t;
    t.loc = loc;
    skip_newlines();
    if (accept(Tok::kRBrace)) {
      t.kind = TermKind::kObject;
      return t;
    }
    Term first = membership(false, true);
    skip_newlines();
    if (accept(Tok::kColon)) {
      skip_newlines();
      Term value = membership(false, true);
      skip_newlines();
      if (accept(Tok::kBar)) {
        std::vector<Term> head;
        head.push_back(std::move(first));
        head.push_back(std::move(value));
        return comprehension(TermKind::kObjectCompr, std::move(head), Tok::kRBrace, loc);
      }
      t.kind = TermKind::kObject;
      t.args.push_back(std::move(first));
      t.args.push_back(std::move(value));
      while (accept(Tok::kComma)) {
        skip_newlines();
        if (at(Tok::kRBrace)) break;
        t.args.push_back(membership(false, false));
        skip_newlines();
        expect(Tok::kColon);
        skip_newlines();
        t.args.push_back(membership(false, false));
        skip_newlines();
      }
      expect(Tok::kRBrace);
      return t;
    }
    if (accept(Tok::kBar)) {
      std::vector<Term> head;
      head.push_back(std::move(first));
      return comprehension(TermKind::kSetCompr, std::move(head), Tok::kRBrace, loc);
    }
    t.kind = TermKind::kSet;
    t.args.push_back(std::move(first));
    while (accept(Tok::kComma)) {
      skip_newlines();
      if (at(Tok::kRBrace)) break;
      t.args.push_back(membership(false, false));
      skip_newlines();
    }
    expect(Tok::kRBrace);
    return t;
  }

  const std::string& file_;
  const ParseLimits& limits_;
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
