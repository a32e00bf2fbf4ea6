// Binding calls to exact protected resources with fake tools and a scripted consent provider: the
// file-transfer rows over a real folder tree, the unrestricted shortcut, attested resources with
// their re-check (a stale one revokes its grant), process fingerprints and the running-process
// snapshot, and cancellation while waiting.
#include "driver/sdk/dispatch/file_transfer.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "driver/sdk/dispatch/dispatch_test_support.h"
#include "driver/sdk/runtime/refusals.h"
#include "testing/test_certs.h"

namespace qor::runtime {
namespace {

using core::Duration;
using core::authorization::PermissionMode;
using core::authorization::RiskClass;
using testing_support::DispatchTest;
using testing_support::FakeTool;
using Attested = std::expected<std::optional<Json>, std::string>;

class FileTransfer : public DispatchTest {
 protected:
  FileTransfer() {
    std::filesystem::create_directories(dir_.path() / "out");
    file_ = dir_.write("photo.png", "png").string();
    second_ = dir_.write("notes.txt", "notes").string();
    root_ = std::filesystem::canonical(dir_.path()).string();
    tools_ = registry({});
  }

  // The finished operation's answer.
  Refusable<Json> authorize(std::string tool, Json arguments,
                            PermissionMode mode = PermissionMode::kStandard) {
    auto result = start(tools_->authorize_file_transfer("session-1", std::move(tool),
                                                        std::move(arguments), context(mode)));
    EXPECT_TRUE(result->has_value() && (*result)->has_value());
    return (*result)->value();
  }

