// The delivery step over a real store and a gateway on loopback.

#include "src/engine/delivery.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "src/base/json/parse.h"
#include "src/destination/error.h"
#include "src/engine/engine_test_util.h"
#include "src/engine/route.h"
#include "src/store/errors.h"
#include "src/store/store.h"
#include "src/testing/fake_clock.h"
#include "src/testing/poll.h"
#include "src/testing/temp_dir.h"
#include "src/transport/testutil/gzip_test_util.h"
#include "src/transport/testutil/http_test_util.h"

namespace quorvane::engine {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using transport::testutil::CannedResponse;
using transport::testutil::Gunzip;
using transport::testutil::HttpTestServer;
using transport::testutil::ReceivedRequest;

constexpr int64_t kBig = int64_t{1} << 30;

// Wires a DeliveryStep to a real store in a temporary directory, a fake clock and a loopback HTTP
// server. A test installs a version, puts one branch on a lane with Branch, sets the server's
// answer through status_ and delay_ms_, and calls the step itself, in the engine's place. What the
// step did is then read from the returned error, the server's recorded requests and the store: its
// counters, or the branches Drain finds on a lane.
class DeliveryTest : public ::testing::Test {
 protected:
  DeliveryTest()
      : server_([this](const ReceivedRequest&) {
          return CannedResponse{.status = status_.load(),
                                .delay = milliseconds(delay_ms_.load())};
        }) {
    store::Options opts;
    opts.clock = &clock_;
    auto s = store::Store::Open(dir_.path(), kBig, opts);
    EXPECT_TRUE(s.ok()) << s.error().message();
    store_ = std::move(s).value();
    queue_ = std::make_unique<StoreQueue>(store_.get());
    client_ = std::make_shared<transport::HttpClient>(
        transport::HttpClientOptions{.timeout = kClientTimeout});
    step_ = std::make_unique<DeliveryStep>(queue_.get(), client_, clock_);
  }
  ~DeliveryTest() override {
    // The step holds a bare pointer to the queue, which in turn uses the store, so it goes before
    // the store is closed.
    step_.reset();
    EXPECT_TRUE(store_->Close().ok());
  }

  model::Destination Gateway(const char* config = "") {
    model::Destination d;
    d.id = "gw";
    d.name = "gateway";
    d.url = server_.url() + "/base/";
    d.token = "T";
    if (config[0] != '\0') d.config = *base::json::Parse(config);
    return d;
  }

  // Installs version `id` of flow "f" delivering to `dest` by default.
  model::Version Install(int64_t id, model::Destination dest,
                         std::optional<model::Routing> routing = {}) {
    model::Version v;
    v.flow.id = "f";
    v.flow.name = "f";
    v.flow.queue_bytes = kBig;
    v.flow.destination_ids = {dest.id};
    v.flow.routing = std::move(routing);
    // The std::move here is only a cast: the id is read as the key before the assignment empties
    // dest. The destination list above needs dest.id as well and so has to be filled first.
    v.destinations[dest.id] = std::move(dest);
    base::Error err = store_->Install(id, v, true);
    EXPECT_TRUE(err.ok()) << err.message();
    return v;
  }

  // A queued branch of `p` under `version`, read back from its lane.
  model::Item Branch(int64_t version, const Prepared& p,
                     std::string category = "execution_log") {
    // The batch's text is a throwaway: Transform replaces the input item with a single output that
    // carries the marshalled payload. An empty destination_id puts that output on the input lane
    // again, and the last read looks there too.
    model::Batch batch;
    batch.format = "text";
    batch.data = "x";
    EXPECT_TRUE(
        store_->Enqueue(base::Context::Background(), "f", version, kBig, batch)
            .ok());
    model::Item input;
    EXPECT_TRUE(store_->NextOutput(store::Work{"f", ""}, &input).ok());
    base::Result<std::string> payload = MarshalPrepared(p);
    EXPECT_TRUE(payload.ok());
    EXPECT_TRUE(store_
                    ->Transform(input,
                                {store::TransformOutput{
                                    .category = std::move(category),
                                    .destination_id = p.destination_id,
                                    .worker_id = {},
                                    .payload = *payload}},
                                0)
                    .ok());
    model::Item item;
    EXPECT_TRUE(
        store_->NextOutput(store::Work{"f", p.destination_id}, &item).ok());
    return item;
  }

