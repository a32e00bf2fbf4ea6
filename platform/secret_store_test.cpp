// Tests of the secret stores: the fake's keychain behaviour and scripting, and the Secret Service
// store against a real gnome-keyring in a private D-Bus session.
#include "platform/secret_store.h"

#include <gtest/gtest.h>
#include <libsecret/secret.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/crypto.h"
#include "testing/child.h"

namespace platform {
namespace {

using Op = FakeSecretStore::Op;

const SecretName kName{"Veldro/Enterprise/" + std::string(64, 'a'), "Veldro enterprise access"};
const SecretName kOtherService{"Veldro/Enterprise/" + std::string(64, 'b'), kName.account};

TEST(FakeSecretStoreTest, BehavesLikeAKeychain) {
  FakeSecretStore store;
  EXPECT_EQ(store.find(kName).status, SecretStatus::kNotFound);
  EXPECT_EQ(store.update(kName, "one"), SecretStatus::kNotFound);
  EXPECT_EQ(store.add(kName, "one"), SecretStatus::kOk);
  EXPECT_EQ(store.add(kName, "two"), SecretStatus::kDuplicate);
  EXPECT_EQ(store.update(kName, "three"), SecretStatus::kOk);
  EXPECT_EQ(store.find(kName).data, "three");
  EXPECT_EQ(store.find(kOtherService).status, SecretStatus::kNotFound);
  EXPECT_EQ(store.remove(kName), SecretStatus::kOk);
  EXPECT_EQ(store.remove(kName), SecretStatus::kNotFound);
  EXPECT_EQ(store.calls().size(), 9u);
}

TEST(FakeSecretStoreTest, ScriptedAnswersAreUsedOncePerOperationInOrder) {
  FakeSecretStore store;
  store.put(kName, "kept");
  store.script(Op::kUpdate, SecretStatus::kFailure);
  store.script(Op::kFind, SecretStatus::kOk, std::nullopt);
  store.script(Op::kUpdate, SecretStatus::kNotFound);
  EXPECT_EQ(store.update(kName, "x"), SecretStatus::kFailure);
  EXPECT_EQ(store.update(kName, "x"), SecretStatus::kNotFound);
  EXPECT_EQ(store.update(kName, "y"), SecretStatus::kOk);  // script used up
  const auto found = store.find(kName);
  EXPECT_EQ(found.status, SecretStatus::kOk);
  EXPECT_EQ(found.data, std::nullopt);
  EXPECT_EQ(store.item(kName), "y");
}

TEST(FakeSecretStoreTest, HookRunsBeforeEachCall) {
  FakeSecretStore store;
  store.before_each_call([&](Op op, const SecretName& name) {
    if (op == Op::kAdd) store.put(name, "theirs");
  });
  EXPECT_EQ(store.add(kName, "ours"), SecretStatus::kDuplicate);
  EXPECT_EQ(store.item(kName), "theirs");
}

// A held store keeps every call waiting; resumed, it runs them in the order they came, each with
// the answer the store gives when it runs. A store that answers every call alike touches no item.
TEST(FakeSecretStoreTest, HeldCallsRunInTheOrderTheyCameOnceResumed) {
  FakeSecretStore store;
  store.hold();
  std::vector<std::thread> callers;
  for (const char* data : {"one", "two", "three"}) {
    const std::size_t before = store.waiting();
    callers.emplace_back([&store, data] { (void)store.add(kName, data); });
    while (store.waiting() == before) std::this_thread::yield();  // it came before the next
  }
  callers.emplace_back([&store] { (void)store.remove(kName); });
  while (store.waiting() < 4) std::this_thread::yield();
  EXPECT_TRUE(store.calls().empty());
  store.script(Op::kAdd, SecretStatus::kNotFound);  // the first add's, when it runs
  store.resume();
  for (auto& caller : callers) caller.join();
  EXPECT_EQ(store.calls(), (std::vector<Op>{Op::kAdd, Op::kAdd, Op::kAdd, Op::kRemove}));
  EXPECT_EQ(store.item(kName), std::nullopt);  // "two" was added, then removed last
  EXPECT_EQ(store.waiting(), 0u);
  store.answer_all(SecretStatus::kUnavailable);
  EXPECT_EQ(store.find(kName).status, SecretStatus::kUnavailable);
  EXPECT_EQ(store.add(kName, "four"), SecretStatus::kUnavailable);
  EXPECT_EQ(store.item(kName), std::nullopt);
}

// Holding only changes lets reads go on; the changes run in their order once resumed, before a
// read that comes after that.
TEST(FakeSecretStoreTest, HeldChangesLetReadsGoOn) {
  FakeSecretStore store;
  store.put(kName, "before");
  store.hold_changes();
  std::thread update([&] { (void)store.update(kName, "one"); });
  while (store.waiting() == 0) std::this_thread::yield();
  std::thread remove([&] { (void)store.remove(kName); });
  while (store.waiting() < 2) std::this_thread::yield();
  EXPECT_EQ(store.find(kName).data, "before");
  store.resume();
  update.join();
  remove.join();
  EXPECT_EQ(store.find(kName).status, SecretStatus::kNotFound);
  EXPECT_EQ(store.calls(), (std::vector<Op>{Op::kFind, Op::kUpdate, Op::kRemove, Op::kFind}));
}

// No session bus to reach: there is no keyring to ask, which is not a keyring that failed.
TEST(SecretServiceStoreTest, NoSessionBusIsNoKeyring) {
  const std::string dir = ::testing::TempDir();
  ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + dir + "/no-such-bus").c_str(), 1);
  auto store = make_secret_service_store();
  EXPECT_EQ(store->find(kName).status, SecretStatus::kUnavailable);
  EXPECT_EQ(store->add(kName, "abcdefgh"), SecretStatus::kUnavailable);
  EXPECT_EQ(store->remove(kName), SecretStatus::kUnavailable);
}