  fixtures::TempDir dir_;
  std::string file_;
  std::string second_;
  std::string root_;
  std::shared_ptr<ToolRegistry> tools_;
};

struct Row {
  std::string tool;
  Json arguments;  // "$D" in a text stands for the test folder
  Json resource;   // with "$R" for its canonical form
  std::string summary;
  Json rewritten;  // the public arguments afterwards
};

Json substitute(const Json& value, const std::string& from, const std::string& to) {
  if (value.is_string()) {
    std::string text = value.get<std::string>();
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
      text.replace(at, from.size(), to);
    }
    return text;
  }
  Json copy = value;
  if (value.is_structured()) {
    for (auto& [key, member] : copy.items()) member = substitute(member, from, to);
  }
  return copy;
}

TEST_F(FileTransfer, EachRowNamesItsExactResourceAndRewritesItsPath) {
  const std::vector<Row> rows = {
      {"clipboard_write",
       {{"image_path", "$D/photo.png"}, {"file_path", "$D/notes.txt"}},
       {{"kind", "clipboard_local_file"},
        {"direction", "local_to_clipboard"},
        {"content_kind", "image"},
        {"canonical_source_path", "$R/photo.png"}},
       "Allow Qor to read this exact local image into the clipboard using clipboard_write",
       {{"image_path", "$R/photo.png"}, {"file_path", "$D/notes.txt"}}},
      {"clipboard_write",
       {{"image_path", 5}, {"file_path", "$D/notes.txt"}},
       {{"kind", "clipboard_local_file"},
        {"direction", "local_to_clipboard"},
        {"content_kind", "file_url"},
        {"canonical_source_path", "$R/notes.txt"}},
       "Allow Qor to read this exact local file_url into the clipboard using clipboard_write",
       {{"image_path", 5}, {"file_path", "$R/notes.txt"}}},
      {"start_recording",
       {{"output_dir", "$D/out/../out/new"}, {"record_video", "yes"}},
       {{"kind", "recording_output"},
        {"direction", "driver_to_local"},
        {"canonical_output_directory", "$R/out/new"},
        {"record_video", false}},
       "Allow Qor to write trajectory evidence to the exact local directory using start_recording",
       {{"output_dir", "$R/out/new"}, {"record_video", "yes"}}},
      {"browser_download",
       {{"destination_root", "$D/out"}, {"tab_id", "t1"}, {"ref", 3}},
       {{"kind", "browser_download"},
        {"direction", "browser_to_local"},
        {"target_id", nullptr},
        {"tab_id", "t1"},
        {"ref", nullptr},
        {"canonical_destination_root", "$R/out"}},
       "Allow Qor to download one file from this browser tab to the exact destination directory "
       "using browser_download",
       {{"destination_root", "$R/out"}, {"tab_id", "t1"}, {"ref", 3}}},
      {"get_window_state",
       {{"screenshot_out_file", "$D/missing/shot.png"}, {"pid", -3}, {"window_id", -1}},
       {{"kind", "screenshot_output"},
        {"direction", "driver_to_local"},
        {"tool", "get_window_state"},
        {"pid", -3},
        {"window_id", nullptr},
        {"canonical_output_path", "$R/missing/shot.png"}},
       "Allow Qor to write this screenshot to the exact local path using get_window_state",
       {{"screenshot_out_file", "$R/missing/shot.png"}, {"pid", -3}, {"window_id", -1}}},
      {"replay_trajectory",
       {{"dir", "$D/out"}},
       {{"kind", "trajectory_replay"},
        {"direction", "local_to_driver"},
        {"canonical_source_directory", "$R/out"}},
       "Allow Qor to read and replay actions from the exact trajectory directory using "
       "replay_trajectory",
       {{"dir", "$R/out"}}},
      {"browser_set_input_files",
       {{"files", {"$D/photo.png", "$D/notes.txt"}}, {"target_id", "tg"}},
       {{"kind", "browser_upload"},
        {"direction", "local_to_browser"},
        {"target_id", "tg"},
        {"tab_id", nullptr},
        {"ref", nullptr},
        {"canonical_paths", {"$R/photo.png", "$R/notes.txt"}}},
       "Allow Qor to upload 2 exact local file(s) to this browser tab using "
       "browser_set_input_files",
       {{"files", {"$R/photo.png", "$R/notes.txt"}}, {"target_id", "tg"}}},
      {"install_ffmpeg",
       {{"confirm", true}},
       {{"kind", "dependency_install"},
        {"direction", "network_to_system"},
        {"dependency", "ffmpeg"}},
       "Allow Qor to install ffmpeg using the detected system package manager using "
       "install_ffmpeg",
       {{"confirm", true}}},
      {"install_extension",
       {{"confirm", true}},
       {{"kind", "extension_install"},
        {"direction", "local_catalog_to_driver"},
        {"extension", "perception"}},
       "Allow Qor to install the reviewed perception extension into the Driver home using "
       "install_extension",
       {{"confirm", true}}},
  };
  const std::string d = dir_.path().string();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.tool + " " + base::json::write(row.arguments));
    Json arguments = substitute(row.arguments, "$D", d);
    const auto scope = file_transfer_scope(row.tool, arguments, std::nullopt);
    ASSERT_TRUE(scope.has_value()) << text_of(scope.error());
    ASSERT_TRUE(scope->has_value());
    EXPECT_EQ(arguments, substitute(substitute(row.rewritten, "$R", root_), "$D", d));
    EXPECT_EQ((*scope)->resource, substitute(row.resource, "$R", root_));
    EXPECT_EQ((*scope)->summary + " using " + row.tool, row.summary);
  }
}

TEST_F(FileTransfer, StopRecordingNamesTheRecordingsDirectoryOrNothing) {
  Json arguments = Json::object();
  const auto none = file_transfer_scope("stop_recording", arguments, std::nullopt);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());

  const auto scope =
      file_transfer_scope("stop_recording", arguments, (dir_.path() / "out").string());
  ASSERT_TRUE(scope.has_value() && scope->has_value());
  EXPECT_EQ((*scope)->resource, (Json{{"kind", "recording_finalize"},
                                      {"direction", "driver_to_local"},
                                      {"canonical_output_directory", root_ + "/out"}}));
  EXPECT_EQ(arguments, Json::object());
}

TEST_F(FileTransfer, TheGrantTableDecidesWithTheRewrittenArgumentsAnswered) {
  const std::string d = dir_.path().string();
  const auto admitted = authorize("replay_trajectory", {{"dir", d + "/out/.."}});
  ASSERT_TRUE(admitted.has_value()) << text_of(admitted.error());
  EXPECT_EQ(*admitted, (Json{{"dir", root_}}));

  // Bounded mode without a manifest: the grant table refuses, as a consent refusal.
  const auto refused = authorize("replay_trajectory", {{"dir", d}}, PermissionMode::kBounded);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(code_of(refused.error()),
            consent_refusal_code(core::consent::ConsentError::Code::kOutsideManifest));
}

