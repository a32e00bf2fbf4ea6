// The task model: locks that suspend tasks, cancellation at suspension points, one-shot values,
// timeouts over a fake sleeper, and per-task values.
#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <atomic>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "driver/core/async/lock.h"
#include "driver/core/async/oneshot.h"
#include "driver/core/async/sleeper.h"
#include "driver/core/async/task.h"
#include "driver/core/async/task_context.h"
#include "driver/core/async/timeout.h"

namespace qor::core::async {
namespace {

// Runs every handler that is ready, without waiting for time to pass.
void drain(asio::io_context& io) {
  io.restart();
  io.poll();
}

Task<void> yield_once() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

// Records how each spawned task ended.
struct Ends {
  std::vector<std::string> log;
  auto recorder(std::string name) {
    return [this, name](TaskResult<void> result) {
      if (result) {
        log.push_back(name + ":done");
      } else if (result.error().kind == TaskEnd::Kind::kCancelled) {
        log.push_back(name + ":cancelled");
      } else {
        log.push_back(name + ":failed:" + result.error().message);
      }
    };
  }
};

enum class Take { kMutex, kShared, kExclusive };

// Takes the mutex or the gate, notes it, then holds it until `release` is set.
Task<void> hold(AsyncMutex& mutex, AsyncRwGate& gate, Take take, std::vector<std::string>& order,
                std::string name, Oneshot<bool> release) {
  LockGuard guard;
  if (take == Take::kMutex) {
    guard = co_await mutex.lock();
  } else if (take == Take::kShared) {
    guard = co_await gate.lock_shared();
  } else {
    guard = co_await gate.lock_exclusive();
  }
  order.push_back(name);
  co_await release.wait();
}

// Holders of one mutex and one gate, each started and released by name.
class HoldersTest : public ::testing::Test {
 protected:
  TaskHandle start(const std::string& name, Take take = Take::kMutex) {
    TaskHandle handle =
        spawn(io_.get_executor(), hold(mutex_, gate_, take, order_, name, releases_[name]),
              ends_.recorder(name));
    drain(io_);
    return handle;
  }
  void release(const std::string& name) {
    releases_[name].set(true);
    drain(io_);
  }
  std::vector<std::string> order() const { return order_; }

