// The add-folder flow on the in-memory backend with a fake folder chooser and relay transport:
// cancel, pairing or reuse, the 64-folder cap, another account, the chooser's answers, the
// connection changing, and the chooser's round trip through the main thread.
#include "src/local_folders/add.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "src/desktop/relay.h"
#include "src/local_folders/folders_fixture.h"
#include "src/local_folders/loop.h"

namespace veldro::local_folders {
namespace {

using base::json::Value;
using platform::FolderAnswer;
using ::testing::ElementsAre;
using testing_folders::FoldersTest;
namespace stdfs = std::filesystem;

constexpr std::string_view kAddNonce = "0123456789abcdef0123456789abcdef";
const std::string kCode = "code-" + std::string(40, 'C');

class AddTest : public FoldersTest {
 protected:
  stdfs::path make_folder(std::string_view name) {
    stdfs::path path = shared_.path() / name;
    stdfs::create_directories(path);
    return stdfs::canonical(path);
  }

  // Navigates the add route for `worker` and waits until the flow has ended.
  void add_route(std::optional<std::string> worker = std::nullopt, std::string language = "") {
    const std::size_t before = ended();
    EXPECT_TRUE(navigate("https://relay.test/__veldro-window__/folders-add/" +
                         std::string(kAddNonce) + "/" + worker.value_or(identity_.worker) + "/" +
                         kCode + (language.empty() ? "" : "/" + language)));
    EXPECT_TRUE(wait([&] { return ended() > before; }));
  }

  // Flows ended so far: events that show picking false after one that showed it true.
  std::size_t ended() {
    std::size_t count = 0;
    bool picking = false;
    for (const Value& event : events()) {
      if (picking && event["picking"] == false) ++count;
      picking = event["picking"] == true;
    }
    return count;
  }

  Value last_event() { return events().back(); }
  Value pair_reply() const { return identity_.pair(); }

  // Until the next attach the store cannot be written: its folder would be a file.
  void unwritable_store() {
    std::ofstream(shared_.path() / "file") << "x";
    std::lock_guard lock(folders().mutex);
    folders().inner.path = shared_.path() / "file" / "local-folders.json";
  }
};

TEST_F(AddTest, CancellingTheChooserClearsTheErrorAndSendsNothing) {
  attach();
  {
    std::lock_guard lock(folders().mutex);
    folders().inner.message = "old";
  }
  picker_->answer({FolderAnswer::Outcome::kCancelled, {}});
  add_route();
  const auto shown = events();
  ASSERT_GE(shown.size(), 2u);
  EXPECT_EQ(shown[0]["picking"], true);
  EXPECT_EQ(shown[0]["error"], nullptr);
  EXPECT_EQ(shown.back()["picking"], false);
  EXPECT_EQ(shown.back()["error"], nullptr);
  EXPECT_TRUE(transport_->requests().empty());
  const auto asked = picker_->requests();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].title, "Compartir una carpeta con VeldroBot");
  EXPECT_EQ(asked[0].accept_label, "Compartir");
  EXPECT_EQ(asked[0].cancel_label, "Cancelar");
}

// The chooser speaks the interface's language, which the route's last piece names.
TEST_F(AddTest, TheChooserTakesTheLanguageTheRouteNames) {
  attach();
  struct Case {
    std::string language;
    std::string title, accept, cancel;
  };
  const Case cases[] = {
      {"en", "Share a folder with VeldroBot", "Share", "Cancel"},
      {"es", "Compartir una carpeta con VeldroBot", "Compartir", "Cancelar"},
  };
  for (const Case& c : cases) {
    picker_->answer({FolderAnswer::Outcome::kCancelled, {}});
    add_route(std::nullopt, c.language);
    const auto asked = picker_->requests();
    ASSERT_FALSE(asked.empty());
    EXPECT_EQ(asked.back().title, c.title) << c.language;
    EXPECT_EQ(asked.back().accept_label, c.accept) << c.language;
    EXPECT_EQ(asked.back().cancel_label, c.cancel) << c.language;
  }
  // Any other language runs no chooser.
  for (std::string_view other : {"fr", "EN", ""}) {
    EXPECT_TRUE(navigate("https://relay.test/__veldro-window__/folders-add/" +
                         std::string(kAddNonce) + "/" + identity_.worker + "/" + kCode + "/" +
                         std::string(other)));
  }
  EXPECT_EQ(picker_->requests().size(), 2u);
}