TEST_F(FileTransfer, RowsWithoutAReviewedScopeAreRefusedWithoutAsking) {
  for (const auto& [tool, arguments] :
       std::vector<std::pair<std::string, Json>>{{"install_ffmpeg", {{"confirm", "yes"}}},
                                                 {"install_extension", Json::object()},
                                                 {"click", {{"x", 1}}}}) {
    const auto answer = authorize(tool, arguments);
    ASSERT_FALSE(answer.has_value()) << tool;
    EXPECT_EQ(code_of(answer.error()), "protected_resource_scope_invalid");
    EXPECT_EQ(text_of(answer.error()), "the file-transfer operation has no reviewed exact scope");
  }
  EXPECT_TRUE(provider_->requests.empty());
}

TEST_F(FileTransfer, APathThatIsNotCanonicalEndsTheOperationWithItsRefusal) {
  const auto answer = authorize("replay_trajectory", {{"dir", dir_.path().string() + "/none"}});
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(code_of(answer.error()), "protected_resource_scope_invalid");
  EXPECT_TRUE(provider_->requests.empty());
}

TEST_F(FileTransfer, UnrestrictedWithoutAManifestTouchesNothing) {
  const Json arguments = {{"files", {"relative.txt"}}};
  const auto answer =
      authorize("browser_set_input_files", arguments, PermissionMode::kUnrestricted);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(*answer, arguments);
  EXPECT_TRUE(provider_->requests.empty());
}

// Attested resources: the tool names the resource, the runtime asks, the tool re-checks.
class AttestedResource : public DispatchTest {
 protected:
  AttestedResource() : kill_(new FakeTool("kill_app")) {
    tools_ = registry({kill_});
    kill_->attest = [](const std::string&, const Json& arguments) -> Attested {
      return Json{{"fingerprint",
                   {{"pid", arguments.value("pid", 0)}, {"start_time", 9}, {"executable", "/x"}}}};
    };
  }

  Refusable<Json> attest(std::string adapter, Json arguments, SharedContext ctx,
                         std::optional<std::string> session = "session-1") {
    auto result = start(tools_->authorize_attested_resource(
        {}, Duration::seconds(120), Duration::seconds(600), kill_, std::move(adapter),
        std::move(arguments), std::move(ctx), "Allow Qor to force-terminate this exact process",
        std::move(session), RiskClass::kR3));
    EXPECT_TRUE(result->has_value() && (*result)->has_value());
    return (*result)->value();
  }

  Refusable<void> validate(std::string adapter, Json arguments, SharedContext ctx, Json resource) {
    auto result = start(tools_->validate_attested_resource({}, kill_, std::move(adapter),
                                                           std::move(arguments), std::move(ctx),
                                                           std::move(resource), "session-1"));
    EXPECT_TRUE(result->has_value() && (*result)->has_value());
    return (*result)->value();
  }

  // Starts an authorization that must wait, cancels it, and tells whether it ended cancelled.
  bool cancelled_while_waiting(std::string adapter) {
    core::async::TaskHandle handle;
    auto waiting =
        start(tools_->authorize_attested_resource({}, Duration::seconds(1), Duration::seconds(2),
                                                  kill_, std::move(adapter), Json::object(),
                                                  context(), "s", "session-1", RiskClass::kR2),
              &handle);
    if (waiting->has_value()) return false;
    handle.cancel();
    drain();
    return waiting->has_value() && !(*waiting)->has_value() &&
           (*waiting)->error().kind == core::async::TaskEnd::Kind::kCancelled;
  }

  FakeTool* kill_;
  std::shared_ptr<ToolRegistry> tools_;
};

