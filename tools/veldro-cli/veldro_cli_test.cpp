// veldro-cli run as scripts run it: each subcommand's output, exit status (0 done, 1 input
// refused, 2 usage) and which stream a refusal goes to.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/json.h"
#include "testing/test_certs.h"

// POSIX leaves this declaration to the program; `run` passes it on so that the tool inherits the
// test's environment.
extern char** environ;

namespace {

namespace fs = std::filesystem;

// The status stays -1 when the tool could not be started or was ended by a signal. No case expects
// -1, so either event fails the status check.
struct Result {
  int status = -1;
  std::string out;
  std::string err;
};

// A file that cannot be opened reads as an empty string, so a tool that never started shows up as
// empty output together with status -1.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Runs the tool with exactly these arguments (no shell), its two streams in files.
Result run(const std::vector<std::string>& args) {
  // The process id keeps test processes running at the same time apart. Within one process the
  // name is the same for each call, which works because a call waits for its child and removes the
  // directory before returning.
  const fs::path dir =
      fs::temp_directory_path() / ("veldro-cli-test-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path out = dir / "out";
  const fs::path err = dir / "err";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child opens the files itself, as descriptors 1 and 2. Using files instead of pipes means
  // the child cannot block on a full pipe while the parent sits in `waitpid`, however much it
  // prints.
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // `posix_spawn` wants mutable, null-terminated strings, so the arguments are copied here. The
  // list must be complete before any `data()` pointer is taken, since growing the vector may move
  // the strings and leave `argv` dangling. The first entry becomes the tool's own `argv[0]`.
  std::vector<std::string> owned = {VELDRO_CLI};
  owned.insert(owned.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& arg : owned) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  Result result;
  // `posix_spawn` reports failure through its return value, not errno, and takes the path as
  // given, without searching PATH.
  if (posix_spawn(&pid, VELDRO_CLI, &actions, nullptr, argv.data(), environ) == 0) {
    int status = 0;
    if (::waitpid(pid, &status, 0) == pid && WIFEXITED(status)) result.status = WEXITSTATUS(status);
  }
  posix_spawn_file_actions_destroy(&actions);
  // The streams are read only after the child has been waited for, when everything it wrote is in
  // the files, and before the directory is deleted.
  result.out = read_file(out);
  result.err = read_file(err);
  fs::remove_all(dir);
  return result;
}

// For a refused address, console-url prints these sentences on the output stream, so the cases
// compare them exactly, newline included, and expect an empty error stream.
const std::string kUnsafeAddress =
    "Usa HTTPS para tu empresa o HTTP en localhost, sin claves en la dirección.\n";
const std::string kInvalidAddress = "La dirección de la consola no es válida.\n";
const std::string kConsole = "https://acme.example/";
// The route lies under the origin of `kConsole`; the cases append a command name to it. The same
// path on other.example is expected to be refused.
const std::string kRoute = "https://acme.example/__veldro-window__/";
const std::string kFrame = "0,0,1512,982";
// The two areas flank the housing at the top of `kFrame`: each is 663 wide and 32 high, and 950 +
// 32 = 982 puts them against the top edge. Together with the gap they fill the width: 663 + 186 +
// 663 = 1512.
const std::string kSampleCutout = "32/0,950,663,32/849,950,663,32";

// One command line with what it must produce. The output is compared whole, the error stream only
// for a fragment, so a case can pin the reason of a refusal without repeating the full usage text.
struct Case {
  std::vector<std::string> args;
  int status;
  std::string out;  // exact
  std::string err;  // contained in the error stream; empty: the stream stays empty
  // GoogleTest finds this by argument-dependent lookup and uses it to describe a parameter;
  // without it a failing case would be shown as raw bytes.
  friend void PrintTo(const Case& c, std::ostream* os) {
    *os << "veldro-cli";
    for (const auto& arg : c.args) *os << " '" << arg << "'";
  }
};

// Runs one case and checks its exit status, output and error stream.
Result expect_case(const Case& c) {
  std::string label = "veldro-cli";
  for (const auto& arg : c.args) label += " '" + arg + "'";
  // The trace adds the command line to any failure below. Callers loop over many cases, so the
  // line number alone would not tell which one failed.
  SCOPED_TRACE(label);
  Result result = run(c.args);
  // These are EXPECT checks: ASSERT needs a function returning void, and this way one run reports
  // a wrong status, output and error text together.
  EXPECT_EQ(result.status, c.status);
  EXPECT_EQ(result.out, c.out);
  // An empty string is found in any text, so a search would accept whatever was printed; silence
  // needs its own comparison.
  if (c.err.empty()) {
    EXPECT_EQ(result.err, "");
  } else {
    EXPECT_NE(result.err.find(c.err), std::string::npos) << result.err;
  }
  return result;
}

// The token is 3 + 48 = 51 bytes long, the number the Pair case expects in place of the token. It
// is distinctive enough to be searched for in the output of all the parameterized cases.
const std::string kToken = "dt-" + std::string(48, 'x');

// One run of the tool per case, each its own test so that a slow machine never adds them up.
std::vector<Case> cases() {
  const std::string& token = kToken;
  // A Pair reply without `standing`; the matching case expects `"standing":null`, which shows that
  // the member may be left out on input and is still printed.
  const std::string pair = R"({"device_id":"dc-)" + std::string(32, 'a') + R"(","device_token":")" +
                           token +
                           R"(","origin":"https://relay.test","company_id":"acme",)"
                           R"("worker_id":"wk-)" +
                           std::string(32, 'a') + R"("})";
  // The position of a case becomes part of its test name, so inserting one renumbers those after
  // it. Expected JSON lists its members in alphabetical order, not in the order a handler sets
  // them: `animate` comes before `command`.
  return {
      {{}, 2, "", "usage: veldro-cli SUBCOMMAND"},
      {{"no-such-thing"}, 2, "", "unknown subcommand \"no-such-thing\""},
      // console-url: the refusal sentence is the output, as the employee would read it.
      {{"console-url", "https://Console.Example.COM:443/app/"},
       0,
       "https://console.example.com/app/\n",
       ""},
      {{"console-url", "http://127.1/"}, 0, "http://127.0.0.1/\n", ""},
      {{"console-url", "http://0.0.0.0/"}, 1, kUnsafeAddress, ""},
      {{"console-url", "https://console.example.com/?"}, 1, kUnsafeAddress, ""},
      {{"console-url", "https://console.example.com/\u3000"}, 1, kInvalidAddress, ""},
      {{"console-url"}, 2, "", "usage: veldro-cli console-url ADDRESS"},
      {{"console-url", "a", "b"}, 2, "", "usage:"},
      // url
      {{"url", "HTTPS://Example.COM:443/a/../b?q#f"},
       0,
       R"({"href":"https://example.com/b?q#f","origin":"https://example.com"})"
       "\n",
       ""},
      {{"url", "../c", "https://example.com/a/b"},
       0,
       R"({"href":"https://example.com/c","origin":"https://example.com"})"
       "\n",
       ""},
      {{"url", "https://exa mple.com/"}, 1, "", "invalid host: forbidden code point ' '"},
      {{"url", "c", "not a base"}, 1, "", "the base does not parse"},
      {{"url"}, 2, "", "usage: veldro-cli url INPUT [BASE]"},
      // notch-command
      {{"notch-command", kConsole, kRoute + "fit-560-instant"},
       0,
       R"({"animate":false,"command":"layout","layout":"fit-560",)"
       R"("requested":{"height":560.0,"width":656.0}})"
       "\n",
       ""},
      {{"notch-command", kConsole, kRoute + "peek"},
       0,
       R"({"animate":true,"command":"layout","layout":"peek",)"
       R"("requested":{"height":32.0,"width":96.0}})"
       "\n",
       ""},
      {{"notch-command", kConsole, kRoute + "open-chat"}, 0, "{\"command\":\"open-chat\"}\n", ""},
      {{"notch-command", kConsole, kRoute + "fit-561"}, 1, "", "not a notch command"},
      {{"notch-command", kConsole, kRoute + "Peek"}, 1, "", "not a notch command"},
      {{"notch-command", kConsole, "https://other.example/__veldro-window__/peek"},
       1,
       "",
       "not a notch command"},
      {{"notch-command", "acme", kRoute + "peek"}, 1, "", "console address"},
      {{"notch-command", kConsole}, 2, "", "usage: veldro-cli notch-command CONSOLE URL"},
      // notch-geometry refusals (its output is read below)
      {{"notch-geometry", "0,0,1512"}, 1, "", "FRAME must be x,y,width,height"},
      {{"notch-geometry", "0,0,1512,982x"}, 1, "", "FRAME must be"},
      {{"notch-geometry", kFrame, "32/0,950,663,32"}, 1, "", "CUTOUT must be"},
      {{"notch-geometry"}, 2, "", "usage: veldro-cli notch-geometry FRAME [CUTOUT]"},
      // relay-origin
      {{"relay-origin", "HTTPS://RELAY.Test:443/"}, 0, "https://relay.test\n", ""},
      {{"relay-origin", "https://relay.test/?"}, 1, "", "not acceptable for the relay"},
      {{"relay-origin", "https://relay.test/console"}, 1, "", "not acceptable"},
      {{"relay-origin", "http://relay.test"}, 1, "", "not acceptable"},
      {{"relay-origin"}, 2, "", "usage: veldro-cli relay-origin ADDRESS"},
      // relay-read: strict records; the device token is never printed.
      {{"relay-read", "Pair", pair},
       0,
       R"({"company_id":"acme","device_id":"dc-)" + std::string(32, 'a') +
           R"(","device_token":"<51 bytes, not shown>","origin":"https://relay.test",)"
           R"("standing":null,"worker_id":"wk-)" +
           std::string(32, 'a') + "\"}\n",
       ""},
      {{"relay-read", "Completed", R"({"accepted":true,"accepted":false})"},
       0,
       "{\"accepted\":false}\n",
       ""},
      {{"relay-read", "Stopped", R"({"stopped":true,"reason":"x"})"},
       1,
       "",
       "relay-read: Stopped: unknown member \"reason\""},
      {{"relay-read", "Stopped", R"({"stopped":1.0})"}, 1, "", "relay-read: "},
      {{"relay-read", "Stopped", "nul"}, 1, "", "relay-read: not JSON: "},
      {{"relay-read", "Nope", "{}"}, 2, "", "RECORD: Pair Consent"},
      {{"relay-read", "Stopped"}, 2, "", "usage: veldro-cli relay-read RECORD JSON"},
  };
}