TEST_F(AddTest, TheFirstFolderPairsAndStartsTheLoopTheSecondReusesThePairing) {
  attach();
  const auto first = make_folder("first");
  transport_->script("files/pair", pair_reply());
  picker_->answer_chosen(first);
  add_route();
  const auto pairs = transport_->requests("files/pair");
  ASSERT_EQ(pairs.size(), 1u);
  EXPECT_EQ(pairs[0].body, (Value{{"pairing_code", kCode}}));
  EXPECT_FALSE(pairs[0].bearer);
  EXPECT_EQ(pairs[0].reply_cap, 65'536u);

  auto stored = store::load(store_file());
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->origin, "https://relay.test");
  EXPECT_EQ(stored->company, identity_.company);
  EXPECT_EQ(stored->worker, identity_.worker);
  EXPECT_EQ(stored->device_id, identity_.device);
  EXPECT_EQ(stored->device_token, identity_.device_token);
  ASSERT_EQ(stored->folders.size(), 1u);
  EXPECT_EQ(stored->folders[0].path, first);
  EXPECT_EQ(stored->folders[0].name, "first");
  EXPECT_TRUE(store::valid_id(stored->folders[0].id));
  EXPECT_EQ(last_event()["error"], nullptr);
  EXPECT_EQ(last_event()["folders"].size(), 1u);
  ASSERT_TRUE(transport_->wait_for("files/poll", 1));  // the loop runs

  picker_->answer_chosen(make_folder("second"));
  add_route();
  EXPECT_EQ(transport_->requests("files/pair").size(), 1u);
  EXPECT_EQ(store::load(store_file())->folders.size(), 2u);
  EXPECT_EQ(last_event()["folders"].size(), 2u);
}

TEST_F(AddTest, ASharedFolderIsNotAddedTwiceButTheStoreIsSaved) {
  const auto folder = make_folder("docs");
  auto record = saved({folder});
  write_store(record);
  attach();
  stdfs::remove(store_file());
  stdfs::create_symlink(folder, shared_.path() / "link");
  picker_->answer_chosen(shared_.path() / "link" / ".");
  add_route();
  EXPECT_TRUE(transport_->requests("files/pair").empty());
  EXPECT_EQ(store::load(store_file()), record);
  EXPECT_EQ(last_event()["folders"].size(), 1u);
  EXPECT_EQ(last_event()["error"], nullptr);
}

TEST_F(AddTest, ALinkToAFolderStoresTheFolderItPointsTo) {
  const auto target = make_folder("Target");
  stdfs::create_symlink(target, shared_.path() / "alias");
  write_store(saved());
  attach();
  picker_->answer_chosen(shared_.path() / "alias");
  add_route();
  const auto grants = inner().saved->folders;
  ASSERT_EQ(grants.size(), 1u);
  EXPECT_EQ(grants[0].path, target);
  EXPECT_EQ(grants[0].name, "Target");
}

TEST_F(AddTest, SixtyFourFoldersAreTheMost) {
  std::vector<stdfs::path> grants;
  for (int i = 0; i < 64; ++i) grants.push_back(make_folder("f" + std::to_string(i)));
  write_store(saved(grants));
  attach();
  picker_->answer_chosen(make_folder("one-more"));
  add_route();
  EXPECT_EQ(last_event()["error"], "Ya compartes el máximo de carpetas.");
  EXPECT_EQ(inner().saved->folders.size(), 64u);

  picker_->answer_chosen(grants[10]);
  add_route();
  EXPECT_EQ(last_event()["error"], nullptr);
}

TEST_F(AddTest, APairingOfAnotherAccountChangesNothing) {
  const auto record = saved({make_folder("kept")});
  auto other = record;
  other.worker = "wk-" + std::string(32, '1');
  write_store(other);
  attach();
  ASSERT_TRUE(inner().saved);
  transport_->script("files/pair", pair_reply());  // the pairing is for identity_.worker
  picker_->answer_chosen(make_folder("new"));
  add_route("wk-" + std::string(32, '2'));
  EXPECT_EQ(last_event()["error"], "La autorización corresponde a otra cuenta.");
  EXPECT_EQ(inner().saved, other);
  EXPECT_EQ(store::load(store_file()), other);
}

