// The tool index's first build raced from several threads at once: every caller waits for the
// one build and sees the same complete table. Its own executable, so that nothing has built the
// index before the race starts; under ThreadSanitizer where the build allows it.
#include <gtest/gtest.h>

#include <latch>
#include <thread>
#include <vector>

#include "driver/contract/tool_index.h"

namespace qor::contract {
namespace {

TEST(ToolIndexRace, FirstBuildFromManyThreads) {
  constexpr int kThreads = 8;
  std::latch start(kThreads);
  std::vector<const ToolIndex*> seen(kThreads, nullptr);
  std::vector<std::string> results(kThreads);
  std::vector<std::jthread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      // Each thread reaches the index by a different door.
      switch (i % 3) {
        case 0:
          results[i] = tool_capabilities("click")->front();
          break;
        case 1: {
          auto checked =
              validate_success_output("end_session", Json{{"session", "a"}, {"active", true}});
          results[i] = checked ? "passed" : checked.error();
          break;
        }
        default:
          results[i] = std::to_string(tool_index().size());
      }
      seen[i] = &tool_index();
    });
  }
  threads.clear();
  for (int i = 0; i < kThreads; ++i) {
    EXPECT_EQ(seen[i], seen[0]);
    const char* expected[] = {"input.pointer.click", "active must be false", "29"};
    EXPECT_EQ(results[i], expected[i % 3]) << i;
  }
}

}  // namespace
}  // namespace qor::contract
