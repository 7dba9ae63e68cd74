#include "src/pipeline/processor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "src/pipeline/category.h"
#include "src/ptinput/funcs/funcs.h"
#include "src/point/kvs.h"
#include "src/point/new_point.h"
#include "src/testing/fake_clock.h"
#include "src/testing/pelidra/builtins.h"

namespace quorvane::pipeline {
namespace {

namespace rt = pelidra::engine::runtime;
using point::Point;

// A script whose run is a test function.
class FakeScript final : public Script {
 public:
  using Body = std::function<base::Error(ptinput::PlInputPt*, rt::Signal*)>;
  explicit FakeScript(Body body) : body_(std::move(body)) {}
  base::Error Run(ptinput::PlInputPt* input,
                  rt::Signal* signal) const override {
    return body_(input, signal);
  }

 private:
  Body body_;
};

// A compiler that makes every script run `body`, counting compilations.
struct FakeLanguage {
  FakeScript::Body body = [](ptinput::PlInputPt*, rt::Signal*) {
    return base::Error();
  };
  std::atomic<int> compiles{0};
  point::Category last_category = point::Category::kUnknown;

  Compiler compiler() {
    return [this](std::string_view, point::Category cat, const FuncTables&)
               -> base::Result<std::shared_ptr<const Script>> {
      ++compiles;
      last_category = cat;
      return std::shared_ptr<const Script>(std::make_shared<FakeScript>(body));
    };
  }
};

std::vector<Point> Points(int n) {
  std::vector<Point> pts;
  for (int i = 0; i < n; ++i) {
    pts.push_back(point::NewPoint("m", {point::NewKV("i", int64_t{i})},
                                  {point::WithTimestamp(1)}));
  }
  return pts;
}

std::vector<int64_t> Indexes(const Result& r) {
  std::vector<int64_t> out;
  for (const Point& pt : r.points) out.push_back(pt.GetI("i").value_or(-1));
  return out;
}

TEST(ProcessorTest, BlankScriptPassesPointsThrough) {
  Processor p;
  for (const char* text : {"", " \n\t", "\u3000"}) {
    SCOPED_TRACE(text);
    base::Result<std::vector<Result>> got = p.Run("", text, Points(3));
    ASSERT_TRUE(got.ok()) << got.error().message();
    ASSERT_EQ(got->size(), 2u);
    EXPECT_EQ((*got)[0].category, "logging");
    EXPECT_EQ(Indexes((*got)[0]), (std::vector<int64_t>{0, 1, 2}));
    EXPECT_EQ((*got)[1].category, "logging");
    EXPECT_TRUE((*got)[1].points.empty());
    EXPECT_EQ((*got)[1].dropped, 0);
  }
  base::Result<std::vector<Result>> none = p.Run("metric", "", {});
  ASSERT_TRUE(none.ok());
  ASSERT_EQ(none->size(), 1u);
  EXPECT_EQ((*none)[0].category, "metric");
  EXPECT_EQ(p.CachedScripts(), 0u);
  // The category is checked by Run even for a blank script, not by Compile.
  EXPECT_EQ(p.Run("metrics", "", Points(1)).error().message(),
            R"(不支持的数据类型 "metrics")");
  EXPECT_TRUE(p.Compile("metrics", " ").ok());
  EXPECT_EQ(p.Compile("metrics", "x = 1").error().message(),
            R"(不支持的数据类型 "metrics")");
}

TEST(ProcessorTest, DropsAndSubPointsFormGroups) {
  FakeLanguage lang;
  lang.body = [](ptinput::PlInputPt* in, rt::Signal*) {
    const int64_t i = in->Point()->GetI("i").value_or(-1);
    if (i == 1 || i == 3) in->MarkDrop(true);
    if (i == 2) {
      // One metric point per record that is kept, one dropped sub-point.
      in->AppendSubPoint(
          ptinput::PtWrap(point::Category::kMetric,
                          std::make_shared<Point>(point::NewPoint(
                              "made", {point::NewKV("i", int64_t{20})}))));
      auto dropped =
          ptinput::PtWrap(point::Category::kTracing,
                          std::make_shared<Point>(point::NewPoint("gone", {})));
      dropped->MarkDrop(true);
      in->AppendSubPoint(dropped);
    }
    return base::Error();
  };
  Processor p({.compiler = lang.compiler()});
  base::Result<std::vector<Result>> got = p.Run("", "drop()", Points(5));
  ASSERT_TRUE(got.ok()) << got.error().message();
  ASSERT_EQ(got->size(), 3u);
  EXPECT_EQ((*got)[0].category, "logging");
  EXPECT_EQ(Indexes((*got)[0]), (std::vector<int64_t>{0, 2, 4}));
  EXPECT_EQ((*got)[1].category, "metric");
  EXPECT_EQ(Indexes((*got)[1]), (std::vector<int64_t>{20}));
  EXPECT_EQ((*got)[2].category, "logging");
  EXPECT_TRUE((*got)[2].points.empty());
  EXPECT_EQ((*got)[2].dropped, 2);
  EXPECT_EQ(lang.last_category, point::Category::kLogging);

  // Every point dropped: only the last result remains.
  lang.body = [](ptinput::PlInputPt* in, rt::Signal*) {
    in->MarkDrop(true);
    return base::Error();
  };
  Processor all({.compiler = lang.compiler()});
  got = all.Run("security", "drop()", Points(4));
  ASSERT_TRUE(got.ok());
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].category, "security");
  EXPECT_EQ((*got)[0].dropped, 4);
}

