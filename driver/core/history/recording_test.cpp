// Trajectory recording: the turn folder and its manifest against golden files, private and
// refused turns, click points and their classification, turn numbers across restarts, the state
// capture's budget on a fake sleeper, owners, write failures and each video outcome.
#include "driver/core/history/recording.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <asio/io_context.hpp>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "driver/core/async/sleeper.h"
#include "driver/core/history/diagnostics.h"
#include "driver/core/history/turn_capture.h"
#include "driver/core/history/turn_evidence.h"
#include "testing/test_certs.h"

namespace qor::core::recording {
namespace {

namespace fs = std::filesystem;

const fs::path kGolden = fs::path(VELDRO_SOURCE_DIR) / "driver/core/history/testdata";

constexpr std::int64_t kStartMs = 1'700'000'000'000;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

Json read_json(const fs::path& path) { return Json::parse(read_file(path)); }

// Every entry under `root`, relative, folders marked with a final "/", in order.
std::string tree(const fs::path& root) {
  std::vector<std::string> entries;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    std::string name = fs::relative(entry.path(), root).string();
    entries.push_back(entry.is_directory() ? name + "/" : name);
  }
  std::ranges::sort(entries);
  std::string out;
  for (const std::string& name : entries) {
    out += name + "\n";
  }
  return out;
}

// The bytes of a PNG's signature and header chunk for a `width` x `height` image.
std::string png(std::uint32_t width, std::uint32_t height, std::string_view tag = "") {
  std::string bytes("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
  for (std::uint32_t value : {width, height}) {
    for (int shift = 24; shift >= 0; shift -= 8) {
      bytes.push_back(static_cast<char>((value >> shift) & 0xff));
    }
  }
  return bytes + std::string(tag);
}

template <class T>
T run(asio::io_context& io, async::Task<T> task) {
  std::optional<T> out;
  async::spawn(io.get_executor(), std::move(task),
               [&out](async::TaskResult<T> result) { out.emplace(std::move(*result)); });
  io.restart();
  io.run();
  return std::move(*out);
}

void run(asio::io_context& io, async::Task<void> task) {
  bool done = false;
  async::spawn(io.get_executor(), std::move(task),
               [&done](async::TaskResult<void> result) { done = result.has_value(); });
  io.restart();
  io.run();
  EXPECT_TRUE(done);
}

// The screen, the application and the click marker of a desktop whose screenshots are 100x50.
void install_desktop(RecordingHooks& hooks) {
  hooks.screenshot.set([](std::optional<std::uint64_t>, std::optional<std::int64_t>) {
    return ScreenshotCapture{png(100, 50), std::nullopt};
  });
  hooks.ax_snapshot.set([](std::optional<std::uint64_t>, std::optional<std::int64_t>,
                           StateCaptureBudget) {
    return std::optional<std::string>(R"({"nodes_visited":12,"role":"window","truncated":false})");
  });
  hooks.click_marker.set([](double x, double y, const std::string& source) {
    return std::optional<std::string>("marked " + std::to_string(static_cast<int>(x)) + "," +
                                      std::to_string(static_cast<int>(y)) + " on " +
                                      std::to_string(source.size()) + " bytes");
  });
}

class Recording : public ::testing::Test {
 protected:
  void start(std::optional<std::string> owner = std::nullopt, std::uint64_t budget = 500,
             fs::path directory = {}) {
    RecordingStart settings;
    settings.directory = directory.empty() ? dir() : directory;
    settings.owner = std::move(owner);
    settings.state_capture_budget_ms = budget;
    ASSERT_TRUE(session.start(std::move(settings)));
  }

  std::optional<PendingTurn> begin(std::string tool, Json arguments,
                                   std::optional<std::string> hint = std::nullopt,
                                   TurnIdentities identities = {}) {
    return run(io,
               session.begin_turn_with_refusal_hint(std::move(tool), std::move(arguments), now(),
                                                    std::move(identities), std::move(hint)));
  }

  void finish(PendingTurn turn, std::optional<Json> truth = std::nullopt, bool is_error = false,
              std::string summary = "done") {
    run(io, session.finish_turn_with_outcome(std::move(turn), std::move(summary), std::move(truth),
                                             is_error));
  }

  std::uint64_t now() const { return static_cast<std::uint64_t>(clock.wall_ms()); }
  fs::path dir() const { return temp.path() / "rec"; }
  Json evidence(std::string_view turn = "turn-00001") const {
    return read_json(dir() / turn / "evidence.json");
  }

  fixtures::TempDir temp;
  base::FakeClock clock{kStartMs};
  async::FakeAsyncSleeper sleeper{clock};
  RecordingHooks hooks;
  RecordingSession session{hooks, clock, sleeper};
  asio::io_context io;
};

TEST_F(Recording, AClickTurnWritesTheGoldenFolderAndFiles) {
  install_desktop(hooks);
  start();
  clock.advance(100);
  auto turn = begin("click", Json{{"pid", 42},
                                  {"window_id", 7},
                                  {"x", 10},
                                  {"y", 20},
                                  {"_session_id", "ss-1"},
                                  {"opts", Json{{"_keep", 1}}}});
  ASSERT_TRUE(turn);
  EXPECT_EQ(turn->folder, dir() / "turn-00001");
  clock.advance(1134);
  finish(*turn, Json{{"effect", "confirmed"}, {"route", "synthetic_events"}}, false, "clicked");
  clock.advance(766);
  ASSERT_TRUE(session.stop_owner(std::nullopt));

  EXPECT_EQ(tree(dir()), read_file(kGolden / "click_turn.tree"));
  EXPECT_EQ(read_file(dir() / "turn-00001/action.json"),
            read_file(kGolden / "click_turn.action.json"));
  EXPECT_EQ(read_file(dir() / "turn-00001/evidence.json"),
            read_file(kGolden / "click_turn.evidence.json"));
  EXPECT_EQ(read_file(dir() / "session.json"), read_file(kGolden / "click_turn.session.json"));
  EXPECT_EQ(read_file(dir() / "turn-00001/before.png"), png(100, 50));
  EXPECT_EQ(read_file(dir() / "turn-00001/app_state.json"),
            read_file(dir() / "turn-00001/after_state.json"));
  EXPECT_EQ(read_file(dir() / "turn-00001/click.png"), "marked 10,20 on 24 bytes");
  EXPECT_FALSE(session.current_state().last_error);
}

TEST_F(Recording, WithEveryHookSlotEmptyATurnStillWritesItsActionAndEvidence) {
  start();
  auto with_pid = begin("type_text", Json{{"pid", 42}, {"text", "hi"}});
  ASSERT_TRUE(with_pid);
  finish(*with_pid);
  auto without_pid = begin("type_text", Json{{"text", "hi"}});
  ASSERT_TRUE(without_pid);
  finish(*without_pid);

  EXPECT_EQ(tree(dir()), read_file(kGolden / "empty_hooks.tree"));
  EXPECT_EQ(read_file(dir() / "turn-00001/evidence.json"),
            read_file(kGolden / "empty_hooks.evidence.json"));
  const Json hook_unavailable{{"status", "unavailable"},
                              {"classification", "capture_hook_unavailable"}};
  const Json capture_failed{{"status", "unavailable"}, {"classification", "capture_failed"}};
  const Json no_target{{"status", "not_applicable"}, {"classification", "no_target_pid"}};
  for (const char* phase : {"before", "after"}) {
    EXPECT_EQ(evidence()[phase]["screenshot"], hook_unavailable);
    EXPECT_EQ(evidence()[phase]["state"], capture_failed);
    EXPECT_EQ(evidence("turn-00002")[phase]["state"], no_target);
  }
  EXPECT_EQ(evidence()["click"], (Json{{"status", "not_applicable"},
                                       {"classification", "not_a_click_action"},
                                       {"source_image", "before.png"}}));
}

TEST_F(Recording, APrivateTurnCapturesNothingAndCountsThePidAsUnknown) {
  install_desktop(hooks);
  start();
  auto turn = run(io, session.begin_private_turn("type_text", Json{{"pid", 42}}, now(), {}));
  ASSERT_TRUE(turn);
  EXPECT_FALSE(turn->click_scope);
  finish(*turn);

  EXPECT_EQ(tree(dir() / "turn-00001"), "action.json\nevidence.json\n");
  const Json suppressed{{"status", "unavailable"}, {"classification", "privacy_suppressed"}};
  const Json no_target{{"status", "not_applicable"}, {"classification", "no_target_pid"}};
  for (const char* phase : {"before", "after"}) {
    EXPECT_EQ(evidence()[phase]["screenshot"], suppressed);
    EXPECT_EQ(evidence()[phase]["state"], no_target);
  }
}

TEST_F(Recording, APredictedRefusalSkipsTheStateAndIsReclassifiedWhenTheClickIsDelivered) {
  struct Case {
    const char* name;
    bool is_error;
    std::optional<Json> truth;
    Json before_state;
    Json after_state;
    Json click;
    bool predicted = true;
  };
  const Json refused_before{{"status", "not_applicable"},
                            {"classification", "action_refused_before_dispatch"}};
  const Json captured{{"status", "captured"}, {"nodes_visited", 12}, {"truncated", false}};
  const Json reclassified{{"status", "unavailable"},
                          {"classification", "skipped_predicted_refusal"}};
  const Json marked{{"status", "captured"}, {"source_image", "before.png"}};
  const std::vector<Case> cases = {
      {"refused", true, Json{{"effect", "refused"}}, refused_before, refused_before,
       Json{{"status", "not_applicable"},
            {"classification", "action_refused_before_dispatch"},
            {"source_image", "before.png"}}},
      {"delivered", false, Json{{"effect", "confirmed"}}, reclassified, captured, marked},
      // Without a record, an error counts as the predicted refusal; a success does not.
      {"failed without a record", true, std::nullopt, refused_before, refused_before, marked},
      {"delivered without a record", false, std::nullopt, reclassified, captured, marked},
      {"failed, but not refused", true, Json{{"effect", "confirmed"}}, reclassified, captured,
       marked},
      {"failed without a prediction", true, std::nullopt, captured, captured, marked, false},
  };
  install_desktop(hooks);
  start();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    auto turn =
        begin("click", Json{{"pid", 42}, {"window_id", 7}, {"x", 1}, {"y", 2}},
              c.predicted ? std::optional<std::string>("capture_binding_failed") : std::nullopt);
    ASSERT_TRUE(turn);
    EXPECT_EQ(fs::exists(turn->folder / "before_state.json"), !c.predicted);
    finish(*turn, c.truth, c.is_error);
    const Json manifest = evidence(turn->folder.filename().string());
    EXPECT_EQ(manifest["before"]["state"], c.before_state);
    EXPECT_EQ(manifest["after"]["state"], c.after_state);
    EXPECT_EQ(manifest["click"], c.click);
  }
}

TEST_F(Recording, ClickPointsComeFromTheArgumentsTheMapperTheBoundsOrTheDispatchImage) {
  struct Case {
    const char* name;
    Json arguments;
    std::optional<DispatchClickCapture> dispatch;
    std::optional<Json> click_point;
    Json click;
    std::optional<Json> click_source;
  };
  const std::vector<Case> cases = {
      {"inside the screenshot", Json{{"pid", 1}, {"window_id", 7}, {"x", 99}, {"y", 49}},
       std::nullopt, Json{{"x", 99.0}, {"y", 49.0}},
       Json{{"status", "captured"}, {"source_image", "before.png"}}, std::nullopt},
      {"outside the screenshot", Json{{"pid", 1}, {"window_id", 7}, {"x", 100}, {"y", 10}},
       std::nullopt, std::nullopt,
       Json{{"status", "unavailable"},
            {"classification", "capture_failed"},
            {"source_image", "before.png"}},
       std::nullopt},
      {"mapped by the recorder", Json{{"pid", 1}, {"window_id", 7}, {"x", 1000}, {"y", 400}},
       std::nullopt, Json{{"x", 50.0}, {"y", 20.0}},
       Json{{"status", "captured"}, {"source_image", "before.png"}}, std::nullopt},
      {"from the element's bounds", Json{{"pid", 2}, {"element_token", "s0000abcd:3"}},
       std::nullopt, Json{{"x", 30.5}, {"y", 40.5}},
       Json{{"status", "captured"}, {"source_image", "before.png"}}, std::nullopt},
      {"the dispatch image", Json{{"pid", 1}, {"window_id", 7}, {"x", 1}, {"y", 1}},
       DispatchClickCapture{ClickImage{png(10, 10, "dispatch"), 5, 6}, std::nullopt},
       Json{{"x", 5.0}, {"y", 6.0}},
       Json{{"status", "captured"}, {"source_image", "click_source.png"}},
       Json{{"status", "captured"}, {"source_image", "click_source.png"}}},
      {"a dispatch failure", Json{{"pid", 1}, {"window_id", 7}, {"x", 1}, {"y", 1}},
       DispatchClickCapture{std::nullopt, "window_moved"}, std::nullopt,
       Json{{"status", "unavailable"},
            {"classification", "capture_failed"},
            {"source_image", "click_source.png"}},
       Json{{"status", "unavailable"}, {"classification", "window_moved"}}},
  };
  install_desktop(hooks);
  hooks.element_bounds.set([](std::int64_t pid, const Json&, bool click) {
    EXPECT_TRUE(click);
    return pid == 2 ? std::optional<ElementBounds>(ElementBounds{8, std::pair{30.5, 40.5}})
                    : std::nullopt;
  });
  ASSERT_TRUE(session.set_click_point_mapper([](const Json&, std::optional<std::uint64_t> window,
                                                std::optional<std::int64_t>, double x, double y) {
    // Only the third case's coordinates are on a scaled display.
    return x == 1000 && window == 7u ? std::optional(std::pair{x / 20, y / 20})
                                     : std::optional(std::pair{x, y});
  }));
  EXPECT_FALSE(session.set_click_point_mapper(nullptr));
  start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto turn = begin("click", c.arguments);
    ASSERT_TRUE(turn);
    ASSERT_TRUE(turn->click_scope);
    if (c.dispatch) {
      // What the tool does under its per-task value.
      auto context = scope_dispatch_click_capture(async::TaskContext{}, turn->click_scope);
      auto scope = dispatch_click_scope(context);
      if (c.dispatch->image) {
        scope->store_image(c.dispatch->image->png, c.dispatch->image->x, c.dispatch->image->y);
      } else {
        scope->store_failure(*c.dispatch->failure);
      }
    }
    const fs::path folder = turn->folder;
    finish(*turn);
    const Json action = read_json(folder / "action.json");
    EXPECT_EQ(action.contains("click_point") ? std::optional(action["click_point"]) : std::nullopt,
              c.click_point);
    EXPECT_EQ(action.contains("click_point_image"), c.dispatch.has_value());
    const Json manifest = read_json(folder / "evidence.json");
    EXPECT_EQ(manifest["click"], c.click);
    EXPECT_EQ(
        manifest.contains("click_source") ? std::optional(manifest["click_source"]) : std::nullopt,
        c.click_source);
    EXPECT_EQ(fs::exists(folder / "click_source.png"),
              c.dispatch.has_value() && c.dispatch->image.has_value());
  }
  EXPECT_EQ(read_file(dir() / "turn-00004/click.png"), "marked 30,40 on 24 bytes");
  EXPECT_EQ(read_file(dir() / "turn-00005/click.png"), "marked 5,6 on 32 bytes");
}

