// The built program run as a child process: the command line, the exit
// statuses and the stop on a signal.

#include <gtest/gtest.h>
#include <signal.h>

#include <cctype>
#include <chrono>
#include <string>
#include <string_view>
#include <thread>

#include "src/cmd/quorvane/entry_test_util.h"
#include "src/testing/http_client.h"
#include "src/testing/temp_dir.h"

namespace quorvane::cmd::quorvane {
namespace {

// Passed to the child through its environment in the tests that let the service start.
constexpr char kPassword[] = "correct horse battery";

// The cast matters because the <cctype> functions are undefined for negative values, which a plain
// char can hold. An empty view gives true, so a caller that needs a length must check it
// separately.
bool AllOf(std::string_view s, int (*is)(int)) {
  for (char c : s) {
    if (!is(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// "Tarnlet 0.1.4 (linux/amd64, commit <40 lower-case hex>, built
// <YYYY-MM-DDTHH:MM:SSZ>)" and a line feed.
::testing::AssertionResult IsVersionLine(std::string_view line) {
  // The line is captured by reference, so a failure prints what is left after the parts already
  // accepted: "commit" shows the text from the hash on.
  auto fail = [&line](const char* why) {
    return ::testing::AssertionFailure() << why << ": " << line;
  };
  constexpr std::string_view kHead = "Tarnlet 0.1.4 (linux/amd64, commit ";
  // On a line that is too short substr returns what there is, so the comparison fails without
  // reading past the end. The same check has to come before each remove_prefix, which is undefined
  // for more characters than the view holds.
  if (line.substr(0, kHead.size()) != kHead) return fail("head");
  line.remove_prefix(kHead.size());
  const std::string_view commit = line.substr(0, 40);
  // The size is tested first because AllOf would accept a hash that is cut short. Upper-case hex
  // is refused.
  if (commit.size() != 40 || !AllOf(commit, [](int c) {
        return std::isdigit(c) || (c >= 'a' && c <= 'f') ? 1 : 0;
      })) {
    return fail("commit");
  }
  line.remove_prefix(40);
  constexpr std::string_view kBuilt = ", built ";
  if (line.substr(0, kBuilt.size()) != kBuilt) return fail("built");
  line.remove_prefix(kBuilt.size());
  // 2026-12-17T11:27:45Z)\n
  if (line.size() != 22 || line.substr(19) != "Z)\n") return fail("tail");
  // A "d" stands for a digit and the other characters for themselves. The 19 characters here and
  // the closing "Z)" with its line feed make up the 22 required above, so the loop stays inside
  // the line. Only the form is checked, not the range of a month or an hour.
  const std::string_view shape = "dddd-dd-ddTdd:dd:dd";
  for (size_t i = 0; i < shape.size(); ++i) {
    const bool digit = std::isdigit(static_cast<unsigned char>(line[i]));
    // The first half refuses a digit in place of a separator and the reverse; the second refuses a
    // wrong separator. With "2026/12" the "/" at index 4 is no digit, so the first half lets it
    // through and the second catches it.
    if ((shape[i] == 'd') != digit || (!digit && shape[i] != line[i])) {
      return fail("time");
    }
  }
  return ::testing::AssertionSuccess();
}

TEST(ProcessTest, CommandLine) {
  testing::TempDir dir;
  // The expected texts are searched for as parts of the output. An empty one is found in any
  // output, so "" means that the stream is not checked in that case.
  struct Case {
    const char* label;
    std::vector<std::string> args;
    int status;
    const char* out;  // in standard output
    const char* err;  // in standard error
  } cases[] = {
      {"version with an invalid role",
       {"-role", "Server", "-version"},
       0,
       "Tarnlet 0.1.4 (linux/amd64, commit ",
       ""},
      {"version with two dashes",
       {"--version", "-data-dir", "/nonexistent"},
       0,
       "Tarnlet 0.1.4",
       ""},
      {"unknown option",
       {"-colour"},
       2,
       "",
       "flag provided but not defined: -colour\nUsage of quorvane:\n"},
      {"malformed value",
       {"-queue-bytes", "lots"},
       2,
       "",
       "invalid value \"lots\" for flag -queue-bytes"},
      {"help", {"-help"}, 0, "  -worker-client-ca string\n", ""},
      {"role differing in case",
       {"-role", "Server"},
       1,
       "",
       "level=ERROR msg=\"Tarnlet stopped\" error=\"role 必须是 server 或 "
       "worker\"\n"},
      {"worker role without a manager URL",
       {"-role", "worker", "-data-dir", dir.path()},
       1,
       "",
       "msg=\"Tarnlet stopped\" error=\"manager-url 无效\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Child child(c.args);
    // Wait comes before the output is read, so both streams are complete. The table expects 2 for
    // an option that cannot be parsed, 1 for options that parse but cannot be run with, and 0 for
    // version and help, even beside an invalid role.
    EXPECT_EQ(child.Wait(), c.status);
    EXPECT_NE(child.Stdout().find(c.out), std::string::npos) << child.Stdout();
    EXPECT_NE(child.Stderr().find(c.err), std::string::npos) << child.Stderr();
  }
  // The table only looks for parts of the output; here the whole version line is checked, and
  // standard error must be empty.
  Child version({"-version", "-role", "nonsense"});
  EXPECT_EQ(version.Wait(), 0);
  EXPECT_TRUE(IsVersionLine(version.Stdout()));
  EXPECT_EQ(version.Stderr(), "");
}

TEST(ProcessTest, SignalStopsCleanly) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(strsignal(sig));
    // Each signal gets its own data directory and ports, so the second child meets nothing left by
    // the first.
    testing::TempDir dir;
    const std::string admin = "127.0.0.1:" + std::to_string(FreePort());
    const std::string ingest = "127.0.0.1:" + std::to_string(FreePort());
    Child child({"-data-dir", dir.path(), "-admin-listen", admin,
                 "-ingest-listen", ingest},
                {{"QUORVANE_ADMIN_PASSWORD", kPassword}});
    ASSERT_TRUE(child.WaitForStderr("Tarnlet started")) << child.Stderr();

    for (const std::string& address : {admin, ingest}) {
      base::Result<testing::HttpResponse> r =
          testing::HttpClient("http://" + address).Get("/healthz");
      ASSERT_TRUE(r.ok()) << address << ": " << r.error().message();
      EXPECT_EQ(r->status, 200) << address;
    }
    child.Signal(sig);
    // A child that died of the signal would report 128 plus its number, 143 for SIGTERM, so 0
    // shows that the program caught it and ended by itself. "Tarnlet stopped" is the line logged
    // when it ends on an error, so it must not appear.
    EXPECT_EQ(child.Wait(), 0) << child.Stderr();
    EXPECT_EQ(child.Stderr().find("Tarnlet stopped"), std::string::npos)
        << child.Stderr();
    // Nothing answers any more.
    EXPECT_FALSE(testing::HttpClient("http://" + admin).Get("/healthz").ok());
  }
}

TEST(ProcessTest, AdminAddressInUse) {
  testing::TempDir dir;
  const std::string admin = "127.0.0.1:" + std::to_string(FreePort());
  Child first({"-data-dir", dir.Join("a"), "-admin-listen", admin,
               "-ingest-listen", "127.0.0.1:0"},
              {{"QUORVANE_ADMIN_PASSWORD", kPassword}});
  ASSERT_TRUE(first.WaitForStderr("Tarnlet started")) << first.Stderr();

  // The data directories differ and port 0 lets the system pick a free ingest port, so the admin
  // address is the only thing the two children contend for.
  Child second({"-data-dir", dir.Join("b"), "-admin-listen", admin,
                "-ingest-listen", "127.0.0.1:0"},
               {{"QUORVANE_ADMIN_PASSWORD", kPassword}});
  EXPECT_EQ(second.Wait(), 1);
  const std::string err = second.Stderr();
  const size_t started = err.find("Tarnlet started");
  const size_t stopped = err.find("msg=\"Tarnlet stopped\" error=");
  // Both lines must be there before their positions are compared, as npos is the largest size_t.
  // The started line comes first: the program logs it before the failure to listen ends it.
  EXPECT_NE(started, std::string::npos) << err;
  EXPECT_NE(stopped, std::string::npos) << err;
  EXPECT_LT(started, stopped) << err;

  // The first child must be untouched by the failed one and still stop with status 0.
  first.Signal(SIGTERM);
  EXPECT_EQ(first.Wait(), 0);
}

// The packages' start-up runs before anything else: a library log path
// that cannot be read ends the process before it looks at its options.
TEST(ProcessTest, StartUpFailureEndsTheProcess) {
  testing::TempDir dir;
  // With -version the program would otherwise print its line and exit with 0, so status 1 and an
  // empty standard output show that the failure came first. In the path, "%zz" is invalid because
  // z is not a hex digit.
  Child child({"-data-dir", dir.path(), "-version"},
              {{"LOGGER_PATH", "a%zz.log"}});
  EXPECT_EQ(child.Wait(), 1);
  EXPECT_EQ(child.Stdout(), "");
  EXPECT_NE(child.Stderr().find(
                R"(msg="Tarnlet stopped" error="parse \"a%zz.log\": invalid)"
                R"( URL escape \"%zz\"")"),
            std::string::npos)
      << child.Stderr();
}

}  // namespace
}  // namespace quorvane::cmd::quorvane
