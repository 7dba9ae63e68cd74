// Delivery of 500-point branches to a gateway on loopback: the delivery
// step (the branch payload read, the gateway write with request building,
// gzip of the body, the POST through the engine's shared client and the
// answer read, then the acknowledgement into a stand-in store), next to the
// least a hand-written libcurl loop does for the same bodies: gzip each
// body with a reused compressor, POST it on a reused handle with the same
// headers and acknowledge it the same way.
//
// BM_DeliveryRatio runs both, and the gateway write alone (postWith), in
// turns within one run, with the same number of connections (one per
// worker thread), and reports branches per second of each, their ratios to
// the libcurl loop and the CPU time per branch (medians of the rounds).
// The single benchmarks show the same work without the other in turns.

#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "src/base/mutex.h"
#include "src/destination/kinds/vossmere.h"
#include "src/engine/delivery.h"
#include "src/engine/engine.h"
#include "src/engine/route.h"
#include "src/model/model.h"
#include "src/point/kvs.h"
#include "src/point/point_pb.h"
#include "src/testing/rate.h"
#include "src/transport/http_client.h"
#include "src/transport/testutil/http_test_util.h"

namespace quorvane::engine {
namespace {

using transport::testutil::CannedResponse;
using transport::testutil::HttpTestServer;
using transport::testutil::ReceivedRequest;

constexpr int kPoints = 500;

// Logging points of a typical agent: a message of about 150 bytes, a few
// tags and fields.
std::string Branch() {
  point::PBPoints pbs;
  for (int i = 0; i < kPoints; ++i) {
    point::PBPoint pb;
    pb.name = "nginx";
    pb.fields = {
        point::NewKV("message",
                     "10.1.2." + std::to_string(i % 250) +
                         " - - [17/Dec/2026:09:08:43 +0000] \"GET /api/v1/"
                         "items/" +
                         std::to_string(i * 7919 % 100000) +
                         " HTTP/1.1\" 200 " + std::to_string(i * 31 % 9000) +
                         " \"-\" \"Mozilla/5.0 (X11; Linux x86_64)\""),
        point::NewKV("status", "info"),
        point::NewKV("bytes", int64_t{i * 31 % 9000}),
        point::NewKV("duration", 0.001 * (i % 97)),
    };
    for (auto& [k, v] : std::vector<std::pair<std::string, std::string>>{
             {"host", "web-" + std::to_string(i % 4)},
             {"service", "nginx"},
             {"source_type", "http"}}) {
      point::Field f;
      f.key = k;
      f.val = point::Field_S{v};
      f.is_tag = true;
      pb.fields.push_back(std::move(f));
    }
    pb.time = 1765962523000000000 + i;
    pbs.arr.push_back(std::move(pb));
  }
  return std::move(pbs.Marshal()).value();
}

// A queue that only takes acknowledgements, as the store's group commit
// would, without the journal.
class FakeQueue final : public Queue {
 public:
  base::Error Sent(const model::Item& item, int64_t count,
                   std::string_view destination_id) override {
    base::MutexLock lock(&mu_);
    last_item_ = item.id;
    last_destination_ = destination_id;
    sent_ += count;
    return base::Error();
  }
  base::Result<std::vector<store::Work>> QueueWork() override {
    return base::Error::New("not queued");
  }
  base::Error NextOutput(const store::Work&, model::Item*) override {
    return base::Error::New("not queued");
  }
  base::Error NextOutputAfter(const store::Work&, int64_t,
                              model::Item*) override {
    return base::Error::New("not queued");
  }
  base::Result<model::Version> Version(int64_t) override {
    return base::Error::New("not queued");
  }
  base::Error Transform(const model::Item&,
                        const std::vector<store::TransformOutput>&,
                        int64_t) override {
    return base::Error::New("not queued");
  }
  std::vector<base::Error> TransformMany(
      std::span<const store::TransformInput> inputs) override {
    return std::vector<base::Error>(inputs.size(),
                                    base::Error::New("not queued"));
  }
  base::Error Retry(const model::Item&, std::string_view,
                    std::chrono::milliseconds, bool) override {
    return base::Error::New("not queued");
  }
  base::WakeSignal& QueueReady() override { return wake_; }
  void NotifyQueue() override { wake_.Notify(); }