  // The branches waiting on a lane, read and acknowledged.
  std::vector<Prepared> Drain(const std::string& dest) {
    std::vector<Prepared> out;
    model::Item item;
    // Acknowledging each branch takes it off the lane; otherwise the same one would be read again
    // and the loop would not end.
    while (store_->NextOutput(store::Work{"f", dest}, &item).ok()) {
      base::Result<Prepared> p = UnmarshalPrepared(item.payload);
      EXPECT_TRUE(p.ok());
      out.push_back(*p);
      EXPECT_TRUE(store_->Sent(item, p->count, dest).ok());
    }
    return out;
  }

  model::Stats Stats() { return *store_->FlowStats("f"); }

  // The server's handler reads these two, so they are declared before server_ and destroyed after
  // it. The same order holds for clock_ and the store, which is opened with a pointer to it.
  std::atomic<int> status_{200};
  std::atomic<int> delay_ms_{0};
  HttpTestServer server_;
  testing::TempDir dir_;
  testing::FakeClock clock_;
  std::unique_ptr<store::Store> store_;
  std::unique_ptr<StoreQueue> queue_;
  std::shared_ptr<transport::HttpClient> client_;
  std::unique_ptr<DeliveryStep> step_;
};

TEST_F(DeliveryTest, PostsToTheGatewayAndAcknowledges) {
  const model::Version v = Install(1, Gateway());
  const std::string body = LogBody(3);
  const model::Item item = Branch(1, Prepared{.body = body,
                                              .count = 3,
                                              .routing_version = 1,
                                              .destination_id = "gw"});
  ASSERT_TRUE(step_->SendWith(base::Context(), nullptr, item, v).ok());
  const std::vector<ReceivedRequest> got = server_.requests();
  ASSERT_EQ(got.size(), 1u);
  // The path does not repeat the category as it stands: execution_log is written under
  // siem_logging, while the logging category further down keeps its name.
  EXPECT_EQ(got[0].target, "/base/v1/write/siem_logging?token=T");
  EXPECT_EQ(got[0].Header("Content-Type"),
            "application/protobuf; proto=com.vendelor.Point");
  EXPECT_EQ(got[0].Header("Content-Encoding"), "gzip");
  EXPECT_EQ(got[0].Header("User-Agent"), "quorvane/0.1.0");
  EXPECT_EQ(Gunzip(got[0].body), body);
  // The counter adds up points, from Prepared.count, not branches. Nothing is pending because
  // SendWith waits for the acknowledgement before it returns.
  EXPECT_EQ(Stats().sent, 3);
  EXPECT_EQ(Stats().pending, 0);
  // A gateway without settings needs no sender: nothing was cached.
  EXPECT_EQ(step_->cached(), 0u);
}

TEST_F(DeliveryTest, OutcomeByGatewayStatus) {
  const model::Version v = Install(1, Gateway());
  // A delay of 1 s is 2^0 for attempt 0; auth answers get the fixed 300 s instead. The 400 row
  // also shows 1 s because RetryDelay does not look at the permanent flag, which the engine passes
  // to Retry separately.
  struct Case {
    int status;
    bool permanent;
    bool auth;
    seconds first_delay;  // by the engine's attempt rule
  } cases[] = {
      {302, false, false, seconds(1)},  {400, true, false, seconds(1)},
      {401, false, true, seconds(300)}, {403, false, true, seconds(300)},
      {408, false, false, seconds(1)},  {429, false, false, seconds(1)},
      {503, false, false, seconds(1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    status_ = c.status;
    // Each status gets a branch of its own; the permanent Retry at the end of the round takes it
    // off the lane so that the next round does not read it again.
    const model::Item item = Branch(1, Prepared{.body = LogBody(2),
                                                .count = 2,
                                                .routing_version = 1,
                                                .destination_id = "gw"});
    const base::Error err = step_->SendWith(base::Context(), nullptr, item, v);
    EXPECT_EQ(err.message(), "Vossmere HTTP " + std::to_string(c.status));
    const destination::Error* d = destination::AsError(err);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->permanent, c.permanent);
    EXPECT_EQ(d->auth, c.auth);
    EXPECT_EQ(RetryDelay(err, 0), c.first_delay);
    // Not acknowledged: the engine records the attempt.
    EXPECT_TRUE(store_->Retry(item, err.message(), milliseconds(1), true).ok());
  }
  EXPECT_EQ(Stats().sent, 0);
}

TEST_F(DeliveryTest, NoAnswerIsRetried) {
  model::Destination d = Gateway();
  // Port 1 on loopback is expected to have no listener, so the connection fails and there is no
  // status to classify.
  d.url = "http://127.0.0.1:1/base/";
  const model::Version v = Install(1, d);
  const model::Item item = Branch(1, Prepared{.body = LogBody(1),
                                              .count = 1,
                                              .routing_version = 1,
                                              .destination_id = "gw"});
  const base::Error err = step_->SendWith(base::Context(), nullptr, item, v);
  EXPECT_EQ(err.message(), "Vossmere 网络请求失败");
  // With no destination::Error in it, the engine counts this failure as temporary and lets its
  // delay double with the attempts: 1 s, 2 s, 4 s, up to 2^8 = 256 s.
  EXPECT_EQ(destination::AsError(err), nullptr);
}

TEST_F(DeliveryTest, TooLargeSplitsInHalves) {
  const model::Version v = Install(1, Gateway());
  status_ = 413;
  const std::string body = LogBody(9);
  const model::Item item = Branch(1, Prepared{.body = body,
                                              .count = 9,
                                              .routing_version = 1,
                                              .destination_id = "gw"});
  ASSERT_TRUE(step_->SendWith(base::Context(), nullptr, item, v).ok());
  const std::vector<Prepared> halves = Drain("gw");
  ASSERT_EQ(halves.size(), 2u);
  EXPECT_EQ(halves[0].count, 4);
  EXPECT_EQ(halves[1].count, 5);
  std::vector<point::Point> all = BodyPoints(halves[0].body);
  for (point::Point& pt : BodyPoints(halves[1].body)) {
    all.push_back(std::move(pt));
  }
  ASSERT_EQ(all.size(), 9u);
  // Times rise by one nanosecond per point, so the joined halves show that no point was lost,
  // repeated or moved at the cut.
  for (size_t i = 0; i < all.size(); ++i) {
    EXPECT_EQ(all[i].UnixNano(), 1700000000000000000 + static_cast<int64_t>(i));
  }
  // Both halves keep the routing version of the branch they came from; a different one would send
  // them through Prepare on their next delivery instead of straight out.
  for (const Prepared& p : halves) {
    EXPECT_EQ(p.destination_id, "gw");
    EXPECT_EQ(p.routing_version, 1);
  }

  // One point cannot be split.
  const model::Item one = Branch(1, Prepared{.body = LogBody(1),
                                             .count = 1,
                                             .routing_version = 1,
                                             .destination_id = "gw"});
  const base::Error err = step_->SendWith(base::Context(), nullptr, one, v);
  EXPECT_EQ(err.message(), "Destination 拒绝单条数据大小");
  ASSERT_NE(destination::AsError(err), nullptr);
  EXPECT_TRUE(destination::AsError(err)->permanent);
}

// A full branch of tiny points, as the transform step writes them, decodes
// again for the split and for routing under a newer version: the engine's
// own bodies are never refused as unreadable.
TEST_F(DeliveryTest, FullBranchOfTinyPointsSplitsAndRoutesAgain) {
  Install(1, Gateway());
  const model::Version v2 = Install(2, Gateway());
  point::PBPoints pbs;
  for (int i = 0; i < 500; ++i) {
    point::PBPoint pb;
    pb.name = "c";
    pb.fields = {point::NewKV("v", int64_t{1})};
    pb.time = 1700000000000000000 + i;
    pbs.arr.push_back(std::move(pb));
  }
  const std::string body = *pbs.Marshal();
  // Every item here belongs to version 2. A payload made under version 2 is sent, refused with 413
  // and cut into 250 and 250; one made under version 1 is routed again into a single branch of
  // 500, and its 200 is not consulted because no request is made.
  struct Case {
    const char* label;
    int status;
    int64_t routing_version;
    std::vector<int64_t> counts;  // of the new branches
  } cases[] = {
      {"413 split", 413, 2, {250, 250}},
      {"routed again", 200, 1, {500}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    status_ = c.status;
    const model::Item item =
        Branch(2, Prepared{.body = body,
                           .count = 500,
                           .routing_version = c.routing_version,
                           .destination_id = "gw"});
    const base::Error err = step_->SendWith(base::Context(), nullptr, item, v2);
    ASSERT_TRUE(err.ok()) << err.message();
    std::vector<int64_t> counts;
    for (const Prepared& p : Drain("gw")) counts.push_back(p.count);
    EXPECT_EQ(counts, c.counts);
  }
}

TEST_F(DeliveryTest, RoutedAgainUnderAnotherVersion) {
  Install(7, Gateway());
  model::Destination b = Gateway();
  b.id = "B";
  // Version 9 is installed with B alone. The branch below is stored under version 9 but was made
  // under 7 for gw, so the step routes it again rather than looking gw up.
  const model::Version v9 = Install(9, b);
  const model::Item item = Branch(9, Prepared{.body = LogBody(3),
                                              .count = 3,
                                              .routing_version = 7,
                                              .destination_id = "gw"});
  ASSERT_TRUE(step_->SendWith(base::Context(), nullptr, item, v9).ok());
  // New routing ends in the queue, not in a request: delivery to B is left to a later read of B's
  // lane.
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_TRUE(Drain("gw").empty());
  const std::vector<Prepared> routed = Drain("B");
  ASSERT_EQ(routed.size(), 1u);
  EXPECT_EQ(routed[0].count, 3);
  EXPECT_EQ(routed[0].routing_version, 9);
}

TEST_F(DeliveryTest, WithoutRoutingVersionOrDestinationSentUnchanged) {
  model::Version v = Install(1, Gateway());
  // Set after Install, so the store was not given it: the step resolves the destination from the
  // version it is handed.
  v.destination = Gateway();  // the snapshot's own destination
  const model::Item item =
      Branch(1, Prepared{.body = LogBody(2), .count = 2}, "logging");
  // With no destination id in the payload and no routing in the flow, the second half of the
  // step's as_prepared test holds, and the body is posted without a new Prepare.
  ASSERT_TRUE(step_->SendWith(base::Context(), nullptr, item, v).ok());
  ASSERT_EQ(server_.requests().size(), 1u);
  EXPECT_EQ(server_.requests()[0].target, "/base/v1/write/logging?token=T");
  EXPECT_EQ(Stats().sent, 2);
}

TEST_F(DeliveryTest, PermanentFailures) {
  // In bad_body below, routing version 3 on an item of version 1 is what forces the body to be
  // decoded; with matching versions the two bytes would go to delivery as they are.
  const model::Version v = Install(1, Gateway());
  // A body that is no point list, to be routed again.
  const model::Item bad_body = Branch(1, Prepared{.body = "\xff\xff",
                                                  .count = 1,
                                                  .routing_version = 3,
                                                  .destination_id = "gw"});
  // A copy of the same queue item with its JSON cut off in the middle, so parsing fails before any
  // routing check.
  model::Item bad_payload = bad_body;
  bad_payload.payload = "{\"body\":";
  const model::Item unknown = Branch(1, Prepared{.body = LogBody(1),
                                                 .count = 1,
                                                 .routing_version = 1,
                                                 .destination_id = "gone"});
  struct Case {
    const char* label;
    const model::Item& item;
    std::string want;
  } cases[] = {
      {"payload", bad_payload, "待发 Point 编码无效"},
      {"body", bad_body, "待发 Point 编码无效"},
      {"destination", unknown, "Destination \"gone\" 在已发布版本中不存在"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const base::Error err =
        step_->SendWith(base::Context(), nullptr, c.item, v);
    EXPECT_EQ(err.message(), c.want);
    ASSERT_NE(destination::AsError(err), nullptr);
    EXPECT_TRUE(destination::AsError(err)->permanent);
  }
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(DeliveryTest, GatewaySettingsGiveAOneUseSenderWithItsOwnTimeOut) {
  // 1.5 s lies between the two time limits: within the shared client's 20 s, past the 1 s the
  // gateway's own settings allow.
  delay_ms_ = 1500;
  struct Case {
    const char* label;
    const char* config;
    const char* want;  // "" for success
  } cases[] = {
      {"shared client, 20 s", "", ""},
      {"own sender, 1 s", R"({"timeout_seconds":1})", "Vossmere 网络请求失败"},
  };
  int64_t version = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const model::Version v = Install(++version, Gateway(c.config));
    const model::Item item =
        Branch(version, Prepared{.body = LogBody(1),
                                 .count = 1,
                                 .routing_version = version,
                                 .destination_id = "gw"});
    const base::Error err = step_->SendWith(base::Context(), nullptr, item, v);
    EXPECT_EQ(err.message(), c.want);
    if (!err.ok()) {
      EXPECT_TRUE(
          store_->Retry(item, err.message(), milliseconds(1), true).ok());
    }
  }
}

TEST_F(DeliveryTest, OtherKindsGoThroughTheirSender) {
  model::Destination http;
  http.id = "h";
  http.name = "h";
  http.type = "http";
  http.url = server_.url() + "/in";
  const model::Version v = Install(1, http);
  auto branch = [&] {
    return Branch(1, Prepared{.body = LogBody(1),
                              .count = 1,
                              .routing_version = 1,
                              .destination_id = "h"});
  };
  // Without a cached sender a one-use one is built; with one, it is used.
  const base::Error one_use =
      step_->SendWith(base::Context(), nullptr, branch(), v);
  EXPECT_EQ(one_use.message(), "");
  base::Result<std::shared_ptr<Delivery::Sender>> cached =
      step_->SenderFor(store::Work{"f", "h"}, 1, http);
  ASSERT_TRUE(cached.ok());
  const base::Error with_sender =
      step_->SendWith(base::Context(), cached->get(), branch(), v);
  EXPECT_EQ(with_sender.message(), "");
  EXPECT_EQ(step_->cached(), 1u);
  step_->Close();
  EXPECT_EQ(step_->cached(), 0u);
}

// Polls `done` for up to a minute of real time.
template <typename F>
bool Eventually(F done) {
  return quorvane::testing::PollUntil(done, std::chrono::minutes(1));
}

TEST_F(DeliveryTest, TheEngineDeliversRetriesAndFailsThroughTheGateway) {
  Install(1, Gateway());
  // No delivery is given in the options, so the engine builds its own DeliveryStep over the same
  // queue; step_ plays no part in this test.
  Engine engine(queue_.get(), Options{.clock = &clock_});
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // ctx is a structured binding, hence the init-capture. The engine is captured by reference, so
  // the thread must be joined before the engine goes out of scope.
  std::thread runner([&engine, ctx = ctx] { engine.Run(ctx); });
  // A batch of `n` text lines, transformed and routed by the engine.
  auto enqueue = [this](int n) {
    model::Batch batch;
    batch.format = "text";
    batch.data = std::string();
    for (int i = 0; i < n; ++i) *batch.data += "line\n";
    ASSERT_TRUE(
        store_->Enqueue(base::Context::Background(), "f", 1, kBig, batch).ok());
  };

  // 200: acknowledged.
  enqueue(2);
  EXPECT_TRUE(Eventually([&] { return Stats().sent == 2; }));
  EXPECT_EQ(server_.requests().back().target, "/base/v1/write/logging?token=T");

  // 401: due again only after 300 seconds.
  status_ = 401;
  enqueue(3);
  // last_error shows that the failure has been recorded, so the 300 s run from the present fake
  // time; moving the clock earlier would upset the sums below.
  EXPECT_TRUE(
      Eventually([&] { return Stats().last_error == "Vossmere HTTP 401"; }));
  const size_t after_first = server_.requests().size();
  status_ = 200;
  clock_.Advance(seconds(299));
  // An absence cannot be polled for; the real pause gives the engine's threads time to send too
  // early if they were going to.
  std::this_thread::sleep_for(milliseconds(200));
  EXPECT_EQ(server_.requests().size(), after_first);
  EXPECT_EQ(Stats().sent, 2);
  // 299 + 2 = 301 s, past the 300 s delay; the 3 new points bring sent from 2 to 5.
  clock_.Advance(seconds(2));
  EXPECT_TRUE(Eventually([&] { return Stats().sent == 5; }));

  // 302: retried by the attempt rule (one second after a first failure).
  status_ = 302;
  enqueue(1);
  EXPECT_TRUE(
      Eventually([&] { return Stats().last_error == "Vossmere HTTP 302"; }));
  // Changed before the clock moves: the retry is not due yet, so it is sure to meet the 200.
  status_ = 200;
  clock_.Advance(seconds(1));
  EXPECT_TRUE(Eventually([&] { return Stats().sent == 6; }));

  // 400: the failure list at once.
  status_ = 400;
  enqueue(1);
  EXPECT_TRUE(Eventually([&] { return Stats().failed == 1; }));
  const base::Result<std::vector<model::Item>> failed =
      store_->FailureMetadata();
  ASSERT_TRUE(failed.ok());
  ASSERT_EQ(failed->size(), 1u);
  EXPECT_EQ((*failed)[0].error, "Vossmere HTTP 400");

  // Run returns only after its workers are joined, so once the runner has ended the engine's lane
  // workers no longer touch the queue or the store.
  cancel();
  runner.join();
  EXPECT_EQ(Stats().pending, 0);
}

}  // namespace
}  // namespace quorvane::engine
