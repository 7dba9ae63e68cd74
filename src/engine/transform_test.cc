// The transform step over a real store, and the loop end to end.

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "src/base/context.h"
#include "src/base/json/value.h"
#include "src/engine/engine.h"
#include "src/engine/engine_test_util.h"
#include "src/engine/route.h"
#include "src/store/errors.h"
#include "src/store/store.h"
#include "src/testing/fake_clock.h"
#include "src/testing/pelidra/builtins.h"
#include "src/testing/temp_dir.h"

namespace quorvane::engine {
namespace {

using point::Point;
namespace rt = pelidra::engine::runtime;

// Passed as the size limit wherever a test is not about quotas, so that none is reached by
// accident.
constexpr int64_t kBig = int64_t{1} << 30;

// Drives one flow, "f", through a store in a temporary directory. Install sets up the version,
// Enqueue stores a batch and reads it back as an item, the test calls Transform on it, and
// Branches drains what came out.
class TransformTest : public ::testing::Test {
 protected:
  // Built bottom up, since the queue holds a pointer to the store and the engine one to the queue.
  // Delivery is null because these tests call Transform directly and do not run this engine's
  // loop.
  TransformTest()
      : run_(quorvane::testing::pelidra::Funcs()),
        check_(quorvane::testing::pelidra::Checks()) {
    store::Options opts;
    opts.clock = &clock_;
    auto s = store::Store::Open(dir_.path(), kBig, opts);
    EXPECT_TRUE(s.ok()) << s.error().message();
    store_ = std::move(s).value();
    queue_ = std::make_unique<StoreQueue>(store_.get());
    engine_ = std::make_unique<Engine>(
        queue_.get(), Options{.clock = &clock_,
                              .logger = nullptr,
                              .delivery = nullptr,
                              .pipeline = {.clock = nullptr,
                                           .compiler = {},
                                           .run_table = &run_,
                                           .check_table = &check_}});
  }
  // The engine goes first, so that nothing uses the store through the queue once it is closed.
  ~TransformTest() override {
    engine_.reset();
    EXPECT_TRUE(store_->Close().ok());
  }

  static model::Destination Dest(std::string id) {
    model::Destination d;
    d.id = id;
    d.name = id;
    d.type = "http";
    return d;
  }

  // Installs `flow` (with every destination it names) as version `id`.
  model::Version Install(int64_t id, model::Flow flow,
                         std::vector<std::string> dests) {
    // The other helpers look work up under "f", so the id is forced whatever the test passed.
    flow.id = "f";
    // Zero means the test does not care about the quota; a test that does sets it beforehand, as
    // the one with 300 bytes.
    if (flow.queue_bytes == 0) flow.queue_bytes = kBig;
    model::Version v;
    v.flow = std::move(flow);
    for (const std::string& d : dests) v.destinations[d] = Dest(d);
    base::Error err = store_->Install(id, v, true);
    EXPECT_TRUE(err.ok()) << err.message();
    return v;
  }

  // Enqueues `batch` under version `version` and reads it back.
  model::Item Enqueue(const model::Batch& batch, int64_t version = 1) {
    base::Error err =
        store_->Enqueue(base::Context::Background(), "f", version, kBig, batch);
    EXPECT_TRUE(err.ok()) << err.message();
    model::Item item;
    // An empty destination names the lane of batches still to be transformed. The lookup is by
    // lane, not by the batch just stored, so a test settles one input before it enqueues the next.
    err = store_->NextOutput(store::Work{"f", ""}, &item);
    EXPECT_TRUE(err.ok()) << err.message();
    return item;
  }

  // The points of every branch of lane `dest`, in order, with the lane's
  // branches' payloads.
  std::vector<Point> Branches(const std::string& dest,
                              std::vector<Prepared>* prepared = nullptr) {
    std::vector<Point> out;
    model::Item item;
    // Ends at the first failed read, normally an empty lane. Each branch is marked sent inside the
    // loop, as otherwise the same one would be read again. A second call therefore returns only
    // branches made since the first.
    while (store_->NextOutput(store::Work{"f", dest}, &item).ok()) {
      base::Result<Prepared> p = UnmarshalPrepared(item.payload);
      EXPECT_TRUE(p.ok());
      if (prepared != nullptr) prepared->push_back(*p);
      for (Point& pt : BodyPoints(p->body)) out.push_back(std::move(pt));
      // Out of the way, as a delivery takes it.
      EXPECT_TRUE(store_->Sent(item, p->count, dest).ok());
    }
    return out;
  }

  static model::Batch Batch(std::string format, std::string data,
                            std::string category = "") {
    model::Batch b;
    b.format = std::move(format);
    b.category = std::move(category);
    b.data = std::move(data);
    b.received_at = 1700000000000000000;
    return b;
  }

