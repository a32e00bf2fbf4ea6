// Tests of the saved access: the access format, the item name, read/write/forget against the
// fake store, and AccessOwner under the connection gate.
#include "src/access/saved_access.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>

#include "platform/secret_store.h"
#include "src/access/console_url.h"
#include "src/access/forget_note.h"

namespace veldro {
namespace {

using namespace std::chrono_literals;
using ::platform::FakeSecretStore;
using ::platform::SecretName;
using ::platform::SecretStatus;
using Op = FakeSecretStore::Op;
namespace vault = access_vault::platform;

const std::string kConsole = "https://console.example.com";
const std::string kAccess = "kd-0123456789abcdef";

SecretName item_of(const std::string& hex_digest) {
  return {"Veldro/Enterprise/" + hex_digest, "Veldro enterprise access"};
}
// SHA-256 of "https://console.example.com", computed outside this code.
const SecretName kItem =
    item_of("cd5c257a6fc48502dc9b98a681274fc16982d5e4db2266c9f32fb7d8bff1eba8");

TEST(ValidateAccessTest, LengthAndAlphabet) {
  const auto format = std::string(access_vault::kAccessFormatError);
  for (const std::string& good :
       {std::string(8, 'a'), std::string(1024, 'Z'), std::string("aZ09-._~"), kAccess}) {
    EXPECT_TRUE(access_vault::validate_access(good)) << good;
  }
  for (const std::string& bad :
       {std::string(), std::string(7, 'a'), std::string(1025, 'a'), std::string("abcd efgh"),
        std::string("abcdefg+"), std::string("abcdefg/"), std::string("abcdefg\n"),
        std::string("abcdefg\xc3\xa9"), std::string("abcd\0efgh", 9)}) {
    const auto result = access_vault::validate_access(bad);
    ASSERT_FALSE(result) << bad;
    EXPECT_EQ(result.error(), format);
  }
}

TEST(DecodeSavedAccessTest, SizeThenUtf8ThenAlphabet) {
  const std::string invalid = access_vault::kSavedAccessInvalid;
  const std::string format = access_vault::kAccessFormatError;
  EXPECT_EQ(access_vault::decode_saved_access(kAccess), kAccess);
  EXPECT_EQ(access_vault::decode_saved_access(std::string(7, 'a')).error(), invalid);
  EXPECT_EQ(access_vault::decode_saved_access(std::string(1025, 'a')).error(), invalid);
  EXPECT_EQ(access_vault::decode_saved_access("abcdefg\xff").error(), invalid);
  EXPECT_EQ(access_vault::decode_saved_access(std::string(7, '\xff')).error(), invalid);
  EXPECT_EQ(access_vault::decode_saved_access("abcd efgh").error(), format);
  EXPECT_EQ(access_vault::decode_saved_access("abcdefg\xc3\xa9").error(), format);
}

TEST(TargetNameTest, OneItemPerOrigin) {
  const auto name = [](std::string_view address) {
    auto console = console_url::parse_console_url(address);
    EXPECT_TRUE(console) << address;
    return access_vault::target_name(*console);
  };
  EXPECT_EQ(name(kConsole), kItem.service);
  for (const char* same : {"https://Console.Example.COM/app/", "https://console.example.com:443",
                           "https://console.example.com/#/wimble-notch"}) {
    EXPECT_EQ(name(same), kItem.service) << same;
  }
  EXPECT_EQ(name("https://console.example.com:8443/"),
            item_of("3191899c23514e1c05db409205607945283955fec86d0dc7bd6453781307f8bc").service);
  EXPECT_EQ(name("http://localhost:3000/x"),
            item_of("f1de9e489ba88cb15968b97f40f59e8ef0da5ca03ad1f37fc13a2aa45a2512a9").service);
  EXPECT_NE(name("http://localhost/"), name("https://localhost/"));
}

TEST(QueryTest, InvalidAddressGivesItsOwnSentence) {
  EXPECT_EQ(vault::Query::create("http://console.example.com").error(),
            console_url::kUnsafeAddress);
  EXPECT_EQ(vault::Query::create("").error(), console_url::kIncompleteAddress);
  const auto query = vault::Query::create(kConsole + "/app");
  ASSERT_TRUE(query);
  EXPECT_EQ(query->name, kItem);
}

TEST(SavedOrNoneTest, FailedReadCountsAsNone) {
  EXPECT_EQ(access_vault::saved_or_none(std::optional<std::string>(kAccess)), kAccess);
  EXPECT_EQ(access_vault::saved_or_none(std::optional<std::string>()), std::nullopt);
  EXPECT_EQ(access_vault::saved_or_none(std::unexpected(std::string("x"))), std::nullopt);
}

struct ReadCase {
  std::string name;
  std::optional<std::string> stored;            // put before the read
  std::optional<SecretStatus> scripted_status;  // or a scripted answer
  std::optional<std::string> scripted_data;
  std::expected<std::optional<std::string>, std::string> expected;
  friend void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }
};

class ReadTest : public ::testing::TestWithParam<ReadCase> {};

TEST_P(ReadTest, Answers) {
  const auto& c = GetParam();
  FakeSecretStore store;
  if (c.stored) store.put(kItem, *c.stored);
  if (c.scripted_status) store.script(Op::kFind, *c.scripted_status, c.scripted_data);
  EXPECT_EQ(vault::read(store, kConsole), c.expected);
  EXPECT_EQ(store.calls(), std::vector<Op>{Op::kFind});
}

const std::string kKeychain = access_vault::kKeychainError;
const std::string kInvalidSaved = access_vault::kSavedAccessInvalid;
const std::string kFormat = access_vault::kAccessFormatError;
using Read = std::expected<std::optional<std::string>, std::string>;

INSTANTIATE_TEST_SUITE_P(
    Table, ReadTest,
    ::testing::Values(
        ReadCase{"NoItemIsNoAccess", {}, {}, {}, Read(std::nullopt)},
        ReadCase{"Stored", kAccess, {}, {}, Read(kAccess)},
        ReadCase{"SevenBytes", "abcdefg", {}, {}, std::unexpected(kInvalidSaved)},
        ReadCase{"TooLong", std::string(1025, 'a'), {}, {}, std::unexpected(kInvalidSaved)},
        ReadCase{"NotUtf8", "abcdefgh\xc3", {}, {}, std::unexpected(kInvalidSaved)},
        ReadCase{"HoldsASpace", "abcd efgh", {}, {}, std::unexpected(kFormat)},
        ReadCase{"StoreFails", kAccess, SecretStatus::kFailure, {}, std::unexpected(kKeychain)},
        ReadCase{"NoKeyring",
                 {},
                 SecretStatus::kUnavailable,
                 {},
                 std::unexpected(std::string(access_vault::kNoKeyring))},
        ReadCase{"OkWithoutData", {}, SecretStatus::kOk, {}, std::unexpected(kKeychain)},
        ReadCase{"UnexpectedStatus", {}, SecretStatus::kDuplicate, {}, std::unexpected(kKeychain)}),
    [](const auto& info) { return info.param.name; });

TEST(ReadTest, AnUnusableKeyringIsNamedAsThisSystemsOwn) {
  FakeSecretStore store;
  store.script(Op::kFind, SecretStatus::kFailure);
  EXPECT_EQ(vault::read(store, kConsole),
            Read(std::unexpected(std::string(
                "No se pudo acceder al anillo de claves del escritorio. Vuelve a intentarlo."))));
}

TEST(ReadTest, InvalidAddressNeverReachesTheStore) {
  FakeSecretStore store;
  EXPECT_EQ(vault::read(store, " " + kConsole),
            Read(std::unexpected(std::string(console_url::kInvalidAddress))));
  EXPECT_TRUE(store.calls().empty());
}

TEST(WriteTest, AddsWhenMissing) {
  FakeSecretStore store;
  ASSERT_TRUE(vault::write(store, kConsole, kAccess));
  EXPECT_EQ(store.calls(), (std::vector<Op>{Op::kUpdate, Op::kAdd}));
  EXPECT_EQ(store.item(kItem), kAccess);
}

TEST(WriteTest, UpdatesInPlaceWhenPresent) {
  FakeSecretStore store;
  store.put(kItem, "old-access");
  ASSERT_TRUE(vault::write(store, kConsole + ":443/app", kAccess));
  EXPECT_EQ(store.calls(), std::vector<Op>{Op::kUpdate});
  EXPECT_EQ(store.item(kItem), kAccess);
  EXPECT_EQ(store.size(), 1u);
}

TEST(WriteTest, DuplicateOnAddUpdatesWithAFreshQuery) {
  FakeSecretStore store;
  // Another writer creates the item between our update and our add.
  store.before_each_call([&](Op op, const SecretName& name) {
    if (op == Op::kAdd) store.put(name, "theirs-access");
  });
  ASSERT_TRUE(vault::write(store, kConsole, kAccess));
  EXPECT_EQ(store.calls(), (std::vector<Op>{Op::kUpdate, Op::kAdd, Op::kUpdate}));
  EXPECT_EQ(store.call_names(), (std::vector<SecretName>{kItem, kItem, kItem}));
  EXPECT_EQ(store.item(kItem), kAccess);
}

struct WriteFailureCase {
  std::string name;
  std::vector<std::pair<Op, SecretStatus>> script;
  std::vector<Op> calls;
  friend void PrintTo(const WriteFailureCase& c, std::ostream* os) { *os << c.name; }
};

class WriteFailureTest : public ::testing::TestWithParam<WriteFailureCase> {};

TEST_P(WriteFailureTest, KeychainErrorLeavesEarlierItem) {
  const auto& c = GetParam();
  FakeSecretStore store;
  store.put(kItem, "earlier-access");
  for (const auto& [op, status] : c.script) store.script(op, status);
  const auto result = vault::write(store, kConsole, kAccess);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), kKeychain);
  EXPECT_EQ(store.calls(), c.calls);
  EXPECT_EQ(store.item(kItem), "earlier-access");
}

