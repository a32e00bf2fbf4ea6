// Folder sharing's state and routes on the in-memory backend: which navigations are folder routes
// and which of them act, the page event, attaching and detaching, presence, removal, the settings
// panes and the folders' states.
#include "src/local_folders/local_folders.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "src/local_folders/folders_fixture.h"
#include "src/local_folders/in_child.h"

namespace veldro::local_folders {
namespace {

using ::testing::ElementsAre;
using testing_folders::FoldersTest;
namespace stdfs = std::filesystem;

constexpr std::string_view kNonce = "0123456789abcdef0123456789abcdef";

std::string route(std::string_view rest) {
  return "https://relay.test/__veldro-window__/folders-" + std::string(rest);
}

class StateTest : public FoldersTest {
 protected:
  std::uint64_t publications() {
    std::lock_guard lock(folders().mutex);
    return folders().publications;
  }
  stdfs::path make_folder(std::string_view name) {
    stdfs::path path = shared_.path() / name;
    stdfs::create_directories(path);
    return stdfs::canonical(path);
  }
};

TEST_F(StateTest, BeforeAnyPairingTheEventIsEmpty) {
  emit(app());
  ASSERT_TRUE(wait_events(1));
  EXPECT_THAT(
      backend().evaluated("notch"),
      ElementsAre(
          "window.dispatchEvent(new CustomEvent('veldro-local-folders',{detail:"
          "{\"enabled\":null,\"error\":null,\"folders\":[],\"online\":false,"
          "\"paired\":false,\"picking\":false,\"platform\":\"linux\",\"worker\":\"\"}}));"));
}

TEST_F(StateTest, TheStatusRouteActsOnlyOnTheConsoleOriginWithTheNonce) {
  const std::string worker = identity_.worker;
  struct Case {
    std::string url;
    bool claimed;
  };
  const std::string status = "status/" + std::string(kNonce) + "/" + worker;
  const Case refused[] = {
      {route("status/ffffffffffffffffffffffffffffffff/" + worker), true},  // another nonce
      {"http://relay.test/__veldro-window__/folders-" + status, true},
      {route(status) + "?", true},  // an empty query is still a query
      {route(status) + "?a=b", true},
      {route(status) + "#", true},
      {route(status) + "#x", true},
      {"https://other.test/__veldro-window__/folders-" + status, true},
      {"https://relay.test:8443/__veldro-window__/folders-" + status, true},
      {"https://user:pw@relay.test/__veldro-window__/folders-" + status, true},
      {route(status) + "/", true},  // a trailing slash adds a piece
      {route("status/" + std::string(kNonce)), true},
      {route("status/" + std::string(kNonce) + "/wk-ABC"), true},
      {route("state/" + std::string(kNonce) + "/" + worker), true},
      {route(""), true},
      {"https://relay.test/__veldro-window__/shortcut/x", false},
      {"https://relay.test/__veldro-window__/folder-status/" + std::string(kNonce), false},
      {"https://relay.test/x/__veldro-window__/folders-" + status, false},
  };
  for (const Case& c : refused) {
    EXPECT_EQ(navigate(c.url), c.claimed) << c.url;
    EXPECT_EQ(publications(), 0u) << c.url;
  }
  // The port written out as 443 is the console's own.
  EXPECT_TRUE(navigate("https://relay.test:443/__veldro-window__/folders-" + status));
  EXPECT_EQ(publications(), 1u);
  ASSERT_TRUE(wait_events(1));
  EXPECT_EQ(events().size(), 1u);
}

TEST_F(StateTest, AWindowNonceThatIsNotHexRunsNothing) {
  const auto console = *base::Url::parse("https://relay.test/");
  for (std::string_view nonce :
       {std::string_view(""), std::string_view("0123456789ABCDEF0123456789ABCDEF")}) {
    const auto url =
        *base::Url::parse(route("status/" + std::string(nonce) + "/" + identity_.worker));
    EXPECT_TRUE(offer(app(), url, console, nonce));
  }
  EXPECT_EQ(publications(), 0u);
}

TEST_F(StateTest, AConsoleOverHttpRunsNoFolderRoute) {
  const auto console = *base::Url::parse("http://relay.test/");
  const auto url = *base::Url::parse("http://relay.test/__veldro-window__/folders-status/" +
                                     std::string(kNonce) + "/" + identity_.worker);
  EXPECT_TRUE(offer(app(), url, console, kNonce));
  EXPECT_EQ(publications(), 0u);
}

TEST_F(StateTest, TheSettingsRouteOpensTheFullDiskPaneOnlyForFull) {
  for (std::string_view pane : {"full", "files", "Full", "anything"}) {
    EXPECT_TRUE(navigate(route("settings/" + std::string(kNonce) + "/" + std::string(pane))));
  }
  EXPECT_TRUE(navigate(route("settings/" + std::string(kNonce) + "/full/x")));  // four pieces
  EXPECT_TRUE(navigate(route("settings/ffffffffffffffffffffffffffffffff/full")));
  const std::string base = "x-apple.systempreferences:com.apple.preference.security?";
  EXPECT_THAT(opener_->opened(),
              ElementsAre(base + "Privacy_AllFiles", base + "Privacy_FilesAndFolders",
                          base + "Privacy_FilesAndFolders", base + "Privacy_FilesAndFolders"));
  EXPECT_EQ(publications(), 0u);
}

TEST_F(StateTest, AFailingOpenerIsIgnored) {
  opener_->fail_with(std::make_error_code(std::errc::no_such_file_or_directory));
  EXPECT_TRUE(navigate(route("settings/" + std::string(kNonce) + "/full")));
  EXPECT_EQ(publications(), 0u);
}

TEST_F(StateTest, AttachLoadsOnlyARecordOfTheConsoleOrigin) {
  auto record = saved({make_folder("a")});
  record.origin = "https://other.test";
  write_store(record);
  attach();
  EXPECT_FALSE(inner().saved);
  EXPECT_EQ(inner().origin, "https://relay.test");
  EXPECT_EQ(inner().path, store_file());

  record.origin = "https://relay.test";
  write_store(record);
  attach();
  EXPECT_EQ(inner().saved, record);
  EXPECT_EQ(inner().generation, 2u);
  EXPECT_EQ(publications(), 0u);  // attaching publishes nothing
}

TEST_F(StateTest, DetachStopsTheLoopAndResetsEveryField) {
  write_store(saved({make_folder("a")}));
  attach();
  ASSERT_TRUE(transport_->wait_for("files/poll", 1));  // the loop's poll is held
  auto stop = inner().stop;
  ASSERT_TRUE(stop);
  {
    std::lock_guard lock(folders().mutex);
    folders().inner.message = "x";
    folders().inner.picking = true;
    folders().inner.online = true;
    folders().inner.enabled = true;
  }
  detach(app());
  EXPECT_TRUE(stop->load());
  const Inner after = inner();
  EXPECT_EQ(after.generation, 2u);
  EXPECT_FALSE(after.origin || after.path || after.saved || after.message || after.stop ||
               after.enabled);
  EXPECT_FALSE(after.online || after.picking);
  EXPECT_TRUE(stdfs::exists(store_file()));  // the store stays
  // Detach itself publishes nothing; the loop it stopped says once, as it ends, that it is gone
  // (on its own thread, once its held poll is let go and it looks at its stop).
  transport_->release();
  ASSERT_TRUE(wait([&] { return publications() >= 1; }));
  EXPECT_EQ(publications(), 1u);
}

TEST_F(StateTest, PresenceRecordsChangesOfTheCurrentGenerationOnly) {
  attach();                        // generation 1
  presence(app(), 0, true, true);  // stale
  EXPECT_FALSE(inner().online);
  EXPECT_EQ(publications(), 0u);

  presence(app(), 1, true, true);
  EXPECT_TRUE(inner().online);
  EXPECT_EQ(inner().enabled, true);
  EXPECT_EQ(publications(), 1u);

  presence(app(), 1, true, true);  // nothing new
  presence(app(), 1, true, std::nullopt);
  EXPECT_EQ(publications(), 1u);

  presence(app(), 1, true, false);  // enabled alone changed
  EXPECT_EQ(inner().enabled, false);
  EXPECT_EQ(publications(), 2u);

  presence(app(), 1, false, std::nullopt);  // offline keeps the last word on enabled
  EXPECT_FALSE(inner().online);
  EXPECT_EQ(inner().enabled, false);
  EXPECT_EQ(publications(), 3u);

  detach(app());
  presence(app(), 1, true, true);  // the old loop's report
  EXPECT_FALSE(inner().online);
  EXPECT_FALSE(inner().enabled);
  EXPECT_EQ(publications(), 3u);
}

TEST_F(StateTest, RemovingTheLastGrantSavesAnEmptyListAndPublishes) {
  auto record = saved({make_folder("a")});
  write_store(record);
  attach();
  const std::string id = record.folders[0].id;
  EXPECT_TRUE(navigate(route("remove/" + std::string(kNonce) + "/" + identity_.worker + "/" + id)));
  record.folders.clear();
  EXPECT_EQ(inner().saved, record);
  EXPECT_EQ(store::load(store_file()), record);
  ASSERT_TRUE(wait_events(1));
  const auto event = events().back();
  EXPECT_EQ(event["folders"], base::json::Value::array());
  EXPECT_EQ(event["worker"], identity_.worker);
}

TEST_F(StateTest, RemovingForAnotherWorkerRemovesNothingButPublishes) {
  auto record = saved({make_folder("a")});
  write_store(record);
  attach();
  const std::string other = "wk-" + std::string(32, 'a');
  EXPECT_TRUE(
      navigate(route("remove/" + std::string(kNonce) + "/" + other + "/" + record.folders[0].id)));
  EXPECT_EQ(inner().saved, record);
  EXPECT_EQ(publications(), 1u);
  // A malformed folder id runs nothing at all.
  EXPECT_TRUE(navigate(route("remove/" + std::string(kNonce) + "/" + identity_.worker + "/lf-x")));
  EXPECT_EQ(publications(), 1u);
}

TEST_F(StateTest, ARemovalThatCannotBeSavedShowsTheSaveError) {
  auto record = saved({make_folder("a"), make_folder("b")});
  write_store(record);
  attach();
  {
    std::lock_guard lock(folders().mutex);
    std::ofstream(shared_.path() / "file") << "x";
    folders().inner.path = shared_.path() / "file" / "local-folders.json";
  }
  remove(app(), identity_.worker, record.folders[0].id);
  EXPECT_EQ(inner().message, "No se pudo guardar el acceso a carpetas.");
  ASSERT_TRUE(wait_events(1));
  EXPECT_EQ(events().back()["error"], "No se pudo guardar el acceso a carpetas.");
  EXPECT_EQ(inner().saved->folders.size(), 1u);  // the change stays in memory

  {
    std::lock_guard lock(folders().mutex);
    folders().inner.path = store_file();
  }
  remove(app(), identity_.worker, record.folders[1].id);
  EXPECT_FALSE(inner().message);
}

TEST_F(StateTest, TheEventShowsEachFolderState) {
  const auto ready = make_folder("ready");
  const auto gone = make_folder("gone");
  auto record = saved({ready, gone});
  write_store(record);
  attach();
  stdfs::remove(gone);
  {
    std::lock_guard lock(folders().mutex);
    folders().inner.online = true;
    folders().inner.enabled = false;
    folders().inner.message = "m";
  }
  emit(app());
  ASSERT_TRUE(wait_events(1));
  const base::json::Value expected = {
      {"enabled", false},
      {"error", "m"},
      {"folders",
       {{{"id", record.folders[0].id}, {"name", "ready"}, {"state", "ready"}},
        {{"id", record.folders[1].id}, {"name", "gone"}, {"state", "missing"}}}},
      {"online", true},
      {"paired", true},
      {"picking", false},
      {"platform", "linux"},
      {"worker", identity_.worker},
  };
  EXPECT_EQ(events().back(), expected);
}

TEST(FolderState, ARefusedFolderIsPermissionAndAFileIsMissing) {
  fixtures::TempDir dir;
  const auto locked = dir.path() / "locked";
  stdfs::create_directory(locked);
  ::chmod(locked.c_str(), 0);
  ::chmod(dir.path().c_str(), 0755);
  std::ofstream(dir.path() / "file") << "x";
  auto seen = in_child(
      [&] {
        return std::string(state_name(folder_state(locked))) + " " +
               std::string(state_name(folder_state(dir.path()))) + " " +
               std::string(state_name(folder_state(dir.path() / "file"))) + " " +
               std::string(state_name(folder_state(dir.path() / "none")));
      },
      10'000, /*unprivileged=*/true);
  EXPECT_EQ(seen, "permission ready missing missing");
  ::chmod(locked.c_str(), 0700);
}

TEST_F(StateTest, EmitOnTheMainThreadReadsTheFoldersElsewhere) {
  write_store(saved({make_folder("a")}));
  attach();
  emit(app());
  // Nothing was evaluated on the spot: the event comes back through the main queue.
  EXPECT_TRUE(backend().evaluated("notch").empty());
  ASSERT_TRUE(wait_events(1));
}

TEST_F(StateTest, AnOlderPublicationNeverLandsAfterANewerOne) {
  attach();
  auto older = take_publication(folders());
  {
    std::lock_guard lock(folders().mutex);
    folders().inner.picking = true;
  }
  auto newer = take_publication(folders());
  show(app(), folders(), newer);
  show(app(), folders(), older);
  const auto shown = events();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0]["picking"], true);
}

TEST(Identifiers, Hex32AndPairingCodes) {
  EXPECT_TRUE(hex32("0123456789abcdef0123456789abcdef"));
  EXPECT_FALSE(hex32("0123456789abcdef0123456789abcde"));
  EXPECT_FALSE(hex32("0123456789abcdef0123456789abcdeF"));
  EXPECT_TRUE(pairing_code(std::string(32, 'A')));
  EXPECT_TRUE(pairing_code(std::string(128, '_')));
  EXPECT_FALSE(pairing_code(std::string(31, 'A')));
  EXPECT_FALSE(pairing_code(std::string(129, 'a')));
  EXPECT_FALSE(pairing_code(std::string(31, 'a') + "."));
}

}  // namespace
}  // namespace veldro::local_folders