TEST_F(AttestedResource, ADriverOwnedProcessIsMarkedForConsentButNotForTheRecheck) {
  services_.ownership->mark_driver_owned_process("session-1", {41, 9, "/x"});
  const auto resource = attest("process_control", {{"pid", 41}}, context());
  ASSERT_TRUE(resource.has_value()) << text_of(resource.error());
  EXPECT_EQ((*resource)["driver_owned"], true);
  // Standard mode admits a driver-owned process without asking.
  EXPECT_TRUE(provider_->requests.empty());

  ASSERT_TRUE(validate("process_control", {{"pid", 41}}, context(), *resource).has_value());
  EXPECT_FALSE(kill_->seen->back().resource.contains("driver_owned"));
  EXPECT_EQ(kill_->seen->back().resource["fingerprint"]["pid"], 41);

  // Another session, or no session, did not launch it: standard mode refuses a foreign process.
  EXPECT_FALSE(attest("process_control", {{"pid", 41}}, context(), "session-2").has_value());
  EXPECT_FALSE(attest("process_control", {{"pid", 41}}, context(), std::nullopt).has_value());
  // Nor is a pid written as a fraction its pid.
  kill_->attest = [](const std::string&, const Json&) -> Attested {
    return Json{{"fingerprint", {{"pid", 41.0}}}};
  };
  EXPECT_FALSE(attest("process_control", {{"pid", 41}}, context()).has_value());
}

TEST_F(AttestedResource, FailedAttestationsAreScopeRefusals) {
  kill_->attest = [](const std::string&, const Json&) -> Attested {
    return std::unexpected("window is gone");
  };
  auto failed = attest("browser_bound_input", Json::object(), context());
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(code_of(failed.error()), "protected_resource_scope_invalid");
  EXPECT_EQ(text_of(failed.error()), "window is gone");

  kill_->attest = [](const std::string&, const Json&) -> Attested { return std::nullopt; };
  failed = attest("browser_bound_input", Json::object(), context());
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(text_of(failed.error()),
            "the concrete tool cannot attest an exact protected resource scope");

  kill_->attest = [](const std::string&, const Json&) -> Attested { return Json::array(); };
  failed = attest("process_control", Json::object(), context());
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(text_of(failed.error()),
            "the concrete tool cannot attest an exact protected resource scope");
}

TEST_F(AttestedResource, AStaleResourceRevokesItsGrantSoTheNextCallAsksAgain) {
  kill_->attest = [](const std::string&, const Json&) -> Attested {
    return Json{{"tab", "t-1"}, {"origin", "https://example.test"}};
  };
  const auto ctx = context();
  const auto resource = attest("computer_history", Json::object(), ctx);
  ASSERT_TRUE(resource.has_value()) << text_of(resource.error());
  ASSERT_EQ(provider_->requests.size(), 1u);
  const auto& request = provider_->requests.front();
  EXPECT_EQ(request.operation, "computer_history");
  EXPECT_EQ(request.resource, *resource);
  EXPECT_EQ(request.human_summary, "Allow Qor to force-terminate this exact process");
  EXPECT_EQ(request.risk_class, RiskClass::kR3);
  EXPECT_EQ(request.public_session, "session-1");
  // The grant covers the same resource again without asking.
  ASSERT_TRUE(attest("computer_history", Json::object(), ctx).has_value());
  ASSERT_EQ(provider_->requests.size(), 1u);

  kill_->revalidate_error = "the tab navigated away";
  const auto stale = validate("computer_history", Json::object(), ctx, *resource);
  ASSERT_FALSE(stale.has_value());
  EXPECT_EQ(code_of(stale.error()), "protected_resource_scope_stale");
  EXPECT_EQ(text_of(stale.error()), "the tab navigated away");

  ASSERT_TRUE(attest("computer_history", Json::object(), ctx).has_value());
  EXPECT_EQ(provider_->requests.size(), 2u);
}

TEST_F(AttestedResource, UnrestrictedWithoutAManifestNeitherAttestsNorRechecks) {
  const auto ctx = context(PermissionMode::kUnrestricted);
  const auto resource = attest("process_control", {{"pid", 41}}, ctx);
  ASSERT_TRUE(resource.has_value());
  EXPECT_TRUE(resource->is_null());
  kill_->revalidate_error = "gone";
  EXPECT_TRUE(validate("process_control", {{"pid", 41}}, ctx, Json()).has_value());
  EXPECT_TRUE(kill_->seen->empty());
}

TEST_F(AttestedResource, ACancelledWaitForConsentLeavesTheNextRequestFree) {
  kill_->attest = [](const std::string&, const Json&) -> Attested { return Json{{"tab", 1}}; };
  provider_->wait = true;
  EXPECT_TRUE(cancelled_while_waiting("computer_history"));

  provider_->wait = false;
  EXPECT_TRUE(attest("computer_history", Json::object(), context()).has_value());
  EXPECT_EQ(provider_->requests.size(), 2u);
}

