// The pull kinds and Prometheus intake against real peers on loopback:
// NGINX's stub_status and Apache's mod_status polled, the Prometheus
// server's remote write and the Python client's Pushgateway push decoded,
// and a WebSocket server's messages at and over the 32 MiB limit. Each
// test skips when its peer is not installed.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "src/point/kvs.h"
#include "src/source/adapter.h"
#include "src/source/kinds/prometheus_pushgateway.h"
#include "src/source/kinds/prometheus_remote_write.h"
#include "src/source/kinds/websocket.h"
#include "src/source/poll.h"
#include "src/source/prometheus.h"
#include "src/source/source_test_util.h"
#include "src/testing/poll.h"
#include "src/testing/process.h"
#include "src/testing/temp_dir.h"
#include "src/transport/testutil/http_test_util.h"

namespace quorvane::source {
namespace {

using std::chrono::seconds;
using transport::testutil::CannedResponse;
using transport::testutil::HttpTestServer;
using transport::testutil::ReceivedRequest;

// Follows symbolic links and throws on errors other than absence, since the overload without an
// error code is used.
bool Exists(const char* path) { return std::filesystem::exists(path); }

// The stream is a temporary, so the file is flushed and closed when the statement ends, before the
// peer that reads it starts. Open or write failures go unreported here and surface as a peer that
// doesn't come up.
void Write(const std::string& path, const std::string& text) {
  std::ofstream(path) << text;
}

// Polls `kind` at `url` until a poll emits one point batch.
base::Error PollOnce(std::string_view kind, const std::string& url,
                     Recorder& rec) {
  // The adapter is given this local's address, so platform is declared first and outlives it.
  // Setting http_client to NewPollClient makes the request go over a real socket.
  Platform platform;
  platform.http_client = &NewPollClient;
  Adapter a = rec.Make(kind, R"({"url":")" + url + R"("})");
  a.platform = &platform;
  base::Result<std::unique_ptr<HttpClient>> client = a.Client();
  if (!client.ok()) return client.error();
  // A single Fetch without PollEvery: interval_seconds plays no part, and a failed request comes
  // straight back to the test. Callers must therefore wait until the peer accepts connections.
  return Fetch(a, base::Context(), **client);
}

TEST(PeersTest, NginxStubStatus) {
  // GTEST_SKIP returns from the test, so nothing below it runs without the binary.
  if (!Exists("/usr/sbin/nginx")) GTEST_SKIP() << "nginx is not installed";
  testing::TempDir dir;
  const int port = testing::FreePort();
  const std::string conf = dir.path() + "/nginx.conf";
  // With daemon and master_process off, nginx stays one foreground process that the Process object
  // can own. The pid file, error log and body temp path point into the temporary directory, so the
  // run doesn't need to write to the system's nginx directories.
  Write(conf, "daemon off; master_process off; pid " + dir.path() +
                  "/nginx.pid; error_log " + dir.path() +
                  "/error.log;\nevents {}\nhttp {\n access_log off;\n"
                  " client_body_temp_path " + dir.path() + ";\n"
                  " server { listen 127.0.0.1:" + std::to_string(port) +
                  "; location /status { stub_status; } }\n}\n");
  // Declared after dir, so it is destroyed before the directory holding its configuration and
  // logs.
  testing::Process nginx("/usr/sbin/nginx", {"-p", dir.path(), "-c", conf});
  ASSERT_TRUE(testing::WaitForTcp(port)) << nginx.Stderr();
  Recorder rec;
  const base::Error err = PollOnce(
      "nginx_metrics", "http://127.0.0.1:" + std::to_string(port) + "/status",
      rec);
  ASSERT_TRUE(err.ok()) << err.message();
  // The size is asserted rather than expected because the next lines index batches[0].
  ASSERT_EQ(rec.batches.size(), 1u);
  EXPECT_EQ(rec.batches[0].category, "metric");
  EXPECT_EQ(rec.batches[0].format, "protobuf");
}

TEST(PeersTest, ApacheServerStatus) {
  if (!Exists("/usr/sbin/apache2")) GTEST_SKIP() << "apache2 is not installed";
  testing::TempDir dir;
  const int port = testing::FreePort();
  const std::string conf = dir.path() + "/httpd.conf";
  // ServerRoot is what the relative modules/ paths resolve against. The file loads just an event
  // MPM, authz_core for the Require directive and mod_status for the handler, so the installed
  // site configuration has no influence.
  Write(conf,
        "ServerRoot /usr/lib/apache2\n"
        "LoadModule mpm_event_module modules/mod_mpm_event.so\n"
        "LoadModule authz_core_module modules/mod_authz_core.so\n"
        "LoadModule status_module modules/mod_status.so\n"
        "Listen 127.0.0.1:" + std::to_string(port) + "\n"
        "PidFile " + dir.path() + "/httpd.pid\n"
        "ErrorLog " + dir.path() + "/error.log\n"
        "DocumentRoot " + dir.path() + "\n"
        "ServerName localhost\n"
        "ExtendedStatus On\n"
        "<Location /server-status>\n SetHandler server-status\n"
        " Require all granted\n</Location>\n");
  // FOREGROUND keeps apache2 attached instead of detaching as a daemon, so the Process object
  // holds the real server.
  testing::Process apache("/usr/sbin/apache2",
                          {"-f", conf, "-DFOREGROUND"},
                          {{"APACHE_RUN_DIR", dir.path()},
                           {"APACHE_LOCK_DIR", dir.path()},
                           {"APACHE_LOG_DIR", dir.path()}});
  ASSERT_TRUE(testing::WaitForTcp(port)) << apache.Stderr();
  Recorder rec;
  // The "?auto" query asks mod_status for its plain "key: value" form rather than the HTML page.
  const base::Error err =
      PollOnce("apache_metrics",
               "http://127.0.0.1:" + std::to_string(port) +
                   "/server-status?auto",
               rec);
  ASSERT_TRUE(err.ok()) << err.message();
  ASSERT_EQ(rec.batches.size(), 1u);
  EXPECT_EQ(rec.batches[0].category, "metric");
}

TEST(PeersTest, PrometheusRemoteWrites) {
  if (!Exists("/usr/bin/prometheus")) {
    GTEST_SKIP() << "prometheus is not installed";
  }
  std::vector<std::string> bodies;
  // Prometheus takes any 2xx as accepted, so 204 stops it from sending the same samples again. The
  // receiver must exist before the configuration is written, because its URL goes into
  // remote_write.
  HttpTestServer receiver([](const ReceivedRequest&) {
    return CannedResponse{.status = 204};
  });
  testing::TempDir dir;
  const int port = testing::FreePort();
  const std::string conf = dir.path() + "/prometheus.yml";
  // Prometheus scrapes its own port, so no second target is needed to produce samples. The
  // one-second scrape interval and send deadline make a partly filled batch leave quickly instead
  // of waiting for the queue to fill.
  Write(conf, "global:\n  scrape_interval: 1s\n"
              "scrape_configs:\n  - job_name: self\n    static_configs:\n"
              "      - targets: ['127.0.0.1:" + std::to_string(port) + "']\n"
              "remote_write:\n  - url: " + receiver.url() + "/write\n"
              "    queue_config:\n      batch_send_deadline: 1s\n");
  testing::Process prom(
      "/usr/bin/prometheus",
      {"--config.file=" + conf, "--storage.tsdb.path=" + dir.path() + "/data",
       "--web.listen-address=127.0.0.1:" + std::to_string(port)});
  // Waits for the first non-empty write rather than for the port: the server can be listening long
  // before it has scraped and sent something. The 90 seconds are a ceiling, not a fixed delay.
  ASSERT_TRUE(testing::PollUntil(
      [&] {
        for (const ReceivedRequest& r : receiver.requests()) {
          if (r.target == "/write" && !r.body.empty()) return true;
        }
        return false;
      },
      seconds(90)))
      << prom.Stderr();
  // One copy is taken for all the checks below, since Prometheus is still running and may send
  // more. The wait above guarantees at least one entry, which makes got[0] valid.
  const std::vector<ReceivedRequest> got = receiver.requests();
  EXPECT_EQ(got[0].Header("Content-Encoding"), "snappy");
  // Prometheus records the series "up" for each target it scrapes, so finding that name shows that
  // real samples were decoded. One match in any request is enough, but every body received must
  // decode.
  bool up = false;
  for (const ReceivedRequest& r : got) {
    base::Result<std::vector<point::Point>> pts =
        kinds::RemoteWritePoints(r.body);
    ASSERT_TRUE(pts.ok()) << pts.error().message();
    for (const point::Point& p : *pts) up = up || p.Name() == "up";
  }
  EXPECT_TRUE(up);
}

TEST(PeersTest, PythonClientPushesToThePushgatewayPath) {
  // A non-zero status covers both a missing interpreter and a failed import, and either one skips
  // the test.
  if (std::system("/usr/bin/python3 -c 'import prometheus_client' "
                  ">/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "python3-prometheus-client is not installed";
  }
  HttpTestServer receiver([](const ReceivedRequest&) {
    return CannedResponse{.status = 200};
  });
  // The slash in 'a/b' is the point of the grouping key: it can't stand as is in a path segment,
  // so the client sends that label in base64 form. The bound 1e6 exercises a bucket label written
  // with an exponent.
  const std::string script =
      "import sys\n"
      "from prometheus_client import CollectorRegistry, Gauge, Histogram, "
      "push_to_gateway\n"
      "r = CollectorRegistry()\n"
      "Gauge('batch_last_success', 'Last success', registry=r).set(1234)\n"
      "h = Histogram('batch_seconds', 'Duration', buckets=[1, 1e6], "
      "registry=r)\n"
      "h.observe(0.5)\n"
      "push_to_gateway(sys.argv[1], job='nightly', registry=r, "
      "grouping_key={'instance': 'a/b'})\n";
  testing::Process py("/usr/bin/python3",
                      {"-c", script, receiver.url().substr(7)});
  // The push is synchronous and raises on an error status, so exit code 0 means the request has
  // already been answered and can be read without polling.
  ASSERT_EQ(py.Wait(seconds(60)), 0) << py.Stderr();
  const std::vector<ReceivedRequest> got = receiver.requests();
  ASSERT_EQ(got.size(), 1u);
  // The path after the ingest prefix: the grouping labels.
  base::Result<std::map<std::string, std::string>> labels =
      kinds::PushgatewayLabels(got[0].target);
  ASSERT_TRUE(labels.ok()) << got[0].target;
  // operator[] yields an empty string for an absent label, so a lost label fails the comparison
  // instead of throwing.
  EXPECT_EQ((*labels)["job"], "nightly");
  EXPECT_EQ((*labels)["instance"], "a/b");
  base::Result<std::vector<point::Point>> pts = Prometheus(got[0].body);
  ASSERT_TRUE(pts.ok()) << pts.error().message();
  std::vector<std::string> le;
  for (const point::Point& p : *pts) {
    if (p.Name() == "batch_seconds_bucket") {
      le.emplace_back(point::GetTag(p.KVs(), "le"));
    }
  }
  // The script names two bounds; the client adds the "+Inf" bucket itself. The comparison also
  // fixes the order of the points and the spelling "1e+06" rather than "1000000".
  EXPECT_EQ(le, (std::vector<std::string>{"1", "1e+06", "+Inf"}));
}

// The WebSocket peer script, or empty when node or node-ws is missing.
std::string WsScript() {
  // The null test comes first, both to skip the shell commands and because a path can't be built
  // from a null pointer. The shell's "||" tries the normal module lookup and then the
  // distribution's directory, so the status is non-zero only when both fail.
  const char* root = std::getenv("QUORVANE_SOURCE_DIR");
  if (root == nullptr || std::system("node -e \"require('ws')\" >/dev/null 2>&1 "
                                     "|| node -e \"require('/usr/share/nodejs/ws')\" "
                                     ">/dev/null 2>&1") != 0) {
    return std::string();
  }
  const std::filesystem::path script =
      std::filesystem::path(root) / "test/peers/ws/server.js";
  return std::filesystem::exists(script) ? script.string() : std::string();
}

TEST(PeersTest, WebSocketMessageLimit) {
  const std::string script = WsScript();
  if (script.empty()) GTEST_SKIP() << "node or node-ws is not installed";
  const size_t limit = kMaxBatchBytes;
  // The two sizes sit on either side of the boundary: a message of exactly the limit must arrive,
  // and one byte more must end the run.
  struct Case {
    size_t size;
    bool passes;
  } cases[] = {{limit, true}, {limit + 1, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    testing::Process peer("node", {script, "text:first",
                                   "size:" + std::to_string(c.size)});
    std::string port;
    ASSERT_TRUE(testing::PollUntil(
        [&] {
          // The peer prints its port on the first line. Waiting for the newline avoids taking half
          // a number, such as "80" out of "8080\n". The predicate also stores the port for use
          // after the wait.
          const std::string out = peer.Stdout();
          const size_t nl = out.find('\n');
          if (nl == std::string::npos) return false;
          port = out.substr(0, nl);
          return true;
        },
        seconds(30)))
        << peer.Stderr();
    Recorder rec;
    Adapter a = rec.Make("websocket",
                         R"({"url":"ws://127.0.0.1:)" + port + R"(/"})");
    // The run thread fills rec.batches while this thread waits, so the wait looks only at this
    // atomic counter. The vector itself is read after the join.
    std::atomic<int> emitted{0};
    // Replaces the emit hook so that the batch is stored before the counter rises. Returning an
    // empty error reports success, which lets the run go on to the next message.
    a.emit = [&](const base::Context&, model::Batch b) {
      rec.batches.push_back(std::move(b));
      ++emitted;
      return base::Error();
    };
    auto [ctx, cancel] = base::WithCancel(base::Context());
    // A run that took both messages waits for a third; the test ends it.
    std::atomic<bool> ended{false};
    base::Error err;
    // ctx is a structured binding, so it is captured by an explicit copy. err is written before
    // ended is set, and the main thread reads it only after the join.
    std::thread run([&, ctx = ctx] {
      err = kinds::WebsocketRun(a, ctx);
      ended = true;
    });
    // EXPECT rather than ASSERT: returning here would destroy a joinable std::thread, which
    // terminates the whole process. A timeout must still reach cancel and join.
    EXPECT_TRUE(testing::PollUntil(
        [&] { return ended.load() || emitted.load() >= 2; }, seconds(60)));
    // Must come before the join, since a run that accepted both messages would otherwise keep
    // waiting for another.
    cancel();
    run.join();
    // Both cases end in an error: the cancelled context when the message passes, the read limit
    // when it does not.
    ASSERT_FALSE(err.ok());
    ASSERT_GE(rec.batches.size(), 1u);
    EXPECT_EQ(rec.batches[0].data, "first");
    // "first" precedes the sized message, so the oversized case still holds one batch: the limit
    // doesn't discard what was already emitted.
    EXPECT_EQ(rec.batches.size(), c.passes ? 2u : 1u);
    if (c.passes) {
      EXPECT_EQ(rec.batches[1].data->size(), c.size);
    } else {
      EXPECT_EQ(err.message(), "websocket: read limit exceeded");
    }
  }
}

}  // namespace
}  // namespace quorvane::source
