/*
 * Exercises validation of routings, condition trees and destinations, and the ID lists and lookups
 * of flows, rules and versions. Small builders assemble records, and tables pair each record with
 * the exact result wanted. For validation that is the message text, with an empty string standing
 * for success, so rewording a message in the code means changing it here too. Many cases break
 * more than one rule or list IDs out of order on purpose, because the order of checks and of
 * results is part of what is tested.
 */
#include "src/model/model.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvane::model {
namespace {

using Ids = std::vector<std::string>;

// The defaults form a valid comparison, so a case can spoil one part at a time, such as the
// operator with "EQ", and be sure which check produced the message.
RouteCondition Leaf(std::string tag, std::string op = "eq",
                    std::string value = "v") {
  RouteCondition c;
  c.tag = std::move(tag);
  c.op = std::move(op);
  c.value = std::move(value);
  return c;
}

// The list is present even when children is empty. Group("any", {}) therefore still counts as a
// group and fails for having no children, instead of being judged as a leaf.
RouteCondition Group(std::string match, std::vector<RouteCondition> children) {
  RouteCondition c;
  c.match = std::move(match);
  c.conditions = std::move(children);
  return c;
}

// `levels` nested groups with a leaf at the bottom.
RouteCondition Nested(int levels) {
  RouteCondition node = Leaf("host");
  // Each pass wraps the previous tree as the sole child of a new group, so Nested(2) is a group
  // holding a group holding the leaf, and Nested(0) is the bare leaf.
  for (int i = 0; i < levels; ++i) node = Group("all", {node});
  return node;
}

// Targets go into the list and destination_id stays empty, so passing {} or {""} yields a rule
// without outputs.
RouteRule Rule(std::string value, Ids targets,
               std::optional<RouteCondition> when = std::nullopt) {
  RouteRule r;
  r.value = std::move(value);
  r.destination_ids = std::move(targets);
  r.when = std::move(when);
  return r;
}

// The rules list is set even when it is empty, which is why the null case in the table builds its
// Routing directly.
Routing MakeRouting(std::string tag, std::vector<RouteRule> rules) {
  Routing r;
  r.tag = std::move(tag);
  r.rules = std::move(rules);
  return r;
}

TEST(RoutingValidateTest, Table) {
  RouteCondition empty_group_leaf = Leaf("host");
  // A present but empty list turns this otherwise valid leaf into a group. It is then rejected for
  // its missing match, before the tag comparison it also carries is looked at.
  empty_group_leaf.conditions = std::vector<RouteCondition>{};
  RouteCondition group_with_tag = Group("any", {Leaf("a")});
  group_with_tag.tag = "x";
  // Uses destination_id with an empty list, the fallback form that the Rule builder does not
  // produce.
  RouteRule single_target;
  single_target.value = "x";
  single_target.destination_id = "d1";

  // Several cases pin the order of checks. A rule with no targets and a bad group reports the
  // targets, and a group whose children are Leaf("a", "lt") and Leaf("") reports the operator of
  // the first child. Two rules may share the value "a" as long as at least one of them has a
  // condition, since just unconditioned rules claim their value.
  struct Case {
    const char* label;
    std::optional<Routing> routing;
    std::string want;  // empty: passes
  } cases[] = {
      {"absent routing", std::nullopt, ""},
      {"no rules (null)", Routing{.tag = "env"}, "分流需要至少一条规则"},
      {"no rules (empty)", MakeRouting("env", {}), "分流需要至少一条规则"},
      {"simple values",
       MakeRouting("env", {Rule("a", {"d1"}), Rule("b", {"d2"})}), ""},
      {"single destination_id counts", MakeRouting("env", {single_target}), ""},
      {"rule without targets",
       MakeRouting("env", {Rule("a", {"d1"}), Rule("b", {""})}),
       "分流值 \"b\" 未选择 Destination"},
      {"duplicate value",
       MakeRouting("env", {Rule("a\t", {"d1"}), Rule("a\t", {"d2"})}),
       "分流值 \"a\\t\" 重复，每个值只能对应一个目标"},
      {"duplicate value with conditions passes",
       MakeRouting(
           "", {Rule("a", {"d1"}, Leaf("x")), Rule("a", {"d2"}, Leaf("y"))}),
       ""},
      {"conditioned rule does not claim its value",
       MakeRouting("env", {Rule("a", {"d1"}, Leaf("x")), Rule("a", {"d2"})}),
       ""},
      {"blank tag", MakeRouting(" \t\u3000", {Rule("a", {"d1"})}),
       "分流规则 1 缺少条件"},
      {"blank tag on second rule",
       MakeRouting("", {Rule("a", {"d1"}, Leaf("x")), Rule("b", {"d1"})}),
       "分流规则 2 缺少条件"},
      {"8 nested groups pass", MakeRouting("", {Rule("", {"d"}, Nested(8))}),
       ""},
      {"9 nested groups in rule 2",
       MakeRouting("",
                   {Rule("", {"d"}, Leaf("x")), Rule("", {"d"}, Nested(9))}),
       "分流规则 2: 分流条件组最多嵌套 8 层"},
      {"match in capitals",
       MakeRouting("", {Rule("", {"d"}, Group("ALL", {Leaf("x")}))}),
       "分流规则 1: 条件组必须选择 all/any 并至少包含一个条件"},
      {"group without children",
       MakeRouting("", {Rule("", {"d"}, Group("any", {}))}),
       "分流规则 1: 条件组必须选择 all/any 并至少包含一个条件"},
      {"leaf with present empty conditions",
       MakeRouting("", {Rule("", {"d"}, empty_group_leaf)}),
       "分流规则 1: 条件组必须选择 all/any 并至少包含一个条件"},
      {"group with a tag", MakeRouting("", {Rule("", {"d"}, group_with_tag)}),
       "分流规则 1: 条件组不能同时包含 Tag 比较"},
      {"leaf with blank tag", MakeRouting("", {Rule("", {"d"}, Leaf("  "))}),
       "分流规则 1: 分流条件需要指定 Tag 名"},
      {"operator in capitals",
       MakeRouting("", {Rule("", {"d"}, Leaf("x", "EQ"))}),
       "分流规则 1: 不支持的分流操作符 \"EQ\""},
      {"all operators",
       MakeRouting(
           "", {Rule("", {"d"},
                     Group("any",
                           {Leaf("a", ""), Leaf("a", "eq"), Leaf("a", "neq"),
                            Leaf("a", "exists"), Leaf("a", "not_exists")}))}),
       ""},
      {"first child error wins",
       MakeRouting(
           "", {Rule("", {"d"}, Group("all", {Leaf("a", "lt"), Leaf("")}))}),
       "分流规则 1: 不支持的分流操作符 \"lt\""},
      {"targets checked before the tree",
       MakeRouting("", {Rule("v", {}, Group("bad", {}))}),
       "分流值 \"v\" 未选择 Destination"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Calls the free function, which accepts an absent routing, so the first case needs no special
    // handling.
    base::Error err = Validate(c.routing);
    EXPECT_EQ(err.message(), c.want);
  }
}

// The outer message gains the rule number as a prefix, while the cause stays reachable with its
// original text and can still be matched through Is.
TEST(RoutingValidateTest, WrappedCauseKeepsItsText) {
  Routing r = MakeRouting("", {Rule("", {"d"}, Nested(9))});
  base::Error err = r.Validate();
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.Cause().message(), "分流条件组最多嵌套 8 层");
  EXPECT_TRUE(err.Is(err.Cause()));
}

TEST(RouteConditionValidateTest, DepthCountsFromTheGivenLevel) {
  // The group sits at depth 8 and its leaf at 9, which passes because leaves are not limited.
  // Starting at 9, or adding a second group below depth 8, puts a group at 9 and fails.
  EXPECT_TRUE(Nested(1).Validate(8).ok());
  EXPECT_EQ(Nested(1).Validate(9).message(), "分流条件组最多嵌套 8 层");
  EXPECT_EQ(Nested(2).Validate(8).message(), "分流条件组最多嵌套 8 层");
  // A leaf has no depth limit of its own.
  EXPECT_TRUE(Leaf("x").Validate(100).ok());
}

TEST(DestinationTest, Kind) {
  Destination d;
  EXPECT_EQ(d.Kind(), "vossmere");
  d.type = "http";
  EXPECT_EQ(d.Kind(), "http");
}

TEST(DestinationTest, Validate) {
  // Leaves type empty, so the destination resolves to the default kind and the URL and token rules
  // apply. With a valid name and a default token, a case that changes just the URL fails on the
  // URL alone.
  auto gateway = [](std::string url, std::string token = "tkn") {
    Destination d;
    d.id = "d1";
    d.name = "主网关";
    d.url = std::move(url);
    d.token = std::move(token);
    return d;
  };
  const std::string kBadURL = "目标必须是无用户信息的 HTTP(S) URL";
  const std::string kQuery = "Token 请放在独立字段中，URL 不允许查询参数";
  // The capitalised scheme passes because parsing yields it in lower case. An empty fragment or a
  // bare question mark also passes, as the checks look at the parsed text after the mark. An empty
  // user part before the @ is still refused, because its presence counts and not its content.
  // "Vossmere" differs from the default kind in case, so its ftp URL is not inspected.
  struct Case {
    const char* label;
    Destination dest;
    std::string want;
  } cases[] = {
      {"good gateway", gateway("https://gw.example.com:9529/v1"), ""},
      {"scheme in capitals", gateway("HTTP://gw.example.com"), ""},
      {"empty fragment", gateway("https://gw.example.com/#"), ""},
      {"bare question mark", gateway("https://gw.example.com/?"), ""},
      {"blank name first",
       Destination{.name = " \u00a0\u3000", .type = "kafka"},
       "目标名称不能为空"},
      {"blank name on gateway", Destination{.name = "", .url = "x"},
       "目标名称不能为空"},
      {"other kind needs only a name",
       Destination{.name = "k", .type = "kafka"}, ""},
      {"explicit vossmere type is checked",
       Destination{.name = "k", .url = "ftp://x", .type = "vossmere"}, kBadURL},
      {"type letter case matters",
       Destination{.name = "k", .url = "ftp://x", .type = "Vossmere"}, ""},
      {"empty URL", gateway(""), kBadURL},
      {"user information", gateway("https://user:pw@gw.example.com"), kBadURL},
      {"empty user information", gateway("https://@gw.example.com"), kBadURL},
      {"other scheme", gateway("ftp://gw.example.com"), kBadURL},
      {"no host", gateway("https:///path"), kBadURL},
      {"host and port without scheme", gateway("gw.example.com:9529"), kBadURL},
      {"fragment", gateway("https://gw.example.com/#frag"), kBadURL},
      {"unparsable", gateway("https://gw example.com/"), kBadURL},
      {"bad escape", gateway("https://gw.example.com/%zz"), kBadURL},
      {"bad port", gateway("https://gw.example.com:x/"), kBadURL},
      {"query", gateway("https://gw.example.com/?token=1"), kQuery},
      {"empty token", gateway("https://gw.example.com", ""),
       "目标名称和 Token 不能为空"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(c.dest.Validate().message(), c.want);
  }
}

TEST(OutputsTest, IdLists) {
  // The choice between the list and the single ID is made before filtering: {""} with "d1" gives
  // nothing, whereas an empty list with "d1" gives "d1".
  struct Case {
    const char* label;
    Ids ids;
    std::string single;
    Ids want;
  } cases[] = {
      {"repeats and empties dropped", {"b", "a", "b", ""}, "", {"b", "a"}},
      {"only empty ids ignore the single id", {""}, "d1", {}},
      {"empty list takes the single id", {}, "d1", {"d1"}},
      {"nothing", {}, "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Flow f;
    f.destination_ids = c.ids;
    f.destination_id = c.single;
    EXPECT_EQ(f.Outputs(), c.want);
    // Flow and RouteRule must agree on the same inputs, so each case runs through both.
    RouteRule r;
    r.destination_ids = c.ids;
    r.destination_id = c.single;
    EXPECT_EQ(r.Outputs(), c.want);
  }
}

// Three rounds add 120 IDs and 120 empty strings, of which 40 distinct IDs remain. They count down
// from d40, so an implementation that sorted them while removing repeats would fail.
TEST(OutputsTest, LongListsKeepFirstSeenOrder) {
  Flow f;
  Ids want;
  for (int round = 0; round < 3; ++round) {
    for (int i = 40; i > 0; --i) {
      f.destination_ids.push_back("d" + std::to_string(i));
      f.destination_ids.push_back("");
    }
  }
  for (int i = 40; i > 0; --i) want.push_back("d" + std::to_string(i));
  EXPECT_EQ(f.Outputs(), want);
}

TEST(VersionTest, MainDestinationWithEmptyId) {
  Version v;
  v.destination.name = "main";
  // Outputs falls back to the main destination's ID even when it is empty, while TargetIDs drops
  // empty IDs, so the two differ here.
  EXPECT_EQ(v.Outputs(), Ids{""});
  EXPECT_EQ(v.TargetIDs(), Ids{});
  base::Result<Destination> d = v.Target("");
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->name, "main");
}

TEST(VersionTest, TargetIDsAppendsRuleTargets) {
  Version v;
  v.flow.destination_id = "a";
  v.flow.routing =
      MakeRouting("env", {Rule("x", {"b", "a"}), Rule("y", {"c"})});
  EXPECT_EQ(v.Outputs(), Ids{"a"});
  // The default comes first, then b from the first rule, whose a is a repeat, then c from the
  // second.
  EXPECT_EQ(v.TargetIDs(), (Ids{"a", "b", "c"}));

  // Defaults made only of empty IDs fall back to the main destination.
  v.flow.destination_ids = {""};
  // The non-empty list hides destination_id "a", so a is no longer a default. It now appears after
  // b, where the first rule names it.
  v.destination.id = "m";
  EXPECT_EQ(v.Outputs(), Ids{"m"});
  EXPECT_EQ(v.TargetIDs(), (Ids{"m", "b", "a", "c"}));
}

TEST(VersionTest, TargetIDsOfManyRules) {
  Version v;
  v.flow.destination_ids = {"d0"};
  std::vector<RouteRule> rules;
  Ids want = {"d0"};
  for (int i = 1; i <= 33; ++i) {
    const std::string id = "d" + std::to_string(i);
    // Each rule adds one new ID, repeats the default d0 and includes an empty ID, so 33 rules give
    // 34 targets, d0 to d33 in rule order.
    rules.push_back(Rule(id, {id, "d0", ""}));
    want.push_back(id);
  }
  v.flow.routing = MakeRouting("env", rules);
  EXPECT_EQ(v.TargetIDs(), want);
}

TEST(VersionTest, Target) {
  Version v;
  v.destination = {.id = "m", .name = "main"};
  v.destinations["x"] = {.id = "x", .name = "from destinations"};
  v.route_destinations["x"] = {.id = "x", .name = "from routes"};
  v.route_destinations["r"] = {.id = "r", .name = "route only"};
  // Stored under the main destination's own ID to prove that the main one is consulted before the
  // maps. The two entries for "x" do the same for the order between the maps.
  v.destinations["m"] = {.id = "m", .name = "shadowed"};

  struct Case {
    const char* label;
    std::string id;
    std::string want_name;
  } cases[] = {
      {"empty id", "", "main"},
      {"main id wins over the copies", "m", "main"},
      {"destinations before route destinations", "x", "from destinations"},
      {"route destinations", "r", "route only"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    base::Result<Destination> d = v.Target(c.id);
    // Stops before the value is read when the lookup failed, and prints the reason.
    ASSERT_TRUE(d.ok()) << d.error().message();
    EXPECT_EQ(d->name, c.want_name);
  }
  // The quote inside the ID shows that the message escapes it, and that an unknown ID is an error
  // instead of falling back to the main destination.
  base::Result<Destination> missing = v.Target("no\"pe");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(),
            "Destination \"no\\\"pe\" 在已发布版本中不存在");
}

}  // namespace
}  // namespace quorvane::model
