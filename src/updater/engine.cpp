// Check, download and install.
#include "src/updater/engine.h"

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "src/updater/policy.h"
#include "src/updater/transport.h"
#include "src/updater/updater.h"

namespace veldro::updater::engine {
namespace {

using state::Failure;
using state::State;

// Check and download both build their link here, so requests follow the updater's own clock and
// routing.
transport::Link link_of(const Runtime& runtime) {
  return transport::Link{runtime.services().clock, runtime.services().routing};
}

// Report ages and the retry delay are computed from this injected clock, which lets tests move
// time by hand.
std::int64_t now(const Runtime& runtime) { return runtime.services().clock->monotonic_ms(); }

// Three shapes occur: a failure alone, an offer together with its artifact, or nothing at all,
// which means up to date.
struct CheckResult {
  std::optional<Failure> failure;
  std::optional<state::Offer> offer;  // with the artifact: a newer release
  std::optional<state::Artifact> artifact;
};

// Runs without the runtime's lock and changes no state; apply_check writes the result later. The
// signature is checked before the artifact rules, and the versions are compared last.
CheckResult run_check(Runtime& runtime, std::stop_token stop) {
  const std::string key = runtime.plugin_key();
  // Without a usable key the check cannot even be set up.
  if (!policy::trusted_key(key)) return {Failure::kTrustUnconfigured, {}, {}};
  // Copied under the lock, so the lock is not held during the request.
  const std::string current = runtime.with([](const State& s) { return s.status.current_version; });
  auto offer = transport::fetch_offer(link_of(runtime), policy::kTarget, current, stop);
  if (!offer) return {offer.error(), {}, {}};
  // The outer value tells whether the fetch worked, the inner one whether the host offered
  // anything; a 204 answer ends here as up to date.
  if (!*offer) return {};
  if (auto signed_ok = policy::manifest((*offer)->raw, key); !signed_ok) {
    return {signed_ok.error(), {}, {}};
  }
  auto artifact = policy::artifact((*offer)->raw, policy::kTarget, (*offer)->version, (*offer)->url,
                                   (*offer)->signature);
  if (!artifact) return {artifact.error(), {}, {}};
  // With 0.1.21 running, 0.1.21-rc.1 is not newer and 0.1.22-beta.1 is not a shown release, so
  // both end as up to date. Coming after the signature check, this never hides a badly signed
  // manifest.
  if (!policy::newer((*offer)->current_version, (*offer)->version) ||
      !policy::shown_release((*offer)->version)) {
    return {};
  }
  return {std::nullopt, std::move(**offer), std::move(*artifact)};
}

// Called through finish, under the lock. A failure leaves the pending offer in place; only a
// successful check replaces or clears it.
void apply_check(State& s, CheckResult result, std::int64_t now_ms) {
  if (result.failure) {
    // Only a network failure of an automatic check stays quiet; a signature failure is shown even
    // when the schedule started the check.
    if (*result.failure == Failure::kNetwork && s.automatic) {
      // An unreachable update host costs the employee nothing visible; retried later.
      s.status.phase = s.saved_phase;
      s.status.code = s.saved_code;
      // Counted from the end of the failed check, not from its start.
      s.next_check_ms = now_ms + state::kNetworkRetryMs;
    } else {
      s.fail(*result.failure);
    }
    return;
  }
  if (result.offer) {
    s.status.version = result.offer->version;
    s.status.notes = result.offer->notes;
    s.pending = std::move(result.offer);
    s.artifact = std::move(result.artifact);
    // A package downloaded for an earlier offer must not be installed under the new one.
    s.payload.reset();
    s.status.phase = "available";
    return;
  }
  // Without a pending offer neither download nor install goes ahead, even if an artifact is still
  // stored.
  s.pending.reset();
  s.status.version.reset();
  s.status.notes.reset();
  s.status.phase = "up-to-date";
}

// Writes a task's result, publishes it, and only then lets the next task start: whoever sees the
// updater free also finds the result published.
template <class Apply>
void finish(const platform::webview::App& app, Runtime& runtime, Apply&& apply) {
  runtime.with(std::forward<Apply>(apply));
  publish(app);
  runtime.with([](State& s) { s.task_running = false; });
}

// Starts `task` on the blocking pool, as every task here waits on the update server or the disk;
// when the application no longer takes work, the state is put back with `undo` so nothing stays
// marked as running.
template <class Task, class Undo>
void start(const platform::webview::App& app, Task task, Undo undo) {
  if (!app.spawn_blocking(std::move(task))) undo();
}

}  // namespace

void check(const platform::webview::App& app, bool manual) {
  auto runtime = app.state<Runtime>();
  if (!runtime) return;
  const std::int64_t at = now(*runtime);
  // Testing and setting task_running in one locked step keeps two callers from both starting. It
  // is tested first, so checking() is not called while another task runs.
  const bool starts = runtime->with([&](State& s) {
    if (s.task_running || !s.checking(at, manual)) return false;
    s.task_running = true;
    return true;
  });
  if (!starts) return;
  publish(app);
  start(
      app,
      [app, runtime](std::stop_token stop) {
        CheckResult result = run_check(*runtime, stop);
        // Read after the request, which may have taken long, so the retry delay starts from now.
        const std::int64_t done = now(*runtime);
        finish(app, *runtime, [&](State& s) { apply_check(s, std::move(result), done); });
      },
      [runtime] {
        runtime->with([](State& s) {
          s.task_running = false;
          s.status.phase = s.saved_phase;
          s.status.code = s.saved_code;
        });
      });
}

void download(const platform::webview::App& app) {
  auto runtime = app.state<Runtime>();
  if (!runtime) return;
  const auto& installer = runtime->services().installer;
  // Known before a byte is fetched: a package that could not be installed is not downloaded.
  const auto writable =
      installer ? installer->writable() : std::expected<void, std::string>(std::unexpected("none"));
  const std::int64_t at = now(*runtime);
  // The task works on its own copies and needs no lock to read them.
  struct Job {
    state::Offer offer;
    state::Artifact artifact;
  };
  std::optional<Job> job;
  // False means refused, with nothing to publish. True without a job publishes a status but starts
  // nothing; true with a job starts the download.
  const bool changed = runtime->with([&](State& s) {
    const std::string& phase = s.status.phase;
    // The phases available, error and blocked pass, so a failed or blocked download can be asked
    // for again.
    if (s.task_running || phase == "ready" || phase == "checking" || phase == "installing" ||
        phase == "downloading") {
      return false;
    }
    if (!s.activity_fresh(at)) {
      s.fail(Failure::kActivityUnknown);
      return true;
    }
    if (!s.pending || !s.artifact) return true;
    // An installer that cannot write gives kInstallFailed; having no installer at all gives
    // kUnsupportedPackage.
    if (!writable) {
      s.fail(installer ? Failure::kInstallFailed : Failure::kUnsupportedPackage);
      return true;
    }
    s.status.phase = "downloading";
    s.status.code.reset();
    s.status.percent = 0;
    s.task_running = true;
    // Copied, not moved: the install needs both later, and so does another try after a failure.
    job = Job{*s.pending, *s.artifact};
    return true;
  });
  if (!changed) return;
  publish(app);
  if (!job) return;
  start(
      app,
      [app, runtime, job = std::move(*job)](std::stop_token stop) {
        // Called during the transfer with the lock free, so it takes the lock for the percent
        // alone and publishes after releasing it.
        auto on_percent = [&](std::uint8_t percent) {
          runtime->with([percent](State& s) { s.status.percent = percent; });
          publish(app);
        };
        auto package = transport::download(link_of(*runtime), job.offer, job.artifact,
                                           runtime->plugin_key(), on_percent, stop);
        finish(app, *runtime, [&](State& s) {
          if (package) {
            s.payload = std::move(*package);
            s.status.phase = "ready";
            s.status.percent = 100;
          } else {
            // A download started from the blocked phase may still have an older package in the
            // state; it goes too.
            s.payload.reset();
            s.fail(package.error());
          }
        });
      },
      [runtime] {
        runtime->with([](State& s) {
          s.task_running = false;
          s.fail(Failure::kNetwork);
        });
      });
}

void install(const platform::webview::App& app) {
  auto runtime = app.state<Runtime>();
  if (!runtime) return;
  const std::int64_t at = now(*runtime);
  struct Job {
    std::string package;
    state::Offer offer;
    state::Artifact artifact;
  };
  std::optional<Job> job;
  const bool changed = runtime->with([&](State& s) {
    if (s.task_running) return false;
    if (!s.activity_fresh(at)) {
      s.fail(Failure::kActivityUnknown);
      return true;
    }
    // The activity is dereferenced only after activity_fresh has held, so this order must stay.
    if (s.activity->busy) {
      s.fail(Failure::kBusy);
      return true;
    }
    const std::string& phase = s.status.phase;
    // Blocked is accepted so that a package kept after a refusal can be tried again. With nothing
    // to install, the unchanged status is published.
    if ((phase == "ready" || phase == "blocked") && s.payload && s.pending && s.artifact) {
      job = Job{std::move(*s.payload), *s.pending, *s.artifact};
      // A moved-from optional still counts as set, so it is emptied explicitly.
      s.payload.reset();
      s.status.phase = "installing";
      s.status.code.reset();
      s.task_running = true;
    }
    return true;
  });
  if (!changed) return;
  publish(app);
  if (!job) return;
  // Shared because both the task and its undo may have to hand the package back.
  auto shared = std::make_shared<Job>(std::move(*job));
  // Puts the package back and shows why it was not installed.
  auto keep = [shared](State& s, Failure failure) {
    s.payload = std::move(shared->package);
    s.fail(failure);
  };
  start(
      app,
      [app, runtime, shared, keep](std::stop_token) {
        // The package has been lying in memory since the download, so it is verified again right
        // before use.
        auto checked = policy::payload(shared->package, shared->artifact, shared->offer.signature,
                                       runtime->plugin_key());
        const std::int64_t at_install = now(*runtime);
        if (checked) {
          // The employee may have become active or the page silent since the first look, so the
          // activity is judged again.
          runtime->with([&](const State& s) {
            if (!s.activity_fresh(at_install)) {
              checked = std::unexpected(Failure::kActivityUnknown);
            } else if (s.activity->busy) {
              checked = std::unexpected(Failure::kBusy);
            }
          });
        }
        if (!checked) {
          finish(app, *runtime, [&](State& s) { keep(s, checked.error()); });
          return;
        }
        const auto& installer = runtime->services().installer;
        if (installer && installer->install(shared->package)) {
          app.restart();
          // Returns without finish: task_running stays set, so no other task starts while the
          // program restarts.
          return;
        }
        // The installer may have consumed the package: it is dropped and downloaded again.
        finish(app, *runtime, [](State& s) { s.fail(Failure::kInstallFailed); });
      },
      [runtime, keep] {
        // The installer never saw the package here, so it is kept for another try.
        runtime->with([&](State& s) {
          s.task_running = false;
          keep(s, Failure::kInstallFailed);
        });
      });
}

}  // namespace veldro::updater::engine