TEST(ProcessorTest, FailuresFailTheWholeRun) {
  testing::FakeClock clock;
  struct Case {
    const char* label;
    FakeScript::Body body;
    std::string want;
  };
  const Case cases[] = {
      {"run error",
       [](ptinput::PlInputPt*, rt::Signal*) {
         return base::Error::New("flow.zqk:1:1: boom");
       },
       "flow.zqk:1:1: boom"},
      {"over budget though it ran to its end",
       [&clock](ptinput::PlInputPt*, rt::Signal*) {
         clock.Advance(std::chrono::milliseconds(150));
         return base::Error();
       },
       "Pipeline 单条处理超过 100ms"},
      {"stopped by the signal",
       [&clock](ptinput::PlInputPt*, rt::Signal* signal) {
         if (signal->ExitSignal()) return base::Error::New("too early");
         clock.Advance(std::chrono::milliseconds(101));
         if (!signal->ExitSignal()) return base::Error::New("no stop");
         return base::Error();
       },
       "Pipeline 单条处理超过 100ms"},
      {"fault inside the run",
       [](ptinput::PlInputPt*, rt::Signal*) -> base::Error {
         throw std::runtime_error("index out of range");
       },
       "Pipeline 执行异常: index out of range"},
      {"sub-point of an unprocessable category",
       [](ptinput::PlInputPt* in, rt::Signal*) {
         in->AppendSubPoint(ptinput::PtWrap(
             point::Category::kMetrics,
             std::make_shared<Point>(point::NewPoint("m", {}))));
         return base::Error();
       },
       R"(不支持的数据类型 "metrics")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    FakeLanguage lang;
    lang.body = c.body;
    Processor p({.clock = &clock, .compiler = lang.compiler()});
    EXPECT_EQ(p.Run("logging", "x()", Points(2)).error().message(), c.want);
  }

  // Exactly at the budget's end is still within it.
  FakeLanguage lang;
  lang.body = [&clock](ptinput::PlInputPt*, rt::Signal* signal) {
    clock.Advance(std::chrono::milliseconds(100));
    return signal->ExitSignal() ? base::Error::New("stopped") : base::Error();
  };
  Processor p({.clock = &clock, .compiler = lang.compiler()});
  EXPECT_TRUE(p.Run("logging", "x()", Points(3)).ok());
}

TEST(ProcessorTest, FaultInsideTheRunIsLoggedAsAFault) {
  testing::FakeClock clock;
  std::vector<std::string> lines;
  base::Logger log(base::LogLevel::kInfo,
                   [&lines](std::string_view l) { lines.emplace_back(l); });
  FakeLanguage lang;
  lang.body = [](ptinput::PlInputPt*, rt::Signal*) -> base::Error {
    throw std::runtime_error("index out of range");
  };
  Processor p({.clock = &clock, .compiler = lang.compiler(), .logger = &log});
  // A data error is no fault: nothing is logged for it.
  FakeLanguage failing;
  failing.body = [](ptinput::PlInputPt*, rt::Signal*) {
    return base::Error::New("boom");
  };
  Processor q(
      {.clock = &clock, .compiler = failing.compiler(), .logger = &log});
  EXPECT_FALSE(q.Run("logging", "x()", Points(1)).ok());
  EXPECT_TRUE(lines.empty());

  // The same fault again within the minute is held back and counted.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(p.Run("logging", "x()", Points(1)).error().message(),
              "Pipeline 执行异常: index out of range");
  }
  clock.Advance(std::chrono::minutes(1));
  EXPECT_FALSE(p.Run("logging", "x()", Points(1)).ok());
  ASSERT_EQ(lines.size(), 2u);
  for (const std::string& l : lines) {
    EXPECT_NE(l.find("ERROR"), std::string::npos) << l;
    EXPECT_NE(l.find("internal fault"), std::string::npos) << l;
    EXPECT_NE(l.find("index out of range"), std::string::npos) << l;
  }
  EXPECT_NE(lines[1].find("suppressed=2"), std::string::npos) << lines[1];
}