 private:
  base::WakeSignal wake_;
  base::Mutex mu_;
  int64_t last_item_ QV_GUARDED_BY(mu_) = 0;
  std::string last_destination_ QV_GUARDED_BY(mu_);
  int64_t sent_ QV_GUARDED_BY(mu_) = 0;
};

struct Gateway {
  HttpTestServer server{
      [](const ReceivedRequest&) { return CannedResponse{.status = 200}; }};
  model::Destination destination{.id = std::string("gw"),
                                 .name = std::string("gateway"),
                                 .url = server.url() + "/base/",
                                 .token = std::string("T")};
  std::string body = Branch();
  model::Version version;
  model::Item item;
  FakeQueue queue;

  Gateway() {
    server.KeepRequests(false);
    version.flow.id = "f";
    version.flow.destination_ids = {destination.id};
    version.destinations[destination.id] = destination;
    item.id = 1;
    item.flow_id = "f";
    item.version_id = 1;
    item.state = std::string(model::kStateReady);
    item.category = "logging";
    item.destination_id = destination.id;
    item.payload = *MarshalPrepared(Prepared{.body = body,
                                             .count = kPoints,
                                             .routing_version = 1,
                                             .destination_id = destination.id});
  }
};

std::shared_ptr<transport::HttpClient> NewSharedClient() {
  return std::make_shared<transport::HttpClient>(transport::HttpClientOptions{
      .timeout = kClientTimeout, .max_idle = kClientIdleConnections});
}

// One worker of the delivery step: false on a failed delivery.
class StepWorker {
 public:
  StepWorker(Gateway& g, DeliveryStep& step) : g_(g), step_(step) {}
  bool Deliver() {
    return step_.SendWith(base::Context(), nullptr, g_.item, g_.version).ok();
  }

 private:
  Gateway& g_;
  DeliveryStep& step_;
};

// One worker of the gateway write alone, with the acknowledgement: the
// delivery step without the payload read.
class PostWithWorker {
 public:
  PostWithWorker(Gateway& g, transport::HttpClient& client)
      : g_(g), client_(client) {}
  bool Deliver() {
    const destination::SendResult r = destination::kinds::vossmere::PostWith(
        base::Context(), "logging", g_.body, client_, g_.destination);
    if (!r.error.ok() || r.status != 200) return false;
    return g_.queue.Sent(g_.item, kPoints, g_.destination.id).ok();
  }

 private:
  Gateway& g_;
  transport::HttpClient& client_;
};

// One worker of the hand-written loop: a handle and a compressor of its own.
class CurlWorker {
 public:
  explicit CurlWorker(Gateway& g) : g_(g), h_(curl_easy_init()) {
    deflateInit2(&zs_, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
    for (const char* line :
         {"Content-Type: application/protobuf; proto=com.vendelor.Point",
          "Content-Encoding: gzip", "User-Agent: quorvane/0.1.0",
          "Expect:", "Accept:"}) {
      headers_ = curl_slist_append(headers_, line);
    }
    url_ = g_.destination.url.substr(0, g_.destination.url.size() - 1) +
           "/v1/write/logging?token=T";
  }
  CurlWorker(const CurlWorker&) = delete;
  CurlWorker& operator=(const CurlWorker&) = delete;
  ~CurlWorker() {
    curl_easy_cleanup(h_);
    curl_slist_free_all(headers_);
    deflateEnd(&zs_);
  }

  bool Deliver() {
    deflateReset(&zs_);
    gz_.resize(deflateBound(&zs_, g_.body.size()) + 32);
    zs_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(g_.body.data()));
    zs_.avail_in = static_cast<uInt>(g_.body.size());
    zs_.next_out = reinterpret_cast<Bytef*>(gz_.data());
    zs_.avail_out = static_cast<uInt>(gz_.size());
    if (deflate(&zs_, Z_FINISH) != Z_STREAM_END) return false;
    gz_.resize(gz_.size() - zs_.avail_out);

    curl_easy_setopt(h_, CURLOPT_URL, url_.c_str());
    curl_easy_setopt(h_, CURLOPT_HTTPHEADER, headers_);
    curl_easy_setopt(h_, CURLOPT_POST, 1L);
    curl_easy_setopt(h_, CURLOPT_POSTFIELDS, gz_.data());
    curl_easy_setopt(h_, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(gz_.size()));
    curl_easy_setopt(h_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h_, CURLOPT_WRITEFUNCTION, Discard);
    if (curl_easy_perform(h_) != CURLE_OK) return false;
    long status = 0;
    curl_easy_getinfo(h_, CURLINFO_RESPONSE_CODE, &status);
    if (status != 200) return false;
    return g_.queue.Sent(g_.item, kPoints, g_.destination.id).ok();
  }

