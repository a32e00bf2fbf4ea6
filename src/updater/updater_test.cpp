// Tests of the updater's start state, its key check, the seed, the published script, the rules
// of the check schedule and the update route.
#include "src/updater/updater.h"

#include <gtest/gtest.h>

#include <string>

#include "base/encoding.h"
#include "base/url.h"
#include "src/context/update_key.h"
#include "src/updater/policy.h"
#include "src/updater/state.h"

namespace veldro::updater {
namespace {

// Checks the updater's pure rules without an app, a network or a running clock. Most tests walk a
// table of cases, build a fresh state::State with a chosen time and seed, call one transition and
// compare the fields it leaves behind. Times are plain millisecond numbers handed in, so limits
// can be hit exactly. The remaining tests feed texts and addresses to policy::trusted_key,
// policy::control, seed_from_uuid and publish_script.
std::string b64(std::string_view text) { return base::base64_encode(text); }

// "Ed" + key id + Ed25519 key, as the key line carries it.
std::string key_line(std::string_view algorithm = "Ed", std::size_t bytes = 42) {
  std::string raw(algorithm);
  // Pads with a fixed byte up to the wanted size. The default 42 is 2 + 8 + 32 for the three
  // parts; 41 and 43 still encode as valid base64, so those cases fail on length alone.
  raw.resize(bytes, '\x5a');
  return b64(raw);
}

TEST(TrustedKey, ReadsMinisignPublicKeyTexts) {
  const std::string comment = "untrusted comment: minisign public key 5E7728A2776486F0\n";
  struct Case {
    const char* what;
    std::string key;
    bool trusted;
  };
  // Keys are given as base64 of the whole text, with the key line in base64 once more inside it.
  // Cutting the built-in key to 150 characters leaves 150 mod 4 = 2, a length that needs padding.
  // The byte 0xff never occurs in UTF-8, which makes the last case invalid text inside valid
  // base64.
  const Case cases[] = {
      {"the built-in key", std::string(context::kUpdaterPublicKey), true},
      {"without the final line break", b64(comment + key_line()), true},
      {"with CRLF line ends", b64("untrusted comment: k\r\n" + key_line() + "\r\n"), true},
      {"not base64", "not base64!", false},
      {"unpadded base64", std::string(context::kUpdaterPublicKey.substr(0, 150)), false},
      {"empty", "", false},
      {"only the comment", b64(comment), false},
      {"only the key line", b64(key_line() + "\n"), false},
      {"a third line", b64(comment + key_line() + "\nextra\n"), false},
      {"a blank line between", b64(comment + "\n" + key_line() + "\n"), false},
      {"comment without its prefix", b64("trusted comment: x\n" + key_line() + "\n"), false},
      {"key of 41 bytes", b64(comment + key_line("Ed", 41) + "\n"), false},
      {"key of 43 bytes", b64(comment + key_line("Ed", 43) + "\n"), false},
      {"another algorithm", b64(comment + key_line("ED") + "\n"), false},
      {"key line not base64", b64(comment + "RWT*\n"), false},
      {"not UTF-8", b64("untrusted comment: \xff\n" + key_line() + "\n"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(policy::trusted_key(c.key), c.trusted) << c.what;
}

TEST(StartState, PhaseFollowsTrustAndSupport) {
  struct Case {
    bool trusted;
    bool supported;
    const char* phase;
    std::optional<std::string> code;
  };
  // Trust is judged before support: with both missing the state is disabled, not unsupported.
  const Case cases[] = {
      {true, true, "idle", std::nullopt},
      {false, true, "disabled", "trust_unconfigured"},
      {false, false, "disabled", "trust_unconfigured"},
      {true, false, "unsupported", "unsupported_package"},
  };
  for (const auto& c : cases) {
    const auto s = state::State::create("0.1.21", c.trusted, c.supported, 0, 0);
    EXPECT_EQ(s.status.phase, c.phase);
    EXPECT_EQ(s.status.code, c.code);
    EXPECT_EQ(s.status.current_version, "0.1.21");
    // Tests whether the optionals hold a value, so even a percent of 0 would fail here.
    EXPECT_FALSE(s.status.version || s.status.percent || s.status.notes);
    // The saved phase starts as idle even when the visible one is disabled or unsupported.
    EXPECT_EQ(s.saved_phase, "idle");
    EXPECT_TRUE(s.nonce.empty());
    EXPECT_FALSE(s.activity.has_value());
  }
}

TEST(StartState, SeedSpreadsTheFirstCheckAndTheJitter) {
  struct Case {
    std::uint64_t seed;
    std::int64_t next_check_ms;
    std::int64_t jitter_ms;
  };
  const std::int64_t start = 5'000'000;
  // The first check comes 30 + seed mod 31 seconds after the start, so 30 to 60 s, and the jitter
  // is seed mod 3600 seconds. Seed 3599 gives 3599 mod 31 = 3, a check after 33 s and the largest
  // jitter; 3600 gives 34 s and wraps the jitter to 0. UINT64_MAX leaves 15 in both divisions,
  // which holds only if they are unsigned: as a signed number it would be -1.
  const Case cases[] = {
      {0, start + 30'000, 0},
      {30, start + 60'000, 30'000},
      {31, start + 30'000, 31'000},
      {3599, start + (30 + 3599 % 31) * 1000, 3'599'000},
      {3600, start + (30 + 3600 % 31) * 1000, 0},
      {UINT64_MAX, start + (30 + UINT64_MAX % 31) * 1000,
       static_cast<std::int64_t>(UINT64_MAX % 3600) * 1000},
  };
  for (const auto& c : cases) {
    const auto s = state::State::create("0.1.21", true, true, start, c.seed);
    EXPECT_EQ(s.next_check_ms, c.next_check_ms) << c.seed;
    EXPECT_EQ(s.jitter_ms, c.jitter_ms) << c.seed;
  }
}

TEST(Seed, TakesTheFirstEightBytesBigEndian) {
  // Bytes 8 to 15 are all 0xff, so any of them leaking into the seed would show. The 4 in 0x4d is
  // the UUID's version digit and stays in the result.
  const std::array<std::uint8_t, 16> uuid{0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0x4d, 0xef,
                                          0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  EXPECT_EQ(seed_from_uuid(uuid), 0x0123456789ab4defULL);
}

TEST(Publish, DefinesTheFrozenStatusAndAnnouncesIt) {
  const auto s = state::State::create("0.1.21", false, true, 0, 0);
  // Compared character by character, so key order, explicit nulls and the trailing space are all
  // part of the expected text.
  EXPECT_EQ(publish_script(s.status),
            "Object.defineProperty(window,'__VELDRO_UPDATE_STATE',{value:Object.freeze("
            "{\"phase\":\"disabled\",\"current_version\":\"0.1.21\",\"version\":null,"
            "\"percent\":null,\"code\":\"trust_unconfigured\",\"notes\":null}),writable:false,"
            "configurable:true});window.dispatchEvent(new Event('veldro-native-update')); ");
  // The notes hold a non-ASCII letter, quotes, a line break and a tag: quotes and line break come
  // out escaped, the letter stays raw UTF-8 and the tag is unchanged.
  state::Status full{
      "downloading", "0.1.21", "0.1.22", 42, std::nullopt, "L\xC3\xADnea \"1\"\n<b>"};
  EXPECT_EQ(publish_script(full),
            "Object.defineProperty(window,'__VELDRO_UPDATE_STATE',{value:Object.freeze("
            "{\"phase\":\"downloading\",\"current_version\":\"0.1.21\",\"version\":\"0.1.22\","
            "\"percent\":42,\"code\":null,\"notes\":\"L\xC3\xADnea \\\"1\\\"\\n<b>\"}),"
            "writable:false,configurable:true});window.dispatchEvent(new "
            "Event('veldro-native-update')); ");
}

// A state in `phase` whose last activity report came `age_ms` before `now` (none when negative).
state::State in_phase(std::string phase, std::int64_t now, std::int64_t age_ms,
                      std::int64_t next_check) {
  auto s = state::State::create("0.1.21", true, true, 0, 0);
  s.status.phase = std::move(phase);
  // Code and percent are filled in so that a test can see checking() clear them and save the code.
  // Seed 0 above keeps the jitter at zero.
  s.status.code = "network";
  s.status.percent = 7;
  if (age_ms >= 0) s.activity = state::Activity{now - age_ms, true};
  s.next_check_ms = next_check;
  return s;
}

TEST(Checking, StartsOnlyFromItsPhasesWithFreshActivity) {
  const std::int64_t now = 100'000'000;
  struct Case {
    const char* phase;
    bool manual;
    bool automatic;
  };
  // Automatic checks start from idle, up-to-date and error; a manual one may also replace an offer
  // or a block. A ready package and the phases of running work refuse both.
  const Case phases[] = {
      {"idle", true, true},          {"up-to-date", true, true},    {"error", true, true},
      {"available", true, false},    {"blocked", true, false},      {"ready", false, false},
      {"disabled", false, false},    {"checking", false, false},    {"installing", false, false},
      {"unsupported", false, false}, {"downloading", false, false},
  };
  for (const Case& c : phases) {
    for (bool manual : {true, false}) {
      SCOPED_TRACE(std::string(c.phase) + (manual ? " manual" : " automatic"));
      // A report of age 0 and a check due right now leave the phase and the kind of check as the
      // only things that can refuse.
      auto s = in_phase(c.phase, now, 0, now);
      const bool started = s.checking(now, manual);
      EXPECT_EQ(started, manual ? c.manual : c.automatic);
      if (!started) {
        EXPECT_EQ(s.status.phase, c.phase);
        continue;
      }
      EXPECT_EQ(s.status.phase, "checking");
      EXPECT_FALSE(s.status.code || s.status.percent);
      // The phase and code from before the check are kept aside, since the status itself now says
      // checking.
      EXPECT_EQ(s.saved_phase, c.phase);
      EXPECT_EQ(s.saved_code, "network");
      EXPECT_EQ(s.automatic, !manual);
      // Four hours from now, after manual and automatic checks alike; the jitter is 0 here.
      EXPECT_EQ(s.next_check_ms, now + 14'400'000);
    }
  }
}

TEST(Checking, NeedsAReportAtMostTenSecondsOldWhateverItsKind) {
  const std::int64_t now = 100'000'000;
  struct Case {
    std::int64_t age_ms;  // negative: no report
    bool starts;
  };
  // The limit is inclusive: 10'000 ms is still fresh, 10'001 is not. The schedule is already due,
  // so only the age of the report decides, and manual checks get no exemption. The reports made by
  // in_phase are busy ones, which start a check as well.
  for (const Case& c : {Case{0, true}, Case{10'000, true}, Case{10'001, false}, Case{-1, false}}) {
    for (bool manual : {true, false}) {
      auto s = in_phase("idle", now, c.age_ms, now);
      EXPECT_EQ(s.checking(now, manual), c.starts) << c.age_ms << (manual ? " manual" : "");
      EXPECT_EQ(s.activity_fresh(now), c.starts) << c.age_ms;
    }
  }
}

TEST(Checking, AutomaticChecksWaitForTheScheduleAndAddTheJitter) {
  const std::int64_t start = 5'000'000;
  auto s = state::State::create("0.1.21", true, true, start, 62);  // 62 mod 31 = 0, jitter 62 s
  ASSERT_EQ(s.next_check_ms, start + 30'000);
  const std::int64_t due = s.next_check_ms;
  // The report is moved along with the time under test; one left at the start would be 30 s old
  // and refuse the check for the wrong reason.
  s.activity = state::Activity{due - 1, false};
  EXPECT_FALSE(s.checking(due - 1, false));
  // Works on the same state because the refused automatic check left its phase at idle.
  EXPECT_TRUE(s.checking(due - 1, true)) << "a manual check does not wait";
  // The manual check has moved the phase to checking and pushed the schedule on, so both are put
  // back before the automatic one is tried at exactly its due time.
  s.status.phase = "up-to-date";
  s.next_check_ms = due;
  s.activity = state::Activity{due, false};
  ASSERT_TRUE(s.checking(due, false));
  // 14'400'000 + 62'000 puts the next check 14'462 s after this one.
  EXPECT_EQ(s.next_check_ms, due + 14'400'000 + 62'000);
}

TEST(Blocks, AnIdleReportLiftsThemToWhatTheStateHolds) {
  struct Case {
    bool payload;
    bool pending;
    const char* phase;
    std::optional<std::uint8_t> percent;
  };
  // What the state holds decides in this order: a downloaded payload gives ready at 100 percent,
  // else a pending offer gives available, else idle. The first case has both, which shows that the
  // payload wins.
  for (const Case& c : {Case{true, true, "ready", 100}, Case{false, true, "available", {}},
                        Case{false, false, "idle", {}}}) {
    auto s = state::State::create("0.1.21", true, true, 0, 0);
    s.fail(state::Failure::kBusy);
    EXPECT_EQ(s.status.phase, "blocked");
    if (c.payload) s.payload = "bytes";
    if (c.pending) s.pending = state::Offer{};
    ASSERT_TRUE(s.lift_block());
    EXPECT_EQ(s.status.phase, c.phase);
    EXPECT_EQ(s.status.percent, c.percent);
    EXPECT_FALSE(s.status.code);
    // The phase is no longer blocked, so a second idle report changes nothing, and handle, which
    // publishes only when this returns true, stays quiet.
    EXPECT_FALSE(s.lift_block()) << "nothing left to lift";
  }
}

TEST(Failures, BusyAndUnknownActivityBlockEverythingElseIsAnError) {
  using state::Failure;
  struct Case {
    Failure failure;
    const char* phase;
    const char* code;
  };
  // Two codes also occur at the start with another phase: trust_unconfigured is disabled there and
  // unsupported_package is unsupported, but as failures of later work both are errors.
  const Case cases[] = {
      {Failure::kTrustUnconfigured, "error", "trust_unconfigured"},
      {Failure::kInvalidRelease, "error", "invalid_release"},
      {Failure::kSignature, "error", "signature"},
      {Failure::kNetwork, "error", "network"},
      {Failure::kBusy, "blocked", "busy"},
      {Failure::kActivityUnknown, "blocked", "activity_unknown"},
      {Failure::kInstallFailed, "error", "install_failed"},
      {Failure::kUnsupportedPackage, "error", "unsupported_package"},
  };
  for (const Case& c : cases) {
    auto s = state::State::create("0.1.21", true, true, 0, 0);
    // Stands for a download under way, to show that a failure also clears the progress.
    s.status.percent = 40;
    s.fail(c.failure);
    EXPECT_EQ(s.status.phase, c.phase);
    EXPECT_EQ(s.status.code, c.code);
    EXPECT_FALSE(s.status.percent);
  }
}

TEST(Control, MatchesTheRouteResolvedAgainstTheConsoleAddress) {
  const std::string nonce = "0123456789abcdef0123456789abcdef";
  struct Case {
    const char* console;
    std::string url;
    std::string nonce;
    std::optional<std::string> action;
  };
  const std::string route = "/__veldro-window__/update/" + nonce + "/";
  // The route resolves like a relative link: from /app/ it lies under /app, while from /app the
  // last segment is dropped and it lies at the root. Scheme, host and port must agree, with :443
  // equal to no port for https, and user info, a query or a fragment is refused, even an empty one
  // as in "check?". In the last three cases the address carries the very nonce expected, yet
  // uppercase, short and empty nonces are still refused.
  const Case cases[] = {
      {"https://c.example/", "https://c.example" + route + "check", nonce, "check"},
      {"https://c.example/app/", "https://c.example/app" + route + "check", nonce, "check"},
      {"https://c.example/app/", "https://c.example" + route + "check", nonce, std::nullopt},
      {"https://c.example/app", "https://c.example" + route + "check", nonce, "check"},
      {"https://c.example/app", "https://c.example/app" + route + "check", nonce, std::nullopt},
      {"https://c.example/", "https://c.example" + route + "download", nonce, "download"},
      {"https://c.example/", "https://c.example" + route + "install", nonce, "install"},
      {"https://c.example/", "https://c.example" + route + "idle", nonce, "idle"},
      {"https://c.example/", "https://c.example" + route + "busy", nonce, "busy"},
      {"https://c.example/", "https://c.example" + route + "signed-out", nonce, "signed-out"},
      {"https://c.example/", "https://c.example" + route + "reboot", nonce, std::nullopt},
      {"https://c.example/", "https://c.example" + route + "check/", nonce, std::nullopt},
      {"https://c.example/", "https://c.example" + route + "check?x", nonce, std::nullopt},
      {"https://c.example/", "https://c.example" + route + "check?", nonce, std::nullopt},
      {"https://c.example/", "https://c.example" + route + "check#", nonce, std::nullopt},
      {"https://c.example/", "https://other.example" + route + "check", nonce, std::nullopt},
      {"https://c.example/", "http://c.example" + route + "check", nonce, std::nullopt},
      {"https://c.example/", "https://c.example:8443" + route + "check", nonce, std::nullopt},
      {"https://c.example/", "https://u@c.example" + route + "check", nonce, std::nullopt},
      {"https://c.example/", "https://c.example:443" + route + "check", nonce, "check"},
      {"https://c.example/",
       "https://c.example/__veldro-window__/update/fedcba9876543210fedcba9876543210/check", nonce,
       std::nullopt},
      {"https://c.example/",
       "https://c.example/__veldro-window__/update/0123456789ABCDEF0123456789ABCDEF/check",
       "0123456789ABCDEF0123456789ABCDEF", std::nullopt},
      {"https://c.example/", "https://c.example/__veldro-window__/update/0123/check", "0123",
       std::nullopt},
      {"https://c.example/", "https://c.example/__veldro-window__/update//check", "", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto console = base::Url::parse(c.console);
    const auto url = base::Url::parse(c.url);
    // Both addresses have to parse first, so that an empty result below can come only from
    // control().
    ASSERT_TRUE(console && url) << c.url;
    EXPECT_EQ(policy::control(*console, *url, c.nonce), c.action) << c.console << " " << c.url;
  }
}

}  // namespace
}  // namespace veldro::updater