TEST(ProcessorTest, CompileCache) {
  FakeLanguage lang;
  Processor p({.compiler = lang.compiler()});
  base::Result<std::shared_ptr<const Script>> a = p.Compile("", "a()");
  base::Result<std::shared_ptr<const Script>> again = p.Compile("", "a()");
  ASSERT_TRUE(a.ok() && again.ok());
  EXPECT_EQ(a->get(), again->get());
  EXPECT_EQ(lang.compiles, 1);
  // The category name as given is part of the key.
  ASSERT_TRUE(p.Compile("logging", "a()").ok());
  EXPECT_EQ(lang.compiles, 2);
  EXPECT_EQ(p.CachedScripts(), 2u);

  for (int i = p.CachedScripts(); i < 128; ++i) {
    ASSERT_TRUE(p.Compile("", "s" + std::to_string(i)).ok());
  }
  EXPECT_EQ(p.CachedScripts(), 128u);
  // The 129th empties the cache before it is stored; what callers hold
  // stays usable.
  ASSERT_TRUE(p.Compile("", "one more").ok());
  EXPECT_EQ(p.CachedScripts(), 1u);
  ptinput::Pt input(point::Category::kLogging,
                    std::make_shared<Point>(Points(1)[0]));
  EXPECT_TRUE((*a)->Run(&input, nullptr).ok());
}

TEST(ProcessorTest, CompileFailures) {
  Processor empty(
      {.compiler = [](std::string_view, point::Category, const FuncTables&) {
        return base::Result<std::shared_ptr<const Script>>(
            std::shared_ptr<const Script>());
      }});
  EXPECT_EQ(empty.Compile("", "a()").error().message(), "脚本编译未生成结果");

  Processor failing(
      {.compiler = [](std::string_view, point::Category, const FuncTables&) {
        return base::Result<std::shared_ptr<const Script>>(
            base::Error::New("flow.zqk:1:1: unsupported func: `a`"));
      }});
  EXPECT_EQ(failing.Run("", "a()", Points(1)).error().message(),
            "flow.zqk:1:1: unsupported func: `a`");
  EXPECT_EQ(failing.CachedScripts(), 0u);
}

rt::PlErrorPtr RunStub(rt::Task&, const pelidra::ast::CallExpr&) {
  return nullptr;
}
rt::PlErrorPtr CheckStub(rt::Task&, pelidra::ast::CallExpr&) { return nullptr; }

TEST(ProcessorTest, RefusedFunctionsAreLeftOutOfTheTables) {
  rt::FuncCallMap run;
  rt::FuncCheckMap check;
  for (std::string_view name : kRefusedFuncs) {
    run.emplace(name, &RunStub);
    check.emplace(name, &CheckStub);
  }
  run.emplace("grok", &RunStub);
  check.emplace("grok", &CheckStub);
  run.emplace("len", &RunStub);         // no check half
  check.emplace("orphan", &CheckStub);  // no run half

  FuncTables allowed = AllowedFuncs(run, check);
  EXPECT_EQ(allowed.run.size(), 2u);
  EXPECT_TRUE(allowed.run.contains("grok"));
  EXPECT_TRUE(allowed.run.contains("len"));
  EXPECT_EQ(allowed.check.size(), 1u);
  EXPECT_TRUE(allowed.check.contains("grok"));
  EXPECT_EQ(run.size(), kRefusedFuncs.size() + 2);  // only read

  size_t seen = 0;
  Processor p(
      {.compiler =
           [&seen](std::string_view, point::Category, const FuncTables& funcs) {
             seen = funcs.run.size();
             return base::Result<std::shared_ptr<const Script>>(
                 std::shared_ptr<const Script>());
           },
       .run_table = &run,
       .check_table = &check});
  (void)p.Compile("", "x()");
  EXPECT_EQ(seen, 2u);
}

TEST(ProcessorTest, ResultJson) {
  Result r{.category = "logging", .points = Points(1), .dropped = 2};
  base::JsonWriter w;
  ASSERT_TRUE(WriteJson(w, r).ok());
  EXPECT_EQ(w.Finish().value(),
            R"({"category":"logging","points":[{"measurement":"m",)"
            R"("fields":{"i":0},"time":1}],"dropped":2})");
}

