// Tests of the single-instance claim and hand-over within one process: the lock and the socket
// are real, the peer is this process (the same user).
#include "platform/webview/gtk/single_instance.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>

namespace platform::webview::gtk {
namespace {

using namespace std::chrono_literals;

// Runs claims against real lock files and sockets in a new folder for each fixture test, and
// checks the message decoding and the choice of runtime folder on their own. Two claims can
// compete inside one process because flock() locks belong to each open() of the file, not to the
// process. serve() starts the instance's thread, which fills received_ under mutex_ while the test
// thread is blocked in a second claim or a recv(). Instances are locals of the test bodies, so
// their threads have ended before TearDown() removes the folder and the fixture's members go.
class SingleInstanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp() writes the final name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/veldro-instance-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    folder_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }

  void serve(SingleInstance& instance) {
    // The callback keeps `this` and runs on the instance's thread, so the fixture has to outlive
    // the instance.
    instance.serve([this](Handover handover) {
      std::lock_guard lock(mutex_);
      received_.push_back(std::move(handover));
      arrived_.notify_all();
    });
  }

  std::filesystem::path folder_;
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<Handover> received_;
};

TEST_F(SingleInstanceTest, ASecondClaimHandsItsLaunchToTheFirst) {
  auto first = SingleInstance::claim("app.test", folder_, {{"app"}, "/"});
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ((*first)->role(), SingleInstance::Role::kPrimary);
  serve(**first);

  // Blocks until the first instance's thread acknowledges. The space and the non-ASCII letter show
  // that arguments arrive whole, neither split nor altered.
  auto second = SingleInstance::claim("app.test", folder_, {{"app", "--open", "ü x"}, "/home"});
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_EQ((*second)->role(), SingleInstance::Role::kHandedOver);
  std::unique_lock lock(mutex_);
  ASSERT_EQ(received_.size(), 1u);  // acknowledged only after delivery
  EXPECT_EQ(received_[0].argv, (std::vector<std::string>{"app", "--open", "ü x"}));
  EXPECT_EQ(received_[0].cwd, "/home");

  struct stat st {};
  ASSERT_EQ(::stat((folder_ / "app.test.sock").c_str(), &st), 0);
  // Read, write and execute bits of group and others must all be clear, which the umask around
  // bind() brings about.
  EXPECT_EQ(st.st_mode & 077, 0u);
}

// `first` stays alive through the second claim, so it is close() and not the destructor that must
// have released the lock.
TEST_F(SingleInstanceTest, AfterCloseTheNextLaunchIsPrimaryAgain) {
  auto first = SingleInstance::claim("app.test", folder_, {{"app"}, "/"});
  ASSERT_TRUE(first);
  serve(**first);
  (*first)->close();
  auto next = SingleInstance::claim("app.test", folder_, {{"app"}, "/"});
  ASSERT_TRUE(next) << next.error().text();
  EXPECT_EQ((*next)->role(), SingleInstance::Role::kPrimary);
}

// An instance that ends, closed or destroyed, leaves neither its socket nor its lock file.
TEST_F(SingleInstanceTest, AnInstanceThatEndsLeavesNothingInItsFolder) {
  // One round ends the instance by close(), the other by its destructor alone, with the serving
  // thread running both times.
  for (const bool closed : {true, false}) {
    {
      auto first = SingleInstance::claim("app.test", folder_, {{"app"}, "/"});
      ASSERT_TRUE(first) << first.error().text();
      ASSERT_EQ((*first)->role(), SingleInstance::Role::kPrimary);
      serve(**first);
      EXPECT_TRUE(std::filesystem::exists(folder_ / "app.test.lock"));
      if (closed) (*first)->close();
    }
    EXPECT_TRUE(std::filesystem::is_empty(folder_)) << (closed ? "closed" : "destroyed");
    // And the next launch is primary again.
    auto next = SingleInstance::claim("app.test", folder_, {{"app"}, "/"});
    // `next` ends with the round and clears its files, so the second round starts from an empty
    // folder too.
    ASSERT_TRUE(next) << next.error().text();
    EXPECT_EQ((*next)->role(), SingleInstance::Role::kPrimary);
  }
}

