// Broker consumers into a synced store. The kafka source reads 2,000
// records of 1 KiB (timed from the first stored, past the group join) from the Kafka library's in-process mock cluster and
// the amqp source 2,000 messages from a rabbitmq-server on loopback (when
// installed), each message one durable batch through the emit step and
// then its commit or acknowledgement. The reference is the same batches
// enqueued directly through the emit step, one by one, in the same run on
// a store of its own, so that the ratio holds on a disk whose speed
// drifts.
//
// The data directory is $QUORVANE_BENCH_DIR when set, else the system's
// temporary directory.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "src/amqp/testutil/admin.h"
#include "src/base/clock.h"
#include "src/base/json/parse.h"
#include "src/kafka/testutil/mock_cluster.h"
#include "src/model/model.h"
#include "src/source/adapter.h"
#include "src/source/emit.h"
#include "src/store/store.h"
#include "src/testing/brokers.h"

namespace quorvane {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kMessages = 2000;

std::string FreshDir() {
  const char* env = std::getenv("QUORVANE_BENCH_DIR");
  const fs::path root = env != nullptr ? env : fs::temp_directory_path();
  std::string pattern = (root / "qvbench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  return pattern;
}

std::string Payload(int i) {
  std::string p = R"({"seq":)" + std::to_string(i) + R"(,"msg":")";
  p.resize(1024 - 2, 'x');
  return p + "\"}";
}

// A synced store with the flow installed, and its emit step.
struct Setup {
  std::unique_ptr<store::Store> store;
  model::Flow flow;
  std::unique_ptr<source::EmitStep> step;
  std::atomic<int> stored{0};

  Setup(const std::string& kind, const std::string& config) {
    auto s = store::Store::Open(FreshDir(), int64_t{1} << 40);
    if (!s.ok()) std::abort();
    store = std::move(*s);
    flow.id = "f";
    flow.name = "f";
    flow.source.type = kind;
    flow.source.config = *base::json::Parse(config);
    flow.queue_bytes = int64_t{1} << 40;
    flow.enabled = true;
    flow.revision = 1;
    model::Version v;
    v.flow = flow;
    if (!store->Install(1, v, true).ok()) std::abort();
    step = std::make_unique<source::EmitStep>(
        store.get(), flow, nullptr, base::SystemClock(),
        [this](const model::Batch&) { stored.fetch_add(1); });
  }
  ~Setup() { (void)store->Close(); }

  source::Adapter Adapter() {
    source::Adapter a;
    a.flow = flow;
    a.store = store.get();
    a.emit = [this](const base::Context& ctx, model::Batch b) {
      return step->One(ctx, std::move(b));
    };
    return a;
  }

  // Seconds the adapter's run takes to store `n` batches after its first
  // (the connection, and Kafka's group join, stay out of the figure).
  double Consume(int n) {
    source::Adapter a = Adapter();
    auto [ctx, cancel] = base::WithCancel(base::Context());
    std::thread run([&, ctx = ctx] { (void)a.Run(ctx); });
    while (stored.load() < 1) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    const auto start = Clock::now();
    while (stored.load() < n + 1) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    const std::chrono::duration<double> took = Clock::now() - start;
    cancel();
    run.join();
    return took.count();
  }

  // Seconds the same batches take enqueued directly through the step.
  double Direct(int n, const std::map<std::string, std::string>& tags) {
    source::Adapter a = Adapter();
    // The first batch stays out of the figure, as it does for the
    // consumers: it pays for the store's first segment.
    if (!a.Raw(base::Context(), Payload(n), tags).ok()) std::abort();
    const auto start = Clock::now();
    for (int i = 0; i < n; ++i) {
      if (!a.Raw(base::Context(), Payload(i), tags).ok()) std::abort();
    }
    const std::chrono::duration<double> took = Clock::now() - start;
    return took.count();
  }
};

void Report(benchmark::State& state, double consumed, double direct) {
  const double n = static_cast<double>(state.iterations());
  state.counters["consume_msgs_per_s"] = kMessages * n / consumed;
  state.counters["direct_msgs_per_s"] = kMessages * n / direct;
  state.counters["ratio"] = direct / consumed;
}

void BM_KafkaConsume(benchmark::State& state) {
  kafka::testutil::MockCluster cluster;
  double consumed = 0;
  double direct = 0;
  int round = 0;
  for (auto _ : state) {
    const std::string topic = "bench" + std::to_string(round++);
    cluster.CreateTopic(topic, 1);
    for (int i = 0; i <= kMessages; ++i) {
      if (!cluster.Produce(topic, 0, Payload(i))) std::abort();
    }
    Setup consume("kafka", R"({"brokers":")" + cluster.bootstraps() +
                               R"(","topics":[")" + topic +
                               R"("],"group_id":"bench","offset":"earliest"})");
    Setup reference("kafka", "{}");
    consumed += consume.Consume(kMessages);
    direct += reference.Direct(kMessages, {{"kafka_topic", topic},
                                           {"kafka_partition", "0"},
                                           {"kafka_offset", "0"},
                                           {"kafka_key", ""}});
  }
  Report(state, consumed, direct);
}
BENCHMARK(BM_KafkaConsume)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_AmqpConsume(benchmark::State& state) {
  if (!testing::RabbitServer::present()) {
    state.SkipWithError("rabbitmq-server is absent");
    return;
  }
  testing::RabbitServer server;
  if (!server.ready()) {
    state.SkipWithError("rabbitmq-server did not start");
    return;
  }
  amqp::testutil::Admin admin(server.port());
  double consumed = 0;
  double direct = 0;
  int round = 0;
  for (auto _ : state) {
    const std::string queue = "bench" + std::to_string(round++);
    if (!admin.DeclareQueue(queue)) std::abort();
    for (int i = 0; i <= kMessages; ++i) {
      if (!admin.Publish(queue, Payload(i))) std::abort();
    }
    Setup consume("amqp", R"({"url":"amqp://plume:plume@127.0.0.1:)" +
                              std::to_string(server.port()) +
                              R"(","queue":")" + queue + R"("})");
    Setup reference("amqp", "{}");
    consumed += consume.Consume(kMessages);
    direct += reference.Direct(
        kMessages, {{"amqp_routing_key", queue}, {"amqp_exchange", ""}});
  }
  Report(state, consumed, direct);
}
BENCHMARK(BM_AmqpConsume)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quorvane

BENCHMARK_MAIN();