// The fixture holds no state; it only ties the parameter type to the suite. Each case starts its
// own process, so the cases do not depend on their order.
class Subcommand : public ::testing::TestWithParam<Case> {};

TEST_P(Subcommand, PrintsItsResultOrRefuses) {
  const Result result = expect_case(GetParam());
  // Searched in both streams for every case, including refusals, since an error message could
  // quote the input just as the output could.
  EXPECT_EQ(result.out.find(kToken), std::string::npos) << result.out;
  EXPECT_EQ(result.err.find(kToken), std::string::npos) << result.err;
}

INSTANTIATE_TEST_SUITE_P(VeldroCli, Subcommand, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           // GoogleTest accepts only letters, digits and underscores in a test
                           // name, and names must be unique. Replacing the other characters and
                           // adding the index gives `none_0` for the empty command line and
                           // `no_such_thing_1` for the next case.
                           std::string name =
                               info.param.args.empty() ? "none" : info.param.args.front();
                           for (char& ch : name) {
                             // `std::isalnum` is undefined for negative values, which a plain
                             // `char` can hold, hence the cast.
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           }
                           return name + "_" + std::to_string(info.index);
                         });

TEST(VeldroCli, HelpListsEverySubcommandOnTheOutput) {
  // Asking for help succeeds and prints on the output stream, whereas running without arguments
  // prints the same list on the error stream and returns 2.
  const Result help = run({"--help"});
  EXPECT_EQ(help.status, 0);
  for (const char* usage :
       {"console-url ADDRESS", "url INPUT [BASE]", "notch-command CONSOLE URL",
        "notch-geometry FRAME [CUTOUT]", "relay-origin ADDRESS", "relay-read RECORD JSON",
        "folder-op ROOT JSON", "policy-eval --policy FILE --tool NAME [--args JSON]",
        "manifest-check FILE"}) {
    // The two leading spaces and the newline pin a whole line of the list, so a usage text that
    // gained or lost a trailing argument would not match.
    EXPECT_NE(help.out.find(std::string("  veldro-cli ") + usage + "\n"), std::string::npos)
        << usage;
  }
}