  asio::io_context io_;
  AsyncMutex mutex_;
  AsyncRwGate gate_;
  std::vector<std::string> order_;
  Ends ends_;
  std::map<std::string, Oneshot<bool>> releases_;
};

using Order = std::vector<std::string>;

TEST_F(HoldersTest, WaitersTakeTheMutexInArrivalOrder) {
  start("a");
  start("b");
  start("c");
  EXPECT_EQ(order(), Order{"a"});
  EXPECT_EQ(mutex_.waiting(), 2u);
  EXPECT_FALSE(mutex_.try_lock());

  release("a");
  EXPECT_EQ(order(), (Order{"a", "b"}));
  release("b");
  release("c");
  EXPECT_EQ(order(), (Order{"a", "b", "c"}));
  EXPECT_EQ(ends_.log, (Order{"a:done", "b:done", "c:done"}));
  EXPECT_TRUE(mutex_.try_lock());
}

TEST_F(HoldersTest, ACancelledWaiterTakesNothingAndTheNextOneGetsTheMutex) {
  start("a");
  TaskHandle b = start("b");
  start("c");
  b.cancel();
  drain(io_);
  EXPECT_EQ(ends_.log, Order{"b:cancelled"});
  EXPECT_EQ(mutex_.waiting(), 1u);

  release("a");
  EXPECT_EQ(order(), (Order{"a", "c"}));
}

TEST_F(HoldersTest, AHolderCancelledWhileWaitingElsewhereReleasesTheMutex) {
  TaskHandle a = start("a");
  start("b");
  a.cancel();
  drain(io_);
  EXPECT_EQ(order(), (Order{"a", "b"}));
  EXPECT_EQ(ends_.log, Order{"a:cancelled"});
}

TEST(AsyncMutex, AFreeMutexIsTakenWithoutSuspending) {
  asio::io_context io;
  AsyncMutex mutex;
  bool taken = false;
  auto task = [&]() -> Task<void> {
    LockGuard guard = co_await mutex.lock();
    taken = guard.owns_lock();
  };
  spawn(io.get_executor(), task(), [](TaskResult<void>) {});
  // Starting the task is one handler; taking a free mutex adds none.
  io.run_one();
  EXPECT_TRUE(taken);
}

TEST_F(HoldersTest, SharedHoldersRunTogetherAndAnExclusiveWaiterKeepsLaterOnesOut) {
  start("r1", Take::kShared);
  start("r2", Take::kShared);
  start("w", Take::kExclusive);
  start("r3", Take::kShared);
  EXPECT_EQ(order(), (Order{"r1", "r2"}));
  EXPECT_FALSE(gate_.try_lock_shared());

  release("r1");
  EXPECT_EQ(order(), (Order{"r1", "r2"}));
  release("r2");
  EXPECT_EQ(order(), (Order{"r1", "r2", "w"}));
  release("w");
  EXPECT_EQ(order(), (Order{"r1", "r2", "w", "r3"}));
}

TEST_F(HoldersTest, CancellingAWaitingExclusiveHolderLetsTheSharedOnesBehindItIn) {
  start("r1", Take::kShared);
  TaskHandle writer = start("w", Take::kExclusive);
  start("r2", Take::kShared);
  EXPECT_EQ(order(), Order{"r1"});

  writer.cancel();
  drain(io_);
  EXPECT_EQ(order(), (Order{"r1", "r2"}));
  EXPECT_EQ(gate_.waiting(), 0u);
}

TEST(Oneshot, TheFirstValueWinsAndEveryWaiterReceivesIt) {
  asio::io_context io;
  Oneshot<std::string> cell;
  std::vector<std::string> seen;
  auto waiter = [&]() -> Task<void> { seen.push_back(co_await cell.wait()); };
  spawn(io.get_executor(), waiter(), [](TaskResult<void>) {});
  spawn(io.get_executor(), waiter(), [](TaskResult<void>) {});
  drain(io);
  EXPECT_TRUE(seen.empty());
  EXPECT_TRUE(cell.set("first"));
  EXPECT_FALSE(cell.set("second"));
  spawn(io.get_executor(), waiter(), [](TaskResult<void>) {});
  drain(io);
  EXPECT_EQ(seen, (std::vector<std::string>{"first", "first", "first"}));
}

TEST(Oneshot, AWaitOnACellNobodyCanSetAnyMoreEndsAsCancelled) {
  asio::io_context io;
  Ends ends;
  {
    Oneshot<bool> dropped;
    spawn(
        io.get_executor(),
        [](const Oneshot<bool>& cell) -> Task<void> { co_await cell.wait(); }(dropped),
        ends.recorder("cell"));
    drain(io);
  }
  drain(io);
  EXPECT_EQ(ends.log, (std::vector<std::string>{"cell:cancelled"}));
}

TEST(Spawn, ATaskEndsWithItsValueCancelledOrFailed) {
  asio::io_context io;
  std::vector<std::string> log;
  auto value = []() -> Task<int> { co_return 7; };
  auto failing = []() -> Task<int> {
    co_await yield_once();
    throw std::runtime_error("broken");
  };
  Oneshot<int> never;
  auto report = [&](TaskResult<int> result) {
    if (result) {
      log.push_back(std::to_string(*result));
    } else {
      log.push_back(result.error().kind == TaskEnd::Kind::kCancelled ? "cancelled"
                                                                     : result.error().message);
    }
  };
  spawn(io.get_executor(), value(), report);
  drain(io);
  spawn(io.get_executor(), failing(), report);
  drain(io);
  TaskHandle waiting = spawn(io.get_executor(), never.wait(), report);
  drain(io);
  waiting.cancel();
  drain(io);
  EXPECT_EQ(log, (std::vector<std::string>{"7", "broken", "cancelled"}));
}

TEST(Spawn, ACancelledTaskRunsOnUntilItsNextSuspensionPoint) {
  asio::io_context io;
  std::vector<std::string> steps;
  Oneshot<bool> go, never;
  auto task = [&]() -> Task<void> {
    co_await go.wait();
    steps.push_back("resumed");
    co_await never.wait();
    steps.push_back("after the next suspension");
  };
  Ends ends;
  TaskHandle handle = spawn(io.get_executor(), task(), ends.recorder("t"));
  drain(io);
  // The value arrives first, so the task resumes and runs up to its next wait, where the
  // cancellation that follows ends it.
  go.set(true);
  handle.cancel();
  drain(io);
  EXPECT_EQ(steps, (std::vector<std::string>{"resumed"}));
  EXPECT_EQ(ends.log, (std::vector<std::string>{"t:cancelled"}));
}

TEST(Spawn, ATaskCancelledBetweenWaitsStopsWhenItNextAwaitsATask) {
  asio::io_context io;
  std::vector<std::string> steps;
  Ends ends;
  TaskHandle handle;
  auto task = [&]() -> Task<void> {
    handle.cancel();
    // asio's post cannot be cancelled: the task comes back from it, cancelled.
    co_await yield_once();
    steps.push_back("back from the post");
    co_await yield_once();
    steps.push_back("never");
  };
  handle = spawn(io.get_executor(), task(), ends.recorder("t"));
  drain(io);
  EXPECT_EQ(steps, (std::vector<std::string>{"back from the post"}));
  EXPECT_EQ(ends.log, (std::vector<std::string>{"t:cancelled"}));
}

// A task is only queued by spawn, also when spawn is called on a thread of the executor, and its
// completion rides along with its last step instead of going round the scheduler once more.
TEST(Spawn, QueuesTheTaskAndCompletesItInItsLastStep) {
  asio::io_context io;
  std::vector<std::string> log;
  auto task = [&]() -> Task<int> {
    log.push_back("task");
    co_return 1;
  };
  asio::post(io, [&] {
    spawn(io.get_executor(), task(), [&](TaskResult<int>) { log.push_back("done"); });
    log.push_back("spawned");
  });
  io.restart();
  EXPECT_EQ(io.poll(), 2u);  // the handler above, then the task with its completion
  EXPECT_EQ(log, (std::vector<std::string>{"spawned", "task", "done"}));
}

TEST(WithTimeout, GivesTheChildsValueOrNothingOnceTheLimitPasses) {
  asio::io_context io;
  base::FakeClock clock;
  FakeAsyncSleeper sleeper(clock);
  Oneshot<int> answer;
  std::vector<std::string> log;
  auto waiter = [&](Oneshot<int> source) -> Task<void> {
    auto value = co_await with_timeout(source.wait(), sleeper, 1000);
    log.push_back(value ? std::to_string(*value) : "timed out");
  };
  spawn(io.get_executor(), waiter(answer), [](TaskResult<void>) {});
  drain(io);
  answer.set(5);
  drain(io);

  Oneshot<int> silent;
  spawn(io.get_executor(), waiter(silent), [](TaskResult<void>) {});
  drain(io);
  sleeper.advance(999);
  drain(io);
  EXPECT_EQ(log, (std::vector<std::string>{"5"}));
  sleeper.advance(1);
  drain(io);
  EXPECT_EQ(log, (std::vector<std::string>{"5", "timed out"}));
  EXPECT_EQ(sleeper.requests(), (std::vector<std::uint64_t>{1000, 1000}));
}

TEST(WithTimeout, DoesNotWaitForAChildThatIgnoresCancellation) {
  asio::io_context io;
  base::FakeClock clock;
  FakeAsyncSleeper sleeper(clock);
  Oneshot<bool> child_released;
  bool child_finished = false;
  // Swallows its cancellation and goes on waiting.
  auto stubborn = [&]() -> Task<int> {
    try {
      co_await child_released.wait();
    } catch (...) {
    }
    co_await asio::this_coro::reset_cancellation_state();
    co_await child_released.wait();
    child_finished = true;
    co_return 1;
  };
  std::optional<std::optional<int>> result;
  auto waiter = [&]() -> Task<void> { result = co_await with_timeout(stubborn(), sleeper, 10); };
  spawn(io.get_executor(), waiter(), [](TaskResult<void>) {});
  drain(io);
  sleeper.advance(10);
  drain(io);
  ASSERT_TRUE(result.has_value());
  EXPECT_FALSE(result->has_value());
  EXPECT_FALSE(child_finished);
  child_released.set(true);
  drain(io);
  EXPECT_TRUE(child_finished);
}

TEST(WithTimeout, CancellingTheCallerCancelsTheChild) {
  asio::io_context io;
  base::FakeClock clock;
  FakeAsyncSleeper sleeper(clock);
  Oneshot<int> never;
  Ends ends;
  bool child_cancelled = false;
  auto child = [&]() -> Task<int> {
    try {
      co_return co_await never.wait();
    } catch (...) {
      child_cancelled = true;
      throw;
    }
  };
  auto waiter = [&]() -> Task<void> { co_await with_timeout(child(), sleeper, 1000); };
  TaskHandle handle = spawn(io.get_executor(), waiter(), ends.recorder("caller"));
  drain(io);
  handle.cancel();
  drain(io);
  EXPECT_EQ(ends.log, (std::vector<std::string>{"caller:cancelled"}));
  EXPECT_TRUE(child_cancelled);
}

TEST(WithTimeout, AnExceptionOfTheChildReachesTheCaller) {
  asio::io_context io;
  base::FakeClock clock;
  FakeAsyncSleeper sleeper(clock);
  auto child = []() -> Task<int> {
    co_await yield_once();
    throw std::runtime_error("provider broke");
  };
  Ends ends;
  auto waiter = [&]() -> Task<void> { co_await with_timeout(child(), sleeper, 1000); };
  spawn(io.get_executor(), waiter(), ends.recorder("caller"));
  drain(io);
  EXPECT_EQ(ends.log, (std::vector<std::string>{"caller:failed:provider broke"}));
}

// A task that waits on a cell it holds itself is freed with its execution context.
TEST(Shutdown, DestroyingTheContextUnwindsTasksWaitingOnTheirOwnPrimitives) {
  struct Mark {
    bool& unwound;
    ~Mark() { unwound = true; }
  };
  auto waiter = [](Oneshot<bool> cell, bool& unwound) -> Task<void> {
    Mark mark{unwound};
    co_await cell.wait();
  };
  bool unwound = false;
  {
    asio::io_context io;
    spawn(io.get_executor(), waiter(Oneshot<bool>(), unwound), [](TaskResult<void>) {});
    drain(io);
    EXPECT_FALSE(unwound);
  }
  EXPECT_TRUE(unwound);
}

TEST(TaskContext, AnInnerValueHidesAnOuterOneOnlyForTheContextThatCarriesIt) {
  static const TaskKey<std::string> kScope{"SCOPE"};
  static const TaskKey<int> kDepth{"DEPTH"};
  const TaskContext empty;
  const TaskContext outer = empty.with(kScope, std::string("outer"));
  const TaskContext inner = outer.with(kScope, std::string("inner")).with(kDepth, 2);
  EXPECT_EQ(empty.get(kScope), nullptr);
  EXPECT_EQ(*outer.get(kScope), "outer");
  EXPECT_EQ(outer.get(kDepth), nullptr);
  EXPECT_EQ(*inner.get(kScope), "inner");
  EXPECT_EQ(*inner.get(kDepth), 2);
}

// Tasks on two worker threads: the mutex admits one holder at a time, and each task's own
// values stay with it whichever thread resumes it.
TEST(AsyncMutex, ExcludesHoldersAcrossWorkerThreads) {
  static const TaskKey<int> kIndex{"INDEX"};
  asio::thread_pool pool(2);
  AsyncMutex mutex;
  std::atomic<int> holders{0};
  std::atomic<int> overlaps{0};
  std::atomic<int> mixed_up{0};
  std::atomic<int> done{0};
  constexpr int kTasks = 64;
  auto task = [&](TaskContext context, int index) -> Task<void> {
    for (int round = 0; round < 20; ++round) {
      LockGuard guard = co_await mutex.lock();
      if (holders.fetch_add(1) != 0) {
        overlaps.fetch_add(1);
      }
      co_await yield_once();
      holders.fetch_sub(1);
      guard.unlock();
      co_await yield_once();
      if (*context.get(kIndex) != index) {
        mixed_up.fetch_add(1);
      }
    }
  };
  for (int i = 0; i < kTasks; ++i) {
    spawn(pool.get_executor(), task(TaskContext().with(kIndex, i), i),
          [&](TaskResult<void>) { done.fetch_add(1); });
  }
  pool.join();
  EXPECT_EQ(done.load(), kTasks);
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(mixed_up.load(), 0);
}

}  // namespace
}  // namespace qor::core::async
