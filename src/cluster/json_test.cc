/*
 * Pins down the JSON form of the cluster records. Two tests compare the written text literally, so
 * key order, empty lists and omitted keys are part of the contract. One sends a filled report and
 * a filled state through MarshalJson and UnmarshalJson and compares the records with ==. The last
 * two feed hand-written text to the readers, first input they must tolerate and then input they
 * must refuse with a given message.
 */
#include "src/cluster/json.h"

#include <gtest/gtest.h>

#include <string>

#include "src/testing/nested_json.h"

namespace quorvane::cluster {
namespace {

// Unset lists come out in two ways: cached_versions and ack_results as null, assignments and
// commands as []. A reader can thus tell "not given" from "given and empty" for the first two.
TEST(ClusterJsonTest, EmptyPlanKeepsItsKeyOrderAndNullLists) {
  Plan plan;
  plan.manager_id = "m";
  plan.lease_millis = kLeaseMillis;
  base::Result<std::string> text = MarshalJson(plan);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text,
            R"({"lease_all":false,"recheck":0,"cached_versions":null,)"
            R"("ack_results":null,"manager_id":"m","lease_millis":30000,)"
            R"("draining":false,"assignments":[],"commands":[]})");
}

// A default report writes its zero numbers, empty strings and empty maps, but has no "results" key
// at all. The literal ends with "cursors" to prove that.
TEST(ClusterJsonTest, ReportWritesEveryKeyButEmptyResults) {
  Report report;
  report.protocol = kProtocol;
  base::Result<std::string> text = MarshalJson(report);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text,
            R"({"inflight_inputs":0,"recheck":0,"attempted":{},"instance":"",)"
            R"("sequence":0,"sample_at":0,"hostname":"","version":"",)"
            R"("protocol":2,"healthy":false,"ready":false,"drained":false,)"
            R"("stopped":false,"queue_limit":0,"installed":{},"errors":{},)"
            R"("released":{},"active":{},"failures":[],"stats":[],)"
            R"("sources":{},"targets":{},"cursors":{}})");

  // One entry is enough to bring the key back. The entry itself holds just error and done, so its
  // unset parts are left out too.
  report.results["c1"] = Result{.error = "x", .done = true};
  text = MarshalJson(report);
  ASSERT_TRUE(text.ok());
  EXPECT_NE(text->find(R"("results":{"c1":{"error":"x","done":true}})"),
            std::string::npos)
      << *text;
}

TEST(ClusterJsonTest, RecordsSurviveARoundTrip) {
  Report report;
  report.inflight_inputs = 3;
  // 18446744073709551615 does not fit a signed 64-bit integer and would be rounded by a double, so
  // this value fails if the counter passes through either.
  report.recheck = UINT64_MAX;
  report.attempted = {{"f1", 7}};
  report.instance = "i";
  report.sequence = 9;
  report.protocol = 2;
  report.healthy = true;
  report.installed = {{"f1", 7}};
  report.errors = {{"f1", "坏了"}};
  report.released = {{"f2", 4}};
  report.active = {{"f2", 5}};
  report.failures = {model::Item{.worker_id = "w", .id = 3, .flow_id = "f1"}};
  report.stats = {model::Stats{.id = "f1", .pending = 2}};
  report.sources = {{"f1", source::State{.status = "error", .since = 5}}};
  report.targets = {{"f1", {model::DestinationStats{.destination_id = "d"}}}};
  report.cursors = {{"f2", Cursor{.epoch = 5, .identity = "id", .value = "v"}}};
  report.results = {{"c", Result{.error = "e", .done = true}}};
  base::Result<std::string> text = MarshalJson(report);
  ASSERT_TRUE(text.ok());
  base::Result<Report> back = UnmarshalJson<Report>(*text);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(*back, report);

  State state;
  state.id = "m";
  state.commands["w"]["c"] = Command{.id = "c", .kind = "replay", .item_id = 4};
  state.nodes["w"] = SavedNode{.node = Node{.id = "w", .assign = true},
                               .credential = "digest",
                               .assigned = {{"f1", 7}},
                               .assigned_at = {{"f1", 2}}};
  state.tokens = {JoinTokenRecord{.hash = "h", .until = 9, .used_by = "w"}};
  state.tasks["f2"] = Task{.task_id = "f2:x", .assignment_epoch = 3};
  state.audit = {"t remove w"};
  text = MarshalJson(state);
  ASSERT_TRUE(text.ok());
  // rfind with position 0 can match only at the start, so this checks a prefix: Commands must be
  // the first key of the state. The state's own keys are capitalised, while the command inside it
  // has a lower-case "id".
  EXPECT_EQ(text->rfind(R"({"Commands":{"w":{"c":{"id":"c")", 0), 0u) << *text;
  // An empty JoinHash is written out, not skipped, and stands between Credential and Assigned.
  EXPECT_NE(text->find(R"("Credential":"digest","JoinHash":"","Assigned")"),
            std::string::npos)
      << *text;
  EXPECT_NE(text->find(R"("Tokens":[{"Hash":"h","Until":9,"UsedBy":"w"}])"),
            std::string::npos)
      << *text;
  base::Result<State> state_back = UnmarshalJson<State>(*text);
  ASSERT_TRUE(state_back.ok()) << state_back.error().message();
  EXPECT_EQ(*state_back, state);
}