TEST_F(Recording, APointIsKeptWhenItsSourceIsNoPng) {
  hooks.screenshot.set([](std::optional<std::uint64_t>, std::optional<std::int64_t>) {
    return ScreenshotCapture{std::string("not a png"), std::nullopt};
  });
  start();
  auto turn = begin("click", Json{{"pid", 1}, {"window_id", 7}, {"x", 5000}, {"y", -3}});
  ASSERT_TRUE(turn);
  finish(*turn);
  EXPECT_EQ(read_json(dir() / "turn-00001/action.json")["click_point"],
            (Json{{"x", 5000.0}, {"y", -3.0}}));
  EXPECT_EQ(detail::png_size("short"), std::unexpected(std::string("PNG data too small")));
  EXPECT_EQ(detail::png_size(std::string(24, 'x')),
            std::unexpected(std::string("not a PNG: signature mismatch")));
  std::string no_header = png(1, 1);
  no_header[12] = 'X';
  EXPECT_EQ(detail::png_size(no_header),
            std::unexpected(std::string("not a PNG: missing IHDR chunk")));
}

TEST(ClickClassification, RefusalsSemanticClicksAndMarkers) {
  const Json semantic_truth{
      {"transport", "linux_at_spi_action"},
      {"route", "accessibility"},
      {"effect", "confirmed"},
      {"actual_delivery", "background"},
      {"requested_delivery", "background"},
      {"escalation", nullptr},
      {"fallbacks", Json::array()},
      {"delivered_count", 1},
      {"attempts",
       Json::array({Json{{"transport", "linux_at_spi_action"}, {"delivery", "background"}}})}};
  const Json semantic_args{{"element_token", "s0000abcd:3"}, {"button", "left"}, {"count", 1}};
  const Json refused{{"effect", "refused"}};
  struct Case {
    const char* name;
    std::string tool;
    bool is_error;
    bool has_point;
    std::optional<Json> truth;
    Json arguments;
    const char* expected;  // "" when a marker is expected
  };
  auto truth_with = [&](const char* key, Json value) {
    Json changed = semantic_truth;
    changed[key] = std::move(value);
    return changed;
  };
  auto args_with = [&](const char* key, Json value) {
    Json changed = semantic_args;
    changed[key] = std::move(value);
    return changed;
  };
  Json no_escalation = semantic_truth;
  no_escalation.erase("escalation");
  const std::vector<Case> cases = {
      {"error without point or record", "right_click", true, false, std::nullopt, Json::object(),
       "action_refused_before_target_resolution"},
      {"refused without point", "click", true, false, refused, Json::object(),
       "action_refused_before_target_resolution"},
      {"refused with a point", "double_click", true, true, refused, Json::object(),
       "action_refused_before_dispatch"},
      {"error with a point, no record", "click", true, true, std::nullopt, Json::object(), ""},
      {"semantic click", "click", false, false, semantic_truth, semantic_args,
       "semantic_action_without_point"},
      {"semantic, no attempts", "click", false, false, truth_with("attempts", Json::array()),
       semantic_args, "semantic_action_without_point"},
      {"semantic, null count", "click", false, false, truth_with("delivered_count", nullptr),
       semantic_args, "semantic_action_without_point"},
      {"not for right_click", "right_click", false, false, semantic_truth, semantic_args, ""},
      {"route", "click", false, false, truth_with("route", "dom"), semantic_args, ""},
      {"transport", "click", false, false, truth_with("transport", "xdotool"), semantic_args, ""},
      {"effect", "click", false, false, truth_with("effect", "partial"), semantic_args, ""},
      {"delivery differs", "click", false, false, truth_with("requested_delivery", "foreground"),
       semantic_args, ""},
      {"escalation set", "click", false, false,
       truth_with("escalation", Json{{"kind", "activate_target"}}), semantic_args, ""},
      {"escalation absent", "click", false, false, no_escalation, semantic_args, ""},
      {"a fallback", "click", false, false, truth_with("fallbacks", Json::array({1})),
       semantic_args, ""},
      {"delivered twice", "click", false, false, truth_with("delivered_count", 2), semantic_args,
       ""},
      {"attempt differs", "click", false, false,
       truth_with("attempts", Json::array({Json{{"transport", "linux_at_spi_action"},
                                                {"delivery", "foreground"}}})),
       semantic_args, ""},
      {"right button", "click", false, false, semantic_truth, args_with("button", "right"), ""},
      {"double count", "click", false, false, semantic_truth, args_with("click_count", 2), ""},
      {"modifiers", "click", false, false, semantic_truth,
       args_with("modifiers", Json::array({"shift"})), ""},
      {"raw", "click", false, false, semantic_truth, args_with("raw", true), ""},
      {"coordinates", "click", false, false, semantic_truth, args_with("x", 1), ""},
      {"no token", "click", false, false, semantic_truth, args_with("element_token", ""), ""},
      {"not a click", "scroll", true, false, std::nullopt, Json::object(), "not_a_click_action"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Json action =
        c.has_point ? Json{{"click_point", Json{{"x", 1}, {"y", 1}}}} : Json::object();
    const detail::ClickVerdict verdict =
        detail::classify_click(c.tool, c.is_error, c.has_point, c.truth, action, c.arguments);
    EXPECT_EQ(verdict.marker_expected, std::string_view(c.expected).empty());
    if (!verdict.marker_expected) {
      EXPECT_EQ(verdict.classification, c.expected);
    }
  }
}

TEST_F(Recording, TurnNumbersStartAgainAtOneAfterAStopAndAStart) {
  start();
  for (const char* expected : {"turn-00001", "turn-00002"}) {
    auto turn = begin("type_text", Json::object());
    ASSERT_TRUE(turn);
    EXPECT_EQ(turn->folder.filename(), expected);
  }
  EXPECT_EQ(session.current_state().next_turn, 3u);
  ASSERT_TRUE(session.stop_owner(std::nullopt));
  EXPECT_EQ(session.current_state().next_turn, 1u);
  EXPECT_FALSE(begin("type_text", Json::object()));  // nothing is recorded while stopped

  start(std::nullopt, 500, temp.path() / "second");
  auto turn = begin("type_text", Json::object());
  ASSERT_TRUE(turn);
  EXPECT_EQ(turn->folder, temp.path() / "second" / "turn-00001");
}

TEST_F(Recording, ATurnBegunBeforeARestartWritesNothingWhenItFinishes) {
  std::vector<std::string> warnings;
  diagnostics::Subscription listening([&warnings](std::string_view target, std::string_view text) {
    warnings.push_back(std::string(target) + ": " + std::string(text));
  });
  start();
  auto old_turn = begin("type_text", Json{{"pid", 4}});
  ASSERT_TRUE(old_turn);
  ASSERT_TRUE(session.stop_owner(std::nullopt));
  start(std::string("owner-b"));
  const RecordingState before = session.current_state();

  finish(*old_turn);
  EXPECT_FALSE(fs::exists(dir() / "turn-00001" / "action.json"));
  EXPECT_FALSE(fs::exists(dir() / "turn-00001" / "evidence.json"));
  const RecordingState after = session.current_state();
  EXPECT_TRUE(after.active);
  EXPECT_EQ(after.next_turn, before.next_turn);
  EXPECT_EQ(after.owner, "owner-b");
  EXPECT_FALSE(after.last_error);
  EXPECT_EQ(warnings, (std::vector<std::string>{
                          "recording: discarding a turn from an inactive recording generation"}));
}

TEST_F(Recording, AHangingSnapshotTimesOutAndTheNextTurnForItsPidIsBusy) {
  std::vector<std::string> warnings;
  diagnostics::Subscription listening([&warnings](std::string_view target, std::string_view text) {
    warnings.push_back(std::string(target) + ": " + std::string(text));
  });
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> calls = 0;
  std::mutex names_mutex;
  std::vector<std::string> thread_names;
  hooks.ax_snapshot.set([&, released](std::optional<std::uint64_t>, std::optional<std::int64_t>,
                                      StateCaptureBudget budget) {
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    {
      std::lock_guard lock(names_mutex);
      thread_names.emplace_back(name);
    }
    EXPECT_EQ(budget.ms, 500u);
    ++calls;
    calls.notify_all();
    released.wait();
    return std::optional<std::string>(R"({"nodes_visited":1})");
  });
  constexpr std::int64_t kPid = 90'001;
  start(std::nullopt, 500);

  std::optional<PendingTurn> first;
  async::spawn(io.get_executor(),
               session.begin_turn_with_refusal_hint("type_text", Json{{"pid", kPid}}, now(), {},
                                                    std::nullopt),
               [&first](async::TaskResult<std::optional<PendingTurn>> result) {
                 first = std::move(*result);
               });
  for (int i = 0; i < 1000 && sleeper.sleeping() == 0; ++i) {
    io.restart();
    io.poll();
  }
  ASSERT_EQ(sleeper.requests(), (std::vector<std::uint64_t>{1500}));
  calls.wait(0);  // the snapshot is under way
  sleeper.advance(1499);
  io.restart();
  io.poll();
  EXPECT_FALSE(first);
  sleeper.advance(1);
  io.restart();
  io.run();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->before.state.reason, "state_capture_timeout");
  EXPECT_EQ(detail::abandoned_state_captures(kPid), 1u);
  EXPECT_EQ(warnings, (std::vector<std::string>{
                          "recording: application-state capture for pid 90001 exceeded its 500 "
                          "ms budget; recording the turn without state"}));

  // While the first snapshot is still out, no other starts for the pid.
  finish(*first);
  auto second = begin("type_text", Json{{"pid", kPid}});
  ASSERT_TRUE(second);
  EXPECT_EQ(calls.load(), 1);
  const Json busy{{"status", "unavailable"}, {"classification", "state_capture_busy"}};
  EXPECT_EQ(evidence()["before"]["state"],
            (Json{{"status", "unavailable"}, {"classification", "state_capture_timeout"}}));
  EXPECT_EQ(evidence()["after"]["state"], busy);
  EXPECT_EQ(second->before.state.reason, "state_capture_busy");

  // Once it returns, its late result is dropped and the pid is free again.
  release.set_value();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (detail::abandoned_state_captures(kPid) != 0 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  ASSERT_EQ(detail::abandoned_state_captures(kPid), 0u);
  finish(*second);
  EXPECT_EQ(evidence("turn-00002")["after"]["state"],
            (Json{{"status", "captured"}, {"nodes_visited", 1}}));
  EXPECT_EQ(calls.load(), 2);
  std::lock_guard lock(names_mutex);
  EXPECT_EQ(thread_names, (std::vector<std::string>{"qor-rec-state", "qor-rec-state"}));
}

TEST_F(Recording, TheOwnerDecidesWhoRecordsAndWhoStops) {
  start(std::string("key-a"));
  EXPECT_FALSE(begin("type_text", Json::object(), std::nullopt, {"key-b", "transport-b"}));
  EXPECT_TRUE(begin("type_text", Json::object(), std::nullopt, {std::nullopt, "key-a"}));
  EXPECT_TRUE(begin("type_text", Json::object(), std::nullopt, {"key-a", std::nullopt}));

  ASSERT_TRUE(session.stop_owner(std::string("key-b")));
  EXPECT_TRUE(session.current_state().active);
  EXPECT_FALSE(fs::exists(dir() / "session.json"));
  ASSERT_TRUE(session.stop_owner(std::nullopt));
  EXPECT_FALSE(session.current_state().active);
  EXPECT_FALSE(session.current_state().owner);
  EXPECT_TRUE(fs::exists(dir() / "session.json"));

  start();
  EXPECT_TRUE(begin("type_text", Json::object(), std::nullopt, {"anyone", std::nullopt}));
  ASSERT_TRUE(session.stop_owner(std::string("key-a")));  // no owner to match
  EXPECT_TRUE(session.current_state().active);
  RecordingStart again;
  again.directory = temp.path() / "other";
  EXPECT_FALSE(session.start(std::move(again)));  // one recording at a time
  ASSERT_TRUE(session.stop_owner(std::nullopt));
}

TEST_F(Recording, AWriteFailureBecomesTheLastErrorAndTheCallGoesOn) {
  start();
  auto turn = begin("type_text", Json::object());
  ASSERT_TRUE(turn);
  fs::remove_all(turn->folder);
  {
    std::ofstream blocker(turn->folder);  // a file where the turn's folder goes
  }
  finish(*turn);
  const auto error = session.current_state().last_error;
  ASSERT_TRUE(error);
  EXPECT_NE(error->find("turn-00001"), std::string::npos) << *error;

  auto next = begin("type_text", Json::object());
  ASSERT_TRUE(next);
  finish(*next);
  EXPECT_TRUE(fs::exists(dir() / "turn-00002" / "evidence.json"));
  EXPECT_EQ(session.current_state().last_error, error);  // a success never clears it
}

TEST_F(Recording, ALinkWhereTheRecorderWritesIsRefusedNotFollowed) {
  // Another local user who can write into the recording folder plants a link where the recorder
  // is about to write, aimed at a file or folder of that user's choosing.
  install_desktop(hooks);
  const fs::path victim = temp.path() / "victim.txt";
  const fs::path victim_folder = temp.path() / "victim";
  fs::create_directory(victim_folder);
  const std::vector<std::string> names = {
      "",  // the recording folder itself
      "turn-00001",
      "turn-00001/before_state.json",
      "turn-00001/before.png",
      "turn-00001/action.tmp",
      "turn-00001/action.json",
      "turn-00001/after_state.json",
      "turn-00001/after.png",
      "turn-00001/click_source.png",
      "turn-00001/app_state.json",
      "turn-00001/screenshot.png",
      "turn-00001/click.png",
      "turn-00001/evidence.tmp",
      "turn-00001/evidence.json",
      "session.tmp",
      "session.json",
  };
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::string& name = names[i];
    SCOPED_TRACE(name.empty() ? "the recording folder" : name);
    std::ofstream(victim, std::ios::trunc) << "victim";
    const fs::path root = temp.path() / ("rec" + std::to_string(i));
    const fs::path planted = name.empty() ? root : root / name;
    const bool folder = name.empty() || name == "turn-00001";
    fs::create_directories(planted.parent_path());
    if (folder) {
      fs::create_directory_symlink(victim_folder, planted);
    } else {
      fs::create_symlink(victim, planted);
    }

    RecordingStart settings;
    settings.directory = root;
    const auto started = session.start(std::move(settings));
    if (name.empty()) {
      ASSERT_FALSE(started);
      EXPECT_NE(started.error().find(root.string()), std::string::npos) << started.error();
    } else {
      ASSERT_TRUE(started) << started.error();
      auto turn = begin("click", Json{{"pid", 42}, {"window_id", 7}, {"x", 10}, {"y", 20}});
      ASSERT_TRUE(turn);
      ASSERT_TRUE(turn->click_scope);
      turn->click_scope->store_image(png(100, 50), 10, 20);
      finish(*turn, Json{{"effect", "confirmed"}, {"route", "synthetic_events"}}, false);
      const auto stopped = session.stop_owner(std::nullopt);
      // Every name is refused with the recording's error; the summary's refusal also fails the
      // stop, which stops the recording all the same.
      const auto error = session.current_state().last_error;
      ASSERT_TRUE(error) << "refused with the recording's error";
      EXPECT_NE(error->find(planted.string()), std::string::npos) << *error;
      if (name.starts_with("session.")) {
        ASSERT_FALSE(stopped);
        EXPECT_EQ(stopped.error(), *error);
      } else {
        EXPECT_TRUE(stopped) << stopped.error();
      }
      EXPECT_FALSE(session.current_state().active);
    }

    EXPECT_TRUE(fs::is_symlink(planted)) << "the link stays as it was";
    EXPECT_EQ(read_file(victim), "victim");
    EXPECT_TRUE(fs::is_empty(victim_folder));
  }
}

