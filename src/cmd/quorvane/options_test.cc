/*
 * Checks the reading of argument lists and the text of the option list against fixed expectations.
 * Accepted command lines are compared with an expected Options made by changing the defaults, and
 * refused ones with the exact error message. The remaining tests cover the defaults themselves,
 * the help outcome and excerpts of the usage text, so a changed default, message or help text has
 * to be changed here too.
 */
#include "src/cmd/quorvane/options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvane::cmd::quorvane {
namespace {

// Lets a test write the arguments as a braced list, which the vector accepts. The views refer to
// string literals, and the result owns its strings, so nothing dangles when the vector goes away.
ParsedOptions Parse(std::vector<std::string_view> args) {
  return ParseOptions(args);
}

TEST(OptionsTest, Defaults) {
  const ParsedOptions p = Parse({});
  ASSERT_EQ(p.outcome, ParsedOptions::Outcome::kRun);
  EXPECT_FALSE(p.options.version);
  EXPECT_EQ(p.options.data_dir, "data");
  EXPECT_EQ(p.options.role, "server");
  EXPECT_TRUE(p.options.local_worker);
  EXPECT_EQ(p.options.admin_listen, "127.0.0.1:8080");
  EXPECT_EQ(p.options.ingest_listen, "127.0.0.1:8081");
  // 10 << 30 is 10 * 1073741824 bytes.
  EXPECT_EQ(p.options.queue_bytes, int64_t{10737418240});
  EXPECT_EQ(p.options.manager_url, "");
}

TEST(OptionsTest, Forms) {
  struct Case {
    const char* label;
    std::vector<std::string_view> args;
    // A complete set of options, so a case also shows that the compared options it does not
    // mention keep their defaults.
    Options want;
  };
  auto with = [](auto change) {
    Options o;
    change(o);
    return o;
  };
  // Cases that expect plain Options() show where reading stops: after "-local-worker", the word
  // "false" ends the options, so "-role worker" has no effect and the role stays "server".
  const Case cases[] = {
      {"value as next argument", {"-role", "worker"}, with([](Options& o) {
         o.role = "worker";
       })},
      {"two dashes and equals", {"--data-dir=/var/q"}, with([](Options& o) {
         o.data_dir = "/var/q";
       })},
      {"empty value after equals", {"-worker-name="}, with([](Options& o) {
         // Equal to the default, so what this case shows is that an empty value after "=" is
         // accepted and not reported as a missing argument.
         o.worker_name = "";
       })},
      {"next argument taken even when it looks like an option",
       {"-worker-name", "-role"},
       with([](Options& o) { o.worker_name = "-role"; })},
      {"boolean alone is true", {"-version"}, with([](Options& o) {
         o.version = true;
       })},
      {"boolean with equals", {"-local-worker=false"}, with([](Options& o) {
         o.local_worker = false;
       })},
      {"boolean does not take the next argument",
       {"-local-worker", "false", "-role", "worker"},
       Options()},
      {"integer with prefix and underscores",
       {"-queue-bytes", "0x1_000"},
       with([](Options& o) { o.queue_bytes = 4096; })},
      {"negative integer", {"-queue-bytes=-1"}, with([](Options& o) {
         o.queue_bytes = -1;
       })},
      {"the last of a repeated option",
       {"-role=a", "-role=b"},
       with([](Options& o) { o.role = "b"; })},
      {"options end at \"--\"", {"--", "-role", "worker"}, Options()},
      {"options end at a lone dash", {"-", "-role", "worker"}, Options()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const ParsedOptions p = ParseOptions(c.args);
    // Stops before the comparisons, since a failed result holds only defaults and would add
    // misleading mismatches.
    ASSERT_EQ(p.outcome, ParsedOptions::Outcome::kRun) << p.error;
    EXPECT_EQ(p.options.role, c.want.role);
    EXPECT_EQ(p.options.data_dir, c.want.data_dir);
    EXPECT_EQ(p.options.worker_name, c.want.worker_name);
    EXPECT_EQ(p.options.version, c.want.version);
    EXPECT_EQ(p.options.local_worker, c.want.local_worker);
    EXPECT_EQ(p.options.queue_bytes, c.want.queue_bytes);
  }
}

TEST(OptionsTest, Errors) {
  struct Case {
    const char* label;
    std::vector<std::string_view> args;
    // The whole message. Errors about a named option print it with one dash however it was typed,
    // so "--nope=1" is reported as -nope, while syntax errors repeat the argument unchanged. In
    // the overflow case 9223372036854775808 is 2^63, one more than int64_t can hold.
    const char* want;
  } cases[] = {
      {"unknown", {"-colour"}, "flag provided but not defined: -colour"},
      {"unknown with value",
       {"--nope=1"},
       "flag provided but not defined: -nope"},
      {"missing value", {"-role"}, "flag needs an argument: -role"},
      {"not a number",
       {"-queue-bytes", "10G"},
       "invalid value \"10G\" for flag -queue-bytes"},
      {"beyond 64 bits",
       {"-queue-bytes=9223372036854775808"},
       "invalid value \"9223372036854775808\" for flag -queue-bytes"},
      {"not a boolean",
       {"-version=yes"},
       "invalid boolean value \"yes\" for -version"},
      {"three dashes", {"---role=x"}, "bad flag syntax: ---role=x"},
      {"dash and equals", {"-=x"}, "bad flag syntax: -=x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const ParsedOptions p = ParseOptions(c.args);
    EXPECT_EQ(p.outcome, ParsedOptions::Outcome::kError);
    EXPECT_EQ(p.error, c.want);
  }
}

TEST(OptionsTest, Help) {
  for (std::string_view h : {"-h", "-help", "--help"}) {
    SCOPED_TRACE(h);
    // The unknown "-nope" comes after the help option and must not turn the outcome into an error,
    // because reading has already ended.
    EXPECT_EQ(Parse({"-role", "worker", h, "-nope"}).outcome,
              ParsedOptions::Outcome::kHelp);
  }
  const std::string usage = Usage();
  for (const char* want :
       {"  -queue-bytes int\n    \t每个 Worker 的队列容量 (default "
        "10737418240)\n",
        "  -admin-listen string\n    \t管理 UI 与 Worker 控制 API (default "
        "\"127.0.0.1:8080\")\n",
        "  -local-worker\n    \tserver 启动本机 Worker (default true)\n",
        "  -version\n    \t显示版本、提交及目标架构\n",
        "  -max-connections int\n    \t每个监听地址的最大连接数（0："
        "文件描述符上限的四分之一） (default 0)\n",
        "  -manager-url string\n    \t远端 Worker 管理服务 HTTPS 地址\n"}) {
    // Each excerpt runs from the indent to the line end, so it also fixes the kind and the
    // default: "-version" must end right after its help text, with no default shown for false.
    EXPECT_NE(usage.find(want), std::string::npos) << want;
  }
}

}  // namespace
}  // namespace quorvane::cmd::quorvane