 private:
  static size_t Discard(char*, size_t size, size_t n, void*) {
    return size * n;
  }

  Gateway& g_;
  CURL* h_;
  z_stream zs_{};
  curl_slist* headers_ = nullptr;
  std::string url_;
  std::string gz_;
};

struct Rate {
  double branches_per_second = -1;  // -1 when a delivery failed
  double cpu_us_per_branch = 0;     // the gateway's threads included
};

// What `workers` threads deliver in `span`, each with a worker of its own
// made by `make` before the clock starts.
template <typename Worker>
Rate Measure(int workers, std::chrono::milliseconds span,
             const std::function<std::unique_ptr<Worker>()>& make) {
  std::vector<std::unique_ptr<Worker>> ws;
  for (int t = 0; t < workers; ++t) ws.push_back(make());
  const double cpu_start = testing::ProcessCpuSeconds();
  const auto start = std::chrono::steady_clock::now();
  const std::optional<double> rate =
      testing::RateOf(workers, span, [&ws](int t) { return ws[t]->Deliver(); });
  if (!rate) return Rate{};
  const double branches = *rate * std::chrono::duration<double>(
                                      std::chrono::steady_clock::now() - start)
                                      .count();
  return Rate{*rate,
              (testing::ProcessCpuSeconds() - cpu_start) * 1e6 / branches};
}

// One gateway and one delivery step for the threads of the single
// benchmarks, made once before any thread uses them.
Gateway& SharedGateway() {
  static Gateway* g = new Gateway();
  return *g;
}
DeliveryStep& SharedStep() {
  static auto* step = new DeliveryStep(&SharedGateway().queue,
                                       NewSharedClient(), base::SystemClock());
  return *step;
}

void BM_SendWith(benchmark::State& state) {
  StepWorker w(SharedGateway(), SharedStep());
  for (auto _ : state) {
    if (!w.Deliver()) {
      state.SkipWithError("delivery failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SendWith)->Threads(1)->Threads(4)->UseRealTime();

void BM_CurlPost(benchmark::State& state) {
  CurlWorker w(SharedGateway());
  for (auto _ : state) {
    if (!w.Deliver()) {
      state.SkipWithError("delivery failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CurlPost)->Threads(1)->Threads(4)->UseRealTime();

void BM_DeliveryRatio(benchmark::State& state) {
  const int connections = static_cast<int>(state.range(0));
  constexpr int kRounds = 11;
  constexpr auto kSpan = std::chrono::milliseconds(500);
  for (auto _ : state) {
    Gateway g;
    const std::shared_ptr<transport::HttpClient> client = NewSharedClient();
    DeliveryStep step(&g.queue, client, base::SystemClock());
    std::vector<double> ours, curl, ratio, ours_cpu, curl_cpu, post, post_ratio;
    for (int round = 0; round < kRounds; ++round) {
      const Rate a = Measure<StepWorker>(connections, kSpan, [&] {
        return std::make_unique<StepWorker>(g, step);
      });
      const Rate b = Measure<CurlWorker>(
          connections, kSpan, [&] { return std::make_unique<CurlWorker>(g); });
      const Rate c = Measure<PostWithWorker>(connections, kSpan, [&] {
        return std::make_unique<PostWithWorker>(g, *client);
      });
      if (a.branches_per_second <= 0 || b.branches_per_second <= 0 ||
          c.branches_per_second <= 0) {
        state.SkipWithError("delivery failed");
        return;
      }
      ours.push_back(a.branches_per_second);
      curl.push_back(b.branches_per_second);
      ratio.push_back(a.branches_per_second / b.branches_per_second);
      post.push_back(c.branches_per_second);
      post_ratio.push_back(c.branches_per_second / b.branches_per_second);
      ours_cpu.push_back(a.cpu_us_per_branch);
      curl_cpu.push_back(b.cpu_us_per_branch);
    }
    state.counters["sendWith_branches/s"] = testing::Median(ours);
    state.counters["curl_branches/s"] = testing::Median(curl);
    state.counters["sendWith_vs_curl"] = testing::Median(ratio);
    state.counters["sendWith_cpu_us"] = testing::Median(ours_cpu);
    state.counters["postWith_branches/s"] = testing::Median(post);
    state.counters["postWith_vs_curl"] = testing::Median(post_ratio);
    state.counters["curl_cpu_us"] = testing::Median(curl_cpu);
  }
}
BENCHMARK(BM_DeliveryRatio)
    ->Arg(1)
    ->Arg(4)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quorvane::engine