INSTANTIATE_TEST_SUITE_P(
    Table, WriteFailureTest,
    ::testing::Values(
        WriteFailureCase{"UpdateFails", {{Op::kUpdate, SecretStatus::kFailure}}, {Op::kUpdate}},
        WriteFailureCase{"NoKeyring", {{Op::kUpdate, SecretStatus::kUnavailable}}, {Op::kUpdate}},
        WriteFailureCase{
            "UpdateSaysDuplicate", {{Op::kUpdate, SecretStatus::kDuplicate}}, {Op::kUpdate}},
        WriteFailureCase{
            "AddFails",
            {{Op::kUpdate, SecretStatus::kNotFound}, {Op::kAdd, SecretStatus::kFailure}},
            {Op::kUpdate, Op::kAdd}},
        WriteFailureCase{"SecondUpdateFails",
                         {{Op::kUpdate, SecretStatus::kNotFound},
                          {Op::kAdd, SecretStatus::kDuplicate},
                          {Op::kUpdate, SecretStatus::kFailure}},
                         {Op::kUpdate, Op::kAdd, Op::kUpdate}},
        WriteFailureCase{"SecondUpdateFindsNothing",
                         {{Op::kUpdate, SecretStatus::kNotFound},
                          {Op::kAdd, SecretStatus::kDuplicate},
                          {Op::kUpdate, SecretStatus::kNotFound}},
                         {Op::kUpdate, Op::kAdd, Op::kUpdate}}),
    [](const auto& info) { return info.param.name; });

