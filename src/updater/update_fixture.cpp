// Key pairs and signatures from the minisign program, signed releases, and the application the
// updater's tests drive.
#include "src/updater/update_fixture.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/files.h"
#include "src/notch/headless_test_app.h"

// Gives the updater's tests a running app whose keys, signatures and releases are made on the
// spot. Signer runs minisign, make_release signs a package and then the manifest that names it,
// and UpdaterTest joins the public key, a fake host and a fake clock to a headless app. offer
// needs start to have run: it attaches the nonce, reports activity, makes a manual check and waits
// in settle. published and phases read the outcome back from the scripts evaluated in "notch".
extern char** environ;

namespace veldro::updater::testing_update {
namespace {

namespace fs = std::filesystem;
using platform::webview::headless::Headless;

// Runs the minisign program with `args`, its input and output on /dev/null; throws when it fails,
// so a broken fixture is never mistaken for a failing check.
void minisign(std::vector<std::string> args) {
  // The program name becomes argv[0], which moves the operation, such as -G, to args[1] for the
  // error message below.
  args.insert(args.begin(), "minisign");
  std::vector<char*> argv;
  // The pointers lead into the strings of args, so the loop takes references and args must stay
  // unchanged until the spawn; copies would leave them dangling.
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int fd : {0, 1, 2}) {
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, "minisign", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) throw std::runtime_error("cannot start minisign (is it installed?)");
  int status = 0;
  ::waitpid(pid, &status, 0);
  // WEXITSTATUS means something only after a normal exit, so WIFEXITED comes first; death by a
  // signal counts as a failure too.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error("minisign " + args[1] + " failed");
  }
}

// These two marks frame the JSON in the text publish_script builds, and published() cuts along
// them, so they must change together with that function.
constexpr std::string_view kScriptStart =
    "Object.defineProperty(window,'__VELDRO_UPDATE_STATE',{value:Object.freeze(";
constexpr std::string_view kScriptEnd = "),writable:false,";

}  // namespace

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

mode_t mode_of(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  // Drops the file type but keeps setuid, setgid and sticky: 0100644 becomes 0644. A missing file
  // gives 0, like a file without any bits.
  return st.st_mode & 07777;
}

Signer::Signer() {
  minisign({"-G", "-W", "-f", "-p", (folder_.path() / "key.pub").string(), "-s",
            (folder_.path() / "key.sec").string()});
}

std::string Signer::public_key_text() const { return read_file(folder_.path() / "key.pub"); }

// Encodes the whole two-line file, comment included, so the key line inside ends up in base64
// twice.
std::string Signer::key() const { return base::base64_encode(public_key_text()); }

std::string Signer::signature_text(std::string_view data, bool legacy,
                                   std::string_view trusted_comment) const {
  // Every call overwrites the same two files, so calls on one Signer must not overlap.
  const fs::path file = folder_.path() / "data";
  const fs::path signature = folder_.path() / "data.minisig";
  if (!base::write_atomic(file, data)) throw std::runtime_error("cannot write the data");
  std::vector<std::string> args = {"-S",
                                   "-s",
                                   (folder_.path() / "key.sec").string(),
                                   "-m",
                                   file.string(),
                                   "-x",
                                   signature.string(),
                                   "-t",
                                   std::string(trusted_comment)};
  if (legacy) args.push_back("-l");
  minisign(std::move(args));
  return read_file(signature);
}

std::string Signer::sign(std::string_view data, bool legacy) const {
  return base::base64_encode(signature_text(data, legacy));
}

std::string Release::path() const { return base::Url::parse(url)->pathname(); }