TEST(ClusterJsonTest, ReadersTakeNullAsEmptyAndPassOverUnknownKeys) {
  base::Result<Plan> plan = UnmarshalJson<Plan>(
      R"({"lease_all":true,"cached_versions":null,"ack_results":["a"],)"
      R"("assignments":null,"commands":null,"future_key":{"x":1}})");
  ASSERT_TRUE(plan.ok()) << plan.error().message();
  EXPECT_TRUE(plan->lease_all);
  // Null leaves the optional without a value, which differs from an optional holding an empty
  // list.
  EXPECT_FALSE(plan->cached_versions.has_value());
  EXPECT_EQ(plan->ack_results, std::vector<std::string>{"a"});
  EXPECT_TRUE(plan->assignments.empty());

  base::Result<Report> report = UnmarshalJson<Report>(
      R"({"installed":null,"failures":null,"sources":null,"results":null})");
  ASSERT_TRUE(report.ok()) << report.error().message();
  // Comparing with a default Report also covers the keys that the text does not mention: null and
  // absent lead to the same record.
  EXPECT_EQ(*report, Report{});
}

TEST(ClusterJsonTest, DecodersRefuseBadInputWithClearErrors) {
  struct Case {
    const char* label;
    std::string text;
    const char* error;
  };
  // The type errors name the innermost record and its field, so the bad id inside failures is
  // reported as Item.id, not as a path from Report. The last case puts the deep value inside a
  // diagnostic, so the depth limit has to hold there as well.
  const Case cases[] = {
      {"not JSON", "{", "json: "},
      {"wrong type", R"({"sequence":"1"})",
       "json: cannot unmarshal string into Go struct field Report.sequence of "
       "type uint64"},
      {"negative counter", R"({"recheck":-1})",
       "json: cannot unmarshal number -1 into Go struct field Report.recheck "
       "of type uint64"},
      {"nested item of the wrong type", R"({"failures":[{"id":"x"}]})",
       "json: cannot unmarshal string into Go struct field Item.id of type "
       "int64"},
      {"nesting past the limit",
       R"({"results":{"c":{"diagnostic":)" + testing::NestedJson(1001, true) +
           "}}}",
       "exceeded max depth"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    base::Result<Report> r = UnmarshalJson<Report>(c.text);
    ASSERT_FALSE(r.ok());
    // The expected text is searched for as a part of the message, so a case such as "json: " fixes
    // the prefix and leaves the parser's own wording open.
    EXPECT_NE(r.error().message().find(c.error), std::string::npos)
        << r.error().message();
  }
}

}  // namespace
}  // namespace quorvane::cluster