TEST_F(AttestedResource, ACancelledAttestationAsksNothing) {
  kill_->attest_gate.emplace();
  EXPECT_TRUE(cancelled_while_waiting("browser_bound_input"));
  EXPECT_TRUE(provider_->requests.empty());
}

// Process identity through the registry's own "kill_app" and "list_apps".
class ProcessIdentity : public DispatchTest {
 protected:
  ProcessIdentity() : kill_(new FakeTool("kill_app")), apps_(new FakeTool("list_apps")) {
    tools_ = registry({kill_, apps_});
    kill_->attest = [](const std::string& kind, const Json& arguments) -> Attested {
      if (kind != "process_control") return std::unexpected("wrong kind");
      return Json{{"fingerprint", {{"pid", arguments["pid"]}, {"start_time", 5}}}};
    };
    list({{{"pid", 0}},
          {{"pid", -4}},
          {{"pid", 12.0}},
          {{"name", "no pid"}},
          {{"pid", 30}, {"bundle_id", nullptr}, {"launch_path", "/bin/first"}},
          {{"pid", 30}, {"bundle_id", "second"}},
          {{"pid", 7}, {"bundle_id", "seven"}},
          {{"pid", 7}}});
  }

  void list(Json apps, bool error = false) {
    apps_->answer = [apps, error](const Json&) {
      ToolResult result;
      result.is_error = error;
      result.structured_content = Json{{"apps", apps}};
      return result;
    };
  }

  template <class T>
  T finish(core::async::Task<T> task) {
    auto result = start(std::move(task));
    EXPECT_TRUE(result->has_value() && (*result)->has_value());
    return (*result)->value();
  }

  FakeTool* kill_;
  FakeTool* apps_;
  std::shared_ptr<ToolRegistry> tools_;
};

TEST_F(ProcessIdentity, TheSnapshotKeepsOnlyPositiveIntegerPids) {
  EXPECT_EQ(finish(tools_->snapshot_running_pids({})), (std::set<std::int64_t>{7, 30}));
  list(Json::array());
  EXPECT_EQ(finish(tools_->snapshot_running_pids({})), std::set<std::int64_t>{});
  list(Json::array({{{"pid", 1}}}), true);
  EXPECT_EQ(finish(tools_->snapshot_running_pids({})), std::nullopt);
  list(Json::object());
  EXPECT_EQ(finish(tools_->snapshot_running_pids({})), std::nullopt);
  EXPECT_EQ(finish(registry({})->snapshot_running_pids({})), std::nullopt);
}

TEST_F(ProcessIdentity, TheFingerprintComesFromKillAppsAttestation) {
  const auto fingerprint = finish(tools_->attest_process_fingerprint({}, 30));
  ASSERT_TRUE(fingerprint.has_value());
  EXPECT_EQ(fingerprint->pid, 30);
  EXPECT_EQ(fingerprint->start_time, 5u);
  EXPECT_EQ(kill_->seen->back().arguments, (Json{{"pid", 30}}));

  kill_->attest = [](const std::string&, const Json&) -> Attested { return Json::object(); };
  EXPECT_EQ(finish(tools_->attest_process_fingerprint({}, 30)), std::nullopt);
  kill_->attest = [](const std::string&, const Json&) -> Attested {
    return Json{{"fingerprint", "not one"}};
  };
  EXPECT_EQ(finish(tools_->attest_process_fingerprint({}, 30)), std::nullopt);
  EXPECT_EQ(finish(registry({})->attest_process_fingerprint({}, 30)), std::nullopt);
}

TEST_F(ProcessIdentity, EnrichmentCopiesTheFirstMatchingApplicationsMembers) {
  const Json enriched = finish(tools_->enrich_application_resource({}, 30, {{"kind", "app"}}));
  EXPECT_EQ(enriched,
            (Json{{"kind", "app"},
                  {"fingerprint", {{"pid", 30}, {"start_time", 5}, {"executable", nullptr}}},
                  {"launch_path", "/bin/first"}}));
  // An error flag on the listing is not consulted.
  list(Json::array({{{"pid", 7}, {"bundle_id", "seven"}}}), true);
  EXPECT_EQ(finish(tools_->enrich_application_resource({}, 7, Json::object()))["bundle_id"],
            "seven");
}

}  // namespace
}  // namespace qor::runtime
