// ProcessFingerprint's JSON forms and the same-instance rule.
#include "driver/core/policy/process_fingerprint.h"

#include "driver/core/call_args.h"

namespace qor::core {
namespace {

using base::json::Value;

// Reads an optional field: absent or null is none; `ok` turns false on a value of another type.
std::optional<std::uint64_t> read_start_time(const Value* value, bool& ok) {
  if (value == nullptr || value->is_null()) return std::nullopt;
  const auto start_time = call_args::as_u64(value);
  // The flag only ever turns false, so both optional fields can share one; -1 and "5" are refused
  // here.
  if (!start_time) ok = false;
  return start_time;
}

std::optional<std::string> read_executable(const Value* value, bool& ok) {
  if (value == nullptr || value->is_null()) return std::nullopt;
  if (!value->is_string()) {
    ok = false;
    return std::nullopt;
  }
  return value->get<std::string>();
}

}  // namespace

Value ProcessFingerprint::to_json() const {
  Value out = Value::object();
  out["pid"] = pid;
  out["start_time"] = start_time ? Value(*start_time) : Value(nullptr);
  out["executable"] = executable ? Value(*executable) : Value(nullptr);
  return out;
}

std::optional<ProcessFingerprint> ProcessFingerprint::from_json(const Value& value) {
  const Value* pid = nullptr;
  const Value* start_time = nullptr;
  const Value* executable = nullptr;
  if (value.is_object()) {
    pid = call_args::member(value, "pid");
    start_time = call_args::member(value, "start_time");
    executable = call_args::member(value, "executable");
  } else if (value.is_array() && value.size() == 3) {
    // The length test above keeps these indexes in range. Position gives the meaning, so an
    // unknown value must be written as null: [4242, 99] does not read.
    pid = &value[0];
    start_time = &value[1];
    executable = &value[2];
  } else {
    return std::nullopt;
  }
  const auto pid_value = call_args::as_i64(pid);
  if (!pid_value) return std::nullopt;
  bool ok = true;
  ProcessFingerprint out{*pid_value, read_start_time(start_time, ok),
                         read_executable(executable, ok)};
  // Without this check {"pid":1,"executable":7} would read as a fingerprint with no executable,
  // which same_process_instance lets agree with any path.
  if (!ok) return std::nullopt;
  return out;
}

std::optional<ProcessFingerprint> ProcessFingerprint::from_json_text(std::string_view text) {
  const auto value = base::json::parse(text);
  if (!value) return std::nullopt;
  return from_json(*value);
}

bool same_process_instance(const ProcessFingerprint& a, const ProcessFingerprint& b) {
  // Comparing the optionals directly makes two absent start times equal, while an absent one
  // differs from any present one, 0 included.
  if (a.pid != b.pid || a.start_time != b.start_time) return false;
  // An absent executable agrees with any other, so the relation is not transitive: /bin/a and
  // /bin/b each match a fingerprint without one, but not each other. It cannot serve as a key's
  // equality.
  return !a.executable || !b.executable || *a.executable == *b.executable;
}

}  // namespace qor::core