// Fills the release first and then reads from it, since the parameters have been moved from.
// Signature, length and hash come from the same package bytes, and the manifest is signed last,
// once its other fields are set.
Release make_release(const Signer& signer, std::string version, std::string package,
                     std::string target) {
  Release release;
  release.version = std::move(version);
  release.target = std::move(target);
  release.package = std::move(package);
  release.url = "https://" + std::string(policy::kUpdateHost) + "/downloads/updates/" +
                release.version + "/" + release.target + "/VeldroBot_" + release.version +
                "_amd64" + std::string(policy::package_ending(release.target));
  base::json::Value entry = {
      {"url", release.url},
      {"signature", signer.sign(release.package)},
      {"length", release.package.size()},
      {"sha256", base::sha256_hex(release.package)},
  };
  release.manifest = {
      {"format", 1},
      {"version", release.version},
      {"source_revision", "0123456789abcdef0123456789abcdef01234567"},
      {"notes", kNotes},
      {"pub_date", "2025-03-01T10:00:00Z"},
      {"platforms", {{release.target, entry}}},
      {"manifest_signature", ""},
  };
  sign_manifest(release.manifest, signer);
  return release;
}

void sign_manifest(base::json::Value& manifest, const Signer& signer) {
  // Emptied first so that signing again starts from the same input as the first time, whatever
  // signature the manifest carried.
  manifest["manifest_signature"] = "";
  const auto text = policy::signed_text(manifest);
  if (!text) throw std::runtime_error("the manifest has no signed text");
  manifest["manifest_signature"] = signer.sign(*text);
}

std::expected<void, std::string> FakeInstaller::writable() const {
  if (not_writable) return std::unexpected("not writable");
  return {};
}

std::expected<void, std::string> FakeInstaller::install(std::string_view package) {
  // A refused package is not recorded, so installed lists only the accepted ones, in order.
  if (refuse) return std::unexpected("refused");
  installed.emplace_back(package);
  return {};
}

void UpdaterTest::TearDown() {
  if (app_) {
    app_->shutdown();
    app_.reset();
  }
}

void UpdaterTest::start(std::shared_ptr<install::Installer> installer,
                        std::optional<state::State> initial) {
  // Seed 0 puts the first scheduled check 30 s after the clock's now and adds no jitter.
  state::State state =
      initial ? std::move(*initial)
              : state::State::create(std::string(kVersion), true, true, clock_.monotonic_ms(), 0);
  runtime_ = std::make_shared<Runtime>(
      std::move(state), Services{&updater_clock_, host_.routing(), std::move(installer)});
  // Set before the app exists, so nothing it runs can meet the empty key of a new Runtime.
  runtime_->configure_plugin(signer_.key());
  headless_ = Headless::create();
  auto built = notch::testing_notch::start_headless("com.veldro.updater.test", runtime_, headless_);
  ASSERT_TRUE(built) << built.error().text();
  app_ = *built;
}

void UpdaterTest::settle() {
  ASSERT_TRUE(headless_->pump_until([&] { return !runtime_->snapshot().task_running; },
                                    std::chrono::seconds(30)));
  // Work queued for the main queue just before the task ended may still be waiting; this pump runs
  // it before the test looks.
  headless_->pump();
}

std::vector<base::json::Value> UpdaterTest::published() const {
  std::vector<base::json::Value> out;
  for (const std::string& script : headless_->evaluated("notch")) {
    if (!script.starts_with(kScriptStart)) continue;
    const std::size_t end = script.find(kScriptEnd);
    const std::string_view json =
        std::string_view(script).substr(kScriptStart.size(), end - kScriptStart.size());
    out.push_back(*base::json::parse(json));
  }
  return out;
}

std::vector<std::string> UpdaterTest::phases() const {
  std::vector<std::string> out;
  for (const auto& status : published()) {
    const std::string phase = status.at("phase");
    // Only neighbours are merged: downloading, downloading, ready gives two entries, while idle,
    // checking, idle keeps all three.
    if (out.empty() || out.back() != phase) out.push_back(phase);
  }
  return out;
}

void UpdaterTest::serve(const Release& release, fixtures::FakeUpdateServer::Attack attack) {
  host_.manifest(base::json::write(release.manifest));
  host_.package(release.path(), release.package, attack);
}

void UpdaterTest::offer(const Release& release, fixtures::FakeUpdateServer::Attack attack) {
  serve(release, attack);
  attach(app(), kNonce);
  // By the rules of State::checking a check needs a recent report, so idle comes before check; the
  // manual one then need not wait for the schedule.
  act("idle");
  act("check");
  settle();
  ASSERT_EQ(snapshot().status.phase, "available");
  headless_->clear_journal();
}

}  // namespace veldro::updater::testing_update
