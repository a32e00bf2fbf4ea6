// veldro-cli relay-read RECORD JSON: reads a relay reply record as strictly as the relay client
// does, and prints it with every member (the device token withheld) or the reason it failed.
#include <ostream>
#include <string>

#include "base/json.h"
#include "src/desktop/wire.h"
#include "veldro-cli/subcommand.h"

namespace veldro_cli {
namespace {

using base::json::Value;
namespace wire = veldro::wire;

// The `shown` overloads turn a typed record back into JSON, and `read_shown` picks one by the
// record's type. They must stay declared above that template: the records live in another
// namespace, so argument-dependent lookup would not find an overload added below it.
Value shown(const wire::Consent& c) {
  return {{"consent_id", c.consent_id},
          {"session_id", c.session_id},
          {"generation", c.generation},
          {"origin", c.origin},
          {"company", c.company},
          {"worker", c.worker},
          {"device", c.device},
          {"session", c.session},
          {"issued_at_ms", c.issued_at_ms},
          {"expires_at_ms", c.expires_at_ms},
          {"standing", c.standing}};
}

// Only the length of the device token is printed: one of 51 bytes appears as "<51 bytes, not
// shown>". Any new output of this record must keep the token itself out. An absent `standing` is
// printed as null instead of being dropped.
Value shown(const wire::Pair& p) {
  return {{"device_id", p.device_id},
          {"device_token", "<" + std::to_string(p.device_token.size()) + " bytes, not shown>"},
          {"origin", p.origin},
          {"company_id", p.company_id},
          {"worker_id", p.worker_id},
          {"standing", p.standing ? shown(*p.standing) : Value(nullptr)}};
}

Value shown(const wire::WireScope& s) {
  return {{"origin", s.origin},  {"company", s.company}, {"worker", s.worker},
          {"device", s.device},  {"session", s.session}, {"task", s.task},
          {"runtime", s.runtime}};
}

Value shown(const wire::WireAuthority& a) {
  return {{"scope", shown(a.scope)},          {"permitted", a.permitted},
          {"task_running", a.task_running},   {"device_online", a.device_online},
          {"checked_at_ms", a.checked_at_ms}, {"valid_until_ms", a.valid_until_ms}};
}

Value shown(const wire::Offer& o) {
  return {{"id", o.id},
          {"action", o.action},
          {"arguments", o.arguments},
          {"authority", shown(o.authority)},
          {"now_ms", o.now_ms}};
}

// The nested request is optional; null keeps the member visible when a poll brings no request.
Value shown(const wire::Poll& p) {
  return {{"request", p.request ? shown(*p.request) : Value(nullptr)}, {"stopped", p.stopped}};
}

Value shown(const wire::Started& s) {
  return {{"authority", shown(s.authority)}, {"now_ms", s.now_ms}, {"allow_start", s.allow_start}};
}

Value shown(const wire::Fresh& f) {
  return {{"authority", shown(f.authority)}, {"now_ms", f.now_ms}, {"allowed", f.allowed}};
}

Value shown(const wire::Completed& c) { return {{"accepted", c.accepted}}; }

Value shown(const wire::Stopped& s) { return {{"stopped", s.stopped}}; }

// Joins `Record::read`, which does the strict checking, to the matching `shown`. The result type
// is the same for every record, which lets instantiations for different records share one function
// pointer type; a read error is passed on unchanged.
template <class Record>
wire::Read<Value> read_shown(const Value& value) {
  auto record = Record::read(value);
  if (!record) return std::unexpected(record.error());
  return shown(*record);
}

using Reader = wire::Read<Value> (*)(const Value&);

struct RecordEntry {
  std::string_view name;
  Reader read;
};

// This table serves both the lookup in `run` and the list of names in the usage text, in this
// order. A new record needs a `shown` overload and a row here.
constexpr RecordEntry kRecords[] = {
    {"Pair", &read_shown<wire::Pair>},
    {"Consent", &read_shown<wire::Consent>},
    {"WireScope", &read_shown<wire::WireScope>},
    {"WireAuthority", &read_shown<wire::WireAuthority>},
    {"Offer", &read_shown<wire::Offer>},
    {"Poll", &read_shown<wire::Poll>},
    {"Started", &read_shown<wire::Started>},
    {"Fresh", &read_shown<wire::Fresh>},
    {"Completed", &read_shown<wire::Completed>},
    {"Stopped", &read_shown<wire::Stopped>},
};

int usage(std::ostream& err) {
  err << "usage: veldro-cli relay-read RECORD JSON\n  RECORD:";
  for (const auto& entry : kRecords) err << ' ' << entry.name;
  err << '\n';
  return 2;
}

int run(std::span<const std::string_view> args, std::ostream& out, std::ostream& err) {
  if (args.size() != 2) return usage(err);
  Reader reader = nullptr;
  for (const auto& entry : kRecords) {
    if (entry.name == args[0]) reader = entry.read;
  }
  // An unknown record name is a usage error, decided before the JSON is looked at: "Nope" with any
  // JSON returns 2, while a known name with bad JSON returns 1.
  if (reader == nullptr) return usage(err);
  // Parsed as the transport parses a reply: a repeated member keeps its last value.
  const auto value = base::json::parse(args[1], {.duplicates = base::json::Duplicates::kKeepLast});
  if (!value) {
    err << "relay-read: not JSON: " << value.error().text() << '\n';
    return 1;
  }
  // Text that is valid JSON can still fail here, for example `{"stopped":1.0}` for Stopped, whose
  // member must be a boolean. The two messages differ so that a syntax error is not mistaken for a
  // record error.
  const auto record = reader(*value);
  if (!record) {
    err << "relay-read: " << record.error() << '\n';
    return 1;
  }
  out << base::json::write(*record) << '\n';
  return 0;
}

const Registration kRegistration({"relay-read", "relay-read RECORD JSON", &run});

}  // namespace
}  // namespace veldro_cli