  // Members are destroyed in reverse order: the directory, clock and function tables are declared
  // first because the store and engine hold pointers to them or files in them.
  testing::TempDir dir_;
  testing::FakeClock clock_;
  rt::FuncCallMap run_;
  rt::FuncCheckMap check_;
  std::unique_ptr<store::Store> store_;
  std::unique_ptr<StoreQueue> queue_;
  std::unique_ptr<Engine> engine_;
};

// Checks how three JSON records of different shapes turn into points, and that the points share
// one branch.
TEST_F(TransformTest, JsonRecordsBecomeOneBranch) {
  model::Flow flow;
  flow.source.type = "http";
  flow.destination_ids = {"d"};
  const model::Version v = Install(1, flow, {"d"});
  const model::Item item =
      Enqueue(Batch("json", R"([{"a":1},{"a":2.5,"b":null},"x"])"));
  ASSERT_TRUE(engine_->Transform(item, v).ok());

  std::vector<Prepared> prepared;
  std::vector<Point> pts = Branches("d", &prepared);
  ASSERT_EQ(prepared.size(), 1u);
  // The count is of points, not of branches: three records give one branch with a count of 3.
  EXPECT_EQ(prepared[0].count, 3);
  EXPECT_EQ(prepared[0].routing_version, 1);
  EXPECT_EQ(prepared[0].destination_id, "d");
  ASSERT_EQ(pts.size(), 3u);
  EXPECT_EQ(pts[0].Name(), "http");  // the source kind
  // An integer stays an integer and 2.5 a float, while "message" keeps the record's own text. A
  // bare string has no fields, so it becomes the message itself.
  EXPECT_EQ(pts[0].GetI("a"), 1);
  EXPECT_EQ(pts[0].GetS("message"), R"({"a":1})");
  EXPECT_EQ(pts[1].GetF("a"), 2.5);
  EXPECT_EQ(pts[1].GetS("message"), R"({"a":2.5,"b":null})");
  EXPECT_EQ(pts[2].GetS("message"), "x");
  // The input is gone.
  model::Item gone;
  EXPECT_TRUE(base::Is(store_->NextOutput(store::Work{"f", ""}, &gone),
                       store::ErrNotFound));
}

// Follows one flow through a partial drop, a full drop and an empty batch. The dropped counter is
// cumulative: 1 after "skip", 1 + 2 = 3 after both metric lines, and still 3 after the empty
// batch.
TEST_F(TransformTest, ScriptsMeasurementsAndDrops) {
  model::Flow flow;
  flow.source.type = "http";
  // Overrides the source type, so points are named "nginx" and not "http".
  flow.source.config.Set("measurement", base::json::Value("nginx"));
  flow.destination_ids = {"d"};
  // Scripts are chosen by category. The first batch names none and still loses its "skip" line,
  // which shows that the default category is "logging".
  flow.pipelines = std::map<std::string, std::string>{
      {"logging", "if message == \"skip\" {\n  drop()\n}\n"},
      {"metric", "drop()"}};
  const model::Version v = Install(1, flow, {"d"});

  ASSERT_TRUE(
      engine_->Transform(Enqueue(Batch("text", "a\nskip\nb\n")), v).ok());
  std::vector<Point> pts = Branches("d");
  ASSERT_EQ(pts.size(), 2u);
  EXPECT_EQ(pts[0].Name(), "nginx");
  EXPECT_EQ(pts[0].GetS("message"), "a");
  EXPECT_EQ(pts[1].GetS("message"), "b");
  EXPECT_EQ(store_->FlowStats("f")->dropped, 1);

  // Every point dropped: the input is replaced by no branch.
  ASSERT_TRUE(
      engine_->Transform(Enqueue(Batch("text", "1\n2\n", "metric")), v).ok());
  EXPECT_TRUE(Branches("d").empty());
  EXPECT_EQ(store_->FlowStats("f")->dropped, 3);

  // No data: no branch, nothing dropped.
  ASSERT_TRUE(engine_->Transform(Enqueue(Batch("text", "")), v).ok());
  EXPECT_TRUE(Branches("d").empty());
  EXPECT_EQ(store_->FlowStats("f")->dropped, 3);
}

// Each case fails at a different stage of Outputs, except the last in the table, which must
// succeed.
TEST_F(TransformTest, Refusals) {
  model::Flow flow;
  flow.destination_ids = {"d"};
  flow.pipelines =
      std::map<std::string, std::string>{{"logging", "http_request()"}};
  const model::Version v = Install(1, flow, {"d"});
  struct Case {
    const char* label;
    model::Batch batch;
    std::string want;  // a part of the error
  };
  // The flow's only script is for "logging" and is itself refused, so the cases about format and
  // records use "metric" to get past it. The records case has 20001 blank lines and one real one,
  // and an empty `want` means it is accepted.
  const Case cases[] = {
      {"unprocessable category", Batch("text", "a", "metrics"),
       R"(不支持的数据类型 "metrics")"},
      {"refused function", Batch("text", "a"),
       "unsupported func: `http_request`"},
      {"format", Batch("csv", "a", "metric"), "不支持的解码器 csv"},
      {"records", Batch("text", std::string(20001, '\n') + "x", "metric"), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const model::Item item = Enqueue(c.batch);
    base::Error err = engine_->Transform(item, v);
    if (c.want.empty()) {
      EXPECT_TRUE(err.ok()) << err.message();
      // Called only to drain the branches, so that they do not stay queued for later cases.
      Branches("d");
      continue;
    }
    ASSERT_FALSE(err.ok());
    EXPECT_NE(err.message().find(c.want), std::string::npos) << err.message();
    // Transform only returns the error; recording it against the input is the caller's work, done
    // here before the next case enqueues.
    ASSERT_TRUE(
        store_->Retry(item, err.message(), std::chrono::seconds(1), true).ok());
  }
  model::Item not_a_batch = Enqueue(Batch("text", "a", "metric"));
  // Overwritten after the read back, so the stored batch is valid and only the JSON parse of the
  // payload can fail.
  not_a_batch.payload = "{";
  EXPECT_FALSE(engine_->Transform(not_a_batch, v).ok());
}

// Enqueue passes its own large limit, so the input gets in despite the flow's 300 bytes. The four
// points are then written once for "d" and once for "e", and together these exceed the quota.
TEST_F(TransformTest, OutputsOverTheFlowQuotaAreTooLarge) {
  model::Flow flow;
  flow.destination_ids = {"d", "e"};
  flow.queue_bytes = 300;
  const model::Version v = Install(1, flow, {"d", "e"});
  const model::Item item = Enqueue(Batch("text", "a\nb\nc\nd\n"));
  base::Error err = engine_->Transform(item, v);
  EXPECT_TRUE(base::Is(err, store::ErrBatchTooLarge)) << err.message();
}

// The "prod" batch matches the rule and goes to A and B, two points each. The "dev" batch matches
// nothing and falls back to the flow's own list, B alone. So A gets 2 and B gets 2 + 2 = 4.
TEST_F(TransformTest, RoutedBranchesPerDestination) {
  model::Flow flow;
  flow.destination_ids = {"B"};
  flow.routing =
      model::Routing{.tag = "env",
                     .rules = std::vector<model::RouteRule>{
                         model::RouteRule{.value = "prod",
                                          .destination_id = "",
                                          .destination_ids = {"A", "B"},
                                          .when = std::nullopt}}};
  // A is named only by the rule, not by the flow's list, yet it must be installed too.
  const model::Version v = Install(1, flow, {"A", "B"});
  model::Batch batch = Batch("ndjson", "{\"n\":1}\n{\"n\":2}\n");
  batch.tags = {{"env", "prod"}};
  ASSERT_TRUE(engine_->Transform(Enqueue(batch), v).ok());
  batch.tags = {{"env", "dev"}};
  ASSERT_TRUE(engine_->Transform(Enqueue(batch), v).ok());
  EXPECT_EQ(Branches("A").size(), 2u);
  EXPECT_EQ(Branches("B").size(), 4u);
}

// A delivery step that acknowledges every branch with the store.
class AckDelivery final : public SenderlessDelivery {
 public:
  explicit AckDelivery(store::Store* s) : store_(s) {}
  // Sends nothing: the context, sender and version are ignored, and the count and destination come
  // from the branch's own payload.
  base::Error SendWith(const base::Context&, Sender*, const model::Item& item,
                       const model::Version&) override {
    QV_ASSIGN_OR_RETURN(Prepared p, UnmarshalPrepared(item.payload));
    return store_->Sent(item, p.count, p.destination_id);
  }

 private:
  store::Store* const store_;
};

TEST_F(TransformTest, QueuedBatchesAreDeliveredEndToEnd) {
  model::Flow flow;
  flow.destination_ids = {"d"};
  const model::Version v = Install(1, flow, {"d"});
  AckDelivery delivery(store_.get());
  // A second engine on the fixture's queue. The fixture's own engine is never run here, so the two
  // do not compete for work.
  Engine engine(queue_.get(), Options{.clock = &clock_,
                                      .logger = nullptr,
                                      .delivery = &delivery,
                                      .pipeline = {}});
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Started before anything is enqueued, so the loop has to notice work that arrives while it is
  // running.
  std::thread runner([&engine, ctx = ctx] { engine.Run(ctx); });
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(store_
                    ->Enqueue(base::Context::Background(), "f", 1, kBig,
                              Batch("text", "a\nb\n"))
                    .ok());
  }
  bool delivered = false;
  // Three batches of two lines make 6 points. Polling gives up after 6000 waits of 5 ms, about 30
  // seconds, so a stuck loop fails the test instead of hanging it.
  for (int i = 0; i < 6000 && !delivered; ++i) {
    delivered = store_->FlowStats("f")->sent == 6;
    if (!delivered) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // The loop is stopped and joined before the checks, while the engine and delivery it uses still
  // exist.
  cancel();
  runner.join();
  EXPECT_TRUE(delivered);
  EXPECT_EQ(store_->FlowStats("f")->pending, 0);
}

}  // namespace
}  // namespace quorvane::engine