// policy-eval prints the decision of a policy file on one call, or why the policy did not load.
TEST(VeldroCli, PolicyEvalPrintsTheDecision) {
  const fixtures::TempDir dir;
  // One policy covers an allowed tool with a limit on an argument and an explicitly denied tool.
  // The file name's extension matters: the test below supplies a Rego policy in a .rego file.
  const std::string policy =
      dir.write("policy.yaml",
                "allow: [{tool: scroll, constraints: {amount: {max: 10}}}]\ndeny: [kill_app]\n")
          .string();
  // `extra` is not a key an allow entry may have, so loading fails before any decision is made.
  const std::string broken = dir.write("broken.yaml", "allow: [{tool: t, extra: 1}]\n").string();
  // A denial returns 0, because the decision is the result that was asked for; 1 means that the
  // policy or the JSON could not be read. The kill_app case also gives the options in the other
  // order and relies on the default arguments.
  const Case cases[] = {
      {{"policy-eval", "--policy", policy, "--tool", "scroll", "--args", R"({"amount":3})"},
       0,
       "allowed\n",
       ""},
      {{"policy-eval", "--tool", "kill_app", "--policy", policy},
       0,
       "denied: tool 'kill_app' is explicitly denied\n",
       ""},
      {{"policy-eval", "--policy", policy, "--tool", "scroll", "--args", R"({"amount":30})"},
       0,
       "denied: tool 'scroll' argument constraints were not satisfied: argument 'amount' must be "
       "<= 10\n",
       ""},
      {{"policy-eval", "--policy", broken, "--tool", "t"},
       1,
       "",
       "policy-eval: failed to parse YAML policy " + broken +
           ": data did not match any variant of untagged enum RawAllowEntry at line 1 column 9\n"},
      {{"policy-eval", "--policy", policy, "--tool", "t", "--args", "{"}, 1, "", "not JSON"},
      {{"policy-eval", "--policy", policy}, 2, "", "usage: veldro-cli policy-eval"},
      {{"policy-eval", "--policy", policy, "--tool"}, 2, "", "usage:"},
      {{"policy-eval", "--policy", policy, "--tool", "t", "--x", "y"}, 2, "", "usage:"},
  };
  for (const Case& c : cases) expect_case(c);
}