TEST_F(AddTest, RefusedPairings) {
  attach();
  auto foreign = pair_reply();
  foreign["origin"] = "https://other.test";
  const std::optional<Value> replies[] = {std::nullopt, foreign, Value::object()};
  for (const auto& reply : replies) {
    transport_->script("files/pair", reply);
    picker_->answer_chosen(make_folder("docs"));
    add_route();
    EXPECT_EQ(last_event()["error"],
              "Tu empresa no permite compartir carpetas o la autorización caducó.");
  }
  EXPECT_FALSE(inner().saved);
  EXPECT_FALSE(stdfs::exists(store_file()));
}

TEST_F(AddTest, AConsoleOffPort443CannotPair) {
  local_folders::attach(app(), *base::Url::parse("https://relay.test:8443/"));
  picker_->answer_chosen(make_folder("docs"));
  const std::size_t before = ended();
  EXPECT_TRUE(
      offer(app(),
            *base::Url::parse("https://relay.test:8443/__veldro-window__/folders-add/" +
                              std::string(kAddNonce) + "/" + identity_.worker + "/" + kCode),
            *base::Url::parse("https://relay.test:8443/"), kAddNonce));
  ASSERT_TRUE(wait([&] { return ended() > before; }));
  EXPECT_EQ(last_event()["error"], "La dirección de la empresa no es válida.");
  EXPECT_TRUE(transport_->requests().empty());
}

TEST_F(AddTest, TheChoosersAnswersAndTheChosenPath) {
  attach();
  std::ofstream(shared_.path() / "file.txt") << "x";
  struct Case {
    FolderAnswer answer;
    std::string error;
  };
  const Case cases[] = {
      {{FolderAnswer::Outcome::kNoPath, {}}, "La carpeta no es válida."},
      {{FolderAnswer::Outcome::kChosen, {}}, "La carpeta no es válida."},
      {{FolderAnswer::Outcome::kFailed, {}}, "No se pudo elegir la carpeta."},
      {{FolderAnswer::Outcome::kChosen, shared_.path() / "none"}, "La carpeta no está disponible."},
      {{FolderAnswer::Outcome::kChosen, shared_.path() / "file.txt"}, "Elige una carpeta."},
  };
  for (const Case& c : cases) {
    picker_->answer(c.answer);
    add_route();
    EXPECT_EQ(last_event()["error"], c.error) << c.error;
    EXPECT_EQ(last_event()["picking"], false);
  }
  EXPECT_TRUE(transport_->requests().empty());
}

// A path the store cannot keep as text (a name, or a folder's above it, that is not UTF-8) is
// refused with its own sentence before anything changes, so the record in force stays one the
// store can write: a later add and the drop of a refused pairing still save.
TEST_F(AddTest, AFolderWhosePathIsNotTextIsRefusedAndLaterSavesWork) {
  const auto kept = make_folder("kept");
  const auto record = saved({kept});
  write_store(record);
  attach();
  const stdfs::path chosen[] = {make_folder("caf\xe9"), make_folder("bad\xff/inner")};
  for (const auto& path : chosen) {
    picker_->answer_chosen(path);
    add_route();
    EXPECT_EQ(last_event()["error"], std::string(kNameNotText)) << path;
    EXPECT_EQ(inner().saved, record) << path;
    EXPECT_EQ(store::load(store_file()), record) << path;
  }
  const auto plain = make_folder("plain");
  picker_->answer_chosen(plain);
  add_route();
  EXPECT_EQ(last_event()["error"], nullptr);
  const auto stored = store::load(store_file());
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->folders.size(), 2u);
  EXPECT_EQ(stored->folders[1].path, plain);
  refused(app(), identity_.device_token);
  EXPECT_EQ(inner().message, std::nullopt);
  EXPECT_EQ(store::load(store_file())->device_token, "");
}

// A grant is kept only once the store holds it: a save that fails leaves the record in force (or
// none), its pairing and its loop as they were, whether the add paired anew or reused a pairing.
TEST_F(AddTest, AFailedSaveKeepsNothingOfTheAdd) {
  enum class Before { kNothing, kSameWorker, kOtherWorker };
  for (const Before before : {Before::kNothing, Before::kSameWorker, Before::kOtherWorker}) {
    std::optional<store::Saved> record;
    if (before != Before::kNothing) {
      record = saved({make_folder("kept")});
      if (before == Before::kOtherWorker) record->worker = "wk-" + std::string(32, '1');
      write_store(*record);
    } else {
      stdfs::remove(store_file());
    }
    attach();
    const auto loop = inner().stop;
    ASSERT_EQ(loop != nullptr, record.has_value());
    unwritable_store();
    {
      // Each case pairs for itself rather than taking the pairing an earlier one held aside.
      std::lock_guard lock(folders().mutex);
      folders().held.clear();
    }
    const bool pairs = before != Before::kSameWorker;
    const std::size_t paired = transport_->requests("files/pair").size();
    if (pairs) transport_->script("files/pair", pair_reply());
    picker_->answer_chosen(make_folder("new"));
    add_route();
    const int c = static_cast<int>(before);
    EXPECT_EQ(last_event()["error"], std::string(store::kSaveFailed)) << c;
    EXPECT_EQ(inner().saved, record) << c;
    EXPECT_EQ(inner().stop, loop) << c;
    EXPECT_FALSE(loop && loop->load()) << c;
    EXPECT_EQ(transport_->requests("files/pair").size(), paired + (pairs ? 1 : 0)) << c;
    EXPECT_EQ(held().size(), pairs ? 1u : 0u) << c;
  }
}

