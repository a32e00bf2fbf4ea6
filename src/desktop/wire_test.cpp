// Reply records read strictly, and the checks that decide whether they may be acted on.
#include "src/desktop/wire.h"

#include <gtest/gtest.h>

#include <string>

namespace veldro::wire {
namespace {

using base::json::Value;

// Checks the readers and the checks of the relay records from JSON text down to single members.
// Builders make a pair, a consent bound to that pair and an authority bound to that consent, all
// of which pass. Most check tests then copy a valid record, change one thing and compare the
// outcome, so a refusal can be traced to that change. Reader tests mostly go through `parse` and
// `reads`, which look only at whether a record came out.
std::string hex_id(std::string_view prefix, char digit = 'a') {
  return std::string(prefix) + std::string(32, digit);
}

// Bad JSON in a test's own text is reported here and comes back as a null value. Readers refuse
// null, so without this expectation a typo could pass for the refusal under test.
Value parse(std::string_view text) {
  auto value = base::json::parse(text, {.duplicates = base::json::Duplicates::kKeepLast});
  EXPECT_TRUE(value.has_value()) << text;
  return value.value_or(Value());
}

const std::string kOrigin = "https://relay.test";

// The token is 3 + 48 = 51 bytes, exactly the length `validate` asks for.
Pair valid_pair() {
  return Pair{
      .device_id = hex_id("dc-"),
      .device_token = "dt-" + std::string(48, 'x'),
      .origin = kOrigin,
      .company_id = "acme",
      .worker_id = hex_id("wk-"),
      .standing = std::nullopt,
  };
}

// Derives its binding fields from `pair`, so the two agree by construction. `session` and
// `session_id` are the same identifier, as `validate` requires, and the span is one hour, well
// inside the limit.
Consent valid_consent(const Pair& pair) {
  return Consent{
      .consent_id = hex_id("dl-"),
      .session_id = hex_id("ss-"),
      .generation = 7,
      .origin = pair.origin,
      .company = pair.company_id,
      .worker = pair.worker_id,
      .device = pair.device_id,
      .session = hex_id("ss-"),
      .issued_at_ms = 1'000,
      .expires_at_ms = 1'000 + 3'600'000,
      .standing = false,
  };
}

// The two times differ, so a copy that swapped them would be noticed.
WireAuthority valid_authority(const Consent& consent) {
  return WireAuthority{
      .scope = {consent.origin, consent.company, consent.worker, consent.device, consent.session,
                hex_id("tk-"), hex_id("rt-")},
      .permitted = true,
      .task_running = true,
      .device_online = true,
      .checked_at_ms = 5,
      .valid_until_ms = 9,
  };
}

// ---- readers ----

template <class Record>
bool reads(std::string_view text) {
  return Record::read(parse(text)).has_value();
}

// The first text holds a valid `stopped` as well, so the extra member alone causes the refusal.
TEST(WireRead, UnknownMemberIsRefused) {
  EXPECT_FALSE(reads<Stopped>(R"({"stopped":true,"reason":"x"})"));
  EXPECT_TRUE(reads<Stopped>(R"({"stopped":true})"));
  // Names match case-sensitively.
  EXPECT_FALSE(reads<Stopped>(R"({"Stopped":true})"));
}

// `parse` keeps the last duplicate, so the reader sees a single `accepted` and has nothing to
// refuse.
TEST(WireRead, RepeatedMemberKeepsItsLastValue) {
  auto completed = Completed::read(parse(R"({"accepted":true,"accepted":false})"));
  ASSERT_TRUE(completed);
  EXPECT_FALSE(completed->accepted);
}

TEST(WireRead, UnsignedMembersAreJsonIntegersOnly) {
  struct Case {
    const char* now_ms;
    bool reads;
  };
  // 18446744073709551615 is 2^64 − 1, the largest value that fits; one more no longer parses as an
  // integer. `1.0` and `1e3` are whole numbers in value but floating-point in JSON, so they are
  // refused too. A null counts as a missing member.
  const Case cases[] = {{"0", true},
                        {"18446744073709551615", true},
                        {"1.0", false},
                        {"-1", false},
                        {"\"5\"", false},
                        {"1e3", false},
                        {"18446744073709551616", false},
                        {"null", false}};
  for (const auto& c : cases) {
    // The number is spliced in as raw JSON, since a C++ value couldn't express the difference
    // between `1` and `1.0`. The scope uses the array form inside an object, showing that each
    // nested record may choose its own form.
    const std::string text =
        std::string(R"({"authority":{"scope":["o","c","w","d","s","t","r"],)") +
        R"("permitted":true,"task_running":true,"device_online":true,)" +
        R"("checked_at_ms":1,"valid_until_ms":2},"allowed":true,"now_ms":)" + c.now_ms + "}";
    EXPECT_EQ(reads<Fresh>(text), c.reads) << c.now_ms;
  }
}

TEST(WireRead, PollForms) {
  struct Case {
    const char* text;
    bool reads;
  };
  // `request` may be absent or null, `stopped` neither. As `stopped` comes second, an array can't
  // drop the optional `request` but must hold null in its place: `[null]` lacks element 1.
  const Case cases[] = {
      {R"({"stopped":false})", true}, {R"({"request":null,"stopped":false})", true},
      {R"({"request":null})", false}, {R"([null,true])", true},
      {R"([null])", false},           {R"({"stopped":null})", false},
  };
  for (const auto& c : cases) EXPECT_EQ(reads<Poll>(c.text), c.reads) << c.text;
  auto poll = Poll::read(parse(R"({"request":null,"stopped":false})"));
  ASSERT_TRUE(poll);
  // A null request leaves the optional empty, not holding a default `Offer`.
  EXPECT_EQ(*poll, Poll{});
}

TEST(WireRead, OptionalStandingDefaults) {
  const Pair pair = valid_pair();
  // Ten elements for eleven members, leaving out only the trailing `standing`. The numbers come
  // from C++ ints and are stored as signed, so this also runs the signed branch of `u64`, which
  // parsed text doesn't reach for non-negative numbers.
  const Value consent_array = {hex_id("dl-"), hex_id("ss-"), 1,  kOrigin, "acme", hex_id("wk-"),
                               hex_id("dc-"), hex_id("ss-"), 10, 20};
  auto consent = Consent::read(consent_array);
  ASSERT_TRUE(consent) << consent.error();
  EXPECT_FALSE(consent->standing);

  const Value pair_array = {pair.device_id, pair.device_token, pair.origin, pair.company_id,
                            pair.worker_id};
  auto read_pair = Pair::read(pair_array);
  ASSERT_TRUE(read_pair) << read_pair.error();
  // Compares whole records, so two members read from each other's index would show up.
  EXPECT_EQ(*read_pair, pair);

  Value with_standing = pair_array;
  // Appended as one element, the consent becomes the pair's sixth member and is read as a nested
  // array.
  with_standing.push_back(consent_array);
  auto standing_pair = Pair::read(with_standing);
  ASSERT_TRUE(standing_pair) << standing_pair.error();
  ASSERT_TRUE(standing_pair->standing);
  EXPECT_EQ(standing_pair->standing->expires_at_ms, 20u);
}

TEST(WireRead, ArrayLengths) {
  // A failed read falls back to a default record whose `accepted` is false, so the single
  // expectation covers both success and value.
  EXPECT_TRUE(Completed::read(parse("[true]")).value_or(Completed{}).accepted);
  EXPECT_FALSE(reads<Completed>("[true,1]"));
  EXPECT_FALSE(reads<Completed>("[]"));
  // Only a trailing optional member may be left out.
  EXPECT_FALSE(reads<Pair>(R"(["a","b","c","d"])"));
  // Seven elements for six members. The null in sixth place is acceptable; the seventh makes it
  // too long.
  EXPECT_FALSE(reads<Pair>(R"(["a","b","c","d","e",null,1])"));
}

// `arguments` must be a JSON string holding JSON. The same object sent directly is refused by
// type, before anything looks at its contents.
TEST(WireRead, OfferArgumentsTravelAsText) {
  const std::string authority =
      R"({"scope":["o","c","w","d","s","t","r"],"permitted":true,"task_running":true,)"
      R"("device_online":true,"checked_at_ms":1,"valid_until_ms":2})";
  EXPECT_TRUE(reads<Offer>(R"({"id":"x","action":"click","arguments":"{}","now_ms":1,)"
                           R"("authority":)" +
                           authority + "}"));
  EXPECT_FALSE(reads<Offer>(R"({"id":"x","action":"click","arguments":{},"now_ms":1,)"
                            R"("authority":)" +
                            authority + "}"));
  // A nested failure fails the whole record.
  EXPECT_FALSE(reads<Offer>(R"({"id":"x","action":"click","arguments":"{}","now_ms":1,)"
                            R"("authority":{"scope":["o"]}})"));
}

// None of these is an object or an array, so the constructor fails and the accessors must cope
// with a value they can't index. Poll, with an optional first member, must not take null for an
// empty reply.
TEST(WireRead, ScalarRepliesFailForEveryRecord) {
  for (const char* text : {R"("stopped")", "5", "true", "null"}) {
    const Value value = parse(text);
    EXPECT_FALSE(Pair::read(value)) << text;
    EXPECT_FALSE(Consent::read(value)) << text;
    EXPECT_FALSE(WireScope::read(value)) << text;
    EXPECT_FALSE(WireAuthority::read(value)) << text;
    EXPECT_FALSE(Offer::read(value)) << text;
    EXPECT_FALSE(Poll::read(value)) << text;
    EXPECT_FALSE(Started::read(value)) << text;
    EXPECT_FALSE(Fresh::read(value)) << text;
    EXPECT_FALSE(Completed::read(value)) << text;
    EXPECT_FALSE(Stopped::read(value)) << text;
  }
}

TEST(WireRead, ErrorNamesTheMember) {
  auto read = Stopped::read(parse(R"({"stopped":"yes"})"));
  ASSERT_FALSE(read);
  // Fixes the exact layout: record, member, then reason.
  EXPECT_EQ(read.error(), "Stopped: member \"stopped\": expected a boolean");
}

// ---- checks ----

TEST(WireId, Forms) {
  // Sixteen hex digits twice over, 32 in all. The cases below change the letter case, the length
  // by one either way, the prefix and a single digit; the last drops a digit and adds `g`, so the
  // length stays right and only the alphabet is wrong.
  const std::string digits = "0123456789abcdef0123456789abcdef";
  EXPECT_TRUE(id("dc-" + digits, "dc-"));
  EXPECT_FALSE(id("dc-0123456789ABCDEF0123456789ABCDEF", "dc-"));
  EXPECT_FALSE(id("dc-" + digits.substr(1), "dc-"));
  EXPECT_FALSE(id("dc-" + digits + "0", "dc-"));
  EXPECT_FALSE(id("dx-" + digits, "dc-"));
  EXPECT_FALSE(id("dc-" + digits.substr(1) + "g", "dc-"));
}

TEST(PairValidate, Cases) {
  struct Case {
    const char* name;
    // A plain function pointer, so the lambdas in the table can't capture anything.
    void (*change)(Pair&);
    bool passes;
  };
  // Length cases sit just beside the limits: 120 and 121 characters, tokens of 47, 48 and 49 after
  // the prefix. Index 10 falls in the token's body, past the prefix. The joiner passes while the
  // bidi override and isolates fail.
  const Case cases[] = {
      {"valid", [](Pair&) {}, true},
      {"origin with trailing slash", [](Pair& p) { p.origin += "/"; }, false},
      {"origin in capitals", [](Pair& p) { p.origin = "https://RELAY.test"; }, false},
      {"device id upper hex", [](Pair& p) { p.device_id = "dc-" + std::string(32, 'A'); }, false},
      {"worker id with device prefix", [](Pair& p) { p.worker_id = hex_id("dc-"); }, false},
      {"company 120 two-byte characters",
       [](Pair& p) {
         p.company_id.clear();
         // Each round adds the two bytes of U+00E9, giving 240 bytes but 120 characters. A limit
         // counted in bytes would wrongly refuse it.
         for (int i = 0; i < 120; ++i) p.company_id += "\xC3\xA9";
       },
       true},
      {"company 121 characters", [](Pair& p) { p.company_id = std::string(121, 'c'); }, false},
      {"company empty", [](Pair& p) { p.company_id.clear(); }, false},
      {"company tab", [](Pair& p) { p.company_id = "ac\tme"; }, false},
      {"company line feed", [](Pair& p) { p.company_id = "ac\nme"; }, false},
      {"company C1 control", [](Pair& p) { p.company_id = "ac\xC2\x85me"; }, false},
      {"company DEL", [](Pair& p) { p.company_id = "ac\x7Fme"; }, false},
      {"company right-to-left override", [](Pair& p) { p.company_id = "ac\u202Eme"; }, false},
      {"company isolate", [](Pair& p) { p.company_id = "\u2067acme\u2069"; }, false},
      {"company joiner", [](Pair& p) { p.company_id = "ac\u200Dme"; }, true},
      {"token with plus", [](Pair& p) { p.device_token[10] = '+'; }, false},
      {"token with slash", [](Pair& p) { p.device_token[10] = '/'; }, false},
      {"token 47", [](Pair& p) { p.device_token.pop_back(); }, false},
      {"token 49", [](Pair& p) { p.device_token += "x"; }, false},
      {"token prefix", [](Pair& p) { p.device_token[1] = 'x'; }, false},
      {"token of - and _", [](Pair& p) { p.device_token = "dt-" + std::string(48, '_'); }, true},
  };
  for (const auto& c : cases) {
    // Built anew for each case, so one change can't leak into the next.
    Pair pair = valid_pair();
    c.change(pair);
    EXPECT_EQ(pair.validate(kOrigin), c.passes) << c.name;
  }
}

TEST(ConsentValidate, Cases) {
  struct Case {
    const char* name;
    void (*change)(Consent&);
    bool passes;
  };
  // The span cases cover both ends: exactly 86,400,000 ms passes, one more fails, zero fails. With
  // issue at 1,000 and expiry at 999 an unsigned difference would wrap, which is why order has to
  // be tested as well as size.
  const Case cases[] = {
      {"valid", [](Consent&) {}, true},
      {"span exactly a day", [](Consent& c) { c.expires_at_ms = c.issued_at_ms + 86'400'000; },
       true},
      {"span a day and 1 ms", [](Consent& c) { c.expires_at_ms = c.issued_at_ms + 86'400'001; },
       false},
      {"equal times", [](Consent& c) { c.expires_at_ms = c.issued_at_ms; }, false},
      {"expired before issued", [](Consent& c) { c.expires_at_ms = c.issued_at_ms - 1; }, false},
      {"session differs from session_id", [](Consent& c) { c.session = hex_id("ss-", 'b'); },
       false},
      {"session_id differs", [](Consent& c) { c.session_id = hex_id("ss-", 'b'); }, false},
      {"other origin", [](Consent& c) { c.origin = "https://other.test"; }, false},
      {"other company", [](Consent& c) { c.company = "other"; }, false},
      {"other worker", [](Consent& c) { c.worker = hex_id("wk-", 'b'); }, false},
      {"other device", [](Consent& c) { c.device = hex_id("dc-", 'b'); }, false},
      {"consent id prefix", [](Consent& c) { c.consent_id = hex_id("dx-"); }, false},
  };
  const Pair pair = valid_pair();
  for (const auto& c : cases) {
    Consent consent = valid_consent(pair);
    c.change(consent);
    // The expected session is the builder's own, so a change to either session field breaks one of
    // the two comparisons.
    EXPECT_EQ(consent.validate(pair, hex_id("ss-")), c.passes) << c.name;
  }
  // The expected session must itself be a session identifier.
  Consent odd = valid_consent(pair);
  // Both fields agree with the expected session here, leaving its form as the only ground for
  // refusal.
  odd.session = odd.session_id = "ss-1";
  EXPECT_FALSE(odd.validate(pair, "ss-1"));
}

TEST(WireAuthorityChecked, CopiesScopeFlagsAndTimes) {
  const Consent consent = valid_consent(valid_pair());
  WireAuthority wire_authority = valid_authority(consent);
  wire_authority.permitted = false;  // flags are the lease's to judge, not this check's
  auto authority = wire_authority.checked(consent);
  ASSERT_TRUE(authority);
  EXPECT_EQ(authority->scope.task, hex_id("tk-"));
  EXPECT_EQ(authority->scope.session, consent.session);
  EXPECT_FALSE(authority->permitted);
  EXPECT_TRUE(authority->task_running);
  EXPECT_EQ(authority->checked_at_ms, 5u);
  EXPECT_EQ(authority->valid_until_ms, 9u);
}

// The same authority is tried before and after `standing` is set, so the flag alone explains the
// different result.
TEST(WireAuthorityChecked, StandingConsentAcceptsAnotherSession) {
  Consent consent = valid_consent(valid_pair());
  WireAuthority other_session = valid_authority(consent);
  other_session.scope.session = hex_id("ss-", 'b');
  EXPECT_FALSE(other_session.checked(consent));
  consent.standing = true;
  EXPECT_TRUE(other_session.checked(consent));
  // Standing relaxes only the session.
  other_session.scope.worker = hex_id("wk-", 'b');
  EXPECT_FALSE(other_session.checked(consent));
}

TEST(WireAuthorityChecked, ScopeCases) {
  struct Case {
    const char* name;
    void (*change)(WireScope&);
  };
  // The first four break equality with the consent. The last two concern task and runtime, which
  // the consent doesn't hold, so only prefix and lowercase hex can be wrong there.
  const Case cases[] = {
      {"origin", [](WireScope& s) { s.origin += "/"; }},
      {"company", [](WireScope& s) { s.company = "other"; }},
      {"worker", [](WireScope& s) { s.worker = hex_id("wk-", 'b'); }},
      {"device", [](WireScope& s) { s.device = hex_id("dc-", 'b'); }},
      {"task prefix", [](WireScope& s) { s.task = hex_id("rt-"); }},
      {"runtime upper", [](WireScope& s) { s.runtime = "rt-" + std::string(32, 'F'); }},
  };
  const Consent consent = valid_consent(valid_pair());
  for (const auto& c : cases) {
    WireAuthority authority = valid_authority(consent);
    c.change(authority.scope);
    EXPECT_FALSE(authority.checked(consent)) << c.name;
  }
}

TEST(OfferChecked, Cases) {
  struct Case {
    const char* name;
    std::string id;
    std::string action;
    std::string arguments;
    bool passes;
  };
  const std::string dx = hex_id("dx-");
  // The reserved names are each tried once, `cursor_id` with a null value and beside another
  // member, because presence is what counts. `"{}"` in quotes is valid JSON but a string, not an
  // object. White space may follow the object; other text may not.
  const Case cases[] = {
      {"empty object", dx, "click", "{}", true},
      {"object with members", dx, "type_text", R"({"text":"hi","pid":3})", true},
      {"array", dx, "click", "[]", false},
      {"string", dx, "click", R"("{}")", false},
      {"not JSON", dx, "click", "{", false},
      {"trailing characters", dx, "click", "{} x", false},
      {"trailing white space", dx, "click", "{} \n", true},
      {"top-level session", dx, "click", R"({"session":"x"})", false},
      {"top-level screenshot_out_file", dx, "click", R"({"screenshot_out_file":"/tmp/x"})", false},
      {"top-level debug_image_out", dx, "click", R"({"debug_image_out":"/tmp/x"})", false},
      {"top-level file_path", dx, "click", R"({"file_path":"/tmp/x"})", false},
      {"top-level image_path", dx, "click", R"({"image_path":"/tmp/x"})", false},
      {"top-level webkit_inspector_port", dx, "click", R"({"webkit_inspector_port":9222})", false},
      {"top-level additional_arguments", dx, "click", R"({"additional_arguments":[]})", false},
      {"top-level cursor_id", dx, "click", R"({"x":1,"cursor_id":null})", false},
      {"nested file_path", dx, "click", R"({"opts":{"file_path":"/tmp/x"}})", true},
      {"Session in capitals", dx, "click", R"({"Session":"x"})", true},
      {"repeated key keeps last", dx, "click", R"({"a":1,"a":2})", true},
      {"action in capitals", dx, "Click", "{}", false},
      {"unknown action", dx, "open_url", "{}", false},
      {"id prefix", hex_id("dc-"), "click", "{}", false},
  };
  const Consent consent = valid_consent(valid_pair());
  for (const auto& c : cases) {
    // Filled by position: id, action, arguments, authority, `now_ms`. The authority is valid
    // throughout, so a refusal comes from the table.
    const Offer offer{c.id, c.action, c.arguments, valid_authority(consent), 1};
    EXPECT_EQ(offer.checked(consent).has_value(), c.passes) << c.name;
  }
}

TEST(OfferChecked, ArgumentsSizeLimit) {
  const Consent consent = valid_consent(valid_pair());
  // {"t":"xxx…"} padded to the exact size.
  auto arguments_of = [](std::size_t size) {
    // The wrapping takes eight bytes, six before the filler and two after, so the result is
    // exactly `size` bytes long; `size` must be at least 8.
    return R"({"t":")" + std::string(size - 8, 'x') + R"("})";
  };
  Offer offer{hex_id("dx-"), "scroll", arguments_of(1'048'576), valid_authority(consent), 1};
  // Guards the helper itself: a wrong length would move the test off the boundary without notice.
  ASSERT_EQ(offer.arguments.size(), 1'048'576u);
  auto checked = offer.checked(consent);
  ASSERT_TRUE(checked);
  EXPECT_EQ(checked->action, desktop::Action::kScroll);
  // One byte over the limit, still valid JSON with no reserved name, so size alone decides.
  offer.arguments = arguments_of(1'048'577);
  EXPECT_FALSE(offer.checked(consent));
}

TEST(OfferChecked, AuthorityMustBelongToTheConsent) {
  const Consent consent = valid_consent(valid_pair());
  Offer offer{hex_id("dx-"), "click", "{}", valid_authority(consent), 1};
  // Identifier, action and arguments are all valid, and the other device is well formed; the
  // mismatch with the consent is what refuses the offer.
  offer.authority.scope.device = hex_id("dc-", 'b');
  EXPECT_FALSE(offer.checked(consent));
}

TEST(Action, NamesRoundTripInOrder) {
  const char* expected[] = {"list_apps",
                            "list_windows",
                            "get_window_state",
                            "get_desktop_state",
                            "get_accessibility_tree",
                            "get_cursor_position",
                            "zoom",
                            "click",
                            "type_text",
                            "press_key",
                            "hotkey",
                            "scroll",
                            "drag",
                            "move_cursor",
                            "set_value",
                            "launch_app",
                            "bring_to_front",
                            "clipboard_read",
                            "clipboard_write"};
  // Must stop the test on a mismatch, because the loop indexes `expected` by the size of
  // `kAllActions` and could otherwise run past its end.
  ASSERT_EQ(std::size(expected), desktop::kAllActions.size());
  for (std::size_t i = 0; i < desktop::kAllActions.size(); ++i) {
    EXPECT_EQ(desktop::tool_name(desktop::kAllActions[i]), expected[i]);
    // Checks the way back as well, so two actions sharing a name would be caught.
    EXPECT_EQ(desktop::action_from_name(expected[i]), desktop::kAllActions[i]);
  }
  EXPECT_FALSE(desktop::action_from_name("CLICK"));
  EXPECT_FALSE(desktop::action_from_name(""));
}

}  // namespace
}  // namespace veldro::wire