// policy-eval hands a Rego policy the call's numbers as written and as the tool receives them,
// as the driver does: a policy tried by hand answers as it will there.
TEST(VeldroCli, PolicyEvalReadsNumbersAsTheDriverReadsThem) {
  const fixtures::TempDir dir;
  // The first rule compares with 2^64 + 1, which a double cannot hold: it would round to 2^64. The
  // second compares with a threshold of 1000. An argument missing from a call leaves its rule
  // undefined and so not blocking, which lets each case exercise one rule.
  const std::string policy = dir.write("policy.rego",
                                       "package qor.policy\n\nimport rego.v1\n\n"
                                       "blocked if input.arguments.id == 18446744073709551617\n"
                                       "blocked if input.arguments.amount >= 1000\n\n"
                                       "allow if not blocked\n")
                                 .string();
  const std::string denied = "denied: tool 'click' is not allowed by the Rego policy\n";
  // The two ids differ by one and would be equal as doubles, so telling them apart needs the
  // digits as written. The amount 999.99999999999999999 is below 1000 as written but rounds to
  // 1000 as a double, so its denial needs the converted value. The amount 999.5 is exact in both
  // forms and stays below the limit.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"id": 18446744073709551617})", denied},
      {R"({"id": 18446744073709551616})", "allowed\n"},
      {R"({"amount": 999.99999999999999999})", denied},
      {R"({"amount": 999.5})", "allowed\n"},
  };
  for (const auto& [arguments, out] : cases) {
    expect_case(
        {{"policy-eval", "--policy", policy, "--tool", "click", "--args", arguments}, 0, out, ""});
  }
}

