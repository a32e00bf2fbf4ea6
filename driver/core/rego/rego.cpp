// The public evaluator: keeps the module texts, the compiled program and the documents, and
// turns the failures thrown inside the library into Error values.
#include "driver/core/rego/rego.h"

#include <new>
#include <optional>
#include <utility>

#include "driver/core/rego/compiler.h"
#include "driver/core/rego/eval.h"
#include "driver/core/rego/failure.h"
#include "driver/core/rego/value_impl.h"

namespace qor::core::rego {
namespace {

// Wraps the compiler and evaluation of the library behind Evaluator and Value. Adding modules
// recompiles the kept sources together with the new ones and swaps in a new shared program only on
// success. Setting input or data converts and checks the document before it replaces the one in
// State. Evaluating builds a fresh Evaluation from State each time, so limits, strictness and
// interrupt are those in force at the call. Failures are thrown inside the library; compiling and
// evaluating run inside one wrapper that returns them as Error, while document readers report
// theirs as returned strings.
Error from_failure(const Failure& f) { return Error{f.message(), f.code, f.construct}; }

// Runs `body`, turning anything thrown into an Error.
template <class F>
auto guarded(F&& body) -> decltype(body()) {
  // The return type is that of `body`, so `body` must return a std::expected whose error is Error;
  // each handler then builds that type from std::unexpected. The handler for std::bad_alloc has to
  // stand before the one for std::exception, its base class, or running out of memory would be
  // reported as an internal error.
  try {
    return body();
  } catch (const Failure& f) {
    return std::unexpected(from_failure(f));
  } catch (const std::bad_alloc&) {
    // Shares its code with an exceeded step bound, so callers that test for the limit code treat
    // both alike.
    return std::unexpected(Error{"eval_limit_error: out of memory", code::kLimit});
  } catch (const std::exception& e) {
    return std::unexpected(Error{std::string("internal error: ") + e.what(), "internal_error"});
  } catch (...) {
    return std::unexpected(Error{"internal error", "internal_error"});
  }
}

const std::shared_ptr<const Program>& empty_program() {
  // Allocated once and never deleted, so evaluators that live until static destruction still find
  // a valid program. Every new State starts from this one pointer instead of compiling nothing
  // again.
  static const auto* kEmpty = new std::shared_ptr<const Program>(compile_program({}, {}));
  return *kEmpty;
}

// Carries over only the nesting bound. The byte bound on a module is checked in add_modules,
// before its text reaches the compiler.
ParseLimits parse_limits(const Limits& limits) {
  ParseLimits p;
  p.max_depth = limits.max_depth;
  return p;
}

DocumentLimits document_limits(const Limits& limits) {
  DocumentLimits d;
  d.max_bytes = limits.max_document_bytes;
  d.max_depth = limits.max_depth;
  return d;
}

// Called at each evaluation, so a change of limits or interrupt takes effect without recompiling
// the modules.
EvalLimits eval_limits(const Limits& limits, const Interrupt& interrupt) {
  EvalLimits e;
  e.max_steps = limits.max_steps;
  e.stop = interrupt.stop;
  e.clock = interrupt.clock;
  e.deadline_ms = interrupt.deadline_ms;
  return e;
}

// The patterns `data` may give regex.*, prepared once, with what `earlier` (the data set
// before) prepared taken as it stands.
std::shared_ptr<const RegexCache> data_patterns(const Datum& data, const RegexCache* earlier) {
  std::vector<std::string> texts;
  // Collects the texts found in the data, the candidates for patterns, before the cache is filled
  // from them.
  gather_texts(data, texts);
  auto patterns = std::make_shared<RegexCache>();
  patterns->prepare_data(texts, earlier);
  return patterns;
}

// Puts the code in the message as well as in its own field, giving the "<code>: <text>" form of
// errors that have no place in a module.
Error input_error(const std::string& what, const std::string& why) {
  return Error{std::string(code::kInput) + ": " + what + ": " + why, code::kInput};
}

}  // namespace

// Everything an evaluator owns. Copying it copies the pointers to the program and to the prepared
// patterns, both const behind the pointer, so one copy can't change what another evaluates.
struct Evaluator::State {
  std::shared_ptr<const Program> program = empty_program();
  Datum input;
  // The input's numbers as their doubles hold them, where its texts write others
  // (set_input_object).
  std::optional<Datum> held_input;
  // Starts as an empty object because the base document must be one; both set_data overloads
  // refuse other kinds.
  Datum data = Datum::object({});
  // The patterns prepared from data's texts (see RegexCache::prepare), shared by copies.
  std::shared_ptr<const RegexCache> data_patterns;
  Limits limits;
  bool strict = false;
  Interrupt interrupt;
};

Value::Value(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}

std::optional<bool> Value::as_bool() const {
  if (impl_->datum.kind() != Kind::kBool) return std::nullopt;
  return impl_->datum.bool_value();
}

// Caps the text at 64 KiB (65536), as values that share parts can print far larger than they are
// in memory.
std::string Value::debug_string() const { return to_text(impl_->datum, 64u << 10); }

std::expected<Value, Error> Value::parse(std::string_view text) {
  return guarded([&]() -> std::expected<Value, Error> {
    // Uses the default parse limits, since no evaluator is involved whose limits could apply.
    return make_value(compile_constant(text, ParseLimits{}));
  });
}

nlohmann::json Value::to_json() const { return rego::to_json(impl_->datum); }

bool operator==(const Value& a, const Value& b) { return a.impl_->datum == b.impl_->datum; }

Evaluator::Evaluator() : state_(std::make_unique<State>()) {}
Evaluator::~Evaluator() = default;
// An evaluator that was moved from has a null state_; copying it yields a fresh default state
// instead of dereferencing null.
Evaluator::Evaluator(const Evaluator& other)
    : state_(std::make_unique<State>(other.state_ ? *other.state_ : State{})) {}
Evaluator& Evaluator::operator=(const Evaluator& other) {
  // The new State is complete before the old one is released, so a copy that throws leaves this
  // evaluator as it was.
  if (this != &other) state_ = std::make_unique<State>(other.state_ ? *other.state_ : State{});
  return *this;
}
Evaluator::Evaluator(Evaluator&&) noexcept = default;
Evaluator& Evaluator::operator=(Evaluator&&) noexcept = default;

Evaluator::State& Evaluator::state() {
  // Recreates the state after a move, so a moved-from evaluator can be used again as an empty one.
  // Members that need the state go through here rather than through state_.
  if (!state_) state_ = std::make_unique<State>();
  return *state_;
}

std::expected<void, Error> Evaluator::add_module(std::string_view name, std::string_view text) {
  const ModuleText module{name, text};
  // A list of one, so a single module meets the same size check, compile and error as a module in
  // a longer list.
  return add_modules({&module, 1});
}

std::expected<void, Error> Evaluator::add_modules(std::span<const ModuleText> modules,
                                                  std::size_t* failed) {
  State& s = state();
  // The program of the modules added so far and the first `count` of these.
  auto compiled = [&](std::size_t count) -> std::expected<std::shared_ptr<const Program>, Error> {
    return guarded([&]() -> std::expected<std::shared_ptr<const Program>, Error> {
      // Copied because the program is const and may be shared with other evaluators. All sources
      // are compiled again together, since a module can conflict or form a cycle with one added
      // long before.
      std::vector<ModuleSource> sources = s.program->sources;
      for (std::size_t i = 0; i < count; ++i) {
        sources.push_back(ModuleSource{std::string(modules[i].name), std::string(modules[i].text)});
      }
      return compile_program(std::move(sources), parse_limits(s.limits), s.program.get());
    });
  };
  // A module too large is met after those before it, as it would be one by one.
  std::size_t count = 0;
  while (count < modules.size() && modules[count].text.size() <= s.limits.max_module_bytes) ++count;
  auto program = compiled(count);
  // The only place where the program changes. When an oversized module ended the count, the
  // modules before it may compile and are still dropped, because a failure adds none.
  if (program && count == modules.size()) {
    s.program = std::move(*program);
    return {};
  }
  std::size_t first = count;
  Error error =
      program ? Error{std::string(code::kParse) + ": module " + std::string(modules[count].name) +
                          " is larger than " + std::to_string(s.limits.max_module_bytes) + " bytes",
                      code::kParse}
              : program.error();
  if (!program) {
    // The first that fails: a module that does not compile with those before it does not with
    // more modules after it either, so the modules before a failure are searched by halves.
    std::size_t fits = 0;
    // Throughout, the first `fits` modules compile and the first `first` do not; the loop ends
    // when the two are neighbours. With four modules and the second broken: `first` is 4, the
    // middle 2 fails, the middle 1 compiles, and the loop stops at `fits` 1 and `first` 2.
    while (fits + 1 < first) {
      const std::size_t middle = fits + (first - fits) / 2;
      if (auto shorter = compiled(middle); shorter) {
        fits = middle;
      } else {
        first = middle;
        // Keeps the error of the shortest failing list so far. A longer list might report a later
        // module's error, which adding one by one would never reach.
        error = std::move(shorter.error());
      }
    }
    // Turns a count into an index: if the first 2 modules fail and the first 1 does not, the
    // culprit is module 1.
    first -= 1;
  }
  if (failed != nullptr) *failed = first;
  return std::unexpected(std::move(error));
}

namespace {

// Takes a document read for the input, or says what ended its reading.
std::expected<void, Error> take_input(Evaluator::State& s,
                                      std::expected<InputReadings, std::string> read) {
  // The readers return plain strings, so the two special endings are recognised by comparing with
  // their constants and given their own codes. What remains is a fault of the document and becomes
  // an input error.
  if (!read && read.error() == kReadingStopped) {
    return std::unexpected(
        Error{std::string(code::kCancel) + ": " + kCancelledText, code::kCancel});
  }
  if (!read && read.error() == kNumberPastBound) {
    return std::unexpected(
        Error{std::string(code::kLimit) + ": input document: " + kNumberPastBound, code::kLimit});
  }
  if (!read) return std::unexpected(input_error("input document", read.error()));
  // Reached only after a successful read, so a refused document leaves the earlier input in place.
  // Both readings are replaced together; otherwise a held reading could outlive the input it
  // belongs to.
  s.input = std::move(read->written);
  s.held_input = std::move(read->held);
  return {};
}

std::expected<InputReadings, std::string> one_reading(std::expected<Datum, std::string> datum) {
  // Gives a document with one reading the shape take_input expects. The empty second reading also
  // clears one left by an earlier input.
  if (!datum) return std::unexpected(std::move(datum.error()));
  return InputReadings{std::move(*datum), std::nullopt};
}

}  // namespace

std::expected<void, Error> Evaluator::set_input(const nlohmann::json& input) {
  State& s = state();
  return take_input(s, one_reading(from_json(input, document_limits(s.limits), s.interrupt.stop)));
}

std::expected<void, Error> Evaluator::set_input_object(std::span<const InputMember> members) {
  State& s = state();
  std::vector<JsonMember> parts;
  parts.reserve(members.size());
  for (const InputMember& m : members) parts.push_back({m.name, m.value, m.text});
  return take_input(s, object_from_json(parts, document_limits(s.limits), s.interrupt.stop));
}

std::expected<void, Error> Evaluator::set_input(const Value& input) {
  State& s = state();
  if (auto ok = check_document(input.impl().datum, document_limits(s.limits)); !ok) {
    return std::unexpected(input_error("input document", ok.error()));
  }
  s.input = input.impl().datum;
  // A Value has a single reading, so the second one of an earlier input must go.
  s.held_input.reset();
  return {};
}

// Tests state_ directly because it is const and must not create a state; a moved-from evaluator
// answers false.
bool Evaluator::input_has_held_reading() const { return state_ && state_->held_input; }

void Evaluator::read_input_as_held() {
  State& s = state();
  // Moves the second reading into the input and empties it, so a repeated call changes nothing and
  // input_has_held_reading() turns false.
  if (s.held_input) s.input = *std::exchange(s.held_input, std::nullopt);
}

std::expected<void, Error> Evaluator::set_data(const nlohmann::json& data) {
  State& s = state();
  if (!data.is_object()) return std::unexpected(input_error("data document", "not an object"));
  auto datum = from_json(data, document_limits(s.limits));
  if (!datum) return std::unexpected(input_error("data document", datum.error()));
  // Has to run before the next line moves the datum away. The previous cache is passed in so that
  // patterns already prepared are taken over, and it stays alive until the new one is assigned.
  s.data_patterns = data_patterns(*datum, s.data_patterns.get());
  s.data = std::move(*datum);
  return {};
}

std::expected<void, Error> Evaluator::set_data(const Value& data) {
  State& s = state();
  const Datum& d = data.impl().datum;
  if (d.kind() != Kind::kObject) {
    return std::unexpected(input_error("data document", "not an object"));
  }
  // A Value may have been built under other limits, so it is measured against this evaluator's
  // before it is stored.
  if (auto ok = check_document(d, document_limits(s.limits)); !ok) {
    return std::unexpected(input_error("data document", ok.error()));
  }
  s.data_patterns = data_patterns(d, s.data_patterns.get());
  s.data = d;
  return {};
}

void Evaluator::set_limits(const Limits& limits) { state().limits = limits; }

void Evaluator::set_strict_builtin_errors(bool strict) { state().strict = strict; }

void Evaluator::set_interrupt(Interrupt interrupt) { state().interrupt = std::move(interrupt); }

std::expected<std::optional<Value>, Error> Evaluator::eval_rule(std::string_view path) {
  State& s = state();
  std::vector<Datum> segments;
  std::size_t start = 0;
  bool first = true;
  // The bound is inclusive so that a trailing dot is seen: for "data." the second round starts at
  // 5, the path's length, finds an empty segment and refuses the path. An empty path is refused in
  // the first round in the same way.
  while (start <= path.size()) {
    const auto dot = path.find('.', start);
    const std::string_view seg =
        path.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (seg.empty()) return std::unexpected(input_error("rule path", std::string(path)));
    if (first) {
      if (seg != "data") return std::unexpected(input_error("rule path", std::string(path)));
      first = false;
    } else {
      // The leading "data" is checked but not kept: "data.qor.policy.allow" becomes the segments
      // qor, policy and allow, looked up from the root of the data.
      segments.push_back(Datum::string(std::string(seg)));
    }
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return guarded([&]() -> std::expected<std::optional<Value>, Error> {
    // Set when the modules compile but can't be evaluated yet, such as a call to a function no
    // module defines so far. Throwing it here rather than at loading lets a later module supply
    // the function.
    if (s.program->pending) throw *s.program->pending;
    const EvalLimits limits = eval_limits(s.limits, s.interrupt);
    Evaluation evaluation(*s.program, s.data, s.input, s.strict, limits);
    evaluation.use_data_patterns(s.data_patterns.get());
    Datum v = evaluation.eval_path(segments);
    // Undefined becomes an empty optional, which keeps it apart from a rule whose value is false
    // or null.
    if (!v.defined()) return std::optional<Value>();
    return std::optional<Value>(make_value(std::move(v)));
  });
}

std::expected<std::vector<std::vector<Evaluator::Binding>>, Error> Evaluator::eval_query(
    std::string_view query) {
  State& s = state();
  return guarded([&]() -> std::expected<std::vector<std::vector<Binding>>, Error> {
    if (s.program->pending) throw *s.program->pending;
    // Compiled against the current program, under the same nesting bound as modules.
    const Query q = compile_query(*s.program, query, parse_limits(s.limits));
    const EvalLimits limits = eval_limits(s.limits, s.interrupt);
    Evaluation evaluation(*s.program, s.data, s.input, s.strict, limits);
    evaluation.use_data_patterns(s.data_patterns.get());
    std::vector<std::vector<Binding>> out;
    for (auto& row : evaluation.eval_query(q)) {
      std::vector<Binding> solution;
      for (std::size_t i = 0; i < row.size(); ++i) {
        // Row and variables run in parallel: row[i] is the value of the variable at q.vars[i],
        // whose first member is its name.
        solution.push_back(Binding{q.vars[i].first, make_value(std::move(row[i]))});
      }
      out.push_back(std::move(solution));
    }
    return out;
  });
}

}  // namespace qor::core::rego
