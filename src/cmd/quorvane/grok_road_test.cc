// Grok in the running program: a preview through the management API runs a
// flat pattern, and the run observer sees it take the fast road with the
// captures the regular-expression road gives; a line the fast road cannot
// read still matches, on the other road.

#include <gtest/gtest.h>

#include <map>
#include <utility>
#include <string>
#include <vector>

#include "src/base/json/value.h"
#include "src/base/json_writer.h"
#include "src/base/mutex.h"
#include "src/cmd/quorvane/entry_test_util.h"
#include "src/ptinput/funcs/grok_funcs.h"
#include "src/testing/temp_dir.h"

namespace quorvane::cmd::quorvane {
namespace {

// The text fields of the preview's first point.
std::map<std::string, std::string> PreviewFields(const Console& console,
                                                 const std::string& script,
                                                 const std::string& sample) {
  base::JsonWriter req;
  req.BeginObject();
  req.StringMember("category", "logging");
  req.StringMember("format", "text");
  req.StringMember("sample", sample);
  req.StringMember("script", script);
  req.EndObject();
  const base::json::Value preview =
      console.Ok("POST", "/api/v1/pipeline/preview", req.str());
  std::map<std::string, std::string> got;
  const base::json::Value* results = preview.Find("results");
  if (results == nullptr || !results->is_array() || results->array().empty()) {
    return got;
  }
  const base::json::Value* points = results->array()[0].Find("points");
  if (points == nullptr || !points->is_array() || points->array().empty()) {
    return got;
  }
  const base::json::Value* fields = points->array()[0].Find("fields");
  if (fields == nullptr || !fields->is_object()) return got;
  for (const auto& [key, value] : fields->object()) {
    if (value.is_string()) got[key] = value.string_value();
  }
  return got;
}

class RoadLog {
 public:
  void Add(const std::string& path) QV_EXCLUDES(mu_) {
    base::MutexLock lock(&mu_);
    paths_.push_back(path);
  }
  std::vector<std::string> Take() QV_EXCLUDES(mu_) {
    base::MutexLock lock(&mu_);
    return std::exchange(paths_, {});
  }

 private:
  base::Mutex mu_;
  std::vector<std::string> paths_ QV_GUARDED_BY(mu_);
};

// The running service, logged in, with the road of every grok run noted.
class GrokRoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(service_.WaitStarted()) << service_.log().Text();
    ASSERT_TRUE(console_.Login());
    ptinput::funcs::SetGrokRunObserver(
        [this](const ptinput::funcs::GrokRunInfo& info) {
          roads_.Add(info.path);
        });
  }
  void TearDown() override { ptinput::funcs::SetGrokRunObserver({}); }

  std::map<std::string, std::string> Preview(const std::string& script,
                                             const std::string& sample) {
    return PreviewFields(console_, script, sample);
  }

  testing::TempDir dir_;
  InProcessService service_{dir_.path()};
  Console console_{service_.options().admin_listen};
  RoadLog roads_;
};

TEST_F(GrokRoadTest, PreviewTakesTheFastRoadForAFlatPattern) {

  const std::string script =
      "grok(message, '%{IPORHOST:c} %{WORD:v} %{URIPATHPARAM:p} "
      "%{GREEDYDATA:m}')\n";
  std::map<std::string, std::string> got = Preview(
      script, "10.1.2.3 GET /shop/cart?id=7 HTTP/1.1 200 512");
  EXPECT_EQ(got["c"], "10.1.2.3");
  EXPECT_EQ(got["v"], "GET");
  EXPECT_EQ(got["p"], "/shop/cart?id=7");
  EXPECT_EQ(got["m"], "HTTP/1.1 200 512");
  EXPECT_EQ(roads_.Take(), std::vector<std::string>{"fast_path"});

  // A host name ending in an address-like label is beyond the forward
  // scan; the regular-expression road still reads the line.
  got = Preview(script, "fe80::1 GET /a rest");
  EXPECT_EQ(got["c"], "fe80::1");
  EXPECT_EQ(got["m"], "rest");
  EXPECT_EQ(roads_.Take(), std::vector<std::string>{"fallback"});
}