TEST_F(Recording, ARecordingInAFolderUsedBeforeReplacesItsFilesWithoutWritingIntoThem) {
  install_desktop(hooks);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    start();
    auto turn = begin("type_text", Json{{"pid", 42}});
    ASSERT_TRUE(turn);
    finish(*turn, std::nullopt, false, "round " + std::to_string(round));
    ASSERT_TRUE(session.stop_owner(std::nullopt));
    EXPECT_FALSE(session.current_state().last_error);
    EXPECT_EQ(read_json(dir() / "turn-00001/action.json")["result_summary"],
              "round " + std::to_string(round));
    EXPECT_EQ(read_file(dir() / "turn-00001/before.png"), png(100, 50));
    if (round == 0) {
      // A second name for an old file: the next recording must leave it alone.
      fs::remove(dir() / "turn-00001/after.png");
      std::ofstream(temp.path() / "kept.png") << "kept";
      fs::create_hard_link(temp.path() / "kept.png", dir() / "turn-00001/after.png");
    }
  }
  EXPECT_EQ(read_file(temp.path() / "kept.png"), "kept");
}

class FakeVideo final : public VideoBackend {
 public:
  enum class Outcome { kWritten, kEmpty, kMissing, kNotFinalized, kFailed };
  FakeVideo(fs::path path, Outcome outcome) : path_(std::move(path)), outcome_(outcome) {}