// manifest-check prints the digest of a manifest or the exact text it is refused with.
TEST(VeldroCli, ManifestCheckPrintsTheDigestOrTheRefusal) {
  const fixtures::TempDir dir;
  const std::string good =
      dir.write("good.yaml", "version: 3\nallow: {tools: [list_apps]}\n").string();
  const std::string bad = dir.write("bad.yaml", "version: 4\nallow: {tools: [click]}\n").string();
  // The digest is compared in full, so a change in how a manifest is read or digested shows up
  // here even when loading still succeeds.
  const Result digest = run({"manifest-check", good});
  EXPECT_EQ(digest.status, 0);
  EXPECT_EQ(digest.out, "09c8b35f20c4444bebed1c0b45e2e66b1105cb9425aa6549607e9c5f3ec04be3\n");
  EXPECT_EQ(digest.err, "");
  const Result refused = run({"manifest-check", bad});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out, "");
  // Compared whole, unlike the fragments in the case table, since the exact wording of the refusal
  // is what this command promises.
  EXPECT_EQ(refused.err,
            "manifest-check: unsupported capability manifest version 4; expected 1, 2, or 3\n");
  EXPECT_EQ(run({"manifest-check"}).status, 2);
}

// The sample display with its camera housing, and the same screen without one: the cutout, the
// published script and where each layout lands (bottom-left based frames).
TEST(VeldroCli, NotchGeometryOfTheSampleDisplay) {
  using base::json::Value;
  // Runs the tool and parses what it printed, so the checks below compare values and not
  // formatting. A lambda that returns a value cannot use ASSERT, so unparsable output is recorded
  // as a failure and replaced by an empty object.
  auto geometry = [](const std::vector<std::string>& args) {
    const Result result = run(args);
    EXPECT_EQ(result.status, 0) << result.err;
    auto value = base::json::parse(result.out);
    EXPECT_TRUE(value) << result.out;
    return value.value_or(Value::object());
  };
  auto rect = [](double x, double y, double width, double height) {
    return Value{{"x", x}, {"y", y}, {"width", width}, {"height", height}};
  };

  const Value with = geometry({"notch-geometry", kFrame, kSampleCutout});
  EXPECT_EQ(with["frame"], rect(0, 0, 1512, 982));
  // The left area ends at 663 and the right one starts at 849: the gap is 849 - 663 = 186 and its
  // centre 663 + 93 = 756, also the middle of the 1512-point frame.
  EXPECT_EQ(with["cutout"], (Value{{"gap", 186.0}, {"height", 32.0}, {"centre", 756.0}}));
  EXPECT_EQ(with["width_limit"], 672.0);
  // With a cutout the frames are centred on the housing and touch the top of the screen: 623 + 266
  // / 2 = 756 and 942 + 40 = 982. The same sums hold for compact, 603 + 153 and 942 + 40, and for
  // review, 356 + 400 and 362 + 620.
  EXPECT_EQ(with["layouts"]["peek"], rect(623, 942, 266, 40));
  EXPECT_EQ(with["layouts"]["compact"], rect(603, 942, 306, 40));
  EXPECT_EQ(with["layouts"]["review"], rect(356, 362, 800, 620));
  // One key per listed layout; two layouts sharing a name would overwrite each other and make this
  // count smaller.
  EXPECT_EQ(with["layouts"].size(), 9u);
  const std::string script = with["script"].get<std::string>();
  // The script is checked by fragments: the gap has to appear both as a CSS length and as a plain
  // number, each with three decimals.
  EXPECT_NE(script.find("'--mac-notch-gap','186.000px'"), std::string::npos) << script;
  EXPECT_NE(script.find("available:true,gap_px:186.000,height_px:32.000}"), std::string::npos);

  const Value without = geometry({"notch-geometry", kFrame});
  EXPECT_TRUE(without["cutout"].is_null());
  // Without a housing, peek keeps the 96 by 32 that notch-command reports as its requested size,
  // still centred, 708 + 48 = 756, and still at the top, 950 + 32 = 982.
  EXPECT_EQ(without["layouts"]["peek"], rect(708, 950, 96, 32));
  EXPECT_NE(without["script"].get<std::string>().find("available:false"), std::string::npos);

  // A housing the rules refuse (a 31-point gap) is no cutout at all.
  const Value narrow = geometry({"notch-geometry", kFrame, "32/0,950,740,32/771,950,741,32"});
  // The helper also expects status 0, so a refused housing must not turn into a refused command
  // line.
  EXPECT_TRUE(narrow["cutout"].is_null());
}

}  // namespace