// Patterns the step engines read: one found by the search after the text
// before it, one with a greedy run that ends at the last literal after
// which the rest matches. Where the search cannot be sure of the leftmost
// match, the line goes to the regular expression.
TEST_F(GrokRoadTest,
       PreviewTakesTheStepEnginesWithTheRegularExpressionsCaptures) {
  std::map<std::string, std::string> got = Preview(
      "grok(message, 'user=%{WORD:u} (?:id=%{INT:id}|anonymous) "
      "took=%{NUMBER:ms}ms')\n",
      "2024-01-02 03:04:05 INFO done user=bob id=42 took=12.5ms status=ok");
  EXPECT_EQ(got["u"], "bob");
  EXPECT_EQ(got["id"], "42");
  EXPECT_EQ(got["ms"], "12.5");
  EXPECT_EQ(roads_.Take(), std::vector<std::string>{"fast_path"});

  got = Preview(
      "grok(message, '%{NOTSPACE:host} %{GREEDYDATA:msg} status=%{WORD:st} "
      "took=%{INT:ms}')\n",
      "web-1 retry after status=busy from cache status=ok took=12");
  EXPECT_EQ(got["host"], "web-1");
  EXPECT_EQ(got["msg"], "retry after status=busy from cache");
  EXPECT_EQ(got["st"], "ok");
  EXPECT_EQ(got["ms"], "12");
  EXPECT_EQ(roads_.Take(), std::vector<std::string>{"fast_path"});

  // "Mai" is a month to the pattern but not to the fast reader: the run
  // declines rather than take the later "Jan 6".
  got = Preview("grok(message, '%{MONTH:m} %{INT:d}')\n",
                      "Mai 5 Jan 6");
  EXPECT_EQ(got["m"], "Mai");
  EXPECT_EQ(got["d"], "5");
  EXPECT_EQ(roads_.Take(), std::vector<std::string>{"fallback"});
}

// A mail log line through a script that defines the queue id its pattern
// needs: the log-line runner reads it on the fast road. A script that
// redefines a name the pattern relies on keeps the line on the other roads
// and still reads it.
TEST_F(GrokRoadTest, PreviewReadsAMailLogLineWithItsRunner) {
  const std::string pattern =
      R"(%{SYSLOGTIMESTAMP:timestamp} %{SYSLOGHOST:host} )"
      R"(%{WORD:program}\[%{POSINT:pid}\]: %{QUEUEID:queue_id}: )"
      R"(%{GREEDYDATA:msg})";
  const std::string line =
      "Jun  3 10:04:05 mail01 smtpd[123]: 4F2A1B3C9D: connect from x";
  const std::map<std::string, std::string> want = {
      {"message", line},          {"timestamp", "Jun  3 10:04:05"},
      {"host", "mail01"},         {"program", "smtpd"},
      {"pid", "123"},             {"queue_id", "4F2A1B3C9D"},
      {"msg", "connect from x"}};
  std::map<std::string, std::string> got =
      Preview("add_pattern(\"QUEUEID\", \"\"\"[0-9A-F]{10,11}\"\"\")\n"
              "grok(message, \"\"\"" + pattern + "\"\"\")\n",
              line);
  got.erase("status");
  EXPECT_EQ(got, want);
  EXPECT_EQ(roads_.Take(), std::vector<std::string>{"fast_path"});

  got = Preview("add_pattern(\"QUEUEID\", \"\"\"[0-9A-F]{10,11}\"\"\")\n"
                "add_pattern(\"QUEUEID\", \"\"\"[0-9A-F]+\"\"\")\n"
                "grok(message, \"\"\"" + pattern + "\"\"\")\n",
                line);
  got.erase("status");
  EXPECT_EQ(got, want);
}

// An access line through a pattern whose capture names are the script's
// own: the runner chosen by the pattern's layout reads it on the fast road.
// A request line the pattern's greedy method could split otherwise goes to
// the regular expression and is read there.
TEST_F(GrokRoadTest, PreviewReadsAnAccessLineByItsLayout) {
  const std::string script =
      R"(grok(message, """%{IPORHOST:peer} %{NOTSPACE:id} %{NOTSPACE:user} )"
      R"(\[%{HTTPDATE:at}\] "%{WORD:verb} %{NOTSPACE:path} )"
      R"(HTTP/%{NUMBER:proto}" %{INT:code} %{INT:size}"""))"
      "\n";
  std::map<std::string, std::string> got = Preview(
      script,
      R"(10.0.0.7 - alice [10/Oct/2023:13:55:36 +0000] "GET /x?y=1 HTTP/1.1" )"
      R"(200 612 "-" "curl/8")");
  EXPECT_EQ(got["peer"], "10.0.0.7");
  EXPECT_EQ(got["user"], "alice");
  EXPECT_EQ(got["at"], "10/Oct/2023:13:55:36 +0000");
  EXPECT_EQ(got["path"], "/x?y=1");
  EXPECT_EQ(got["code"], "200");
  EXPECT_EQ(got["size"], "612");
  EXPECT_EQ(roads_.Take(), std::vector<std::string>{"fast_path"});

  got = Preview(
      R"(grok(message, """%{NOTSPACE:peer} %{NOTSPACE:id} %{NOTSPACE:user} )"
      R"(\[%{HTTPDATE:at}\] "%{GREEDYDATA:verb} %{DATA:path} )"
      R"(HTTP/%{INT:proto}" %{NUMBER:code} %{NUMBER:size}"""))"
      "\n",
      R"(h - - [10/Oct/2023:13:55:36 +0000] "GET /a b HTTP/1" 200 1)");
  EXPECT_EQ(got["verb"], "GET /a");
  EXPECT_EQ(got["path"], "b");
  EXPECT_EQ(roads_.Take(), std::vector<std::string>{"fallback"});
}

}  // namespace
}  // namespace quorvane::cmd::quorvane