TEST(WriteTest, BadAccessOrAddressIsRefusedBeforeTheStore) {
  FakeSecretStore store;
  EXPECT_EQ(vault::write(store, kConsole, "short").error(), kFormat);
  EXPECT_EQ(vault::write(store, "not an address", "short").error(), kFormat);
  EXPECT_EQ(vault::write(store, "console.example.com", kAccess).error(),
            console_url::kIncompleteAddress);
  EXPECT_TRUE(store.calls().empty());
}

TEST(ForgetTest, DeletingTwiceSucceedsTwice) {
  FakeSecretStore store;
  store.put(kItem, kAccess);
  EXPECT_TRUE(vault::forget(store, kConsole + "/app/"));
  EXPECT_EQ(store.size(), 0u);
  EXPECT_TRUE(vault::forget(store, kConsole));
}

// Without a keyring the delete has not happened: the item may be there once the keyring is back,
// so the caller is told apart from a delete that ran.
TEST(ForgetTest, NoKeyringIsToldApart) {
  FakeSecretStore store;
  store.script(Op::kRemove, SecretStatus::kUnavailable);
  EXPECT_EQ(vault::forget(store, kConsole), std::unexpected(std::string(access_vault::kNoKeyring)));
}

TEST(ForgetTest, FailureKeepsTheItem) {
  FakeSecretStore store;
  store.put(kItem, kAccess);
  store.script(Op::kRemove, SecretStatus::kFailure);
  EXPECT_EQ(vault::forget(store, kConsole).error(), kKeychain);
  EXPECT_EQ(store.item(kItem), kAccess);
}

