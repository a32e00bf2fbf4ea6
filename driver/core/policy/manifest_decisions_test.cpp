// What a loaded capability manifest decides, on a fake clock: lifetime and idle time, the mode
// check, tool names, call arguments and protected resources.
#include <gtest/gtest.h>

#include <filesystem>
#include <limits>

#include "driver/core/policy/manifest.h"
#include "testing/json_text.h"
#include "testing/test_certs.h"

namespace qor::core::session_manifest {
namespace {

namespace fs = std::filesystem;
using authorization::PermissionMode;
using base::json::Value;
using Err = std::unexpected<std::string>;
using Ok = std::expected<void, std::string>;

// Milliseconds, the unit the fake clock is advanced and set in; manifests state their durations in
// s, m or h.
constexpr std::int64_t kMinute = 60'000;

using fixtures::json_value;

// GoogleTest builds a new fixture for each test, so each one starts from the same clock readings
// and its own temporary directory. Manifests are held in locals of the test body and are released
// before the clock they were loaded with.
class ManifestDecisionsTest : public ::testing::Test {
 protected:
  // Returns null after recording a failure that does not stop the test, so a caller that
  // dereferences the result relies on the text being valid. Each call overwrites the same file. A
  // test can still hold two manifests at once, because the decisions of the earlier one come from
  // what was read when it was loaded.
  std::shared_ptr<const SessionManifest> load(std::string_view text) {
    dir_.write("manifest.yaml", text);
    // The manifest keeps answering by this clock after loading: the tests move clock_ and then ask
    // the same object again.
    auto manifest = load_manifest((dir_.path() / "manifest.yaml").string(), clock_);
    EXPECT_TRUE(manifest) << manifest.error();
    return manifest.value_or(nullptr);
  }