// Set in the copy of this test that runs inside the private session.
constexpr const char* kInSession = "VELDRO_TEST_IN_SECRET_SERVICE_SESSION";

// Runs this executable again, limited to `test`, inside its own D-Bus session with a fresh
// gnome-keyring whose login keyring is created and unlocked with a throw-away password (or, with
// `keyring` false, no Secret Service at all); HOME and the XDG folders point into a temporary
// folder, so nothing touches the real keyring.
void run_in_private_session(const std::string& test, bool keyring = true) {
  std::string root_template = ::testing::TempDir() + "/secret-service-XXXXXX";
  ASSERT_NE(::mkdtemp(root_template.data()), nullptr);
  const std::filesystem::path root = root_template;
  for (const char* sub : {"data", "config", "cache", "run"}) {
    std::filesystem::create_directories(root / sub);
  }
  std::filesystem::permissions(root / "run", std::filesystem::perms::owner_all);

  std::vector<std::string> env = fixtures::environment_without([](std::string_view key) {
    return key == "HOME" || key.starts_with("XDG_") || key.starts_with("DBUS_") ||
           key.starts_with("GNOME_KEYRING") || key == "DISPLAY" || key == "WAYLAND_DISPLAY";
  });
  env.push_back("HOME=" + root.string());
  env.push_back("XDG_DATA_HOME=" + (root / "data").string());
  env.push_back("XDG_CONFIG_HOME=" + (root / "config").string());
  env.push_back("XDG_CACHE_HOME=" + (root / "cache").string());
  env.push_back("XDG_RUNTIME_DIR=" + (root / "run").string());
  env.push_back("VELDRO_TEST_KEYRING_PASSWORD=" + base::random_hex32());
  env.push_back(std::string(kInSession) + "=1");

  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::vector<std::string> args = {"dbus-run-session"};
  if (!keyring) {
    // A session bus that can start no service: nothing answers for the Secret Service.
    const std::filesystem::path config = root / "session.conf";
    std::ofstream(config) << "<busconfig><type>session</type>"
                             "<listen>unix:dir="
                          << (root / "run").string()
                          << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                             "<allow send_destination=\"*\" eavesdrop=\"true\"/>"
                             "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>";
    args.push_back("--config-file=" + config.string());
  }
  args.insert(
      args.end(),
      {"--", "/bin/sh", "-c",
       keyring ? "printf %s \"$VELDRO_TEST_KEYRING_PASSWORD\" |"
                 " gnome-keyring-daemon --unlock --components=secrets >/dev/null || exit 97;"
                 " exec \"$0\" \"$@\""
               : "exec \"$0\" \"$@\"",
       self, "--gtest_filter=" + test});
  const fixtures::CStrings argv(args);
  const fixtures::CStrings envp(env);

  // The keyring daemon detaches from the shell; as subreaper this process inherits it and the
  // bus daemon when their parents end, and reaps them below instead of leaving zombies.
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  pid_t pid = 0;
  ASSERT_EQ(::posix_spawnp(&pid, "dbus-run-session", nullptr, nullptr, argv.get(), envp.get()), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // They leave once the session bus is gone; do not wait for them for ever.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < give_up) {
    const pid_t reaped = ::waitpid(-1, nullptr, WNOHANG);
    if (reaped < 0) break;  // no children left
    if (reaped == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::error_code ignored;
  std::filesystem::remove_all(root, ignored);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the run inside the private session failed (97: the "
                                       "keyring daemon did not start)";
}

// The items holding both names as attributes, whatever schema wrote them.
int items_named(SecretService* service, const SecretName& name) {
  GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);
  g_hash_table_insert(attributes, const_cast<char*>("service"),
                      const_cast<char*>(name.service.c_str()));
  g_hash_table_insert(attributes, const_cast<char*>("account"),
                      const_cast<char*>(name.account.c_str()));
  GList* items =
      secret_service_search_sync(service, nullptr, attributes, SECRET_SEARCH_ALL, nullptr, nullptr);
  const int count = static_cast<int>(g_list_length(items));
  g_list_free_full(items, g_object_unref);
  g_hash_table_unref(attributes);
  return count;
}

void lock_default_collection(SecretService* service) {
  SecretCollection* collection = secret_collection_for_alias_sync(
      service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, nullptr);
  ASSERT_NE(collection, nullptr);
  GList one = {collection, nullptr, nullptr};
  EXPECT_EQ(secret_service_lock_sync(service, &one, nullptr, nullptr, nullptr), 1);
  EXPECT_TRUE(secret_collection_get_locked(collection));
  g_object_unref(collection);
}

TEST(SecretServiceStoreTest, RoundTripAndLockedCollection) {
  if (std::getenv(kInSession) == nullptr) {
    run_in_private_session("SecretServiceStoreTest.RoundTripAndLockedCollection");
    return;
  }
  // The process's shared proxy, without a session: the store's own calls must open one when a
  // secret travels, and only then.
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, nullptr);
  ASSERT_NE(service, nullptr);
  auto store = make_secret_service_store();

  // Write as the saved access does (update, then add), read, update in place, forget.
  EXPECT_EQ(store->find(kName).status, SecretStatus::kNotFound);
  EXPECT_EQ(store->update(kName, "first-access"), SecretStatus::kNotFound);
  EXPECT_EQ(secret_service_get_session_algorithms(service), nullptr)
      << "finding nothing needs no key exchange";
  EXPECT_EQ(store->add(kName, "first-access"), SecretStatus::kOk);
  EXPECT_EQ(store->add(kName, "other-access"), SecretStatus::kDuplicate);
  auto found = store->find(kName);
  EXPECT_EQ(found.status, SecretStatus::kOk);
  EXPECT_EQ(found.data, "first-access");
  EXPECT_EQ(store->update(kName, "second-access"), SecretStatus::kOk);
  EXPECT_EQ(store->find(kName).data, "second-access");
  EXPECT_EQ(items_named(service, kName), 1);
  EXPECT_EQ(store->find(kOtherService).status, SecretStatus::kNotFound);
  EXPECT_EQ(store->remove(kName), SecretStatus::kOk);
  EXPECT_EQ(store->remove(kName), SecretStatus::kNotFound);
  EXPECT_EQ(store->find(kName).status, SecretStatus::kNotFound);
  EXPECT_EQ(items_named(service, kName), 0);

  // A locked collection is never unlocked (that would prompt): every call fails.
  ASSERT_EQ(store->add(kName, "third-access"), SecretStatus::kOk);
  lock_default_collection(service);
  EXPECT_EQ(store->find(kName).status, SecretStatus::kFailure);
  EXPECT_EQ(store->update(kName, "fourth-access"), SecretStatus::kFailure);
  EXPECT_EQ(store->add(kName, "fourth-access"), SecretStatus::kFailure);
  EXPECT_EQ(store->add(kOtherService, "fourth-access"), SecretStatus::kFailure);
  EXPECT_EQ(store->remove(kName), SecretStatus::kFailure);
  EXPECT_EQ(items_named(service, kName), 1);  // still there, untouched
  g_object_unref(service);
}

// A desktop session whose bus has no Secret Service (none running, none to start): no keyring.
TEST(SecretServiceStoreTest, ASessionWithoutTheServiceIsNoKeyring) {
  if (std::getenv(kInSession) == nullptr) {
    run_in_private_session("SecretServiceStoreTest.ASessionWithoutTheServiceIsNoKeyring", false);
    return;
  }
  auto store = make_secret_service_store();
  EXPECT_EQ(store->find(kName).status, SecretStatus::kUnavailable);
  EXPECT_EQ(store->update(kName, "abcdefgh"), SecretStatus::kUnavailable);
  EXPECT_EQ(store->add(kName, "abcdefgh"), SecretStatus::kUnavailable);
  EXPECT_EQ(store->remove(kName), SecretStatus::kUnavailable);
}

}  // namespace
}  // namespace platform
