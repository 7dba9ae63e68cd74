/*
 * Tests status normalisation on plain texts and on whole points. The point tests build a key list,
 * wrap it as a logging input, run the step and compare both the resulting keys, rendered as a
 * short text, and the drop mark.
 */
#include "src/lang/status.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "src/point/kvs.h"

namespace quorvane::lang {
namespace {

using pelidra::ast::DType;
using pelidra::ast::Value;

TEST(StatusTest, NormalizeStatus) {
  struct Case {
    const char* in;
    const char* want;
  };
  // "Err" and "custom" are not aliases and are merely lower-cased; "ÉRROR" shows that lower-casing
  // reaches beyond ASCII letters.
  const Case cases[] = {
      {"WARN", "warning"}, {"Err", "err"},       {"S", "OK"},
      {"F", "emerg"},      {"", "info"},         {"ok", "OK"},
      {"o", "OK"},         {"trace", "debug"},   {"Verbose", "debug"},
      {"c", "critical"},   {"NOTICE", "notice"}, {"E", "error"},
      {"a", "alert"},      {"custom", "custom"}, {"ÉRROR", "érror"},
      {"i", "info"},       {"w", "warning"},     {"d", "debug"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(NormalizeStatus(c.in), c.want);
  }
}

// A logging point with the given "status" key/value (none when absent),
// then the key x.
std::shared_ptr<point::Point> LogPoint(std::optional<point::Field> status) {
  auto pt = std::make_shared<point::Point>();
  // The status goes in front of x, so the order afterwards tells a value replaced in place
  // ("status=info x") from one appended ("x status=info").
  if (status) pt->KVs().push_back(std::move(*status));
  pt->KVs().push_back(point::NewKV("x", int64_t{1}));
  return pt;
}

point::Field Status(point::Value v, bool tag = false) {
  return point::NewKV("status", std::move(v), {point::WithKVTagSet(tag)});
}

TEST(StatusTest, ProcLoggingStatus) {
  struct Case {
    const char* label;
    std::optional<point::Field> status;
    bool disable_add;
    std::vector<std::string> ignore;
    std::string want;  // the point's key/values after the step
    bool want_drop;
  };
  // The ignore cases show the order of steps. "s" is first turned into "OK" and then matches the
  // entry "ok"; "trace" becomes "debug" and matches the second entry, "DEBUG". With the write
  // disabled no alias is resolved, so "e" does not match "error", yet a missing status still
  // counts as "info" without being added.
  const Case cases[] = {
      {"normalised in place",
       Status("WARN"),
       false,
       {},
       "status=warning x",
       false},
      {"missing status appended as info",
       std::nullopt,
       false,
       {},
       "x status=info",
       false},
      {"int status becomes info",
       Status(int64_t{3}),
       false,
       {},
       "status=info x",
       false},
      {"tag stays a tag",
       Status("Error", true),
       false,
       {},
       "#status=error x",
       false},
      {"bytes read as text",
       Status(point::Bytes{"D"}),
       false,
       {},
       "status=debug x",
       false},
      {"ignored after normalising",
       Status("s"),
       false,
       {"ok"},
       "status=OK x",
       true},
      {"trace ignored as debug",
       Status("trace"),
       false,
       {"info", "DEBUG"},
       "status=debug x",
       true},
      {"an ignore entry is not an alias",
       Status("OK"),
       false,
       {"o"},
       "status=OK x",
       false},
      {"missing status ignored as info",
       std::nullopt,
       false,
       {"Info"},
       "x status=info",
       true},
      {"disabled: unchanged, compared as read",
       Status("ERROR"),
       true,
       {"error"},
       "status=ERROR x",
       true},
      {"disabled: an alias is not its status",
       Status("e"),
       true,
       {"error"},
       "status=e x",
       false},
      {"disabled: missing status counts as info",
       std::nullopt,
       true,
       {"info"},
       "x",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The test keeps its own pointer to the point, so it can read the keys the step changed
    // through the input.
    auto pt = LogPoint(c.status);
    auto in = ptinput::PtWrap(point::Category::kLogging, pt);
    ProcLoggingStatus(in.get(), c.disable_add, c.ignore);
    std::string got;
    for (const auto& f : pt->KVs()) {
      if (!got.empty()) got += " ";
      // A leading "#" marks a tag, and only the status shows its value.
      got += (f.is_tag ? "#" : "") + f.key;
      if (f.key == "status") got += "=" + std::string(point::TagText(f));
    }
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(in->Dropped(), c.want_drop);
  }
}

// The missing status becomes "info" and the ignore list is empty, so nothing in the step asks for
// a drop; the mark set beforehand must remain.
TEST(StatusTest, NeverClearsTheDropMark) {
  auto in = ptinput::PtWrap(point::Category::kLogging, LogPoint(std::nullopt));
  in->MarkDrop(true);
  ProcLoggingStatus(in.get(), false, {});
  EXPECT_TRUE(in->Dropped());
}

}  // namespace
}  // namespace quorvane::lang
