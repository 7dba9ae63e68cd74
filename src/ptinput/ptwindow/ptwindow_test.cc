#include "src/ptinput/ptwindow/ptwindow.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvane::ptinput::ptwindow {
namespace {

point::Point P(const std::string& name) {
  point::Point p;
  p.SetName(name);
  return p;
}

std::string Names(const std::vector<point::Point>& pts) {
  std::string out;
  for (const auto& p : pts) out += (out.empty() ? "" : " ") + p.Name();
  return out;
}

// Runs `ops` on a window: "h" hits it, "k" moves a kept record, any other
// word moves a dropped record with a point of that name. Each move's
// result goes into the returned list; "h" adds nothing.
std::vector<std::string> Drive(PtWindow& w,
                               const std::vector<std::string>& ops) {
  std::vector<std::string> out;
  for (const auto& op : ops) {
    if (op == "h") {
      w.Hit();
    } else if (op == "k") {
      out.push_back(Names(w.Move(nullptr)));
    } else {
      point::Point p = P(op);
      out.push_back(Names(w.Move(&p)));
    }
  }
  return out;
}

TEST(PtWindowTest, Moves) {
  struct Case {
    const char* label;
    int before;
    int after;
    std::vector<std::string> ops;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      // p1 is pushed out; p4 sits in slot 0, p2 in slot 1, slot 2 is empty.
      {"ring order after wrapping",
       3,
       1,
       {"p1", "p2", "k", "p4", "h", "p5", "p6"},
       {"", "", "", "", "p4 p2 p5", ""}},
      {"after 2 passes two moves",
       2,
       2,
       {"p1", "h", "p2", "p3", "p4", "p5"},
       {"", "p1 p2", "p3", "", ""}},
      {"a hit move of a kept record gives only the ring",
       2,
       1,
       {"p1", "p2", "h", "k", "p3"},
       {"", "", "p1 p2", ""}},
      {"before 0 remembers nothing but passes",
       0,
       2,
       {"p1", "h", "p2", "k", "p3"},
       {"", "p2", "", ""}},
      {"a hit while passing starts the count again",
       0,
       2,
       {"h", "p1", "h", "p2", "p3", "p4"},
       {"p1", "p2", "p3", ""}},
      {"remembering again after passing",
       1,
       1,
       {"h", "p1", "p2", "p3", "h", "k"},
       {"p1", "", "", "p3"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    PtWindow w(c.before, c.after);
    EXPECT_EQ(Drive(w, c.ops), c.want);
  }
}

TEST(PtWindowTest, RetiredWindowRemembersNothing) {
  PtWindow w(2, 1);
  EXPECT_EQ(Drive(w, {"p1", "p2"}), std::vector<std::string>({"", ""}));
  w.Deprecated();
  EXPECT_EQ(Drive(w, {"p3", "h", "p4", "p5"}),
            std::vector<std::string>({"", "p4", ""}));
  PtWindow no_ring(0, 1);
  no_ring.Deprecated();
  EXPECT_EQ(Drive(no_ring, {"h", "p1"}), std::vector<std::string>({"p1"}));
}

TEST(PtRingTest, SizesAndClean) {
  for (int size : {0, -3}) {
    SCOPED_TRACE(size);
    auto r = PtRing::New(size);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(),
              "invalid ring size: " + std::to_string(size));
  }
  auto r = PtRing::New(2);
  ASSERT_TRUE(r.ok());
  r->Put(P("a"));
  r->Put(std::nullopt);
  r->Put(P("b"));  // over "a" in slot 0
  EXPECT_EQ(Names(r->Clean()), "b");
  EXPECT_EQ(Names(r->Clean()), "");
  r->Put(P("c"));  // the position stayed: slot 1
  r->Put(P("d"));
  EXPECT_EQ(Names(r->Clean()), "d c");
}

TEST(WindowPoolTest, KeysAndRegistration) {
  WindowPool pool;
  pool.Register(1, 1, {"host", "file"}, {"a", "x"});
  auto w = pool.Get({"host", "file"}, {"a", "x"});
  ASSERT_NE(w, nullptr);
  // Names and values that run together the same, in as many names, share
  // the window.
  EXPECT_EQ(pool.Get({"hos", "tfile"}, {"ax", ""}), w);
  EXPECT_EQ(pool.Get({"hostfile"}, {"ax"}), nullptr);
  EXPECT_EQ(pool.Get({"host", "file"}, {"b", "x"}), nullptr);
  // Registering again keeps the first settings.
  pool.Register(5, 7, {"host", "file"}, {"a", "x"});
  EXPECT_EQ(pool.Get({"host", "file"}, {"a", "x"}), w);
  EXPECT_EQ(w->before(), 1);
  EXPECT_EQ(w->after(), 1);
  EXPECT_EQ(pool.windows(), 1u);
}

TEST(WindowPoolTest, DeprecatedRetiresEveryWindow) {
  WindowPool pool;
  pool.Register(2, 1, {"k"}, {"a"});
  pool.Register(0, 1, {"k"}, {"b"});
  auto a = pool.Get({"k"}, {"a"});
  point::Point p = P("p1");
  a->Move(&p);
  pool.Deprecated();
  EXPECT_EQ(pool.windows(), 2u);
  a->Hit();
  EXPECT_EQ(Names(a->Move(nullptr)), "");  // the ring was emptied
}

TEST(WindowPoolTest, LimitsEvictLeastRecentlyRegistered) {
  struct Case {
    const char* label;
    PoolLimits limits;
    std::vector<std::pair<std::string, int>> registers;  // value, before
    std::vector<std::string> kept;
    std::vector<std::string> gone;
  };
  const Case cases[] = {
      {"window count",
       {2, 100},
       {{"a", 1}, {"b", 1}, {"a", 1}, {"c", 1}},
       {"a", "c"},
       {"b"}},
      {"remembered points",
       {10, 5},
       {{"a", 2}, {"b", 2}, {"c", 2}},
       {"b", "c"},
       {"a"}},
      {"one large window takes all",
       {10, 5},
       {{"a", 2}, {"b", 9}},
       {"b"},
       {"a"}},
      {"no windows at all", {0, 5}, {{"a", 1}}, {}, {"a"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    WindowPool pool(c.limits);
    std::shared_ptr<PtWindow> first;
    for (const auto& [value, before] : c.registers) {
      pool.Register(before, 1, {"k"}, {value});
      if (!first) first = pool.Get({"k"}, {value});
    }
    for (const auto& v : c.kept) EXPECT_NE(pool.Get({"k"}, {v}), nullptr) << v;
    for (const auto& v : c.gone) EXPECT_EQ(pool.Get({"k"}, {v}), nullptr) << v;
  }
  // `before` is capped to what the pool may hold.
  WindowPool pool({10, 5});
  pool.Register(9, 1, {"k"}, {"v"});
  EXPECT_EQ(pool.Get({"k"}, {"v"})->before(), 5);
  // An evicted window still held by a caller is retired, not broken.
  WindowPool small({1, 5});
  small.Register(2, 1, {"k"}, {"a"});
  auto a = small.Get({"k"}, {"a"});
  point::Point p = P("p1");
  a->Move(&p);
  small.Register(2, 1, {"k"}, {"b"});
  a->Hit();
  EXPECT_EQ(Names(a->Move(&p)), "p1");  // only its own point
}

}  // namespace
}  // namespace quorvane::ptinput::ptwindow
