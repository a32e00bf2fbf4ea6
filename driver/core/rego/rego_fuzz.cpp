// Fuzz target: any module text must load or be refused with a coded message, never crash or
// hang; whatever loads is evaluated whole (every rule's value, under a small step limit), and
// the text is also tried as a query and as a constant.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "driver/core/rego/rego.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

void check_error(const qor::core::rego::Error& e) {
  check(!e.message.empty() && !e.code.empty());
  check(e.message.find(e.code) != std::string::npos);
  check((e.code == "rego_unsupported_error") == !e.construct.empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using qor::core::rego::Evaluator;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  qor::core::rego::Limits limits;
  limits.max_steps = 20'000;

  Evaluator ev;
  ev.set_limits(limits);
  if (const auto added = ev.add_module("fuzz.rego", text); !added) {
    check_error(added.error());
  } else {
    if (const auto all = ev.eval_query("x := data"); !all) check_error(all.error());
    if (const auto probe = ev.eval_rule("data.qor.policy.allow"); !probe) {
      check_error(probe.error());
    } else if (*probe) {
      check(!(*probe)->debug_string().empty());
    }
  }

  Evaluator empty;
  empty.set_limits(limits);
  if (const auto q = empty.eval_query(text); !q) check_error(q.error());
  if (const auto v = qor::core::rego::Value::parse(text); v) {
    check(qor::core::rego::Value::parse(v->debug_string()).has_value());
  } else {
    check_error(v.error());
  }
  return 0;
}
