/*
 * Tests compilation and runs of script objects, using the function tables of the test builtins
 * instead of the real library. Most tests go through `Compile`, which sets category and functions,
 * and through `Input`, which turns one line of line protocol into a point input; they then compare
 * the point's line protocol, the drop mark or the error text. The resource tests keep shared
 * pointers to what the factories made, so they can look at it after the scripts are gone. One test
 * changes the process-wide default tables and has to empty them again.
 */
#include "src/lang/pelidra/pelidra.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "src/point/lp.h"
#include "src/testing/pelidra/builtins.h"

namespace quorvane::lang::pelidra {
namespace {

namespace doubles = ::quorvane::testing::pelidra;

Scripts Compile(const ScriptContents& contents, point::Category cat,
                std::vector<LangOpt> extra = {}) {
  std::vector<LangOpt> opts = {WithCat(cat),
                               WithFn(doubles::Funcs(), doubles::Checks())};
  // Extra options come last, so they see and may overwrite the category and tables set above.
  for (LangOpt& o : extra) opts.push_back(std::move(o));
  return NewScripts(contents, opts);
}

// A point input over the one point of a line-protocol line.
std::shared_ptr<ptinput::PlInputPt> Input(point::Category cat,
                                          std::string_view line) {
  auto points = point::ParseLPPoints(line);
  EXPECT_TRUE(points.ok() && points->size() == 1) << line;
  return ptinput::PtWrap(
      cat, std::make_shared<point::Point>(std::move(points->front())));
}

// Checks what `NewScripts` records about a script: the corrected category, the four fixed meta
// entries and the extra ones.
TEST(NewScriptsTest, CategoryAndMeta) {
  struct Case {
    const char* label;
    point::Category cat;
    LangOpt extra;
    point::Category want_cat;
    MetaMap want_meta;
  };
  // The two null `extra` values also show that an absent option is skipped. The category 99 has no
  // name of its own, so its meta entry reads "unknown" while the number itself is kept.
  const Case cases[] = {
      {"metrics is taken as metric",
       point::Category::kMetrics,
       nullptr,
       point::Category::kMetric,
       {{"category", "metric"},
        {"lang", "pelidra"},
        {"name", "s.p"},
        {"namespace", ""}}},
      {"a category without a name",
       static_cast<point::Category>(99),
       nullptr,
       static_cast<point::Category>(99),
       {{"category", "unknown"},
        {"lang", "pelidra"},
        {"name", "s.p"},
        {"namespace", ""}}},
      {"extra entries never replace the fixed ones",
       point::Category::kLogging,
       [](lang::Opt& opt) {
         // Of these three entries only "owner" survives, because "name" and "lang" are already set
         // when the extra entries are merged.
         opt.meta = {{"name", "other"}, {"lang", "x"}, {"owner", "ops"}};
         opt.name_space = "ns";
       },
       point::Category::kLogging,
       {{"category", "logging"},
        {"lang", "pelidra"},
        {"name", "s.p"},
        {"namespace", "ns"},
        {"owner", "ops"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Scripts r = Compile({{"s.p", "x = 1"}}, c.cat, {c.extra});
    ASSERT_EQ(r.scripts.size(), 1u);
    const PlScript& s = *r.scripts.at("s.p");
    EXPECT_EQ(s.Category(), c.want_cat);
    EXPECT_EQ(s.Meta(), c.want_meta);
    EXPECT_EQ(s.Name(), "s.p");
    EXPECT_EQ(s.Content(), "x = 1");
    EXPECT_EQ(s.NS(), c.want_meta.at("namespace"));
    ASSERT_NE(s.Engine(), nullptr);
    // The compiled script carries the same name as the object around it.
    EXPECT_EQ(s.Engine()->name, "s.p");
    EXPECT_GT(s.UpdateTS(), 0);
  }
}

// Mixes a parse error, an unknown function, a plain script and one that uses another, and expects
// the four names to split into two scripts and two errors. One bad text must not spoil the rest of
// the set.
TEST(NewScriptsTest, EveryNameInOneResult) {
  Scripts r = Compile({{"bad.p", "x = ("},
                       {"good.p", "set_key(a, 1)"},
                       {"other.p", "use(\"good.p\")"},
                       {"unknown.p", "foo()"}},
                      point::Category::kMetric);
  EXPECT_EQ(r.scripts.size(), 2u);
  EXPECT_TRUE(r.scripts.contains("good.p"));
  EXPECT_TRUE(r.scripts.contains("other.p"));
  ASSERT_EQ(r.errors.size(), 2u);
  // The text "x = (" has five characters, so column 6 is the position just past its end.
  EXPECT_EQ(r.errors.at("bad.p").Error(),
            "bad.p:1:6: unclosed left parenthesis");
  EXPECT_EQ(r.errors.at("unknown.p").Error(),
            "unknown.p:1:1: unsupported func: `foo`");
}

// Covers the two refusals that happen before any script code runs.
TEST(PlScriptTest, RefusedRuns) {
  auto pt = Input(point::Category::kMetric, "m v=1i 1");
  const PlScript empty;
  ScriptError err = empty.Run(pt.get(), nullptr, nullptr);
  EXPECT_EQ(err.Error(), "no script");
  // A refusal comes from the object and not from a script position, so it carries no script error;
  // a failing script does carry one, as the next test shows.
  EXPECT_EQ(err.pl_error(), nullptr);

  Scripts r = Compile({{"s.p", "set_key(a, 1)"}}, point::Category::kMetric);
  // The script is valid here, so the check for a compiled script passes and the null input is what
  // stops the run.
  err = r.scripts.at("s.p")->RunWithRuntimeOpts(nullptr, nullptr, nullptr, {});
  EXPECT_EQ(err.Error(), "no data");
}

TEST(PlScriptTest, RunErrorIsTheScriptError) {
  Scripts r =
      Compile({{"s.p", "set_key(a, 1)\nfail()"}}, point::Category::kMetric);
  auto pt = Input(point::Category::kMetric, "m v=1i 1");
  const ScriptError err = r.scripts.at("s.p")->Run(pt.get(), nullptr, nullptr);
  ASSERT_NE(err.pl_error(), nullptr);
  EXPECT_EQ(err.Error(), "s.p:2:1: failed");
  EXPECT_EQ(point::LineProto(*pt->Point()), "m a=1i,v=1i 1");
}

// Follows the status step from the outside, through a whole run: with and without log options,
// switched off by the script, and skipped after a failure.
TEST(PlScriptTest, LoggingStatusWithLogOptions) {
  struct Case {
    const char* label;
    const char* script;
    bool with_log;
    bool disable_add;
    std::vector<std::string> ignore;
    const char* want;
    bool want_drop;
  };
  // Case by case: "E" becomes "error". "Warn" becomes "warning" and then equals the lower-cased
  // entry "WARNING", so the point is dropped. With the field left alone, "Warn" is compared as
  // "warn", so the entry has to be "warn" to match. `status_off()` skips the whole step, so the
  // matching entry "warning" has no effect. A failed run returns before the step and leaves
  // "Warn".
  const Case cases[] = {
      {"without options",
       "set_key(status, \"E\")",
       false,
       false,
       {},
       "log message=\"m\",status=\"error\" 1",
       false},
      {"an ignored status drops the point",
       "set_key(status, \"Warn\")",
       true,
       false,
       {"WARNING"},
       "log message=\"m\",status=\"warning\" 1",
       true},
      {"the status left as it is",
       "set_key(status, \"Warn\")",
       true,
       true,
       {"warn"},
       "log message=\"m\",status=\"Warn\" 1",
       true},
      {"status mapping switched off by the script",
       "status_off()\nset_key(status, \"Warn\")",
       true,
       false,
       {"warning"},
       "log message=\"m\",status=\"Warn\" 1",
       false},
      {"a failed run is not normalised",
       "set_key(status, \"Warn\")\nfail()",
       false,
       false,
       {},
       "log message=\"m\",status=\"Warn\" 1",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Scripts r = Compile({{"s.p", c.script}}, point::Category::kLogging);
    auto pt = Input(point::Category::kLogging, "log message=\"m\" 1");
    // Filled for every case but passed only when `with_log` is set; otherwise the run gets null
    // and uses its own defaults.
    LogOption log;
    log.disable_add_status_field = c.disable_add;
    log.ignore_status = c.ignore;
    (void)r.scripts.at("s.p")->Run(pt.get(), nullptr,
                                   c.with_log ? &log : nullptr);
    // The point alone is judged and the run's result ignored, since the last case fails on
    // purpose.
    EXPECT_EQ(point::LineProto(*pt->Point()), c.want);
    EXPECT_EQ(pt->Dropped(), c.want_drop);
  }
}

// Resources that the option factories made, kept by the test.
struct Made {
  // `NewScripts` calls the three factories in turn for each script, so equal indexes in these
  // vectors belong to the same script.
  std::vector<std::shared_ptr<ptinput::plmap::AggBuckets>> buckets;
  std::vector<std::shared_ptr<ptinput::ptwindow::WindowPool>> windows;
  std::vector<std::shared_ptr<ptinput::plcache::Cache>> caches;
};

LangOpt Factories(Made* made) {
  // The lambdas keep only the pointer, so `made` must outlive every `NewScripts` call that uses
  // this option.
  return [made](lang::Opt& opt) {
    opt.bucket = [made] {
      made->buckets.push_back(std::make_shared<ptinput::plmap::AggBuckets>());
      // Returns a second owner of the object, which is why the test's copy survives the script.
      return made->buckets.back();
    };
    opt.pt_window = [made] {
      made->windows.push_back(
          std::make_shared<ptinput::ptwindow::WindowPool>());
      return made->windows.back();
    };
    opt.cache = [made] {
      made->caches.push_back(std::make_shared<ptinput::plcache::Cache>());
      return made->caches.back();
    };
  };
}

// Three texts go in, but `foo()` in c.p is unknown, so each factory is expected to run twice and
// not three times.
TEST(PlScriptTest, EveryScriptGetsItsOwnResources) {
  Made made;
  Scripts r = Compile({{"a.p", "x = 1"}, {"b.p", "x = 2"}, {"c.p", "foo()"}},
                      point::Category::kMetric, {Factories(&made)});
  ASSERT_EQ(r.scripts.size(), 2u);
  ASSERT_EQ(made.caches.size(), 2u);
  ASSERT_EQ(made.buckets.size(), 2u);
  ASSERT_EQ(made.windows.size(), 2u);
  EXPECT_NE(made.caches[0], made.caches[1]);

  auto pa = Input(point::Category::kMetric, "m v=1i 1");
  auto pb = Input(point::Category::kMetric, "m v=1i 1");
  ASSERT_TRUE(r.scripts.at("a.p")->Run(pa.get(), nullptr, nullptr).ok());
  ASSERT_TRUE(r.scripts.at("b.p")->Run(pb.get(), nullptr, nullptr).ok());
  // After a run the input still refers to the resources it was lent, which lets the test compare
  // what the two scripts handed over.
  ASSERT_NE(pa->GetCache(), nullptr);
  EXPECT_NE(pa->GetCache(), pb->GetCache());
  EXPECT_NE(pa->GetAggBuckets(), pb->GetAggBuckets());
}

// The inner block ends the life of the only `Scripts` object, so its destructor runs `Cleanup`;
// `made` keeps the bucket set and the cache alive for inspection.
TEST(PlScriptTest, DestructionStopsTheResources) {
  Made made;
  {
    Scripts r = Compile({{"a.p", "x = 1"}}, point::Category::kMetric,
                        {Factories(&made)});
    ASSERT_EQ(made.caches.size(), 1u);
    // A bucket with an interval runs a flush task of its own.
    made.buckets[0]->CreateBucket(point::Category::kMetric, "b",
                                  std::chrono::hours(1), 0, false, {});
    // Proves that the bucket existed, so the null result after the block comes from stopping and
    // not from a failed creation.
    ASSERT_NE(made.buckets[0]->GetBucket(point::Category::kMetric, "b"),
              nullptr);
    // The same call must fail after the block; its success here shows that the cache was open
    // until then.
    ASSERT_TRUE(
        made.caches[0]->Set("k", int64_t{1}, std::chrono::hours(1)).ok());
  }
  EXPECT_EQ(made.buckets[0]->GetBucket(point::Category::kMetric, "b"), nullptr);
  EXPECT_TRUE(made.caches[0]
                  ->Set("k", int64_t{1}, std::chrono::hours(1))
                  .Is(ptinput::plcache::ErrCacheClosed));
}

// Works on process-wide state: it expects empty defaults at the start and leaves them empty. Tests
// that compile through `Compile` pass `WithFn`, so they don't depend on these tables.
TEST(NewScriptsTest, DefaultFunctionTables) {
  const LangOpt cat[] = {WithCat(point::Category::kMetric)};
  Scripts before = NewScripts({{"s.p", "set_key(a, 1)"}}, cat);
  ASSERT_EQ(before.errors.size(), 1u);
  EXPECT_EQ(before.errors.at("s.p").Error(),
            "s.p:1:1: unsupported func: `set_key`");

  InstallDefaultFuncs(doubles::Funcs(), doubles::Checks());
  Scripts after = NewScripts({{"s.p", "set_key(a, 1)"}}, cat);
  // WithFn wins over the defaults.
  const LangOpt own[] = {WithCat(point::Category::kMetric), nullptr,
                         WithFn({}, {})};
  // `WithFn` with empty tables still counts as given, so `set_key` is unknown here although the
  // defaults hold it. The null option in the middle is skipped.
  Scripts with_fn = NewScripts({{"s.p", "set_key(a, 1)"}}, own);
  // Reset before the first check that can end the test early. The run below also shows that a
  // compiled script keeps working once the defaults are gone.
  InstallDefaultFuncs({}, {});

  EXPECT_EQ(after.errors.size(), 0u);
  ASSERT_EQ(after.scripts.size(), 1u);
  auto pt = Input(point::Category::kMetric, "m v=1i 1");
  ASSERT_TRUE(after.scripts.at("s.p")->Run(pt.get(), nullptr, nullptr).ok());
  EXPECT_EQ(point::LineProto(*pt->Point()), "m a=1i,v=1i 1");
  EXPECT_EQ(with_fn.errors.size(), 1u);
}

// Four threads run one script object 50 times each. The script reads two keys out of the message
// and uses a second script that sums 0 to 19, which gives 190, so both matching and nested scripts
// are exercised in parallel.
TEST(PlScriptTest, ConcurrentRunsShareOneScript) {
  Scripts r = Compile(
      {{"main.p",
        "grok(message, \"%{WORD:verb} %{INT:code}\")\nuse(\"sum.p\")"},
       {"sum.p",
        "s = 0\nfor i = 0; i < 20; i = i + 1 { s = s + i }\nset_key(s, s)"}},
      point::Category::kMetric);
  ASSERT_EQ(r.errors.size(), 0u);
  const std::shared_ptr<PlScript> script = r.scripts.at("main.p");
  // Sized before the threads start; each thread writes only its own element, so no lock is needed.
  std::vector<int> good(4, 0);
  {
    // The threads join when this block ends, so the counts are final when they are compared.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&script, &good, t] {
        for (int i = 0; i < 50; ++i) {
          // Each run gets a fresh input with its own number; values leaking between runs would
          // break the expected line.
          auto pt = Input(point::Category::kMetric,
                          "m message=\"get " + std::to_string(i) + "\" 1");
          if (script->Run(pt.get(), nullptr, nullptr).ok() &&
              point::LineProto(*pt->Point()) ==
                  "m code=\"" + std::to_string(i) + "\",message=\"get " +
                      std::to_string(i) + "\",s=190i,verb=\"get\" 1") {
            ++good[t];
          }
        }
      });
    }
  }
  EXPECT_EQ(good, std::vector<int>(4, 50));
}

}  // namespace
}  // namespace quorvane::lang::pelidra