// The relay keeps every device it pairs and offers no way to forget one: a pairing whose save
// failed is taken by the next add (on this connection or a later one to the same console), once
// the relay has answered a poll with it, rather than leaving one more device at the relay on
// every try.
TEST_F(AddTest, APairingThatCouldNotBeSavedIsTakenByTheNextAdd) {
  fixtures::RelayIdentity second = identity_;
  second.device = "dc-" + std::string(32, 'e');
  second.device_token = "dt-" + std::string(48, 'S');
  attach();
  // Whatever pairs again gets another device.
  transport_->script("files/pair", pair_reply());
  transport_->script("files/pair", second.pair());
  transport_->script("files/pair", second.pair());
  // The relay answers the question each later add asks about the held pairing.
  transport_->script("files/poll", Value{{"enabled", true}});
  transport_->script("files/poll", Value{{"enabled", true}});
  const auto folder = make_folder("docs");
  for (int attempt = 0; attempt < 2; ++attempt) {
    unwritable_store();
    picker_->answer_chosen(folder);
    add_route();
    EXPECT_EQ(last_event()["error"], std::string(store::kSaveFailed)) << attempt;
    EXPECT_FALSE(inner().saved) << attempt;
    ASSERT_EQ(held().size(), 1u) << attempt;
    EXPECT_EQ(held()[0].pairing.device_token, identity_.device_token) << attempt;
  }
  attach();  // a new connection to the same console, whose store can be written
  picker_->answer_chosen(folder);
  add_route();
  EXPECT_EQ(last_event()["error"], nullptr);
  EXPECT_EQ(transport_->requests("files/pair").size(), 1u);
  const auto stored = store::load(store_file());
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->device_id, identity_.device);
  EXPECT_EQ(stored->device_token, identity_.device_token);
  ASSERT_EQ(stored->folders.size(), 1u);
  EXPECT_TRUE(held().empty());
  // Each question reports nothing shared and may not be held; then the loop polls.
  ASSERT_TRUE(transport_->wait_for("files/poll", 3));
  const auto polls = transport_->requests("files/poll");
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(polls[i].body,
              (Value{{"folders", Value::array()}, {"platform", "macos"}, {"wait_ms", 0}}));
    EXPECT_EQ(polls[i].bearer, identity_.device_token);
  }
  EXPECT_EQ(polls[2].body["wait_ms"], 20'000);

  // Once stored, it is no longer held aside: a later refusal of it pairs anew.
  refused(app(), identity_.device_token);
  picker_->answer_chosen(make_folder("more"));
  add_route();
  EXPECT_EQ(transport_->requests("files/pair").size(), 2u);
  EXPECT_EQ(store::load(store_file())->device_token, second.device_token);
}