// folder-op on a real folder: the outcome a hosted agent would receive, failures included.
TEST(VeldroCli, FolderOpPrintsTheOutcomeOfOneOperation) {
  // The prefix differs from the one in `run`, which deletes its own directory after every call;
  // sharing a name would remove this folder after the first case.
  const fs::path folder =
      fs::temp_directory_path() / ("veldro-cli-folder-" + std::to_string(::getpid()));
  fs::create_directories(folder / "docs");
  // The temporary stream is destroyed at the end of the statement, which closes the file, so its
  // five bytes are written before the tool reads them.
  std::ofstream(folder / "docs" / "Report.txt") << "hello";
  const std::string root = folder.string();
  // Reading 3 bytes from offset 1 of "hello" gives "ell", and eof is false because 1 + 3 = 4 is
  // short of the size 5. Searching for "REPORT" finds Report.txt, so case is ignored. An empty
  // path names the folder itself, which may be searched but not deleted. A failed operation prints
  // its JSON error on the output stream with status 1, while a malformed request is reported on
  // the error stream.
  const Case cases[] = {
      {{"folder-op", root, R"({"action":"read","path":"docs/Report.txt","offset":1,"length":3})"},
       0,
       R"({"ok":{"data":"ell","encoding":"utf-8","eof":false,"length":3,"offset":1,)"
       R"("path":"docs/Report.txt","size":5}})"
       "\n",
       ""},
      {{"folder-op", root, R"({"action":"search","path":"","pattern":"REPORT"})"},
       0,
       R"({"ok":{"matches":[{"kind":"file","path":"docs/Report.txt","size":5}],"truncated":false}})"
       "\n",
       ""},
      {{"folder-op", root, R"({"action":"list","path":"../x"})"},
       1,
       R"({"error":"invalid_path","message":"Use a path relative to the folder, with / )"
       R"(separators and without '..'."})"
       "\n",
       ""},
      {{"folder-op", root, R"({"action":"delete","path":""})"},
       1,
       R"({"error":"invalid_path","message":"Use a path relative to the folder, with / )"
       R"(separators and without '..'."})"
       "\n",
       ""},
      {{"folder-op", root + "/gone", R"({"action":"list","path":""})"},
       1,
       R"({"error":"folder_unavailable","message":"The shared folder was moved, removed or its )"
       R"(disk is not connected."})"
       "\n",
       ""},
      {{"folder-op", root, R"({"action":"list","path":"","mode":1})"}, 1, "", "unknown member"},
      {{"folder-op", root, R"({"action":"read","path":"","length":-1})"}, 1, "", "length"},
      {{"folder-op", root}, 2, "", "usage: veldro-cli folder-op ROOT JSON"},
  };
  for (const Case& c : cases) expect_case(c);
  // The checks in `expect_case` do not end the test when they fail, so the folder is removed after
  // a failing case too.
  fs::remove_all(folder);
}
