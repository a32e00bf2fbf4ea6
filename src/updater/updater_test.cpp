// Tests of the updater's start state, its key check, the seed and the published script.
#include "src/updater/updater.h"

#include <gtest/gtest.h>

#include <string>

#include "base/encoding.h"
#include "src/context/update_key.h"
#include "src/updater/policy.h"
#include "src/updater/state.h"

namespace veldro::updater {
namespace {

std::string b64(std::string_view text) { return base::base64_encode(text); }

// "Ed" + key id + Ed25519 key, as the key line carries it.
std::string key_line(std::string_view algorithm = "Ed", std::size_t bytes = 42) {
  std::string raw(algorithm);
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
    EXPECT_FALSE(s.status.version || s.status.percent || s.status.notes);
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
  const std::array<std::uint8_t, 16> uuid{0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0x4d, 0xef,
                                          0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  EXPECT_EQ(seed_from_uuid(uuid), 0x0123456789ab4defULL);
}

TEST(Publish, DefinesTheFrozenStatusAndAnnouncesIt) {
  const auto s = state::State::create("0.1.21", false, true, 0, 0);
  EXPECT_EQ(publish_script(s.status),
            "Object.defineProperty(window,'__VELDRO_UPDATE_STATE',{value:Object.freeze("
            "{\"code\":\"trust_unconfigured\",\"current_version\":\"0.1.21\",\"notes\":null,"
            "\"percent\":null,\"phase\":\"disabled\",\"version\":null}),writable:false,"
            "configurable:true});window.dispatchEvent(new Event('veldro-native-update')); ");
}

}  // namespace
}  // namespace veldro::updater