// A pairing held aside after a failed save is taken only once the relay has answered a poll with
// it: one the relay no longer knows is let go and the add pairs anew, so that sharing starts
// under a pairing the relay takes instead of ending at its first poll.
TEST_F(AddTest, AHeldPairingTheRelayNoLongerKnowsIsLetGoAndTheAddPairsAnew) {
  fixtures::RelayIdentity second = identity_;
  second.device = "dc-" + std::string(32, 'e');
  second.device_token = "dt-" + std::string(48, 'S');
  attach();
  unwritable_store();
  transport_->script("files/pair", pair_reply());
  const auto folder = make_folder("docs");
  picker_->answer_chosen(folder);
  add_route();
  ASSERT_EQ(last_event()["error"], std::string(store::kSaveFailed));
  // The relay forgets the device meanwhile, as when the company revokes it.
  transport_->refuse(identity_.device_token);
  transport_->script("files/pair", second.pair());
  attach();  // a later connection, whose store can be written
  picker_->answer_chosen(folder);
  add_route();
  EXPECT_EQ(last_event()["error"], nullptr);
  EXPECT_EQ(transport_->requests("files/pair").size(), 2u);
  const auto stored = store::load(store_file());
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->device_token, second.device_token);
  EXPECT_EQ(stored->folders.size(), 1u);
  // Sharing goes on under the new pairing; the pairing the relay refused was asked about once.
  const auto polls_with = [&](const std::string& token) {
    std::size_t count = 0;
    for (const auto& request : transport_->requests("files/poll")) {
      count += request.bearer == token;
    }
    return count;
  };
  ASSERT_TRUE(wait([&] { return polls_with(second.device_token) > 0; }));
  EXPECT_LE(polls_with(identity_.device_token), 1u);
  EXPECT_TRUE(inner().stop);
  EXPECT_EQ(events().back()["paired"], true);
}

// A pairing held aside is taken only by an add of its worker on its console; the add of another
// leaves it held for its own.
TEST_F(AddTest, AHeldPairingIsTakenOnlyByItsWorkerOnItsConsole) {
  const struct {
    std::string origin;
    std::string worker;
  } cases[] = {
      {"https://relay.test", "wk-" + std::string(32, '1')},
      {"https://other.test", identity_.worker},
  };
  const std::string token = "dt-" + std::string(48, 'U');
  std::size_t pairs = 0;
  for (const auto& c : cases) {
    stdfs::remove(store_file());
    attach();
    const store::Saved pairing{
        c.origin, identity_.company, c.worker, "dc-" + std::string(32, '9'), token, {}};
    {
      std::lock_guard lock(folders().mutex);
      folders().held = {Held{pairing, {}}};
    }
    transport_->script("files/pair", pair_reply());
    picker_->answer_chosen(make_folder("docs"));
    add_route();
    EXPECT_EQ(last_event()["error"], nullptr) << c.origin << c.worker;
    EXPECT_EQ(transport_->requests("files/pair").size(), ++pairs) << c.origin << c.worker;
    EXPECT_EQ(store::load(store_file())->device_token, identity_.device_token);
    for (const auto& request : transport_->requests()) EXPECT_NE(request.bearer, token);
    ASSERT_EQ(held().size(), 1u);
    EXPECT_EQ(held()[0].pairing, pairing);
  }
}

// Pairings held for several workers and consoles are kept side by side, one each: a failed save
// for one does not let another's go, and past the bound the one held longest goes.
TEST_F(AddTest, HeldPairingsAreKeptOnePerWorkerAndConsole) {
  const auto folder = make_folder("docs");
  std::vector<std::string> workers;
  for (std::size_t i = 0; i <= kMaxHeld; ++i) {
    char digits[33];
    std::snprintf(digits, sizeof digits, "%032zx", i);
    fixtures::RelayIdentity someone = identity_;
    someone.worker = "wk-" + std::string(digits);
    someone.device_token = "dt-" + std::string(16, 'W') + std::string(digits);
    workers.push_back(someone.worker);
    attach();
    unwritable_store();
    transport_->script("files/pair", someone.pair());
    picker_->answer_chosen(folder);
    add_route(someone.worker);
    EXPECT_EQ(last_event()["error"], std::string(store::kSaveFailed)) << i;
  }
  const auto kept = held();
  ASSERT_EQ(kept.size(), kMaxHeld);
  for (std::size_t i = 0; i < kMaxHeld; ++i) EXPECT_EQ(kept[i].pairing.worker, workers[i + 1]);
  EXPECT_EQ(transport_->requests("files/pair").size(), kMaxHeld + 1);
}

// The question an add asks the relay about a held pairing, over HTTPS: what each answer makes of
// the add and of the pairing held.
class HeldPairingTest : public AddTest {
 protected:
  void SetUp() override {
    AddTest::SetUp();
    second_.device = "dc-" + std::string(32, 'e');
    second_.device_token = "dt-" + std::string(48, 'S');
  }
  // A new connection, to a relay of its own (so that nothing of the last one's loop reaches
  // it), with the fixture's pairing held aside as a failed save leaves it.
  void attach_holding() {
    detach(app());
    relay_ = std::make_unique<fixtures::FakeRelay>();
    reach(*relay_);
    stdfs::remove(store_file());
    attach();
    std::lock_guard lock(folders().mutex);
    folders().held = {Held{saved(), {}}};
  }
  // An answer that keeps the loop waiting until it is stopped.
  static fixtures::ScriptedReply parked() {
    fixtures::ScriptedReply reply = fixtures::FakeRelay::json(Value{{"enabled", true}});
    reply.delay_before_head = std::chrono::minutes(5);
    return reply;
  }
  std::optional<std::string> stored_token() {
    const auto stored = store::load(store_file());
    return stored ? std::optional(stored->device_token) : std::nullopt;
  }
  bool holding() { return held().size() == 1 && held()[0].pairing == saved(); }