  std::expected<VideoOutput, std::string> finish() override {
    if (outcome_ == Outcome::kFailed) {
      return std::unexpected("encoder exited with status 1");
    }
    if (outcome_ == Outcome::kWritten || outcome_ == Outcome::kEmpty) {
      std::ofstream(path_, std::ios::binary) << (outcome_ == Outcome::kWritten ? "mp4" : "");
    }
    return VideoOutput{path_, 4200, outcome_ != Outcome::kNotFinalized};
  }

 private:
  fs::path path_;
  Outcome outcome_;
};

class FakeCursor final : public CursorSampler {
 public:
  explicit FakeCursor(std::uint64_t samples) : samples_(samples) {}
  std::uint64_t stop() override { return samples_; }

 private:
  std::uint64_t samples_;
};

TEST_F(Recording, EachVideoOutcomeReachesSessionJsonAndTheStop) {
  struct Case {
    const char* name;
    FakeVideo::Outcome outcome;
    std::string error;  // with {} for the video's path; empty when the video is present
  };
  const std::vector<Case> cases = {
      {"written", FakeVideo::Outcome::kWritten, ""},
      {"empty", FakeVideo::Outcome::kEmpty, "finalized video is empty at {}"},
      {"missing", FakeVideo::Outcome::kMissing,
       "finalized video is missing at {}: No such file or directory"},
      {"not finalized", FakeVideo::Outcome::kNotFinalized, "video backend did not finalize {}"},
      {"failed", FakeVideo::Outcome::kFailed, "encoder exited with status 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = temp.path() / c.name;
    const fs::path video = folder / "recording.mp4";
    RecordingStart settings;
    settings.directory = folder;
    settings.video = std::make_unique<FakeVideo>(video, c.outcome);
    settings.cursor =
        std::make_unique<FakeCursor>(c.outcome == FakeVideo::Outcome::kWritten ? 3 : 0);
    ASSERT_TRUE(session.start(std::move(settings)));
    EXPECT_TRUE(session.current_state().video_active);
    clock.advance(1000);

    std::string error = c.error;
    if (auto at = error.find("{}"); at != std::string::npos) {
      error.replace(at, 2, video.string());
    }
    const auto stopped = session.stop_owner(std::nullopt);
    const Json summary = read_json(folder / "session.json");
    const RecordingState state = session.current_state();
    EXPECT_EQ(summary["schema_version"], 1);
    EXPECT_EQ(summary["started_at_monotonic_ms"], clock.wall_ms());  // the time of the stop
    EXPECT_FALSE(state.video_active);
    if (error.empty()) {
      EXPECT_TRUE(stopped);
      EXPECT_EQ(summary["video"], (Json{{"present", true},
                                        {"path", "recording.mp4"},
                                        {"absolute_path", video.string()},
                                        {"duration_ms", 4200},
                                        {"finalized", true}}));
      EXPECT_EQ(summary["cursor"], (Json{{"present", true}, {"sample_count", 3}}));
      EXPECT_EQ(state.video_path, video.string());
      EXPECT_EQ(state.cursor_sample_count, 3u);
    } else {
      ASSERT_FALSE(stopped);
      EXPECT_EQ(stopped.error(), "video finalization failed: " + error);
      EXPECT_EQ(summary["video"], (Json{{"present", false}, {"error", error}}));
      EXPECT_EQ(summary["cursor"], (Json{{"present", false}, {"sample_count", 0}}));
      EXPECT_EQ(state.last_error, error);
      EXPECT_FALSE(state.video_path);
    }
    EXPECT_FALSE(state.active);  // stopped all the same
  }
}

TEST(RecordingHelpers, TimesAndArguments) {
  base::FakeClock before_epoch(-5);
  EXPECT_EQ(now_ms(before_epoch), 0u);
  EXPECT_EQ(detail::seconds_text(0), "0.000");
  EXPECT_EQ(detail::seconds_text(1'700'000'000'007), "1700000000.007");
  EXPECT_EQ(strip_internal_keys(Json{{"_a", 1}, {"b", Json{{"_c", 2}}}}),
            (Json{{"b", Json{{"_c", 2}}}}));
  EXPECT_EQ(strip_internal_keys(Json::array({1})), Json::array({1}));
  EXPECT_TRUE(is_click_tool("double_click"));
  EXPECT_FALSE(is_click_tool("drag"));
}

}  // namespace
}  // namespace qor::core::recording
