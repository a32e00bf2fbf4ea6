// Loading capability manifests of each version: every refusal text in order, durations, the
// resources recorded, and the digest of the exact bytes.
#include <gtest/gtest.h>

#include <filesystem>
#include <limits>

#include "driver/core/policy/manifest.h"
#include "testing/test_certs.h"

namespace qor::core::session_manifest {
namespace {

namespace fs = std::filesystem;
using Err = std::unexpected<std::string>;

// The ceiling a duration saturates to, 18446744073709551615 seconds.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

TEST(ParseDuration, UnitsSignsAndSaturation) {
  struct Case {
    std::string_view text;
    // Holds either the seconds or the exact refusal text, so accepted and refused inputs share one
    // table and one comparison.
    std::expected<std::uint64_t, std::string> seconds;
  };
  // The last character is the unit and the rest is the number, so '30' reads as 3 with the unit
  // '0' and fails on the unit. Outer spaces and a single plus sign are accepted, and messages
  // quote the text untrimmed. 5124095576030431 hours make 18446744073709551600 seconds, 15 below
  // the maximum; one hour more saturates. Saturation applies only to the multiplication: digits
  // that do not fit in 64 bits themselves are an invalid duration. A unit of two bytes is taken
  // whole, otherwise its first byte would spoil the number and change the message.
  const Case cases[] = {
      {"90s", 90},
      {"30m", 1800},
      {" +30m ", 1800},
      {"8h", 28800},
      {"0s", 0},
      {"18446744073709551615s", kMax},
      {"18446744073709551615m", kMax},  // saturates instead of wrapping
      {"5124095576030432h", kMax},
      {"5124095576030431h", 5124095576030431u * 3600},
      {"30", Err("invalid duration unit in '30'; expected s, m, or h")},
      {"1d", Err("invalid duration unit in '1d'; expected s, m, or h")},
      {"30M", Err("invalid duration unit in '30M'; expected s, m, or h")},
      {"5\xC2\xB5", Err("invalid duration unit in '5\xC2\xB5'; expected s, m, or h")},
      {"1.5h", Err("invalid duration '1.5h'; use forms such as 30m or 8h")},
      {"-5m", Err("invalid duration '-5m'; use forms such as 30m or 8h")},
      {"h", Err("invalid duration 'h'; use forms such as 30m or 8h")},
      {"+m", Err("invalid duration '+m'; use forms such as 30m or 8h")},
      {"1h30m", Err("invalid duration '1h30m'; use forms such as 30m or 8h")},
      {"3 0m", Err("invalid duration '3 0m'; use forms such as 30m or 8h")},
      {"++5m", Err("invalid duration '++5m'; use forms such as 30m or 8h")},
      {"18446744073709551616s",
       Err("invalid duration '18446744073709551616s'; use forms such as 30m or 8h")},
      {"  ", Err("invalid duration '  '; use forms such as 30m or 8h")},
      // The number is judged before the unit.
      {"x5q", Err("invalid duration 'x5q'; use forms such as 30m or 8h")},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_duration(c.text), c.seconds) << c.text;
  }
}

// Offers two ways to load: one hands back the raw result for tests that expect a refusal, the
// other unwraps it for tests that expect success. Both write to the same path, so a later load
// replaces the file of an earlier one.
class ManifestLoadTest : public ::testing::Test {
 protected:
  // Messages about reading and parsing quote the full path, so the expected texts are built from
  // the same function that names the file.
  std::string path() const { return (dir_.path() / "manifest.yaml").string(); }

  std::expected<std::shared_ptr<const SessionManifest>, std::string> load(std::string_view text) {
    dir_.write("manifest.yaml", text);
    return load_manifest(path(), clock_);
  }

  // Records a failure with the loader's message and returns null when the text is refused. Tests
  // that go on to read several fields assert the pointer first.
  std::shared_ptr<const SessionManifest> loaded(std::string_view text) {
    auto manifest = load(text);
    EXPECT_TRUE(manifest) << manifest.error();
    return manifest.value_or(nullptr);
  }