  std::unique_ptr<fixtures::FakeRelay> relay_;
  fixtures::RelayIdentity second_ = identity_;
};

TEST_F(HeldPairingTest, TheRelaysAnswerDecidesWhetherTheHeldPairingIsTaken) {
  using fixtures::FakeRelay;
  fixtures::ScriptedReply empty_401;
  empty_401.status = 401;
  const Value offered = {
      {"enabled", true},
      {"request", {{"id", "rq-asked"}, {"action", "list"}, {"arguments", "{}"}}}};
  enum class Then { kTaken, kPairedAnew, kStillHeld };
  const struct {
    const char* name;
    fixtures::ScriptedReply answer;
    Then then;
  } cases[] = {
      {"answered", FakeRelay::json({{"enabled", true}}), Then::kTaken},
      {"answered, sharing disabled", FakeRelay::json({{"enabled", false}}), Then::kTaken},
      {"answered with a request", FakeRelay::json(offered), Then::kTaken},
      {"401 unknown_device", FakeRelay::json({{"error", "unknown_device"}}, 401),
       Then::kPairedAnew},
      {"403 unknown_device", FakeRelay::json({{"error", "unknown_device"}}, 403),
       Then::kPairedAnew},
      {"403 rate_limited", FakeRelay::json({{"error", "rate_limited"}}, 403), Then::kStillHeld},
      {"an empty 401", empty_401, Then::kStillHeld},
      {"500", FakeRelay::json({{"error", "down"}}, 500), Then::kStillHeld},
      {"no poll's answer", FakeRelay::json({{"enabled", "yes"}}), Then::kStillHeld},
  };
  for (const auto& c : cases) {
    attach_holding();
    relay_->reply_sequence("files/poll", {c.answer, parked()});
    relay_->reply_sequence("files/pair", {FakeRelay::json(second_.pair())});
    relay_->reply_sequence("files/completed", {FakeRelay::json(Value::object())});
    picker_->answer_chosen(make_folder("docs"));
    add_route();
    const auto question = relay_->requests("files/poll").at(0);
    EXPECT_EQ(question.header("authorization"), "Bearer " + identity_.device_token) << c.name;
    EXPECT_EQ(base::json::parse(question.body),
              (Value{{"folders", Value::array()}, {"platform", "macos"}, {"wait_ms", 0}}))
        << c.name;
    const bool paired_anew = c.then == Then::kPairedAnew;
    EXPECT_EQ(relay_->requests("files/pair").size(), paired_anew ? 1u : 0u) << c.name;
    if (c.then == Then::kStillHeld) {
      EXPECT_EQ(last_event()["error"], std::string(kPairingRefused)) << c.name;
      EXPECT_TRUE(holding()) << c.name;
      EXPECT_EQ(stored_token(), std::nullopt) << c.name;
      EXPECT_FALSE(inner().stop) << c.name;
    } else {
      EXPECT_EQ(last_event()["error"], nullptr) << c.name;
      EXPECT_TRUE(held().empty()) << c.name;
      const std::string token = paired_anew ? second_.device_token : identity_.device_token;
      EXPECT_EQ(stored_token(), token) << c.name;
      // The loop polls under the pairing taken.
      EXPECT_TRUE(wait([&] {
        const auto polls = relay_->requests("files/poll");
        return polls.size() == 2 && polls[1].header("authorization") == "Bearer " + token &&
               polls[1].body.find("\"wait_ms\":20000") != std::string::npos;
      })) << c.name;
    }
    if (c.name == std::string_view("answered with a request")) {
      const auto answers = relay_->requests("files/completed");
      ASSERT_EQ(answers.size(), 1u);
      EXPECT_EQ(answers.back().header("authorization"), "Bearer " + identity_.device_token);
      EXPECT_EQ(base::json::parse(answers.back().body),
                (Value{{"raw_json", kNotShared}, {"request_id", "rq-asked"}, {"success", true}}));
    }
  }
}

