// Tests of the updater's work against a fake update host on loopback: the check and its outcomes,
// the schedule on a fake clock, the download and its attacks, the install and its refusals.
#include "src/updater/engine.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "base/crypto.h"
#include "src/updater/update_fixture.h"
#include "testing/busy_workers.h"

namespace veldro::updater {
namespace {

using base::json::Value;
using fixtures::FakeUpdateServer;
using Attack = fixtures::FakeUpdateServer::Attack;
using ::testing::ElementsAre;
using testing_update::kNonce;
using testing_update::make_release;
using testing_update::Release;
using testing_update::Signer;

// Tests drive the updater as the page does, through act(), and read the outcome from snapshot(),
// phases() and published().
class Engine : public testing_update::UpdaterTest {
 protected:
  // Counts what reached the fake host, which shows whether a check really went out and not just
  // what the status says.
  std::size_t manifest_requests() const {
    return host_.requests(FakeUpdateServer::kManifestPath).size();
  }
  // A package big enough to arrive in many pieces, several within one percent.
  static std::string big_package(std::size_t size = 300'000) {
    std::string bytes(size, '\0');
    // 251 is prime, so 251 consecutive bytes all differ: index 35 gives 245 and index 36 gives 252
    // mod 251 = 1. A piece lost or put in the wrong place therefore changes the package.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 % 251);
    return bytes;
  }
};

// ---- check

TEST_F(Engine, AManualCheckOffersANewerVerifiedRelease) {
  start();
  const Release release = make_release(signer_, "0.1.22", "new AppImage");
  serve(release);
  attach(app(), kNonce);
  // The report has to come first: without fresh activity even a manual check is refused.
  act("idle");
  act("check");
  settle();

  const auto state = snapshot();
  EXPECT_EQ(state.status.phase, "available");
  EXPECT_EQ(state.status.version, "0.1.22");
  EXPECT_EQ(state.status.notes, testing_update::kNotes);
  ASSERT_TRUE(state.pending && state.artifact);
  EXPECT_EQ(state.pending->url.href(), release.url);
  EXPECT_EQ(state.artifact->length, release.package.size());
  // The exact list also shows that no other phase was published in between.
  EXPECT_THAT(phases(), ElementsAre("checking", "available"));
  // The manifest request is the program's own: a plain GET with none of its headers.
  const auto requests = host_.requests(FakeUpdateServer::kManifestPath);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  // Counts cannot be negative, so a sum of zero means that none of the three headers was sent.
  EXPECT_EQ(requests[0].header_count("authorization") + requests[0].header_count("user-agent") +
                requests[0].header_count("cookie"),
            0u);
}

// Each case serves one answer from its own host and compares the phase, the code and what became
// of an earlier offer.
TEST_F(Engine, CheckOutcomes) {
  struct Case {
    const char* what;
    std::function<void(FakeUpdateServer&, const Signer&, const Signer&)> serve;
    const char* phase;
    // Empty means that the status must carry no code.
    std::optional<std::string> code;
  };
  auto manifest_of = [](Release r) { return base::json::write(r.manifest); };
  // With resign the signature covers the edited manifest, so the check gets as far as the release
  // rules. Without it the old signature stays and no longer fits the content.
  auto edited = [](const Signer& s, std::function<void(Value&)> edit, bool resign) {
    Release r = make_release(s, "0.1.22", "pkg");
    edit(r.manifest);
    if (resign) testing_update::sign_manifest(r.manifest, s);
    return base::json::write(r.manifest);
  };
  // A signed manifest whose entry for this platform points at `url`.
  auto signed_url = [&](std::string url) {
    // Signing after the edit makes the URL the only thing wrong, so these cases end as
    // invalid_release and not as signature.
    return [&edited, url](FakeUpdateServer& h, const Signer& s, const Signer&) {
      h.manifest(edited(
          s, [url](Value& m) { m["platforms"]["linux-x86_64-appimage"]["url"] = url; }, true));
    };
  };
  const Case cases[] = {
      {"no update (204)", [](auto& h, auto&, auto&) { h.manifest("", 204); }, "up-to-date", {}},
      {"the running version",
       [&](auto& h, auto& s, auto&) { h.manifest(manifest_of(make_release(s, "0.1.21", "p"))); },
       "up-to-date",
       {}},
      {"a pre-release of the running version",
       [&](auto& h, auto& s, auto&) {
         h.manifest(manifest_of(make_release(s, "0.1.21-rc.1", "p")));
       },
       "up-to-date",
       {}},
      // The notch shows release versions only (three numbers of 1 to 8 digits): nothing else is
      // offered, so the status it is published in is never one the page drops.
      {"a pre-release of the next version",
       [&](auto& h, auto& s, auto&) {
         h.manifest(manifest_of(make_release(s, "0.1.22-beta.1", "p")));
       },
       "up-to-date",
       {}},
      {"a release with a number of nine digits",
       [&](auto& h, auto& s, auto&) {
         // 0.1.123456789 is newer than 0.1.21, so only the limit of eight digits keeps it from
         // being offered.
         h.manifest(manifest_of(make_release(s, "0.1.123456789", "p")));
       },
       "up-to-date",
       {}},
      {"a server error", [](auto& h, auto&, auto&) { h.manifest("oops", 500); }, "error",
       "network"},
      {"a redirect", [](auto& h, auto&, auto&) { h.manifest("", 302); }, "error", "network"},
      {"not JSON", [](auto& h, auto&, auto&) { h.manifest("{\"version\":"); }, "error", "network"},
      {"no entry for this platform",
       [&](auto& h, auto& s, auto&) {
         // The manifest is valid and signed but lists another platform only; the fetch finds no
         // offer it can use and reports network.
         h.manifest(manifest_of(make_release(s, "0.1.22", "p", "darwin-aarch64")));
       },
       "error", "network"},
      {"a body over 1 MiB",
       [&](auto& h, auto& s, auto&) {
         // The padding alone is 1,048,576 bytes, so the rest of the manifest takes the body over
         // the limit. The signature no longer fits either, yet the code is network: the size is
         // refused before any signature is looked at.
         h.manifest(edited(
             s, [](Value& m) { m["pad"] = std::string(1 << 20, ' '); }, false));
       },
       "error", "network"},
      {"a broken manifest signature",
       [&](auto& h, auto& s, auto&) {
         // The notes are changed after signing, and the signature is left as it was.
         h.manifest(edited(
             s, [](Value& m) { m["notes"] = "changed"; }, false));
       },
       "error", "signature"},
      {"signed by another key",
       [&](auto& h, auto&, auto& other) {
         // The manifest is consistent in itself; it fails only because the runtime is configured
         // with the key of signer_.
         h.manifest(manifest_of(make_release(other, "0.1.22", "p")));
       },
       "error", "signature"},
      {"a signed manifest breaking a member rule",
       [&](auto& h, auto& s, auto&) {
         // Signed again after the edit, so the signature passes and the rule for this member is
         // what refuses it.
         h.manifest(edited(
             s, [](Value& m) { m["source_revision"] = "HEAD"; }, true));
       },
       "error", "invalid_release"},
      {"a package of another platform behind this platform's entry",
       signed_url("https://updates.veldro.example/downloads/updates/0.1.22/darwin-aarch64/"
                  "VeldroBot.AppImage"),
       "error", "invalid_release"},
      {"a package of another version",
       signed_url("https://updates.veldro.example/downloads/updates/0.1.20/"
                  "linux-x86_64-appimage/VeldroBot.AppImage"),
       "error", "invalid_release"},
  };
  const Signer other;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new host for each case keeps one case's manifest and requests out of the next.
    FakeUpdateServer host{std::string(policy::kUpdateHost)};
    c.serve(host, signer_, other);
    auto state = state::State::create(std::string(kVersion), true, true, clock_.monotonic_ms(), 0);
    // An earlier offer: "up-to-date" clears it, a failure keeps it.
    state.pending = state::Offer{};
    state.status.version = "0.1.20";
    // Built by hand because each case needs the routing of its own host and a state that already
    // holds an offer.
    runtime_ =
        std::make_shared<Runtime>(std::move(state), Services{&clock_, host.routing(), installer_});
    runtime_->configure_plugin(signer_.key());
    // The test framework calls this only once, after the whole test, so the loop calls it for each
    // case before building the next application.
    TearDown();
    platform::webview::Builder builder;
    builder.manage(runtime_);
    headless_ = platform::webview::headless::Headless::create();
    app_ = *builder.build(platform::webview::AppContext{}, headless_);
    attach(app(), kNonce);
    act("idle");
    act("check");
    settle();
    const auto s = snapshot();
    EXPECT_EQ(s.status.phase, c.phase);
    EXPECT_EQ(s.status.code, c.code);
    // An offer outlives a failed check, because apply_check clears or replaces it only after a
    // successful one. The version 0.1.20 shown with it follows the same rule.
    EXPECT_EQ(s.pending.has_value(), s.status.phase != "up-to-date");
    EXPECT_EQ(s.status.version.has_value(), s.status.phase != "up-to-date");
  }
}

TEST_F(Engine, AnUnusableKeyFailsTheCheckAsUnconfiguredTrust) {
  start();
  // Replaces the key set up by start(). The release itself is signed properly, so the key alone
  // decides the outcome, and run_check returns before it asks for the manifest.
  runtime().configure_plugin("bm90IGEga2V5");
  serve(make_release(signer_, "0.1.22", "p"));
  attach(app(), kNonce);
  act("idle");
  act("check");
  settle();
  EXPECT_EQ(snapshot().status.phase, "error");
  EXPECT_EQ(snapshot().status.code, "trust_unconfigured");
}

TEST_F(Engine, TheFirstAutomaticCheckComesAfterThirtySecondsPlusTheSeedAndThenEveryFourHours) {
  const std::uint64_t seed = 40;  // 40 mod 31 = 9 s later; jitter 40 s
  start(installer_,
        state::State::create(std::string(kVersion), true, true, clock_.monotonic_ms(), seed));
  host_.manifest("", 204);
  attach(app(), kNonce);
  // 30 s plus 9 s makes 39,000 ms; the clock stops one millisecond short, and the next step of one
  // millisecond makes the check due.
  clock_.advance(39'000 - 1);
  act("busy");  // any report evaluates the schedule; being busy does not stop a check
  settle();
  EXPECT_EQ(manifest_requests(), 0u);
  clock_.advance(1);
  act("busy");
  settle();
  EXPECT_EQ(manifest_requests(), 1u);
  EXPECT_EQ(snapshot().status.phase, "up-to-date");

  // Four hours are 14,400,000 ms, and the seed adds 40,000 ms. The fake clock stood still during
  // the first check, so the wait counts from that moment.
  clock_.advance(14'400'000 + 40'000 - 1);
  act("idle");
  settle();
  EXPECT_EQ(manifest_requests(), 1u);
  clock_.advance(1);
  act("idle");
  settle();
  EXPECT_EQ(manifest_requests(), 2u);
}

TEST_F(Engine, AnAutomaticNetworkFailureIsSilentAndRetriedAfterHalfAnHour) {
  start(installer_,
        state::State::create(std::string(kVersion), true, true, clock_.monotonic_ms(), 0));
  host_.manifest("down", 503);
  attach(app(), kNonce);
  // Seed 0 adds nothing, so the first check is due at exactly 30 s.
  clock_.advance(30'000);
  act("idle");
  settle();
  ASSERT_EQ(manifest_requests(), 1u);
  // The phase from before the check is back, and no code tells of the failure.
  EXPECT_EQ(snapshot().status.phase, "idle");
  EXPECT_FALSE(snapshot().status.code);
  EXPECT_THAT(phases(), ElementsAre("checking", "idle"));

  // Half an hour is 1,800,000 ms, far less than the normal four hours; again both sides of the
  // limit are tried.
  clock_.advance(1'800'000 - 1);
  act("idle");
  settle();
  EXPECT_EQ(manifest_requests(), 1u);
  clock_.advance(1);
  act("idle");
  settle();
  EXPECT_EQ(manifest_requests(), 2u);

  // Asked by the employee, the same failure is shown.
  act("check");
  settle();
  // The host still answers 503; what differs is that the check was manual, so the failure is
  // written to the status.
  EXPECT_EQ(snapshot().status.phase, "error");
  EXPECT_EQ(snapshot().status.code, "network");
}

TEST_F(Engine, NothingStartsWhileThePageIsSilent) {
  start();
  serve(make_release(signer_, "0.1.22", "p"));
  // The page is attached but has sent no report, so its activity is unknown.
  attach(app(), kNonce);
  clock_.advance(60'000);
  act("check");
  settle();
  EXPECT_EQ(manifest_requests(), 0u);
  EXPECT_EQ(snapshot().status.phase, "idle");
  // A check is refused without a trace, while these two show why they did not start. Nothing is on
  // offer here, but the activity is judged before the offer, so the result is still blocked.
  for (const char* action : {"download", "install"}) {
    act(action);
    EXPECT_EQ(snapshot().status.phase, "blocked") << action;
    EXPECT_EQ(snapshot().status.code, "activity_unknown") << action;
  }
}

TEST_F(Engine, ReportsCountForTenSecondsExactly) {
  start();
  const Release release = make_release(signer_, "0.1.22", "p");
  offer(release);
  // The report is now exactly 10,000 ms old, which still counts as fresh.
  clock_.advance(10'000);
  act("download");
  EXPECT_EQ(snapshot().status.phase, "downloading");
  settle();
  EXPECT_EQ(snapshot().status.phase, "ready");

  act("idle");
  // One millisecond more than the limit, and the install is refused. That happens before the
  // package is moved out of the state, so it stays there.
  clock_.advance(10'001);
  act("install");
  EXPECT_EQ(snapshot().status.phase, "blocked");
  EXPECT_EQ(snapshot().status.code, "activity_unknown");
  EXPECT_TRUE(snapshot().payload) << "the package is kept";
}

TEST_F(Engine, WrongNoncesAndSignedOutReportsAreIgnored) {
  start();
  host_.manifest("", 204);
  attach(app(), kNonce);
  // Neither of these two nonces is the one the page was attached with, so the reports leave no
  // activity behind.
  handle(app(), "idle", "fedcba9876543210fedcba9876543210");
  EXPECT_FALSE(snapshot().activity);
  handle(app(), "idle", "0123456789ABCDEF0123456789ABCDEF");
  EXPECT_FALSE(snapshot().activity);
  // The same report with the right nonce is taken, so it was the nonce that stopped the others.
  act("idle");
  ASSERT_TRUE(snapshot().activity);
  // The first automatic check comes after at most 30 + 30 = 60 s whatever the seed, so a check
  // would be due by now if this report evaluated the schedule.
  clock_.advance(60'000);
  act("signed-out");
  settle();
  EXPECT_FALSE(snapshot().activity);
  EXPECT_EQ(manifest_requests(), 0u) << "a signed-out report tries no check";

  // After detaching, the nonce that worked before is refused as well.
  detach(app());
  handle(app(), "idle", kNonce);
  handle(app(), "idle", "");
  EXPECT_FALSE(snapshot().activity);
}

// A check and a download wait on the update host: they do not queue behind the short tasks of
// the worker pool.
TEST_F(Engine, ACheckAndADownloadDoNotWaitBehindShortTasks) {
  start();
  const Release release = make_release(signer_, "0.1.22", "new AppImage");
  serve(release);
  attach(app(), kNonce);
  // Keeps the worker pool occupied for the rest of the test; a check or download queued there
  // would run into the ten-second limits below.
  fixtures::BusyWorkers busy(app());
  ASSERT_TRUE(busy.spawned());
  // finish clears task_running last, so once this holds the final phase is already written and
  // published.
  const auto idle = [&] { return !snapshot().task_running; };

  act("idle");
  act("check");
  ASSERT_TRUE(backend().pump_until(idle, std::chrono::seconds(10)));
  EXPECT_EQ(snapshot().status.phase, "available");
  act("download");
  ASSERT_TRUE(backend().pump_until(idle, std::chrono::seconds(10)));
  EXPECT_EQ(snapshot().status.phase, "ready");
}

// ---- download

TEST_F(Engine, ADownloadPublishesStrictlyIncreasingPercentsAndEndsReady) {
  start();
  // One percent is 30,000 bytes here. Several pieces can fall within the same percent, and it must
  // still be published only once.
  const Release release = make_release(signer_, "0.1.22", big_package(3'000'000));
  offer(release);
  act("download");
  settle();

  const auto state = snapshot();
  EXPECT_EQ(state.status.phase, "ready");
  EXPECT_EQ(state.status.percent, 100);
  EXPECT_EQ(state.payload, release.package);
  std::vector<int> percents;
  for (const auto& status : published()) {
    if (status.at("phase") == "downloading") percents.push_back(status.at("percent"));
  }
  // With fewer values the loop below would prove little or nothing.
  ASSERT_GE(percents.size(), 3u);
  // The zero comes from download() itself, published before the task starts.
  EXPECT_EQ(percents.front(), 0);
  for (std::size_t i = 1; i < percents.size(); ++i) EXPECT_GT(percents[i], percents[i - 1]);
  EXPECT_EQ(published().back().at("phase"), "ready");
  EXPECT_EQ(published().back().at("percent"), 100);
}

TEST_F(Engine, DownloadAttacksEndInErrors) {
  struct Case {
    Attack attack;
    const char* code;
  };
  const Case cases[] = {
      {Attack::kPartial, "invalid_release"},     {Attack::kNoLength, "invalid_release"},
      {Attack::kWrongLength, "invalid_release"}, {Attack::kArbitraryPayload, "invalid_release"},
      {Attack::kEndlessBody, "invalid_release"}, {Attack::kShortBody, "network"},
  };
  for (const Case& c : cases) {
    // Several cases share a code, so the number of the attack is needed to tell them apart.
    SCOPED_TRACE(c.code + std::string(" ") + std::to_string(static_cast<int>(c.attack)));
    TearDown();
    start();
    const Release release = make_release(signer_, "0.1.22", big_package(40'000));
    offer(release, c.attack);
    act("download");
    settle();
    const auto state = snapshot();
    EXPECT_EQ(state.status.phase, "error");
    EXPECT_EQ(state.status.code, c.code);
    // A failed download leaves neither a percent nor a partial package in the state.
    EXPECT_FALSE(state.status.percent);
    EXPECT_FALSE(state.payload);
    if (c.attack == Attack::kPartial || c.attack == Attack::kNoLength ||
        c.attack == Attack::kWrongLength) {
      // Judged on the head: no percent moved.
      for (const auto& status : published()) EXPECT_NE(status.at("percent"), 1);
      EXPECT_THAT(phases(), ElementsAre("downloading", "error"));
    }
  }
}

TEST_F(Engine, APackageSignedByAnotherKeyIsRefused) {
  start();
  const Signer other;
  Release release = make_release(signer_, "0.1.22", "package");
  // Only the package's signature comes from the other key. The manifest is signed again with the
  // right one, so the check offers the release and the download is what refuses it.
  release.manifest["platforms"]["linux-x86_64-appimage"]["signature"] = other.sign("package");
  testing_update::sign_manifest(release.manifest, signer_);
  offer(release);
  act("download");
  settle();
  EXPECT_EQ(snapshot().status.code, "signature");
}

TEST_F(Engine, ASlowBodyEndsAtThreeMinutesOnTheUpdatersClock) {
  start();
  const Release release = make_release(signer_, "0.1.22", std::string(4'000, 'q'));
  offer(release, Attack::kSlowBody);
  act("download");
  // Waits until part of the body has arrived, so that the time runs out in the middle of the
  // transfer and not before it.
  ASSERT_TRUE(backend().pump_until([&] { return snapshot().status.percent.value_or(0) > 0; },
                                   std::chrono::seconds(10)));
  // Three minutes pass on the fake clock at once; the test does not wait for them.
  clock_.advance(180'000);
  settle();
  EXPECT_EQ(snapshot().status.phase, "error");
  EXPECT_EQ(snapshot().status.code, "network");
}

TEST_F(Engine, APackageThatCouldNotBeInstalledIsNotDownloaded) {
  // The installer exists but reports that it cannot write, hence install_failed and not
  // unsupported_package.
  installer_->not_writable = true;
  start();
  const Release release = make_release(signer_, "0.1.22", "package");
  offer(release);
  act("download");
  settle();
  EXPECT_EQ(snapshot().status.phase, "error");
  EXPECT_EQ(snapshot().status.code, "install_failed");
  // An empty list shows that the refusal came before any request for the package.
  EXPECT_TRUE(host_.requests(release.path()).empty());
}

TEST_F(Engine, OneTaskAtATime) {
  start();
  const Release release = make_release(signer_, "0.1.22", std::string(20, 'q'));
  // The slow body keeps the download running while the other actions are tried.
  offer(release, Attack::kSlowBody);
  act("download");
  ASSERT_EQ(snapshot().status.phase, "downloading");
  // A refused install would have turned the download "blocked", and "blocked" takes a second
  // download; while one runs, the others are refused and the status shows the running one.
  act("busy");
  // Refused because a task is running, which is tested before the activity, so the busy report
  // does not change the status.
  act("install");
  EXPECT_EQ(snapshot().status.phase, "downloading");
  act("download");
  act("check");
  EXPECT_EQ(snapshot().status.phase, "downloading");
  settle();
  EXPECT_EQ(snapshot().status.phase, "ready");
  EXPECT_EQ(snapshot().payload, release.package);
  // One package request and one manifest request, the latter from the offer, show that the refused
  // actions were not queued for later either.
  EXPECT_EQ(host_.requests(release.path()).size(), 1u);
  EXPECT_EQ(manifest_requests(), 1u);
}

// ---- install

TEST_F(Engine, ABusyInstallKeepsThePackageAndIdleMakesItReadyAgain) {
  start();
  const Release release = make_release(signer_, "0.1.22", "package");
  offer(release);
  act("download");
  settle();
  act("busy");
  act("install");
  EXPECT_EQ(snapshot().status.phase, "blocked");
  EXPECT_EQ(snapshot().status.code, "busy");
  EXPECT_TRUE(snapshot().payload);

  // The report alone turns blocked back into ready and restores the percent; no second download is
  // needed.
  act("idle");
  EXPECT_EQ(snapshot().status.phase, "ready");
  EXPECT_EQ(snapshot().status.percent, 100);
  act("install");
  // The program restarts into the new version; nothing of this one runs on.
  ASSERT_TRUE(
      backend().pump_until([&] { return backend().restarts() == 1; }, std::chrono::seconds(30)));
  // The installer got exactly the downloaded bytes, and only once.
  EXPECT_THAT(installer_->installed, ElementsAre(release.package));
  EXPECT_THAT(phases(), ::testing::Contains("installing"));
}

TEST_F(Engine, AnInstallerFailureDropsThePackage) {
  start();
  // The installer still says that it can write, so the download goes through and only the install
  // fails.
  installer_->refuse = true;
  offer(make_release(signer_, "0.1.22", "package"));
  act("download");
  settle();
  act("idle");
  act("install");
  settle();
  EXPECT_EQ(snapshot().status.phase, "error");
  EXPECT_EQ(snapshot().status.code, "install_failed");
  // The package was moved into the task, and after an installer failure it is not put back.
  EXPECT_FALSE(snapshot().payload);
  EXPECT_EQ(backend().restarts(), 0);
  // A new download is needed; an install alone does nothing more.
  act("install");
  EXPECT_EQ(snapshot().status.phase, "error");
}

TEST_F(Engine, AnInstallWhosePageFellSilentMeanwhileKeepsThePackage) {
  start();
  offer(make_release(signer_, "0.1.22", "package"));
  act("download");
  settle();
  act("idle");
  // Each read of the updater's clock now moves it 1 ms: the install sees the report exactly 10 s
  // old and starts; its second look, on the blocking pool, sees it 10.001 s old.
  clock_.advance(9'999);
  // Switched on just before the install, so its two reads of the clock are the ones that fall on
  // either side of the limit.
  updater_clock_.step = true;
  act("install");
  settle();
  updater_clock_.step = false;
  EXPECT_EQ(snapshot().status.phase, "blocked");
  EXPECT_EQ(snapshot().status.code, "activity_unknown");
  // The task had already taken the package out of the state, so finding it here shows that it was
  // put back.
  EXPECT_TRUE(snapshot().payload);
  EXPECT_TRUE(installer_->installed.empty());
  // Installing was published before the second look, so the page sees the install start and then
  // stop.
  EXPECT_THAT(phases(), ElementsAre("downloading", "ready", "installing", "blocked"));
}

TEST_F(Engine, APackageAlteredBeforeTheInstallIsCheckedAgain) {
  start();
  offer(make_release(signer_, "0.1.22", "package"));
  act("download");
  settle();
  // The altered text has the same length as the original, so comparing lengths would not reveal
  // it.
  runtime().with([](state::State& s) { s.payload = "pAckage"; });
  act("idle");
  act("install");
  settle();
  EXPECT_EQ(snapshot().status.code, "invalid_release");
  // Any refusal before the installer is called puts the package back, even when the package itself
  // is the reason.
  EXPECT_EQ(snapshot().payload, "pAckage") << "kept for the next try";
  EXPECT_TRUE(installer_->installed.empty());
}

TEST_F(Engine, WithoutAnInstallerNothingIsDownloaded) {
  // Checks do not need an installer, so the release is still offered; only the download asks for
  // one.
  start(nullptr);
  offer(make_release(signer_, "0.1.22", "package"));
  act("download");
  // No settle() is needed, as the refusal is written before act() returns and no task was started.
  EXPECT_EQ(snapshot().status.phase, "error");
  EXPECT_EQ(snapshot().status.code, "unsupported_package");
}

}  // namespace
}  // namespace veldro::updater