TEST(SavedAccessTest, AddressVariantsShareOneItem) {
  FakeSecretStore store;
  ASSERT_TRUE(vault::write(store, "https://CONSOLE.example.com/app/", kAccess));
  EXPECT_EQ(vault::read(store, "https://console.example.com:443"), Read(kAccess));
  EXPECT_EQ(vault::read(store, "https://console.example.com:8443"), Read(std::nullopt));
  ASSERT_TRUE(vault::forget(store, kConsole));
  EXPECT_EQ(vault::read(store, kConsole + "/app/"), Read(std::nullopt));
}

// AccessOwner: a gate, a pending slot and a recording keyring operation.
class AccessOwnerTest : public ::testing::Test {
 protected:
  AccessOwner owner(std::uint64_t generation) {
    return AccessOwner{*console_url::parse_console_url(kConsole + "/app/"), gate, generation};
  }
  // The keeper of these tests: the fake store, and no note.
  AccessKeeper keeper() const { return AccessKeeper(store, std::nullopt); }
  std::expected<AccessOwner::Outcome, std::string> confirm(std::uint64_t generation,
                                                           PendingAccess& slot) {
    const AccessOwner o = owner(generation);
    return o.confirm(slot, o.keep(keeper(), KeyringPlace::take()));
  }
  std::expected<void, std::string> forget(std::uint64_t generation, PendingAccess& slot) {
    return owner(generation).forget(slot, keeper(), KeyringPlace::take());
  }

  void break_slot() {
    EXPECT_THROW(pending.with_lock([](auto&) { throw std::runtime_error("x"); }),
                 std::runtime_error);
  }
  std::optional<std::string> slot_content() {
    std::optional<std::string> seen;
    EXPECT_TRUE(pending.with_lock([&](auto& access) { seen = access; }));
    return seen;
  }

  ConnectionState gate;
  PendingAccess pending{kAccess};
  std::shared_ptr<FakeSecretStore> store = std::make_shared<FakeSecretStore>();
};

using Outcome = AccessOwner::Outcome;

TEST_F(AccessOwnerTest, ConfirmWritesThePendingAccessOnce) {
  const auto generation = gate.begin();
  EXPECT_EQ(confirm(generation, pending), Outcome::kDone);
  EXPECT_EQ(store->item(kItem), kAccess);
  EXPECT_EQ(slot_content(), std::nullopt);
  // A second confirm-access of the same connection writes nothing.
  const std::size_t calls = store->calls().size();
  EXPECT_EQ(confirm(generation, pending), Outcome::kDone);
  EXPECT_EQ(store->calls().size(), calls);
}

TEST_F(AccessOwnerTest, ConfirmWithEmptySlotWritesNothing) {
  PendingAccess empty;
  EXPECT_EQ(confirm(gate.begin(), empty), Outcome::kDone);
  EXPECT_TRUE(store->calls().empty());
}

TEST_F(AccessOwnerTest, ConfirmNeedsTheCurrentActiveGeneration) {
  const auto stale = gate.begin();
  const auto timed_out = gate.begin();
  ASSERT_FALSE(gate.wait(timed_out, 0ms));  // current but inactive now
  EXPECT_EQ(confirm(stale, pending), Outcome::kNotCurrent);
  EXPECT_EQ(confirm(timed_out, pending), Outcome::kNotCurrent);
  EXPECT_TRUE(store->calls().empty());
  EXPECT_EQ(slot_content(), kAccess);
}

TEST_F(AccessOwnerTest, ConfirmReportsTheWriteErrorAndEmptiesTheSlot) {
  store->script(Op::kUpdate, SecretStatus::kFailure);
  EXPECT_EQ(confirm(gate.begin(), pending).error(), access_vault::kKeychainError);
  EXPECT_EQ(slot_content(), std::nullopt);
  EXPECT_EQ(store->item(kItem), std::nullopt);
}