TEST_F(SingleInstanceTest, ASocketLeftByAnInstanceThatEndedIsReplaced) {
  // A bound socket file with nobody listening, and no lock held.
  const std::string path = (folder_ / "app.test.sock").string();
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", path.c_str());
  // The socket file outlives its descriptor. A bind() to the same path would fail with EADDRINUSE
  // if claim() did not remove the file first.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ::close(fd);

  auto claimed = SingleInstance::claim("app.test", folder_, {{"app"}, "/"});
  ASSERT_TRUE(claimed) << claimed.error().text();
  EXPECT_EQ((*claimed)->role(), SingleInstance::Role::kPrimary);
}

TEST_F(SingleInstanceTest, GarbageOnTheSocketIsNeitherDeliveredNorAcknowledged) {
  auto first = SingleInstance::claim("app.test", folder_, {{"app"}, "/"});
  ASSERT_TRUE(first);
  serve(**first);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof(address.sun_path), "%s",
                (folder_ / "app.test.sock").c_str());
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  // Well-formed JSON with both expected members, so only the extra one can cause the refusal.
  const std::string junk = R"({"argv":["a"],"cwd":"/","extra":1})";
  ASSERT_EQ(::send(fd, junk.data(), junk.size(), 0), static_cast<ssize_t>(junk.size()));
  ::shutdown(fd, SHUT_WR);
  char reply[8];
  // Waits until the server closes the connection. By then the message has been dealt with, so the
  // check of received_ below does not race with a late delivery.
  EXPECT_EQ(::recv(fd, reply, sizeof(reply), 0), 0);  // closed without "ok"
  ::close(fd);
  std::lock_guard lock(mutex_);
  EXPECT_TRUE(received_.empty());
}

TEST_F(SingleInstanceTest, NamesThatAreNotOneSafeWordAreRefused) {
  // In turn: empty, a leading dot with a slash, a slash alone, a leading dot alone, and a space.
  for (const char* name : {"", "../x", "a/b", ".hidden", "a b"}) {
    EXPECT_FALSE(SingleInstance::claim(name, folder_, {{"app"}, "/"})) << name;
  }
}

TEST(HandoverTest, MessagesAreReadStrictly) {
  struct Case {
    const char* text;
    bool ok;
  };
  // An empty argv and an empty cwd are accepted, as only their types are checked. A repeated
  // member is refused instead of letting one of the two values win.
  const Case cases[] = {
      {R"({"argv":["a","b"],"cwd":"/x"})", true},
      {R"({"argv":[],"cwd":""})", true},
      {R"({"argv":["a"],"cwd":"/","more":true})", false},
      {R"({"argv":[1],"cwd":"/"})", false},
      {R"({"argv":"a","cwd":"/"})", false},
      {R"({"argv":["a"]})", false},
      {R"({"argv":["a"],"cwd":"/","cwd":"/y"})", false},
      {R"(["a"])", false},
      {"", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decode_handover(c.text).has_value(), c.ok) << c.text;
  }
  // Non-ASCII text has to survive encoding and decoding unchanged.
  auto round = decode_handover(encode_handover({{"a", "ñ"}, "/tmp"}));
  ASSERT_TRUE(round);
  EXPECT_EQ(round->argv, (std::vector<std::string>{"a", "ñ"}));
}

TEST(RuntimeFolderTest, AFolderOthersMayWriteIsNotUsed) {
  char pattern[] = "/tmp/veldro-runtime-test-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  ::chmod(pattern, 0777);
  const char* saved = std::getenv("XDG_RUNTIME_DIR");
  // Copied because setenv() may invalidate the text that getenv() points to.
  const std::string kept = saved ? saved : "";
  ::setenv("XDG_RUNTIME_DIR", pattern, 1);
  auto folder = runtime_folder();
  ASSERT_TRUE(folder) << folder.error().text();
  // 0777 & 022 leaves 022, so the folder is passed over without an error and the one under the
  // temporary folder is returned.
  EXPECT_NE(*folder, std::filesystem::path(pattern));
  struct stat st {};
  ASSERT_EQ(::lstat(folder->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 077, 0u);

  ::chmod(pattern, 0700);
  // The same folder at 0700 is now taken: the mode is looked at on each call, not remembered.
  folder = runtime_folder();
  ASSERT_TRUE(folder);
  EXPECT_EQ(*folder, std::filesystem::path(pattern));
  // An unset variable is unset again, not left as an empty string, so later tests find the
  // environment as it was.
  if (saved) {
    ::setenv("XDG_RUNTIME_DIR", kept.c_str(), 1);
  } else {
    ::unsetenv("XDG_RUNTIME_DIR");
  }
  std::filesystem::remove_all(pattern);
}

}  // namespace
}  // namespace platform::webview::gtk
