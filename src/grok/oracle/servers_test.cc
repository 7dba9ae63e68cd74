// Lines written by real servers on loopback (Debian's nginx, redis-server
// and PostgreSQL), read by the log-line runners' patterns: every line the
// regular expression reads takes the fast road with the same captures,
// except the lines whose layout the runner does not read (PostgreSQL's
// DETAIL lines), which stay on the regular expression.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "src/grok/grok.h"
#include "src/grok/oracle/oracle.h"
#include "src/testing/http_client.h"
#include "src/testing/poll.h"
#include "src/testing/postgres.h"
#include "src/testing/process.h"
#include "src/testing/temp_dir.h"

namespace quorvane::grok::oracle {
namespace {

using testing::PollUntil;
using testing::ReadAll;

// An unknown name records a failure and yields the first entry, because the function must return a
// valid reference and gtest's fatal assertions cannot be used where a value is returned. The list
// therefore must not be empty.
const RunnerPattern& PatternNamed(std::string_view name) {
  for (const RunnerPattern& rp : RunnerPatterns()) {
    if (rp.name == name) return rp;
  }
  ADD_FAILURE() << "no runner pattern " << name;
  return RunnerPatterns()[0];
}

// Splits at newlines and drops them. Empty lines in the middle are kept, a last piece without a
// newline counts as a line, and empty text gives no lines: "a\n\nb" gives three entries, "a\n"
// gives one.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Lines that cannot be read at all are counted in neither field, so the sum may be smaller than
// the number of lines checked.
struct Tally {
  int fast = 0;
  // Lines the regular expression reads that stayed on it.
  int slow = 0;
};

// Reads each line with the named runner pattern on both roads. The roads
// must agree; a line the regular expression reads must take the fast road
// unless `stays` says it is one the runner leaves to the regular
// expression, and such a line must not.
Tally CheckLines(std::string_view name, const std::vector<std::string>& lines,
                 const std::function<bool(std::string_view)>& stays = {}) {
  const RunnerPattern& rp = PatternNamed(name);
  RunnerScriptStorage script(rp.pattern);
  std::optional<Roads> roads = CompileRoads(rp.pattern, script.storage());
  EXPECT_TRUE(roads.has_value()) << name;
  Tally tally;
  // A plain return after the EXPECT above, since a fatal assertion cannot leave a function that
  // returns a value. The caller then sees zero counts.
  if (!roads.has_value()) return tally;
  for (const std::string& line : lines) {
    SCOPED_TRACE(std::string(name) + " on '" + line + "'");
    EXPECT_EQ(Compare(*roads, line).difference, "");
    RunMeta meta;
    // Success alone does not tell which road read the line; meta.path does.
    const bool read = roads->fast->RunWithMeta(line, false, &meta).ok();
    // An empty `stays` converts to false, so without a predicate no line is excused from the fast
    // road.
    const bool left = stays && stays(line);
    // Stands before the check of `read`, so an excused line must keep off the fast road even when
    // it is not read at all.
    if (left) {
      EXPECT_NE(meta.path, RunPath::kFastPath);
    }
    if (!read) continue;
    if (left) {
      ++tally.slow;
    } else {
      EXPECT_EQ(meta.path, RunPath::kFastPath);
      // A line that was read on the wrong road fails the check above and is also left out of the
      // count, so callers that compare exact counts notice it as well.
      tally.fast += meta.path == RunPath::kFastPath ? 1 : 0;
    }
  }
  return tally;
}

bool Executable(const char* path) { return access(path, X_OK) == 0; }

TEST(RealServerLinesTest, NginxAccessAndErrorLog) {
  if (!Executable("/usr/sbin/nginx")) GTEST_SKIP() << "nginx is not installed";
  testing::TempDir dir;
  const std::string d = dir.path();
  // The port is picked before the server starts because it has to be written into the
  // configuration.
  const int port = testing::FreePort();
  std::filesystem::create_directories(d + "/html");
  testing::WriteAll(d + "/html/index.html", "hello\n");
  // "daemon off" and "master_process off" keep nginx a single foreground process that the Process
  // object can own. The pid, log and temporary paths all lie in the test's own directory, so the
  // server needs no rights to the system's.
  testing::WriteAll(
      d + "/nginx.conf",
      "daemon off;\nmaster_process off;\nworker_processes 1;\n"
      "pid " +
          d +
          "/nginx.pid;\n"
          "error_log " +
          d +
          "/error.log notice;\n"
          "events { worker_connections 64; }\n"
          "http {\n"
          "  log_format common '$remote_addr - $remote_user [$time_local] "
          "\"$request\" $status $body_bytes_sent';\n"
          "  access_log " +
          d +
          "/access.log common;\n"
          "  client_body_temp_path " +
          d +
          "/body;\n"
          "  proxy_temp_path " +
          d +
          "/proxy;\n"
          "  fastcgi_temp_path " +
          d +
          "/fastcgi;\n"
          "  uwsgi_temp_path " +
          d +
          "/uwsgi;\n"
          "  scgi_temp_path " +
          d +
          "/scgi;\n"
          "  server {\n"
          "    listen 127.0.0.1:" +
          std::to_string(port) +
          ";\n"
          "    server_name localhost;\n"
          "    root " +
          d +
          "/html;\n"
          "  }\n"
          "}\n");
  // The -e option names the error log for messages written before the configuration is read, so
  // they land in the same file.
  testing::Process nginx("/usr/sbin/nginx", {"-p", d, "-c", d + "/nginx.conf",
                                             "-e", d + "/error.log"});
  ASSERT_TRUE(testing::WaitForTcp(port)) << nginx.Stderr();
  testing::HttpClient client("http://127.0.0.1:" + std::to_string(port));
  // One target exists and two do not. The missing ones produce the error log lines, and their
  // requests must still give ok() although nginx answers them with 404.
  for (const char* target : {"/index.html", "/missing", "/missing?a=1&b=2"}) {
    ASSERT_TRUE(client.Get(target).ok()) << target;
  }
  // A response can reach the client before its access line is written, so the logs are polled.
  // nginx logs a failed open while it handles the request and the access line at its end, so three
  // access lines mean that both errors are already logged.
  ASSERT_TRUE(PollUntil(
      [&] {
        return Lines(ReadAll(d + "/access.log")).size() >= 3 &&
               ReadAll(d + "/error.log").find("No such file") !=
                   std::string::npos;
      },
      std::chrono::seconds(30)));

  EXPECT_EQ(CheckLines("common access", Lines(ReadAll(d + "/access.log"))).fast,
            3);
  const std::vector<std::string> errors = Lines(ReadAll(d + "/error.log"));
  // The startup notices are in this file too, and they must also take the fast road for the count
  // to equal the number of lines.
  EXPECT_EQ(CheckLines("nginx error", errors).fast,
            static_cast<int>(errors.size()));
  std::vector<std::string> request_errors;
  // Startup notices have no client field, so this keeps the lines caused by requests: two, one for
  // each missing target.
  for (const std::string& line : errors) {
    if (line.find(", client: ") != std::string::npos) {
      request_errors.push_back(line);
    }
  }
  ASSERT_EQ(request_errors.size(), 2u) << ReadAll(d + "/error.log");
  EXPECT_EQ(CheckLines("nginx request error", request_errors).fast, 2);
}

TEST(RealServerLinesTest, RedisServerLog) {
  if (!Executable("/usr/bin/redis-server")) {
    GTEST_SKIP() << "redis-server is not installed";
  }
  testing::TempDir dir;
  const int port = testing::FreePort();
  const std::string log = dir.Join("redis.log");
  // "--daemonize no" keeps the server as the direct child, so the Process object refers to the
  // server itself.
  testing::Process redis("/usr/bin/redis-server",
                         {"--port", std::to_string(port), "--bind", "127.0.0.1",
                          "--logfile", log, "--dir", dir.path(), "--save", "",
                          "--appendonly", "no", "--daemonize", "no"});
  // The ready message comes at the end of startup, so the earlier startup lines are in the log
  // once it appears.
  ASSERT_TRUE(PollUntil(
      [&] {
        return ReadAll(log).find("Ready to accept connections") !=
               std::string::npos;
      },
      std::chrono::seconds(30)))
      << ReadAll(log) << redis.Stderr();
  const Tally tally = CheckLines("Redis", Lines(ReadAll(log)));
  // A lower bound, because the number of startup lines varies and CheckLines skips those the
  // pattern does not read.
  EXPECT_GE(tally.fast, 3) << ReadAll(log);
}

TEST(RealServerLinesTest, PostgresLogWithTimeAndPidPrefix) {
  if (!testing::PostgresServer::present()) {
    GTEST_SKIP() << "PostgreSQL 15 is not installed";
  }
  if (!Executable("/usr/bin/psql")) GTEST_SKIP() << "psql is not installed";
  // The prefix gives a time with milliseconds and the process id in brackets, the layout that the
  // "PostgreSQL" runner pattern is checked against here.
  testing::PostgresServer server(
      "log_line_prefix = '%m [%p] '\nlog_timezone = 'UTC'\n");
  ASSERT_TRUE(server.ready()) << server.Why();
  // A duplicate key gives an ERROR line with DETAIL and STATEMENT lines.
  testing::Process psql(
      "/usr/bin/psql",
      {"-X", "-q", "-h", "127.0.0.1", "-p", std::to_string(server.port()), "-U",
       "postgres", "-d", "postgres", "-c",
       "CREATE TABLE runner_t (a int PRIMARY KEY)", "-c",
       "INSERT INTO runner_t VALUES (1), (1)"});
  psql.Wait(std::chrono::minutes(1));
  ASSERT_TRUE(PollUntil(
      [&] { return server.Log().find("] DETAIL:") != std::string::npos; },
      std::chrono::seconds(30)))
      << server.Log() << psql.Stderr();
  const std::vector<std::string> lines = Lines(server.Log());
  // The same text as in the poll above, so at least one line is known to meet the predicate when
  // the lines are checked.
  const Tally tally = CheckLines("PostgreSQL", lines, [](std::string_view l) {
    return l.find("] DETAIL:") != std::string_view::npos;
  });
  EXPECT_GE(tally.fast, 3) << server.Log();
  // Counted from the raw lines and not from tally.slow, which would miss DETAIL lines that the
  // regular expression does not read.
  int details = 0;
  for (const std::string& line : lines) {
    details += line.find("] DETAIL:") != std::string::npos ? 1 : 0;
  }
  EXPECT_GE(details, 1);
}

}  // namespace
}  // namespace quorvane::grok::oracle