TEST_F(AccessOwnerTest, BrokenSlotOnConfirmAndForget) {
  const auto generation = gate.begin();
  break_slot();
  EXPECT_EQ(confirm(generation, pending).error(), access_vault::kRememberFailed);
  EXPECT_EQ(forget(generation, pending).error(), access_vault::kForgetFailed);
  EXPECT_TRUE(store->calls().empty());
}

TEST_F(AccessOwnerTest, BrokenGateIsNotCurrent) {
  const auto generation = gate.begin();
  EXPECT_THROW(gate.with_owned(generation, [] { throw std::runtime_error("x"); }),
               std::runtime_error);
  EXPECT_EQ(confirm(generation, pending), Outcome::kNotCurrent);
  EXPECT_TRUE(store->calls().empty());
}

// The forget was decided when its place was taken (a sign-out, once its connection ended):
// when its turn comes it deletes whatever the gate says by then, a newer connection included.
TEST_F(AccessOwnerTest, ForgetDeletesWhateverTheGateSays) {
  const auto connected = gate.begin();
  const auto signed_out = gate.cancel_owned(connected);
  ASSERT_TRUE(signed_out);
  const auto newer = gate.begin();
  for (const std::uint64_t generation : {connected, *signed_out, newer}) {
    PendingAccess slot{kAccess};
    store->put(kItem, kAccess);
    EXPECT_TRUE(forget(generation, slot)) << generation;
    EXPECT_EQ(store->item(kItem), std::nullopt) << generation;
    std::optional<std::string> left;
    EXPECT_TRUE(slot.with_lock([&](auto& access) { left = access; }));
    EXPECT_EQ(left, std::nullopt);  // the pending access is discarded
  }
}

TEST_F(AccessOwnerTest, ForgetReportsTheDeleteError) {
  store->put(kItem, kAccess);
  store->script(Op::kRemove, SecretStatus::kFailure);
  EXPECT_EQ(forget(gate.begin(), pending).error(), access_vault::kKeychainError);
  EXPECT_EQ(store->item(kItem), kAccess);
}

TEST_F(AccessOwnerTest, GateIsCheckedBeforeTheSlot) {
  // A stale owner never reaches the slot, so even a broken slot answers "not current".
  const auto stale = gate.begin();
  gate.begin();
  break_slot();
  EXPECT_EQ(confirm(stale, pending), Outcome::kNotCurrent);
}

// Steps that other threads take while a keyring call is in progress. `start` tells whether the
// step ended within a few seconds: one that has not is waiting for the keyring call. The steps
// are waited for once the owner has answered (the futures' destructors wait).
class Bystanders {
 public:
  void start(const char* what, std::function<void()> step) {
    steps_.push_back(std::async(std::launch::async, std::move(step)));
    if (steps_.back().wait_for(5s) != std::future_status::ready) {
      ADD_FAILURE() << what << " waited for the keyring call";
    }
  }

 private:
  std::vector<std::future<void>> steps_;
};

TEST_F(AccessOwnerTest, GateAndSlotAreFreeWhileTheKeyringWrites) {
  const auto generation = gate.begin();
  bool held = false;
  Bystanders others;
  store->before_each_call([&](Op op, const SecretName&) {
    if (op != Op::kUpdate || held) return;
    held = true;
    others.start("a look at the gate", [&] { (void)gate.owns(generation); });
    others.start("the slot", [&] { pending.with_lock([](auto&) {}); });
  });
  EXPECT_EQ(confirm(generation, pending), Outcome::kDone);
  EXPECT_EQ(store->item(kItem), kAccess);
}