TEST(ProcessorTest, TheLibraryLosesTheNineHostStoreBuiltIns) {
  ASSERT_TRUE(ptinput::funcs::InitFuncs().ok());
  FuncTables allowed = AllowedFuncs(ptinput::funcs::FuncRunTable(),
                                    ptinput::funcs::FuncCheckTable());
  EXPECT_EQ(ptinput::funcs::FuncRunTable().size(), 74u);
  EXPECT_EQ(allowed.run.size(), 65u);
  EXPECT_EQ(allowed.check.size(), 65u);
  Processor p;
  for (const char* script :
       {"agg_create('b')", "agg_metric('b', 'f', 'sum', ['h'], 'v')",
        "cache_get('a')", "cache_set('a', 1)", "geoip(ip)",
        "http_request('GET', 'http://x/')", "point_window(1, 1)",
        "window_hit()", "use('a')"}) {
    base::Result<std::shared_ptr<const Script>> got = p.Compile("", script);
    ASSERT_FALSE(got.ok()) << script;
    const std::string name = std::string(script).substr(
        0, std::string_view(script).find('('));
    EXPECT_NE(got.error().message().find("unsupported func: `" + name + "`"),
              std::string::npos)
        << got.error().message();
  }
  // create_point's after_use still goes through use()'s check: the set of
  // one script has nothing to link it to.
  base::Result<std::shared_ptr<const Script>> got =
      p.Compile("", "create_point('m', nil, nil, after_use = 'other')");
  ASSERT_FALSE(got.ok());
  EXPECT_NE(got.error().message().find("script other not found"),
            std::string::npos)
      << got.error().message();
}

// The language itself, with the test stand-ins of a few built-ins plus a
// stub of a refused one.
class PelidraTest : public ::testing::Test {
 protected:
  PelidraTest()
      : run_(quorvane::testing::pelidra::Funcs()),
        check_(quorvane::testing::pelidra::Checks()) {
    run_.emplace("http_request", &RunStub);
    check_.emplace("http_request", &CheckStub);
  }
  Processor Make() {
    return Processor(
        {.compiler = {}, .run_table = &run_, .check_table = &check_});
  }

  rt::FuncCallMap run_;
  rt::FuncCheckMap check_;
};

TEST_F(PelidraTest, RefusedFunctionsFailTheirCheck) {
  Processor p = Make();
  struct Case {
    const char* label;
    const char* script;
    const char* want;  // a part of the error; empty: compiles
  };
  const Case cases[] = {
      {"network call", "http_request('http://x')\ndrop()",
       "unsupported func: `http_request`"},
      {"other scripts", "use('a')", "unsupported func: `use`"},
      {"allowed calls", "x = 1\ndrop()", ""},
      {"syntax", "if {", "flow.zqk"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    base::Result<std::shared_ptr<const Script>> got = p.Compile("", c.script);
    if (*c.want == '\0') {
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_NE(*got, nullptr);
      continue;
    }
    ASSERT_FALSE(got.ok());
    EXPECT_NE(got.error().message().find(c.want), std::string::npos)
        << got.error().message();
    EXPECT_NE(got.error().message().find("flow.zqk"), std::string::npos)
        << got.error().message();
  }
}

TEST_F(PelidraTest, RunsScriptsOverPoints) {
  Processor p = Make();
  std::vector<Point> pts;
  for (const char* line : {"get 200", "post 500", "put 201"}) {
    pts.push_back(point::NewPoint("nginx", {point::NewKV("message", line)},
                                  {point::WithTimestamp(7)}));
  }
  base::Result<std::vector<Result>> got =
      p.Run("logging",
            "grok(message, \"%{WORD:verb} %{INT:code}\")\n"
            "if verb == \"post\" {\n  drop()\n}\n"
            "if verb == \"put\" {\n  add_point(\"made\", {\"v\": 1}, 9)\n}\n",
            std::move(pts));
  ASSERT_TRUE(got.ok()) << got.error().message();
  ASSERT_EQ(got->size(), 2u);
  const Result& logs = (*got)[0];
  EXPECT_EQ(logs.category, "logging");
  ASSERT_EQ(logs.points.size(), 3u);
  EXPECT_EQ(logs.points[0].GetS("verb"), "get");
  EXPECT_EQ(logs.points[0].GetS("code"), "200");
  EXPECT_EQ(logs.points[0].GetS("status"), "info");  // logging status step
  EXPECT_EQ(logs.points[1].GetS("verb"), "put");
  EXPECT_EQ(logs.points[2].Name(), "made");
  EXPECT_EQ(logs.points[2].UnixNano(), 9);
  EXPECT_EQ((*got)[1].dropped, 1);

  // The library's own tables: a script without calls runs.
  Processor library;
  got = library.Run("metric", "x = 1", Points(2));
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ((*got)[0].points.size(), 2u);
}

}  // namespace
}  // namespace quorvane::pipeline