  // The first number is the wall clock in milliseconds since the epoch, which expiry is measured
  // on. The second is the separate reading that idle time is measured on. advance() moves time
  // forward for both checks, while set_wall_ms() changes the wall clock alone.
  base::FakeClock clock_{1'700'000'000'000, 5'000};
  fixtures::TempDir dir_;
};

TEST_F(ManifestDecisionsTest, TheAbsoluteExpiryComesFirst) {
  const auto manifest = load("version: 3\nexpires_after: 30m\nallow: {tools: [click]}\n");
  // 29 of the 30 minutes have passed here. The next advance brings the total to 31, one minute
  // beyond the expiry fixed at load.
  clock_.advance(29 * kMinute);
  EXPECT_EQ(manifest->check_lifetime(), Ok());
  clock_.advance(2 * kMinute);
  EXPECT_EQ(manifest->check_lifetime(), Err("capability manifest expired"));
  // A commit applies the same lifetime check as check_lifetime() and returns the same text, so a
  // caller that skips the check is still refused.
  EXPECT_EQ(manifest->commit_authorized_dispatch(), Err("capability manifest expired"));
  // Expiry is on the wall clock: setting it back revives the check, not the idle state.
  clock_.set_wall_ms(1'700'000'000'000);
  EXPECT_EQ(manifest->check_lifetime(), Ok());
  // A wall clock before the epoch must not look expired. Converted straight to unsigned, -1 would
  // become the largest 64-bit value and lie beyond any expiry.
  clock_.set_wall_ms(-1);
  EXPECT_EQ(manifest->check_lifetime(), Ok());

  // Loaded while the wall clock reads -1, which counts as the epoch, so this expiry lies at
  // 1'800'000 ms. The two clock changes below then put the manifest past its expiry and, with 10
  // minutes since loading against a limit of 5, past its idle timeout too. With both limits
  // broken, the expiry is the one reported.
  const auto both =
      load("version: 3\nexpires_after: 30m\nidle_timeout: 5m\nallow: {tools: [click]}\n");
  clock_.set_wall_ms(1'700'000'000'000 + 31 * kMinute);
  clock_.advance(10 * kMinute);
  EXPECT_EQ(both->check_lifetime(), Err("capability manifest expired"));
}

TEST_F(ManifestDecisionsTest, CommitsKeepItAliveAndIdlenessEndsItForGood) {
  const auto manifest = load("version: 3\nidle_timeout: 5m\nallow: {tools: [click]}\n");
  // Thirty commits four minutes apart cover two hours, far beyond the five-minute timeout. That
  // works only if each commit restarts the idle period.
  for (int i = 0; i < 30; ++i) {
    clock_.advance(4 * kMinute);
    ASSERT_EQ(manifest->commit_authorized_dispatch(), Ok()) << i;
  }
  // Checks alone never renew it.
  clock_.advance(4 * kMinute);
  // Four minutes after the last commit. If this check renewed the manifest, the expectation of an
  // idle failure further down would not hold, as only one minute and one millisecond would have
  // passed since.
  EXPECT_EQ(manifest->check_lifetime(), Ok());
  clock_.advance(kMinute);
  EXPECT_EQ(manifest->check_lifetime(), Ok());  // exactly the idle timeout is still alive
  // The comparison is strict: 300'000 ms of idleness passes and 300'001 ms fails.
  clock_.advance(1);
  EXPECT_EQ(manifest->check_lifetime(), Err("capability manifest idle timeout exceeded"));
  // A refused commit must not count as activity, otherwise one late call would bring the manifest
  // back.
  EXPECT_EQ(manifest->commit_authorized_dispatch(),
            Err("capability manifest idle timeout exceeded"));
  // The clock stood 300'001 ms after the last commit and now stands 299'998 ms before it.
  // Recomputing the idle time would give a value within the limit, so the refusal has to come from
  // a remembered state. Expiry differs: it is worked out again from the wall clock at each check.
  clock_.advance(-10 * kMinute + 1);  // even a clock that reads earlier cannot revive it
  EXPECT_EQ(manifest->check_lifetime(), Err("capability manifest idle timeout exceeded"));
}

TEST_F(ManifestDecisionsTest, ACommitAfterTheIdleTimeoutFails) {
  const auto manifest = load("version: 3\nidle_timeout: 90s\nallow: {tools: [click]}\n");
  // One millisecond over 90 seconds, with no check_lifetime() call in between. The commit has to
  // detect the idleness itself and cannot lean on a state left by an earlier check.
  clock_.advance(90'001);
  EXPECT_EQ(manifest->commit_authorized_dispatch(),
            Err("capability manifest idle timeout exceeded"));
  // The failed commit has left the manifest idle for good; had it renewed the manifest, this check
  // would pass.
  EXPECT_EQ(manifest->check_lifetime(), Err("capability manifest idle timeout exceeded"));
}

// The timeout is kept in seconds and the clock counts milliseconds, so a plain multiplication by
// 1000 does not fit in 64 bits. For 2^64 - 1 seconds it would wrap to -1000 when read as signed,
// and the manifest would count as idle at once.
TEST_F(ManifestDecisionsTest, TheLargestIdleTimeoutNeverOverflows) {
  const auto manifest =
      load("version: 3\nidle_timeout: 18446744073709551615s\nallow: {tools: [click]}\n");
  // The idle reading starts at 5'000, so this brings it to the 64-bit maximum less 5'000: as large
  // as the test can usefully make it without overflowing the sum.
  clock_.advance(std::numeric_limits<std::int64_t>::max() - 10'000);
  EXPECT_EQ(manifest->check_lifetime(), Ok());
  EXPECT_EQ(manifest->commit_authorized_dispatch(), Ok());
  // Here the hours already saturate to the largest number of seconds when parsed. The manifest is
  // also loaded with the clock close to its maximum, where adding a timeout to the current reading
  // would overflow.
  const auto saturated =
      load("version: 3\nidle_timeout: 18446744073709551615h\nallow: {tools: [click]}\n");
  EXPECT_EQ(saturated->commit_authorized_dispatch(), Ok());
}

TEST_F(ManifestDecisionsTest, BoundedModeNeedsBothDurations) {
  // Version 3 lets a manifest omit both durations. It loads, and the gap matters only once bounded
  // mode is asked for; the standard and unrestricted modes accept it.
  const auto bare = load("version: 3\nallow: {tools: [click]}\n");
  const std::string needs =
      "bounded mode requires capability manifest expires_after and idle_timeout";
  EXPECT_EQ(bare->validate_for_mode(PermissionMode::kBounded), Err(needs));
  EXPECT_EQ(bare->validate_for_mode(PermissionMode::kStandard), Ok());
  EXPECT_EQ(bare->validate_for_mode(PermissionMode::kUnrestricted), Ok());
  // One duration is not enough, and the message is the same whichever part is missing, so it names
  // both.
  const auto idle_only = load("version: 3\nidle_timeout: 5m\nallow: {tools: [click]}\n");
  EXPECT_EQ(idle_only->validate_for_mode(PermissionMode::kBounded), Err(needs));
  // Version 2 files must declare both durations to load at all, so they meet the bounded
  // requirement by construction.
  const auto legacy = load(
      "version: 2\nmode: bounded\nexpires_after: 1h\nidle_timeout: 5m\nallow: {tools: [click]}\n");
  EXPECT_EQ(legacy->validate_for_mode(PermissionMode::kBounded), Ok());
  // 61 minutes exceed the one-hour expiry and the five-minute idle timeout alike.
  // validate_for_mode() therefore checks the lifetime as well as the declared durations, and
  // reports expiry first.
  clock_.advance(61 * kMinute);
  clock_.set_wall_ms(1'700'000'000'000 + 61 * kMinute);
  EXPECT_EQ(legacy->validate_for_mode(PermissionMode::kBounded),
            Err("capability manifest expired"));
}

TEST_F(ManifestDecisionsTest, ToolDecisions) {
  const auto manifest =
      load("version: 3\nallow: {tools: [type_text, click]}\ndeny: {tools: [kill_app]}\n");
  // The manifest lists type_text, and type_text_chars is treated as another name for it. Without
  // that mapping this would be kNotListed.
  EXPECT_EQ(manifest->decision("type_text_chars"), ManifestDecision::kAllow);
  EXPECT_EQ(manifest->decision("click"), ManifestDecision::kAllow);
  EXPECT_EQ(manifest->decision("kill_app"), ManifestDecision::kDeny);
  // A tool in neither list gets its own answer, so a caller can tell silence from an explicit
  // denial.
  EXPECT_EQ(manifest->decision("scroll"), ManifestDecision::kNotListed);
  // Names in the manifest are trimmed on loading, but the name of a called tool is not, so a stray
  // space makes it a different tool.
  EXPECT_EQ(manifest->decision(" click"), ManifestDecision::kNotListed);
}

TEST_F(ManifestDecisionsTest, CallArguments) {
  // Lists one origin and one exact profile window, pid 4 window 5, without granting the
  // existing_profile kind as a whole.
  const auto origins = load(
      "version: 3\nallow: {tools: [browser_navigate, browser_prepare]}\n"
      "resources: {browser: {origins: ['https://a.example'], existing_profiles: [{pid: 4, "
      "window_id: 5}]}}\n");
  // Grants the existing_profile kind without naming windows. A call must still state pid and
  // window_id, but any pair is accepted, such as 9 and 9 below.
  const auto kind = load(
      "version: 3\nallow: {tools: [browser_prepare]}\n"
      "resources: {browser: {profiles: [{kind: existing_profile}]}}\n");
  // Allows the navigation tool but declares no origins. An empty origin list admits no site, so
  // allowing the tool is not enough to navigate.
  const auto none = load("version: 3\nallow: {tools: [browser_navigate]}\n");
  struct Case {
    // Borrowed pointers: the shared pointers above must outlive the table.
    const SessionManifest* manifest;
    std::string_view tool;
    std::string_view args;
    Ok result;
  };
  const Case cases[] = {
      {origins.get(), "browser_navigate", R"({"url":"https://a.example/any/path?q"})", Ok()},
      {origins.get(), "browser_navigate", R"({})", Err("bounded browser navigation requires url")},
      {origins.get(), "browser_navigate", R"({"url":5})",
       Err("bounded browser navigation requires url")},
      {origins.get(), "browser_navigate", R"({"url":"https://b.example/"})",
       Err("the live browser origin is outside the capability manifest")},
      {origins.get(), "browser_navigate", R"({"url":"ftp://a.example/"})",
       Err("browser URL or origin 'ftp://a.example/' must use http or https")},
      {none.get(), "browser_navigate", R"({"url":"https://a.example/"})",
       Err("the live browser origin is outside the capability manifest")},
      {origins.get(), "browser_prepare", R"({"strategy":{"kind":"isolated"}})", Ok()},
      {kind.get(), "browser_prepare", R"({"strategy":{"kind":"existing_profile"}})",
       Err("bounded existing-profile access requires pid")},
      {kind.get(), "browser_prepare", R"({"strategy":{"kind":"existing_profile"},"pid":"4"})",
       Err("bounded existing-profile access requires pid")},
      {kind.get(), "browser_prepare", R"({"strategy":{"kind":"existing_profile"},"pid":4})",
       Err("bounded existing-profile access requires window_id")},
      {kind.get(), "browser_prepare",
       R"({"strategy":{"kind":"existing_profile"},"pid":9,"window_id":9})", Ok()},
      {origins.get(), "browser_prepare",
       R"({"strategy":{"kind":"existing_profile"},"pid":4,"window_id":5})", Ok()},
      {origins.get(), "browser_prepare",
       R"({"strategy":{"kind":"existing_profile"},"pid":4,"window_id":6})",
       Err("browser pid 4 window 6 is outside the capability manifest")},
      {origins.get(), "click", R"({"url":"https://b.example/"})", Ok()},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.manifest->authorize_call(c.tool, json_value(c.args)), c.result)
        << c.tool << " " << c.args;
  }
}

TEST_F(ManifestDecisionsTest, ProtectedResources) {
  // Grants are matched as canonical path text. A temporary directory reached through a symbolic
  // link would otherwise give attested paths that differ from the recorded ones.
  const fs::path root = fs::canonical(dir_.path());
  // Only 'in' is created. The files under 'bin', in.txt and 'out' do not exist, so a grant may
  // name something that is yet to be made.
  fs::create_directories(root / "in");
  const std::string tool = (root / "bin" / "tool").string();
  const std::string any = (root / "bin" / "any").string();
  // Each grant has a near miss in the table: a directory without recursive beside one with it, an
  // executable that may be ended only if the driver launched it beside one that may be ended
  // freely, and a configuration value of 1.0 that an integer 1 must not satisfy.
  const auto m = load(
      "version: 3\nallow: {tools: [list_apps]}\nresources:\n"
      "  browser: {origins: ['https://a.example'], existing_profiles: [{pid: 4, window_id: 5}]}\n"
      "  desktop: {windows: [{pid: 1, window_id: 2}], applications: [10]}\n"
      "  apps: [{bundle_id: com.example.app}, {executable: " +
      tool + ", terminate: driver_launched}, {executable: " + any +
      ", terminate: any}, {bundle_id: "
      "com.example.killable, terminate: any}]\n"
      "  files: {read: [" +
      (root / "in.txt").string() + ", {dir: " + (root / "in").string() +
      "}], write: [{dir: " + (root / "out").string() +
      ", recursive: true}]}\n"
      "  processes: {terminate: [77]}\n"
      "  driver_configuration: {changes: [{key: k, value: 1.0}, {key: mode, value: fast}]}\n"
      "  computer_history: {operations: [status]}\n");
  // Kept apart from the main manifest so that the same display attestations can be shown refused
  // by one and accepted by the other.
  const auto display =
      load("version: 3\nallow: {tools: [list_apps]}\nresources: {desktop: {display: true}}\n");
  // Stops the test here, because the table and the loop below dereference both pointers.
  ASSERT_TRUE(m && display);
  auto in = [&](std::string_view relative) { return (root / relative).string(); };
  struct Case {
    // Owned strings rather than views: many attestations are joined at run time from paths under
    // the temporary directory, and a view of such a temporary would dangle.
    std::string adapter;
    std::string attestation;
    Ok result;
    // Null selects the main manifest, so only the display rows have to name one.
    const SessionManifest* manifest = nullptr;
  };
  // Attestations are matched by type as well as value: a pid of "1" or 1.0 counts as no pid, and
  // driver_owned must be the boolean true. With read access to 'in' and no recursive flag, 'in/a'
  // passes and 'in/a/b' does not, while the recursive write grant on 'out' covers 'out/a/b'. Read
  // and write grants do not stand in for each other: downloading into 'in' and replaying from
  // 'out' are both refused. An empty upload list is refused too, whereas an empty set of
  // configuration changes passes.
  const Case cases[] = {
      {"desktop_input", R"({})", Err("desktop_input did not attest a resource kind")},
      {"desktop_input", R"({"kind":5})", Err("desktop_input did not attest a resource kind")},
      // Windows: declared windows, existing-profile windows, or a matching application.
      {"desktop_input", R"({"kind":"window_input","pid":1,"window_id":2})", Ok()},
      {"private_observation", R"({"kind":"window","pid":4,"window_id":5})", Ok()},
      {"desktop_input",
       R"({"kind":"window_input","pid":9,"window_id":9,"bundle_id":"com.example.app"})", Ok()},
      {"desktop_input", R"({"kind":"window_input","pid":9,"window_id":9})",
       Err("desktop pid 9 window 9 is outside the capability manifest")},
      {"desktop_input", R"({"kind":"window_input","pid":"1","window_id":2})",
       Err("window resource did not attest a pid")},
      {"desktop_input", R"({"kind":"window_input","pid":1,"window_id":-2})",
       Err("window resource did not attest a window_id")},
      // Applications: declared pids and existing-profile pids, not the pids of declared windows.
      {"desktop_input", R"({"kind":"application_input","pid":10})", Ok()},
      {"private_observation", R"({"kind":"application","pid":4})", Ok()},
      {"private_observation", R"({"kind":"application","pid":1})",
       Err("desktop application pid 1 is outside the capability manifest")},
      {"private_observation", R"({"kind":"application","pid":1.0})",
       Err("application resource did not attest a pid")},
      {"private_observation", R"({"kind":"application","pid":3,"launch_path":")" + tool + R"("})",
       Ok()},
      // The first executable present counts, even when it is not a string.
      {"private_observation",
       R"({"kind":"application","pid":3,"fingerprint":{"executable":5},"executable":")" + tool +
           R"("})",
       Err("desktop application pid 3 is outside the capability manifest")},
      // The display.
      {"desktop_input", R"({"kind":"display_input"})",
       Err("desktop-wide input is outside the capability manifest")},
      {"private_observation", R"({"kind":"display"})",
       Err("desktop display observation is outside the capability manifest")},
      {"private_observation", R"({"kind":"session_capture_scope"})",
       Err("desktop capture escalation is outside the capability manifest")},
      {"desktop_input", R"({"kind":"display_input"})", Ok(), display.get()},
      {"private_observation", R"({"kind":"session_capture_scope"})", Ok(), display.get()},
      {"private_observation", R"({"kind":"session_trajectory_recording"})", Ok()},
      // Origins are compared exactly as attested.
      {"private_observation", R"({"kind":"browser_target","live_origin":"https://a.example"})",
       Ok()},
      {"browser_bound_input", R"({"kind":"tab","live_origin":"https://A.example"})",
       Err("the live browser origin is outside the capability manifest")},
      {"browser_consequential_action", R"({"kind":"dialog"})",
       Err("browser resource did not attest a live origin")},
      // Processes.
      {"process_control", R"({"kind":"process","fingerprint":{"pid":77}})", Ok()},
      {"process_control",
       R"({"kind":"process","fingerprint":{"pid":500,"executable":")" + tool +
           R"("},"driver_owned":true})",
       Ok()},
      {"process_control",
       R"({"kind":"process","fingerprint":{"pid":500,"executable":")" + tool +
           R"("},"driver_owned":false})",
       Err("process pid 500 is outside the capability manifest")},
      {"process_control",
       R"({"kind":"process","fingerprint":{"pid":500,"executable":")" + tool +
           R"("},"driver_owned":"true"})",
       Err("process pid 500 is outside the capability manifest")},
      {"process_control",
       R"({"kind":"process","fingerprint":{"pid":501,"executable":")" + any + R"("}})", Ok()},
      {"process_control",
       R"({"kind":"process","fingerprint":{"pid":502},"bundle_id":"com.example.killable","driver_owned":true})",
       Err("process pid 502 is outside the capability manifest")},
      {"process_control", R"({"kind":"process","pid":77})",
       Err("process control did not attest a pid")},
      // History and configuration.
      {"computer_history", R"({"kind":"computer_history","operation":"status"})", Ok()},
      {"computer_history", R"({"kind":"computer_history","operation":"query"})",
       Err("computer history operation 'query' is outside the capability manifest")},
      {"computer_history", R"({"kind":"computer_history"})",
       Err("computer history did not attest an operation")},
      {"computer_history", R"({"kind":"other","operation":"status"})",
       Err("computer_history resource kind 'other' is outside the capability manifest")},
      {"driver_configuration", R"({"kind":"config","exact_changes":{}})", Ok()},
      {"driver_configuration", R"({"kind":"config","exact_changes":{"k":1.0,"mode":"fast"}})",
       Ok()},
      {"driver_configuration", R"({"kind":"config","exact_changes":{"k":1}})",
       Err("driver configuration change 'k' is outside the capability manifest")},
      {"driver_configuration", R"({"kind":"config","exact_changes":{"a":0,"k":1}})",
       Err("driver configuration change 'a' is outside the capability manifest")},
      {"driver_configuration", R"({"kind":"config","exact_changes":[]})",
       Err("driver configuration did not attest exact changes")},
      // Files.
      {"file_transfer_and_output",
       R"({"kind":"browser_upload","canonical_paths":[")" + in("in.txt") + R"(",")" + in("in/a") +
           R"("]})",
       Ok()},
      {"file_transfer_and_output", R"({"kind":"browser_upload","canonical_paths":[]})",
       Err("one or more upload paths are outside the capability manifest")},
      {"file_transfer_and_output",
       R"({"kind":"browser_upload","canonical_paths":[")" + in("in/a/b") + R"("]})",
       Err("one or more upload paths are outside the capability manifest")},
      {"file_transfer_and_output", R"({"kind":"browser_upload","canonical_paths":[5]})",
       Err("one or more upload paths are outside the capability manifest")},
      {"file_transfer_and_output",
       R"({"kind":"browser_download","canonical_destination_root":")" + in("out/a/b") + R"("})",
       Ok()},
      {"file_transfer_and_output",
       R"({"kind":"browser_download","canonical_destination_root":")" + in("in") + R"("})",
       Err("the exact path is outside the capability manifest")},
      {"file_transfer_and_output", R"({"kind":"recording_finalize"})",
       Err("file resource did not attest canonical_output_directory")},
      {"file_transfer_and_output",
       R"({"kind":"screenshot_output","canonical_output_path":")" + in("out/s.png") + R"("})",
       Ok()},
      {"file_transfer_and_output",
       R"({"kind":"trajectory_replay","canonical_source_directory":")" + in("in/t") + R"("})",
       Ok()},
      {"file_transfer_and_output",
       R"({"kind":"trajectory_replay","canonical_source_directory":")" + in("out") + R"("})",
       Err("the exact path is outside the capability manifest")},
      {"file_transfer_and_output", R"({"kind":"dependency_install"})", Ok()},
      {"file_transfer_and_output", R"({"kind":"shell"})",
       Err("file resource kind 'shell' is outside the capability manifest")},
      // Kinds an adapter does not know, and adapters no manifest admits.
      {"desktop_input", R"({"kind":"window"})",
       Err("desktop_input resource kind 'window' is outside the capability manifest")},
  };
  for (const Case& c : cases) {
    const SessionManifest& manifest = c.manifest != nullptr ? *c.manifest : *m;
    EXPECT_EQ(manifest.authorize_protected_resource(c.adapter, json_value(c.attestation)), c.result)
        << c.adapter << " " << c.attestation;
  }
  // These adapters are refused even with a kind that private_observation accepts, and although the
  // manifest grants windows and an existing profile. The text is the one used for an unknown kind,
  // with the adapter's name in front.
  for (const char* adapter : {"clipboard", "devices", "os_permission_prompt", "shell_and_network",
                              "browser_unbounded_script", "browser_prepare.isolated",
                              "browser_prepare.existing_profile"}) {
    EXPECT_EQ(
        m->authorize_protected_resource(adapter, json_value(R"({"kind":"window"})")),
        Err(std::string(adapter) + " resource kind 'window' is outside the capability manifest"));
  }
}

}  // namespace
}  // namespace qor::core::session_manifest
