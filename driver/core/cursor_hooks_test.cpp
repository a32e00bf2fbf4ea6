// Tests of the cursor hooks: the event sink with the begin and end events of a tool call, the
// input origin table, the cursor sampler and the picture-in-picture slot.
#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "driver/core/agent_cursor.h"
#include "driver/core/cursor_events.h"
#include "driver/core/cursor_sampler.h"
#include "driver/core/pip_hook.h"
#include "testing/json_text.h"

namespace qor::core {
namespace {

using base::json::Value;
using namespace cursor_events;

using fixtures::json_value;

class RecordingSink final : public CursorEventSink {
 public:
  void deliver(const CursorEvent& event) override {
    std::lock_guard lock(mutex);
    events.push_back(event);
  }
  std::mutex mutex;
  std::vector<CursorEvent> events;
};

// Installs a recording sink for one test and removes it after.
class CursorEventsTest : public ::testing::Test {
 protected:
  void SetUp() override { install_sink(sink); }
  void TearDown() override { install_sink(nullptr); }
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
};

constexpr std::uint8_t kClickAction = static_cast<std::uint8_t>(contract::CursorAction::kClick);

TEST_F(CursorEventsTest, BeginAndEndOfAClickWithATrimmedSession) {
  const auto guard =
      begin_tool("click", json_value(R"({"session":"  s1  ","_public_session_label":" L ","x":3,
                         "delivery_mode":"foreground"})"));
  ASSERT_TRUE(guard);
  EXPECT_EQ(guard->session, "s1");
  end_tool(guard);
  EXPECT_EQ(sink->events, (std::vector<CursorEvent>{SessionLabelEvent{"s1", "L"},
                                                    ToolEvent{"s1", 1, 1, kClickAction, 0},
                                                    ToolEvent{"s1", 2, 255, kClickAction, 1}}));
}

TEST_F(CursorEventsTest, TheSessionComesFromSessionElseTheReservedId) {
  EXPECT_TRUE(begin_tool("click", json_value(R"({"_session_id":"s2"})")));
  EXPECT_FALSE(begin_tool("click", json_value(R"({"session":5,"_session_id":"s2"})")));
  EXPECT_FALSE(begin_tool("click", json_value(R"({"session":" \n"})")));
  EXPECT_FALSE(begin_tool("click", json_value("{}")));
  EXPECT_EQ(sink->events, (std::vector<CursorEvent>{ToolEvent{"s2", 2, 3, kClickAction, 0}}));
  // A tool the cursor does not know gives no guard and no tool event.
  sink->events.clear();
  EXPECT_FALSE(
      begin_tool("no_such_tool", json_value(R"({"session":"s3","_public_session_label":"l"})")));
  EXPECT_EQ(sink->events, (std::vector<CursorEvent>{SessionLabelEvent{"s3", "l"}}));
  sink->events.clear();
  end_tool(std::nullopt);
  EXPECT_TRUE(sink->events.empty());
}

TEST_F(CursorEventsTest, StartSessionCarriesItsThemeAndMotionWhenTheyRead) {
  const auto guard =
      begin_tool("start_session", json_value(R"({"session":"s4","cursor_theme":{"theme_id":5},
                                 "cursor_motion":{"style":"classic"}})"));
  ASSERT_TRUE(guard);
  ASSERT_EQ(sink->events.size(), 2u);
  contract::CursorMotionSelection motion;
  motion.style = contract::CursorMotionStyle::kClassic;
  EXPECT_EQ(sink->events[0], CursorEvent(MotionEvent{"s4", motion}));
  EXPECT_EQ(std::get<ToolEvent>(sink->events[1]).cursor_action,
            static_cast<std::uint8_t>(contract::CursorAction::kSystem));

  sink->events.clear();
  begin_tool("start_session", json_value(R"({"session":"s4","cursor_theme":{"theme_id":"t"},
                                        "cursor_motion":[]})"));
  ASSERT_EQ(sink->events.size(), 2u);
  EXPECT_EQ(std::get<ThemeEvent>(sink->events[0]).theme.theme_id, "t");
  // Theme and motion belong to start_session only.
  sink->events.clear();
  begin_tool("click", json_value(R"({"session":"s4","cursor_theme":{"theme_id":"t"}})"));
  EXPECT_EQ(sink->events.size(), 1u);
}

TEST(CursorEventsWithoutSink, EventsAreDroppedAndTheGuardStillGiven) {
  install_sink(nullptr);
  EXPECT_TRUE(begin_tool("click", json_value(R"({"session":"s1"})")));
}

// A sink that emits from inside its delivery: the slot's lock is not held while it runs.
class ReentrantSink final : public CursorEventSink {
 public:
  void deliver(const CursorEvent& event) override {
    ++delivered;
    if (delivered == 1) {
      emit(event);
      install_sink(nullptr);
    }
  }
  int delivered = 0;
};

TEST(CursorEventsReentry, ASinkMayEmitAndReplaceItself) {
  auto sink = std::make_shared<ReentrantSink>();
  install_sink(sink);
  emit(SessionLabelEvent{"s", "l"});
  emit(SessionLabelEvent{"s", "l"});
  EXPECT_EQ(sink->delivered, 2);
}

TEST(AgentCursorOrigins, MarksAndUnmarksButNeverTheDefaultKeys) {
  using agent_cursor::InputOrigin;
  agent_cursor::set_input_origin("origin-a", InputOrigin::kAgent);
  EXPECT_TRUE(agent_cursor::is_agent_input("origin-a"));
  agent_cursor::set_input_origin("origin-a", InputOrigin::kPerson);
  EXPECT_FALSE(agent_cursor::is_agent_input("origin-a"));
  agent_cursor::set_input_origin("default", InputOrigin::kAgent);
  agent_cursor::set_input_origin("", InputOrigin::kAgent);
  EXPECT_FALSE(agent_cursor::is_agent_input("default"));
  EXPECT_FALSE(agent_cursor::is_agent_input(""));
}

TEST(CursorSamplerStop, GivesTheThreadsCountOrZero) {
  CursorSampler sampler([](const std::atomic<bool>& stop) {
    std::uint64_t samples = 0;
    while (!stop.load(std::memory_order_relaxed)) ++samples;
    return samples + 1;
  });
  EXPECT_GE(CursorSampler::stop(std::move(sampler)), 1u);
  EXPECT_EQ(CursorSampler::stop(CursorSampler()), 0u);
  EXPECT_EQ(CursorSampler::stop(CursorSampler([](const std::atomic<bool>&) -> std::uint64_t {
              throw std::runtime_error("sampling failed");
            })),
            0u);
  // A sampler dropped without a stop is stopped and joined.
  {
    CursorSampler dropped([](const std::atomic<bool>& stop) {
      while (!stop.load()) {
      }
      return std::uint64_t{1};
    });
  }
}

TEST(PipHook, FramesAreDroppedUntilTheSlotIsFilledOnce) {
  pip_hook::push_pip_frame({{1, 2}, "before", 1});
  EXPECT_FALSE(pip_hook::pip_enabled());
  EXPECT_FALSE(pip_hook::install_pip_push(nullptr));
  // The slot outlives the test: the function owns what it records.
  auto labels = std::make_shared<std::vector<std::string>>();
  ASSERT_TRUE(pip_hook::install_pip_push(
      [labels](pip_hook::PipFrame frame) { labels->push_back(frame.label); }));
  EXPECT_TRUE(pip_hook::pip_enabled());
  EXPECT_FALSE(pip_hook::install_pip_push([](pip_hook::PipFrame) {}));
  pip_hook::push_pip_frame({{1, 2}, "after", 2});
  EXPECT_EQ(*labels, std::vector<std::string>{"after"});
}

}  // namespace
}  // namespace qor::core