  // A fixed wall clock makes the absolute expiry predictable, since it is computed from this
  // reading at load time.
  base::FakeClock clock_{1'700'000'000'000, 0};
  fixtures::TempDir dir_;
};

TEST_F(ManifestLoadTest, RefusalsInTheOrderTheyAreChecked) {
  // The text is an owned string because many cases join a shared valid prefix and one faulty
  // resources line.
  struct Case {
    std::string text;
    std::string error;
  };
  // A valid manifest by itself, so a refusal can only come from the resources line added to it. It
  // allows list_apps rather than click because a manifest with browser origins may not allow
  // click, and that refusal could get in the way of the origin cases.
  const std::string v3 = "version: 3\nallow: {tools: [list_apps]}\n";
  const Case cases[] = {
      {"version: 0\n", "unsupported capability manifest version 0; expected 1, 2, or 3"},
      {"version: 4\nallow: {tools: [click]}\n",
       "unsupported capability manifest version 4; expected 1, 2, or 3"},
      {"version: 2\nexpires_after: 8h\nidle_timeout: 30m\nallow: {tools: [click]}\n",
       "legacy capability manifest mode must be bounded"},
      {"version: 1\nmode: Bounded\nexpires_after: 8h\nidle_timeout: 30m\n",
       "legacy capability manifest mode must be bounded"},
      {"version: 1\nmode: bounded\nexpires_after: 8h\nallow: {tools: [click]}\n",
       "legacy capability manifests require expires_after and idle_timeout"},
      {"version: 3\nmode: bounded\nallow: {tools: [click]}\n",
       "capability manifest version 3 must not declare mode"},
      {"version: 3\nexpires_after: 30\nallow: {tools: [click]}\n",
       "invalid duration unit in '30'; expected s, m, or h"},
      {"version: 3\nexpires_after: 1441m\nallow: {tools: [click]}\n",
       "expires_after must be greater than zero and no more than 24h"},
      {"version: 3\nexpires_after: 0s\nallow: {tools: [click]}\n",
       "expires_after must be greater than zero and no more than 24h"},
      {"version: 3\nexpires_after: 30m\nidle_timeout: 31m\nallow: {tools: [click]}\n",
       "idle_timeout must be greater than zero and no more than expires_after when both are "
       "declared"},
      {"version: 3\nidle_timeout: 0h\nallow: {tools: [click]}\n",
       "idle_timeout must be greater than zero and no more than expires_after when both are "
       "declared"},
      {"version: 3\nallow: {tools: [click, click]}\n",
       "capability manifest allow.tools repeats 'click'"},
      {"version: 3\nallow: {tools: [generic_shell]}\n",
       "capability manifest allow.tools contains unknown or unreviewed tool 'generic_shell'"},
      {"version: 3\nallow: {tools: ['  ']}\n",
       "capability manifest allow.tools contains unknown or unreviewed tool '  '"},
      {"version: 3\nallow: {tools: [click]}\ndeny: {tools: [Click]}\n",
       "capability manifest deny.tools contains unknown or unreviewed tool 'Click'"},
      {"version: 3\nallow: {tools: [click]}\nask: {tools: []}\n",
       "capability manifest version 3 does not support ask.tools"},
      {"version: 1\nmode: bounded\nexpires_after: 1h\nidle_timeout: 5m\nallow: {tools: [click]}\n"
       "deny: {tools: [kill_app]}\nask: {tools: [kill_app]}\n",
       "capability manifest tool 'kill_app' appears in more than one decision set"},
      {"version: 3\ndeny: {tools: [click]}\n", "capability manifest allow.tools must not be empty"},
      {"version: 3\nallow: {tools: [type_text_chars]}\ndeny: {tools: [type_text]}\n",
       "capability manifest tool 'type_text' appears in more than one decision set"},
      {v3 + "resources: {browser: {existing_profiles: [{pid: 0, window_id: 1}]}}\n",
       "browser existing_profiles entries require positive pid and window_id"},
      {v3 + "resources: {browser: {existing_profiles: [{pid: 4, window_id: 5}, {pid: 4, "
            "window_id: 5}]}}\n",
       "browser existing_profiles repeats pid 4 window 5"},
      {"version: 1\nmode: autonomous\nexpires_after: 1h\nidle_timeout: 5m\nallow: {tools: "
       "[click]}\nresources: {browser: {profiles: [{kind: isolated}]}}\n",
       "browser profiles require capability manifest version 2 or later"},
      {v3 + "resources: {browser: {profiles: [{kind: ' shared '}]}}\n",
       "unsupported browser profile kind 'shared'; expected isolated or existing_profile"},
      {v3 + "resources: {browser: {origins: ['ftp://x.example']}}\n",
       "browser URL or origin 'ftp://x.example' must use http or https"},
      {v3 + "resources: {browser: {origins: ['https://A.example']}}\n",
       "browser origin 'https://A.example' must be an exact canonical origin without a path"},
      {v3 + "resources: {browser: {origins: ['https://a.example/app']}}\n",
       "browser origin 'https://a.example/app' must be an exact canonical origin without a path"},
      {v3 + "resources: {browser: {origins: ['https://a.example:443']}}\n",
       "browser origin 'https://a.example:443' must be an exact canonical origin without a path"},
      {v3 + "resources: {browser: {origins: ['https://a.example', 'https://a.example/']}}\n",
       "browser origins repeats 'https://a.example'"},
      {v3 + "resources: {desktop: {applications: [0]}}\n",
       "desktop applications entries must be positive pids"},
      {v3 + "resources: {desktop: {applications: [7, 7]}}\n", "desktop applications repeats pid 7"},
      {"version: 1\nmode: bounded\nexpires_after: 1h\nidle_timeout: 5m\nallow: {tools: [click]}\n"
       "resources: {apps: [{bundle_id: com.example.app}]}\n",
       "application identity resources require capability manifest version 2 or later"},
      {v3 + "resources: {apps: [{bundle_id: a, executable: /bin/sh}]}\n",
       "each application resource must declare exactly one of bundle_id or executable"},
      {v3 + "resources: {apps: [{bundle_id: '  '}]}\n",
       "each application resource must declare exactly one of bundle_id or executable"},
      {v3 + "resources: {apps: [{executable: bin/sh}]}\n",
       "application executable identities must be canonical absolute paths"},
      {v3 + "resources: {apps: [{executable: \"/bin/sh\\0.png\"}]}\n",
       "path contains an unsafe component"},
      {v3 + "resources: {apps: [{bundle_id: a, windows: focused}]}\n",
       "unsupported application windows scope 'focused'; expected all"},
      {v3 + "resources: {apps: [{bundle_id: a, terminate: never}]}\n",
       "unsupported application terminate scope 'never'; expected deny, driver_launched, or any"},
      {v3 + "resources: {apps: [{bundle_id: a}, {bundle_id: ' a '}]}\n",
       "application resources repeat an identity"},
      {v3 + "resources: {desktop: {windows: [{pid: 1, window_id: 2}, {pid: 1, window_id: 2}]}}\n",
       "desktop windows repeats pid 1 window 2"},
      {v3 + "resources: {desktop: {windows: [{pid: 1, window_id: 0}]}}\n",
       "desktop windows entries require positive pid and window_id"},
      {v3 + "resources: {files: {read: [relative]}}\n",
       "files.read path 'relative' must be absolute and contain no '..' components"},
      {v3 + "resources: {files: {read: [\"/etc/passwd\\0.png\"]}}\n",
       "files.read path '/etc/passwd\\0.png' could not be resolved safely: path contains an "
       "unsafe component"},
      {v3 + "resources: {processes: {terminate: [-1]}}\n",
       "processes.terminate entries must be positive pids"},
      {v3 + "resources: {driver_configuration: {changes: [{key: capture_scope, value: 1}]}}\n",
       "driver_configuration changes require a non-retired config key"},
      {v3 + "resources: {driver_configuration: {changes: [{key: ' ', value: 1}]}}\n",
       "driver_configuration changes require a non-retired config key"},
      {v3 + "resources: {driver_configuration: {changes: [{key: k, value: [1]}, {key: ' k', "
            "value: [1]}]}}\n",
       "driver_configuration changes repeats exact change 'k'"},
      {"version: 2\nmode: bounded\nexpires_after: 1h\nidle_timeout: 5m\nallow: {tools: [click]}\n"
       "resources: {computer_history: {operations: [status]}}\n",
       "computer_history resources require capability manifest version 3"},
      {v3 + "resources: {computer_history: {operations: [delete]}}\n",
       "unsupported computer_history operation 'delete'; expected status or query"},
      {v3 + "resources: {computer_history: {operations: [status, ' status']}}\n",
       "computer_history operations repeats 'status'"},
      {"version: 3\nallow: {tools: [list_apps, click]}\nresources: {browser: {origins: "
       "['https://a.example']}}\n",
       "origin-scoped capability manifests cannot allow 'click' because it bypasses the typed "
       "browser origin adapter"},
  };
  for (const Case& c : cases) {
    const auto manifest = load(c.text);
    // Fatal, because reading error() from a result that holds a manifest is undefined.
    ASSERT_FALSE(manifest) << c.text;
    EXPECT_EQ(manifest.error(), c.error) << c.text;
  }
}

TEST_F(ManifestLoadTest, FilesThatDoNotReadOrParse) {
  // A file of zero bytes gets its own message. One that holds only a newline does reach the parser
  // and is refused there for having no document.
  EXPECT_EQ(load("").error(), "capability manifest " + path() + " is empty");
  EXPECT_EQ(load("\n").error(),
            "failed to parse capability manifest " + path() + ": the file holds no YAML document");
  struct Case {
    std::string_view text;
    // Only the part after the path; the loop adds the common beginning.
    std::string cause;
  };
  // Positions count from one and point at the offending token, or at the start of the enclosing
  // mapping when a field is missing. In "version: '3'" nine characters come before the quote,
  // hence column 10. The quoted 3 is refused because a string is not converted to a number, and a
  // repeated key is an error rather than the later value winning.
  const Case cases[] = {
      {"allow: {tools: [click]}\n", "missing field `version` at line 1 column 1"},
      {"version: '3'\nallow: {tools: [click]}\n",
       "invalid type: string \"3\", expected u32 at line 1 column 10"},
      {"version: 3\nversion: 3\n", "duplicate key `version` at line 2 column 1"},
      {"version: 3\nallow: {tools: [click], tools: [scroll]}\n",
       "duplicate key `tools` at line 2 column 25"},
      {"version: 3\nallow: {tools: [click]}\nresources: {clipboard: {}}\n",
       "unknown field `clipboard`, expected one of `apps`, `browser`, `desktop`, `files`, "
       "`processes`, `driver_configuration`, `computer_history` at line 3 column 13"},
      {"version: 3\nallow: {tools: [click]}\nresources: {files: {read: [[x]]}}\n",
       "data did not match any variant of untagged enum RawPathResource at line 3 column 28"},
      {"version: 3\nallow: {tools: [click]}\nresources: {files: {read: [{recursive: true}]}}\n",
       "data did not match any variant of untagged enum RawPathResource at line 3 column 28"},
      {"version: 3\nallow: {tools: [click]}\nresources: {driver_configuration: {changes: [{key: "
       "k}]}}\n",
       "missing field `value` at line 3 column 46"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(load(c.text).error(),
              "failed to parse capability manifest " + path() + ": " + c.cause)
        << c.text;
  }
  // Calls load_manifest() directly, since the fixture's load() would create the file first. The
  // path shows up twice in the message: once from the manifest loader and once from the failed
  // open.
  const std::string missing = (dir_.path() / "missing.yaml").string();
  EXPECT_EQ(load_manifest(missing, clock_).error(), "failed to read capability manifest " +
                                                        missing + ": cannot open " + missing +
                                                        ": No such file or directory");
}

TEST_F(ManifestLoadTest, LegacyManifestsCarryBothDurations) {
  // Legacy files must carry a mode, and 'autonomous' is accepted here just as 'bounded' is
  // elsewhere.
  const auto manifest = loaded(
      "version: 2\nmode: autonomous\nexpires_after: 8h\nidle_timeout: 30m\nallow: {tools: "
      "[click]}\n");
  ASSERT_TRUE(manifest);
  EXPECT_EQ(manifest->version, 2u);
  // Expiry is stored as a point in time: 8 hours are 28'800'000 ms, giving 1'700'028'800'000. The
  // idle timeout stays a length in seconds because its starting point moves with each commit.
  EXPECT_EQ(manifest->expires_at_unix_ms, 1'700'000'000'000u + 8 * 3'600'000u);
  EXPECT_EQ(manifest->idle_timeout_seconds, 1800u);
  EXPECT_EQ(manifest->allow_tools, std::set<std::string>{"click"});

  // A version 1 ask list is denied.
  const auto asked = loaded(
      "version: 1\nmode: bounded\nexpires_after: 24h\nidle_timeout: 86400s\nallow: {tools: "
      "[click]}\nask: {tools: [kill_app]}\n");
  // Loading at all shows that both limits are inclusive: expires_after may be exactly 24h, and an
  // idle_timeout of 86400s may equal it.
  ASSERT_TRUE(asked);
  // No separate ask set remains for later decisions; the tool ends up beside those denied
  // outright.
  EXPECT_EQ(asked->deny_tools, std::set<std::string>{"kill_app"});
}

TEST_F(ManifestLoadTest, VersionThreeDurationsAreOptional) {
  // The padded name is trimmed and then replaced by type_text, so the recorded set holds the name
  // that decisions are made on.
  const auto bare = loaded("version: 3\nallow: {tools: [' type_text_chars ', list_apps]}\n");
  ASSERT_TRUE(bare);
  // An omitted duration stays absent instead of becoming zero, which keeps 'no limit declared'
  // distinct from a limit already reached.
  EXPECT_EQ(bare->expires_at_unix_ms, std::nullopt);
  EXPECT_EQ(bare->idle_timeout_seconds, std::nullopt);
  EXPECT_EQ(bare->allow_tools, (std::set<std::string>{"list_apps", "type_text"}));
  // The day bound is for expires_after only.
  const auto long_idle = loaded("version: 3\nidle_timeout: 1000h\nallow: {tools: [click]}\n");
  ASSERT_TRUE(long_idle);
  // 1000 hours are 3'600'000 seconds, far above the 86'400 that expires_after may reach. With no
  // expiry declared, there is nothing for the idle timeout to be compared with.
  EXPECT_EQ(long_idle->idle_timeout_seconds, 3'600'000u);
  const auto largest =
      loaded("version: 3\nidle_timeout: 18446744073709551615h\nallow: {tools: [click]}\n");
  ASSERT_TRUE(largest);
  // The saturated value is kept as it is, so code that later turns it into milliseconds has to
  // cope with the largest 64-bit number.
  EXPECT_EQ(largest->idle_timeout_seconds, kMax);
}

TEST_F(ManifestLoadTest, ResourcesAreRecordedCanonically) {
  // Recorded paths are canonical, so the expected ones must start from the resolved directory in
  // case the temporary path contains a symbolic link.
  const fs::path root = fs::canonical(dir_.path());
  // Only the directory granted for reading exists; in.txt, 'out' and the executable are recorded
  // without being present.
  fs::create_directories(root / "in");
  // Several values are written loosely on purpose, with padding, a trailing slash or an option
  // left out, so that the expectations below show the normalised form and the defaults.
  const auto manifest = loaded(
      "version: 3\n"
      "allow: {tools: [list_apps]}\n"
      "resources:\n"
      "  browser:\n"
      "    existing_profiles: [{pid: 4, window_id: 5}]\n"
      "    profiles: [{kind: isolated}, {kind: ' existing_profile '}]\n"
      "    origins: ['https://a.example/', 'http://b.example:8080', about:blank]\n"
      "  desktop: {windows: [{pid: 1, window_id: 2}], applications: [10], display: true}\n"
      "  apps:\n"
      "    - {bundle_id: ' com.example.app ', launch: true}\n"
      "    - {executable: " +
      (root / "bin" / "tool").string() +
      ", terminate: driver_launched}\n"
      "  files:\n"
      "    read: [" +
      (root / "in.txt").string() + ", {dir: " + (root / "in").string() +
      "}]\n"
      "    write: [{dir: " +
      (root / "out").string() +
      ", recursive: true, note: ignored}]\n"
      "  processes: {terminate: [77]}\n"
      "  driver_configuration: {changes: [{key: ' k ', value: 1}, {key: k, value: 1.0}, {key: k, "
      "value: {a: [x]}}]}\n"
      "  computer_history: {operations: [status, query]}\n");
  ASSERT_TRUE(manifest);
  EXPECT_EQ(manifest->browser_existing_profiles, (std::set<PidWindow>{{4, 5}}));
  // Set by the padded ' existing_profile ' entry. It is a grant for the kind as a whole, recorded
  // apart from the pid and window pairs above.
  EXPECT_TRUE(manifest->browser_existing_profile_kind);
  // The trailing slash of the first origin is gone, a non-default port is kept, and about:blank is
  // accepted although it has no host.
  EXPECT_EQ(manifest->browser_origins,
            (std::set<std::string>{"about:blank", "http://b.example:8080", "https://a.example"}));
  EXPECT_EQ(manifest->desktop_windows, (std::set<PidWindow>{{1, 2}}));
  EXPECT_EQ(manifest->desktop_application_pids, std::set<std::int64_t>{10});
  EXPECT_TRUE(manifest->desktop_display);
  // Fatal, because the entries are then read by index; they keep the order of the file.
  ASSERT_EQ(manifest->applications.size(), 2u);
  EXPECT_EQ(manifest->applications[0].bundle_id, "com.example.app");
  EXPECT_TRUE(manifest->applications[0].launch);
  // The entry says nothing about termination, so it gets the strictest scope: permission to launch
  // an application does not bring permission to end it.
  EXPECT_EQ(manifest->applications[0].terminate, TerminateScope::kDeny);
  EXPECT_EQ(manifest->applications[1].executable, (root / "bin" / "tool").string());
  EXPECT_EQ(manifest->applications[1].terminate, TerminateScope::kDriverLaunched);
  // A plain path becomes an exact file grant, while an entry written with 'dir' goes into the
  // directory grants below.
  EXPECT_EQ(manifest->file_read_paths, std::set<std::string>{(root / "in.txt").string()});
  // With recursive left out the grant is false, which limits it to what lies directly in the
  // directory.
  EXPECT_EQ(manifest->file_read_directories,
            (std::vector<PathGrant>{{(root / "in").string(), false}}));
  // The extra 'note' key in this entry is ignored, unlike an unknown key directly under resources,
  // which is refused.
  EXPECT_EQ(manifest->file_write_directories,
            (std::vector<PathGrant>{{(root / "out").string(), true}}));
  EXPECT_EQ(manifest->terminate_pids, std::set<std::int64_t>{77});
  // The same key with different values (1 and 1.0 differ) is kept change by change.
  ASSERT_EQ(manifest->configuration_changes.size(), 3u);
  // The padded key is trimmed, so all three entries belong to the same key and differ only in
  // their value.
  EXPECT_EQ(manifest->configuration_changes[0].first, "k");
  // The number type survives loading because a requested change must match exactly: a grant of 1.0
  // does not cover a request for 1.
  EXPECT_TRUE(manifest->configuration_changes[0].second.is_number_unsigned());
  EXPECT_TRUE(manifest->configuration_changes[1].second.is_number_float());
  EXPECT_EQ(manifest->computer_history_operations, (std::set<std::string>{"query", "status"}));
}

TEST_F(ManifestLoadTest, TheDigestCoversTheSchemaVersionAndExactBytes) {
  // Spelled out in full because the expected digest belongs to these exact bytes; changing even
  // the spacing means computing it again.
  const std::string v3 = "version: 3\nallow: {tools: [list_apps]}\n";
  // SHA-256 of "qor-driver-capability-manifest-v3", a NUL byte and the file.
  EXPECT_EQ(loaded(v3)->digest, "09c8b35f20c4444bebed1c0b45e2e66b1105cb9425aa6549607e9c5f3ec04be3");
  // Loading the same bytes twice, with the file rewritten in between, gives the same digest.
  EXPECT_EQ(loaded(v3)->digest, loaded(v3)->digest);
  // One trailing space changes nothing in the parsed manifest but does change the digest, which is
  // therefore taken over the file and not over its meaning.
  EXPECT_NE(loaded(v3 + " ")->digest, loaded(v3)->digest);
  // Version 1 and 2 files are hashed behind the legacy schema name.
  EXPECT_EQ(loaded("version: 1\nmode: bounded\nexpires_after: 1h\nidle_timeout: 5m\nallow: "
                   "{tools: [click]}\n")
                ->digest,
            "653dbeb391167ebfaf1bf169a8928cdc140b4f6bb4185f8450e3f98dd7f1f2eb");
}

TEST_F(ManifestLoadTest, TheExpiryIsFixedFromTheWallClockWithoutOverflow) {
  // Without the clamp the expiry would be 995 instead of 1000, and a reading further below zero
  // would give a negative time that the unsigned field cannot hold.
  clock_.set_wall_ms(-5);  // before the epoch counts as the epoch
  EXPECT_EQ(loaded("version: 3\nexpires_after: 1s\nallow: {tools: [click]}\n")->expires_at_unix_ms,
            1000u);
  // The largest reading plus 24 hours is 9223372036941175807, which overflows a signed 64-bit
  // integer but fits an unsigned one. The sum must be made after the conversion to unsigned, as
  // the expected value below does.
  clock_.set_wall_ms(std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(loaded("version: 3\nexpires_after: 24h\nallow: {tools: [click]}\n")->expires_at_unix_ms,
            static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 86'400'000u);
}

}  // namespace
}  // namespace qor::core::session_manifest