TEST_F(AccessOwnerTest, WriteOvertakenByACancelOrANewerConnectionIsUndone) {
  const struct {
    const char* name;
    std::optional<std::string> earlier;  // the item before the write
    std::function<void(ConnectionState&, std::uint64_t)> overtake;
  } cases[] = {
      {"cancel, no earlier item", {}, [](auto& g, auto) { (void)g.retire_current(); }},
      {"cancel, earlier item", "earlier-access", [](auto& g, auto) { (void)g.retire_current(); }},
      {"newer connection", "earlier-access", [](auto& g, auto) { (void)g.begin(); }},
      {"sign-out", "earlier-access", [](auto& g, auto n) { (void)g.cancel_owned(n); }},
      {"time-out", {}, [](auto& g, auto n) { (void)g.wait(n, 0ms); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConnectionState local_gate;
    PendingAccess slot{kAccess};
    auto local_store = std::make_shared<FakeSecretStore>();
    if (c.earlier) local_store->put(kItem, *c.earlier);
    const auto generation = local_gate.begin();
    bool overtaken = false;
    Bystanders others;
    local_store->before_each_call([&](Op op, const SecretName&) {
      if (op == Op::kFind || overtaken) return;
      overtaken = true;
      others.start(c.name, [&] { c.overtake(local_gate, generation); });
    });
    const AccessOwner o{*console_url::parse_console_url(kConsole), local_gate, generation};
    EXPECT_EQ(
        o.confirm(slot, o.keep(AccessKeeper(local_store, std::nullopt), KeyringPlace::take())),
        Outcome::kNotCurrent);
    EXPECT_EQ(local_store->item(kItem), c.earlier);
  }
}

TEST_F(AccessOwnerTest, UnreadableKeyringIsNotWritten) {
  store->put(kItem, "earlier-access");
  store->script(Op::kFind, SecretStatus::kFailure);
  EXPECT_EQ(confirm(gate.begin(), pending),
            (std::expected<Outcome, std::string>(std::unexpected(access_vault::kKeychainError))));
  EXPECT_EQ(store->calls(), std::vector<Op>{Op::kFind});
  EXPECT_EQ(store->item(kItem), "earlier-access");
}

TEST_F(AccessOwnerTest, EarlierItemThatIsNoAccessIsNotPutBack) {
  store->put(kItem, "not an access");
  const auto generation = gate.begin();
  Bystanders others;
  store->before_each_call([&](Op op, const SecretName&) {
    if (op == Op::kUpdate && store->item(kItem) == "not an access") {
      others.start("a cancel", [&] { (void)gate.retire_current(); });
    }
  });
  EXPECT_EQ(confirm(generation, pending), Outcome::kNotCurrent);
  EXPECT_EQ(store->item(kItem), std::nullopt);
}

// Once its turn came the delete is done: a newer connection that begins during it reads and
// writes the item only after it, so the sign-out's answer is that it was deleted.
TEST_F(AccessOwnerTest, ADeleteOvertakenByANewerConnectionIsDone) {
  const auto connected = gate.begin();
  const auto signed_out = gate.cancel_owned(connected);
  ASSERT_TRUE(signed_out);
  store->put(kItem, kAccess);
  Bystanders others;
  store->before_each_call([&](Op, const SecretName&) {
    others.start("a newer connection", [&] { (void)gate.begin(); });
  });
  EXPECT_TRUE(forget(*signed_out, pending));
  EXPECT_EQ(store->item(kItem), std::nullopt);
}

TEST_F(AccessOwnerTest, KeyringCallsOfOwnersTakeTurns) {
  // A sign-out's delete that starts while a write is in progress runs after it (and after the
  // write's undo), so the item is gone in the end.
  const auto generation = gate.begin();
  store->put(kItem, "earlier-access");
  std::future<std::expected<void, std::string>> sign_out;
  std::optional<std::uint64_t> signed_out;
  store->before_each_call([&](Op op, const SecretName&) {
    if (op != Op::kUpdate || sign_out.valid()) return;
    sign_out = std::async(std::launch::async, [&] {
      signed_out = gate.cancel_owned(generation);
      return forget(signed_out.value_or(0), pending);
    });
    EXPECT_EQ(sign_out.wait_for(200ms), std::future_status::timeout)
        << "the delete passed the write";
  });
  EXPECT_EQ(confirm(generation, pending), Outcome::kNotCurrent);
  EXPECT_TRUE(sign_out.get());
  EXPECT_EQ(store->item(kItem), std::nullopt);
}

TEST_F(AccessOwnerTest, ConfirmThenSignOutLeavesNothing) {
  const auto generation = gate.begin();
  ASSERT_EQ(confirm(generation, pending), Outcome::kDone);
  EXPECT_EQ(store->item(kItem), kAccess);
  const auto signed_out = gate.cancel_owned(generation);
  ASSERT_TRUE(forget(*signed_out, pending));
  EXPECT_EQ(store->size(), 0u);
}

// ---- the keeper's rule: what a later start finds is the person's last word

class AccessKeeperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("veldro-keeper-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::filesystem::path note() const { return dir_ / forget_note::kFileName; }
  AccessKeeper keeper() const { return AccessKeeper(store, note()); }
  std::vector<std::string> noted() const { return forget_note::read(note()); }
  AccessKeeper::Read read() const { return keeper().read(kConsole, KeyringPlace::take()); }
  // A sign-out whose delete the keyring refused: its line stays.
  void refused_sign_out() {
    KeyringPlace place = KeyringPlace::take();
    ASSERT_TRUE(keeper().note_forget(kConsole, place));
    store->script(Op::kRemove, SecretStatus::kFailure);
    EXPECT_FALSE(keeper().forget(kConsole, std::move(place)));
    ASSERT_EQ(noted(), std::vector<std::string>{kConsole});
  }

  std::filesystem::path dir_;
  std::shared_ptr<FakeSecretStore> store = std::make_shared<FakeSecretStore>();
};

// A console noted before a read's turn has nothing saved for that read, whatever the item holds:
// its delete is tried first, and the line goes only with the item. A delete asked for after the
// read does not touch it.
TEST_F(AccessKeeperTest, ANotedConsoleHasNothingSaved) {
  const struct {
    const char* name;
    std::optional<SecretStatus> keyring;  // its answer to the delete; none: it works
    AccessKeeper::Read read;
    bool item_left;
  } cases[] = {
      {"a working keyring", std::nullopt, std::nullopt, false},
      {"a failing keyring", SecretStatus::kFailure, std::nullopt, true},
      {"no keyring", SecretStatus::kUnavailable,
       std::unexpected(std::string(access_vault::kNoKeyring)), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store->put(kItem, kAccess);
    std::ofstream(note(), std::ios::binary) << kConsole << "\n";  // from an earlier run
    if (c.keyring) store->script(Op::kRemove, *c.keyring);
    EXPECT_EQ(read(), c.read);
    EXPECT_EQ(store->item(kItem).has_value(), c.item_left);
    EXPECT_EQ(noted().empty(), !c.item_left);
    EXPECT_EQ(read(), AccessKeeper::Read(std::nullopt));  // the keyring back: settled
    EXPECT_TRUE(noted().empty());
  }
  // This run's sign-out, refused by the keyring, counts for every read placed after it.
  store->put(kItem, kAccess);
  refused_sign_out();
  store->script(Op::kRemove, SecretStatus::kFailure);
  EXPECT_EQ(read(), AccessKeeper::Read(std::nullopt));
  EXPECT_EQ(store->item(kItem), kAccess);
  EXPECT_EQ(read(), AccessKeeper::Read(std::nullopt));
  EXPECT_TRUE(noted().empty());
  // A read placed before a sign-out still finds the item.
  store->put(kItem, kAccess);
  KeyringPlace first = KeyringPlace::take();
  KeyringPlace later = KeyringPlace::take();
  ASSERT_TRUE(keeper().note_forget(kConsole, later));
  EXPECT_EQ(keeper().read(kConsole, std::move(first)), AccessKeeper::Read(kAccess));
  EXPECT_TRUE(keeper().forget(kConsole, std::move(later)));
  EXPECT_TRUE(noted().empty());
}

// After a sign-out whose delete the keyring refused, a write of another access that fails or is
// undone leaves the note, and never puts back the access signed out of; one that is kept settles
// the note in its turn.
TEST_F(AccessKeeperTest, OnlyAKeptWriteSettlesANotedSignOut) {
  enum class End { kFails, kOvertaken, kKept };
  const struct {
    const char* name;
    End end;
    std::optional<std::string> item;
    bool still_noted;
  } cases[] = {
      {"the write fails", End::kFails, kAccess, true},
      {"the write is overtaken", End::kOvertaken, std::nullopt, false},
      {"the write is kept", End::kKept, "typed-0123456789", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store->put(kItem, kAccess);
    refused_sign_out();
    std::atomic<bool> current{true};
    if (c.end == End::kFails) store->script(Op::kUpdate, SecretStatus::kFailure);
    store->before_each_call([&](Op op, const SecretName&) {
      if (op == Op::kUpdate && c.end == End::kOvertaken) current = false;
    });
    auto write = keeper().keep(kConsole, KeyringPlace::take(), [&] { return current.load(); });
    auto done = write.run([] { return std::optional<std::string>("typed-0123456789"); });
    store->before_each_call(nullptr);
    EXPECT_EQ(done.has_value(), c.end != End::kFails);
    EXPECT_EQ(store->item(kItem), c.item);
    EXPECT_EQ(!noted().empty(), c.still_noted);
    // What a later read finds is what the next start would: the person's last word.
    EXPECT_EQ(read(), AccessKeeper::Read(c.end == End::kKept ? c.item : std::nullopt));
    EXPECT_TRUE(noted().empty());
    store->remove(kItem);
  }
}

// An attempt's end finds its write in flight (held by the keyring) and notes a delete of the
// console on disk before it returns, so a quit or a crash before the keyring answers leaves the
// delete to the next start; the write's turn then undoes it, the earlier item back, and the line
// goes. A write already decided kept is not noted by a later end.
TEST_F(AccessKeeperTest, AnAttemptsEndNotesItsWriteInFlightAtOnce) {
  store->put(kItem, kAccess);
  std::atomic<bool> current{true};
  auto write = std::make_shared<AccessKeeper::Write>(
      keeper().keep(kConsole, KeyringPlace::take(), [&] { return current.load(); }));
  store->hold();
  auto running = std::async(std::launch::async, [&] {
    return write->run([] { return std::optional<std::string>("typed-0123456789"); });
  });
  while (store->waiting() == 0) std::this_thread::yield();
  AccessKeeper::attempts_changed();  // nothing ended yet
  EXPECT_TRUE(noted().empty());
  current = false;
  AccessKeeper::attempts_changed();
  EXPECT_EQ(noted(), std::vector<std::string>{kConsole});
  store->resume();
  EXPECT_EQ(running.get(), AccessKeeper::Write::Outcome::kNotCurrent);
  EXPECT_EQ(store->item(kItem), kAccess);
  EXPECT_TRUE(noted().empty());

  current = true;
  auto kept = keeper().keep(kConsole, KeyringPlace::take(), [&] { return current.load(); });
  EXPECT_EQ(kept.run([] { return std::optional<std::string>("typed-0123456789"); }),
            AccessKeeper::Write::Outcome::kKept);
  current = false;
  AccessKeeper::attempts_changed();
  EXPECT_TRUE(noted().empty());
  EXPECT_EQ(store->item(kItem), "typed-0123456789");
}

// Calls run in the order their places were taken, whichever thread reaches the keyring first; a
// place given up unused holds nobody back.
TEST(KeyringPlaceTest, CallsRunInTheOrderTheirPlacesWereTaken) {
  std::mutex mutex;
  std::vector<std::string> ran;
  auto record = [&](std::string what) {
    std::lock_guard lock(mutex);
    ran.push_back(std::move(what));
    return 0;
  };
  KeyringPlace first = KeyringPlace::take();
  std::optional<KeyringPlace> dropped(KeyringPlace::take());
  KeyringPlace second = KeyringPlace::take();
  KeyringPlace third = KeyringPlace::take();
  // The later places reach the keyring first; they wait for their turns.
  auto later = std::async(std::launch::async, [&] {
    auto last = std::async(std::launch::async,
                           [&] { return third.run<int>([&] { return record("third"); }); });
    EXPECT_EQ(last.wait_for(100ms), std::future_status::timeout) << "a later place ran first";
    second.run<int>([&] { return record("second"); });
    last.get();
  });
  EXPECT_EQ(later.wait_for(100ms), std::future_status::timeout) << "a later place ran first";
  dropped.reset();
  first.run<int>([&] { return record("first"); });
  later.get();
  EXPECT_EQ(ran, (std::vector<std::string>{"first", "second", "third"}));
  // Every place was used or given up: the next one runs at once.
  EXPECT_EQ(KeyringPlace::take().run<int>([] { return 7; }), 7);
}

}  // namespace
}  // namespace veldro
