// A loopback stand-in for the gateway during the end-to-end load run: it
// answers every write with 204 and counts the points it was sent, so the
// run can compare what was delivered with what was accepted.
//
//   gateway_sink <host:port> <address file>
//
// The bound address goes to <address file> once the sink listens (port 0
// picks one). "GET /count" answers {"points":N,"writes":M,"bad":B}; a body
// that does not decode as a gzip-compressed point list counts as bad and is
// still answered with 204, so a fault shows in the totals rather than as
// retries. SIGINT or SIGTERM stops it.

#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>

#include "src/base/io.h"
#include "src/http/listener.h"
#include "src/point/pb_stream.h"
#include "src/transport/decompress.h"

namespace {

using quorvane::http::Request;
using quorvane::http::Response;

struct Counts {
  std::atomic<uint64_t> points{0};
  std::atomic<uint64_t> writes{0};
  std::atomic<uint64_t> bad{0};
};

// The points of one gzip-compressed point list, or -1 when it is not one.
int64_t CountPoints(const std::string& body) {
  quorvane::base::StringReader compressed(body);
  auto gz = quorvane::transport::NewGzipReader(compressed);
  if (!gz.ok()) return -1;
  auto payload = quorvane::base::ReadAtMost(**gz, size_t{64} << 20);
  if (!payload.ok()) return -1;
  int64_t n = 0;
  quorvane::base::Error err =
      quorvane::point::WalkPBPointsPayload(*payload, [&n](std::string_view) {
        ++n;
        return true;
      });
  return err.ok() ? n : -1;
}

void Serve(Counts& counts, Request& r, Response& w) {
  if (r.method == "GET" && r.path == "/count") {
    w.headers().Set("Content-Type", "application/json");
    w.Write("{\"points\":" + std::to_string(counts.points.load()) +
            ",\"writes\":" + std::to_string(counts.writes.load()) +
            ",\"bad\":" + std::to_string(counts.bad.load()) + "}");
    return;
  }
  if (r.method != "POST") return w.WriteHeader(405);
  const int64_t n = CountPoints(r.body);
  if (n < 0) {
    counts.bad.fetch_add(1);
  } else {
    counts.points.fetch_add(static_cast<uint64_t>(n));
    counts.writes.fetch_add(1);
  }
  w.WriteHeader(204);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <host:port> <address file>\n", argv[0]);
    return 2;
  }
  // Blocked before any thread starts, so only sigwait below sees them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  Counts counts;
  quorvane::http::IoPool io(2);
  quorvane::http::ListenerOptions opts;
  opts.address = argv[1];
  opts.handler = [&counts](Request& r, Response& w) { Serve(counts, r, w); };
  opts.max_body_bytes = size_t{16} << 20;
  auto listener = quorvane::http::Listener::Start(io, std::move(opts));
  if (!listener.ok()) {
    std::fprintf(stderr, "gateway_sink: %s\n",
                 listener.error().message().c_str());
    return 1;
  }
  {
    // Written whole under another name first, so a reader never sees half.
    const std::string file = argv[2];
    std::ofstream(file + ".tmp") << (*listener)->address() << "\n";
    std::rename((file + ".tmp").c_str(), file.c_str());
  }
  int sig = 0;
  sigwait(&stop, &sig);
  (*listener)->Shutdown(std::chrono::seconds(2));
  std::printf("{\"points\":%llu,\"writes\":%llu,\"bad\":%llu}\n",
              static_cast<unsigned long long>(counts.points.load()),
              static_cast<unsigned long long>(counts.writes.load()),
              static_cast<unsigned long long>(counts.bad.load()));
  return 0;
}
