// Fuzz target: any module text must load or be refused with a coded message, never crash or
// hang, on a thread with a 1 MB stack as a worker thread has; whatever loads is evaluated whole
// (every rule's value, under a small step limit), and the text is also tried as a query and as a
// constant. An input holding the byte 0x01 twice is a pattern that reaches nesting and chains far
// past the depth bound: the text before the first, the text between the two repeated (the byte
// after the second, times 100, says how often, 64 KiB of text at the most), and the rest. A text
// that is a JSON object is also read as a call's arguments with their text: read as written, and
// where that reading differs, as held, which must be the arguments read without their text.
#include <pthread.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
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

std::string expanded(std::string_view data) {
  const auto first = data.find('\x01');
  if (first == std::string_view::npos) return std::string(data);
  const auto second = data.find('\x01', first + 1);
  if (second == std::string_view::npos || second + 1 >= data.size()) return std::string(data);
  const std::string_view head = data.substr(0, first);
  const std::string_view middle = data.substr(first + 1, second - first - 1);
  const std::string_view rest = data.substr(second + 2);
  const std::size_t room =
      (64u << 10) - std::min<std::size_t>(64u << 10, head.size() + rest.size());
  std::size_t times = 100u * static_cast<unsigned char>(data[second + 1]);
  if (!middle.empty()) times = std::min(times, room / middle.size());
  std::string out(head);
  for (std::size_t i = 0; i < times; ++i) out += middle;
  return out += rest;
}

// The input's value as a query reads it back, or nothing when it cannot be read.
std::optional<qor::core::rego::Value> input_of(qor::core::rego::Evaluator& ev) {
  const auto r = ev.eval_query("x := input");
  if (!r) {
    check_error(r.error());
    return std::nullopt;
  }
  check(r->size() == 1);
  return (*r)[0][0].value;
}

void exercise_arguments(const std::string& text) {
  using qor::core::rego::Evaluator;
  const auto value = base::json::parse(text);
  if (!value || !value->is_object()) return;
  qor::core::rego::Limits limits;
  limits.max_steps = 20'000;
  Evaluator written;
  written.set_limits(limits);
  const Evaluator::InputMember with_text[] = {{"arguments", &*value, text}};
  if (const auto set = written.set_input_object(with_text); !set) {
    check_error(set.error());
    return;
  }
  Evaluator plain;
  plain.set_limits(limits);
  const Evaluator::InputMember alone[] = {{"arguments", &*value}};
  check(plain.set_input_object(alone).has_value());
  check(!plain.input_has_held_reading());
  const auto as_read = input_of(plain);
  const bool two = written.input_has_held_reading();
  const auto as_written = input_of(written);
  // Reading the input back may pass the small step bound: compared only when both are read.
  const auto same = [](const auto& a, const auto& b) { return !a || !b || *a == *b; };
  if (two) {
    check(!as_written || !as_read || !(*as_written == *as_read));
    written.read_input_as_held();
    check(!written.input_has_held_reading());
    check(same(input_of(written), as_read));
  } else {
    check(same(as_written, as_read));
  }
}

void exercise(const std::string& text) {
  using qor::core::rego::Evaluator;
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
    // A value written past 64 KiB is cut for messages, and marked so: a whole one reads back.
    const std::string shown = v->debug_string();
    if (shown.size() <= (64u << 10)) check(qor::core::rego::Value::parse(shown).has_value());
  } else {
    check_error(v.error());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string text = expanded(std::string_view(reinterpret_cast<const char*>(data), size));
  pthread_attr_t attr;
  check(pthread_attr_init(&attr) == 0);
  check(pthread_attr_setstacksize(&attr, 1u << 20) == 0);
  pthread_t thread;
  auto run = [](void* t) -> void* {
    exercise(*static_cast<const std::string*>(t));
    exercise_arguments(*static_cast<const std::string*>(t));
    return nullptr;
  };
  check(pthread_create(&thread, &attr, run, &text) == 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
  return 0;
}