// Refusals of the question that go on, with none answered between them, for 30 s and three adds
// let the held pairing go, as they would the pairing in force; fewer keep it.
TEST_F(HeldPairingTest, RefusalsThatGoOnLetTheHeldPairingGo) {
  const auto limited = fixtures::FakeRelay::json({{"error", "rate_limited"}}, 403);
  const struct {
    const char* name;
    std::int64_t third_after_ms;  // after the second; the second comes 15 s after the first
    bool let_go;
  } cases[] = {
      {"30 s at the third", 15'000, true},
      {"30 s less 1 ms at the third", 14'999, false},
  };
  for (const auto& c : cases) {
    attach_holding();
    relay_->reply_sequence("files/poll", {limited, limited, limited, parked()});
    relay_->reply_sequence("files/pair", {fixtures::FakeRelay::json(second_.pair())});
    for (const std::int64_t wait_ms : {std::int64_t{0}, std::int64_t{15'000}, c.third_after_ms}) {
      clock_.advance(wait_ms);
      picker_->answer_chosen(make_folder("docs"));
      add_route();
    }
    EXPECT_EQ(relay_->requests("files/pair").size(), c.let_go ? 1u : 0u) << c.name;
    EXPECT_EQ(stored_token(), c.let_go ? std::optional(second_.device_token) : std::nullopt)
        << c.name;
    EXPECT_EQ(holding(), !c.let_go) << c.name;
  }
}

TEST_F(AddTest, AChooserTornDownWithoutAnAnswerEndsTheFlow) {
  attach();
  EXPECT_TRUE(navigate("https://relay.test/__veldro-window__/folders-add/" +
                       std::string(kAddNonce) + "/" + identity_.worker + "/" + kCode));
  ASSERT_TRUE(wait([&] { return picker_->open_requests() == 1; }));
  picker_->drop_pending();
  ASSERT_TRUE(wait([&] { return ended() == 1; }));
  EXPECT_EQ(last_event()["error"], "El selector de carpetas se cerró.");
}

TEST_F(AddTest, ASecondAddWhileTheChooserIsOpenChangesNothing) {
  attach();
  const std::string url = "https://relay.test/__veldro-window__/folders-add/" +
                          std::string(kAddNonce) + "/" + identity_.worker + "/" + kCode;
  EXPECT_TRUE(navigate(url));
  ASSERT_TRUE(wait([&] { return picker_->open_requests() == 1; }));
  std::uint64_t publications = 0;
  {
    std::lock_guard lock(folders().mutex);
    publications = folders().publications;
  }
  add(app(), identity_.worker, kCode);  // as the second route's task would run it
  EXPECT_EQ(picker_->requests().size(), 1u);
  {
    std::lock_guard lock(folders().mutex);
    EXPECT_EQ(folders().publications, publications);
  }
  picker_->answer({FolderAnswer::Outcome::kCancelled, {}});
  ASSERT_TRUE(wait([&] { return ended() == 1; }));
}

TEST_F(AddTest, WithoutAnAttachedConsoleNothingStarts) {
  add(app(), identity_.worker, kCode);
  EXPECT_TRUE(picker_->requests().empty());
  EXPECT_FALSE(inner().picking);
}

TEST_F(AddTest, ADetachDuringTheFlowEndsWithConnectionChanged) {
  const auto folder = make_folder("docs");
  // A new connection while the employee chooses, or while the pairing request is under way.
  for (const bool while_pairing : {false, true}) {
    attach();
    const std::size_t before = ended();
    if (while_pairing) {
      transport_->script("files/pair", pair_reply());
      transport_->during_next("files/pair", [this] { attach(); });
      picker_->answer_chosen(folder);
    }
    EXPECT_TRUE(navigate("https://relay.test/__veldro-window__/folders-add/" +
                         std::string(kAddNonce) + "/" + identity_.worker + "/" + kCode));
    if (!while_pairing) {
      ASSERT_TRUE(wait([&] { return picker_->open_requests() == 1; }));
      attach();
      picker_->answer_chosen(folder);
    }
    ASSERT_TRUE(wait([&] { return ended() > before; }));
    EXPECT_EQ(last_event()["error"], "La conexión cambió. Vuelve a intentarlo.") << while_pairing;
    EXPECT_FALSE(inner().saved) << while_pairing;
    EXPECT_FALSE(stdfs::exists(store_file())) << while_pairing;
    EXPECT_EQ(transport_->requests("files/pair").size(), while_pairing ? 1u : 0u);
  }
}

TEST_F(AddTest, ANewPairingReplacesTheOldOneAndStopsItsLoop) {
  auto old = saved({make_folder("old")});
  old.worker = "wk-" + std::string(32, '1');
  write_store(old);
  attach();
  const auto old_stop = inner().stop;
  ASSERT_TRUE(old_stop);
  transport_->script("files/pair", pair_reply());
  picker_->answer_chosen(make_folder("new"));
  add_route();
  EXPECT_TRUE(old_stop->load());
  ASSERT_TRUE(inner().saved);
  EXPECT_EQ(inner().saved->worker, identity_.worker);
  ASSERT_EQ(inner().saved->folders.size(), 1u);
  EXPECT_EQ(inner().saved->folders[0].name, "new");
  ASSERT_TRUE(wait([&] {
    const auto s = inner().stop;
    return s && s != old_stop;
  }));
}

// The relay no longer knows the stored pairing (a device the company revoked, or a relay that
// forgot it): the loop stops polling with it, the store forgets its token and keeps the folders,
// the page hears that sharing must be set up again, and the next add pairs with its own code and
// shares them again. Against a real loopback relay that answers 401.
TEST_F(AddTest, ARefusedPairingIsDroppedAndTheNextAddPairsAgain) {
  fixtures::RelayIdentity renewed = identity_;
  renewed.device = "dc-" + std::string(32, 'f');
  renewed.device_token = "dt-" + std::string(48, 'R');
  fixtures::FakeRelay relay;
  relay.server().set_handler([&renewed](const fixtures::RecordedRequest& request) {
    if (request.path == "/hosted/desktop/files/pair")
      return fixtures::FakeRelay::json(renewed.pair());
    if (request.header("authorization") == "Bearer " + renewed.device_token) {
      auto idle = fixtures::FakeRelay::json(Value{{"enabled", true}});
      idle.delay_before_head = std::chrono::milliseconds(50);
      return idle;
    }
    return fixtures::FakeRelay::json(Value{{"error", "unknown_device"}}, 401);
  });
  reach(relay);
  const auto kept = make_folder("kept");
  const auto record = saved({kept});
  write_store(record);
  attach();

  // One refused poll, and the loop is over.
  ASSERT_TRUE(wait([&] { return !relay.requests("files/poll").empty() && !inner().stop; }));
  ASSERT_TRUE(wait_events(1));
  EXPECT_EQ(relay.requests("files/poll").size(), 1u);
  const auto stored = store::load(store_file());
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->device_token, "");
  EXPECT_EQ(stored->folders, record.folders);
  EXPECT_EQ(last_event()["paired"], false);
  EXPECT_EQ(last_event()["online"], false);
  EXPECT_EQ(last_event()["folders"].size(), 1u);

  const auto added = make_folder("added");
  picker_->answer_chosen(added);
  add_route();
  const auto pairs = relay.requests("files/pair");
  ASSERT_EQ(pairs.size(), 1u);
  EXPECT_EQ(pairs[0].body, base::json::write(Value{{"pairing_code", kCode}}));
  ASSERT_TRUE(wait([&] { return inner().online; }));
  EXPECT_EQ(last_event()["error"], nullptr);
  EXPECT_EQ(last_event()["paired"], true);
  const auto shared = store::load(store_file());
  ASSERT_TRUE(shared);
  EXPECT_EQ(shared->device_token, renewed.device_token);
  ASSERT_EQ(shared->folders.size(), 2u);
  EXPECT_EQ(shared->folders[0], record.folders[0]);
  EXPECT_EQ(shared->folders[1].path, added);
  // Every poll since bears the new token.
  const auto polls = relay.requests("files/poll");
  for (std::size_t i = 1; i < polls.size(); ++i) {
    EXPECT_EQ(polls[i].header("authorization"), "Bearer " + renewed.device_token);
  }
  detach(app());
}

TEST_F(AddTest, TheChooserRunsOnlyOnTheMainThread) {
  attach();
  std::optional<Choice> off_main;
  std::thread([&] {
    picker::choose_on_main(app(), [&](Choice choice) { off_main = std::move(choice); });
  }).join();
  ASSERT_TRUE(off_main);
  EXPECT_EQ(*off_main,
            Choice(std::unexpected(std::string("No se pudo abrir el selector de carpetas."))));
  EXPECT_TRUE(picker_->requests().empty());
}

}  // namespace
}  // namespace veldro::local_folders
