#pragma once

// The gateway the service delivers to, as a loopback HTTP server: it takes
// the service's point writes (POST <path>/v1/write/<category>?token=...,
// "application/protobuf; proto=com.vendelor.Point", gzip-compressed point
// list), keeps every point with the category and token it came with, and
// answers 200 as the gateway does. A request it cannot read is answered 400
// and kept as a refusal, so a test sees why a record went missing.
//
// Thread-safety: the accessors may be called from any thread while the
// server runs; the destructor stops and joins its threads.

#include <memory>
#include <string>
#include <vector>

#include "src/base/mutex.h"
#include "src/point/point.h"

namespace quorvane::transport::testutil {
class HttpTestServer;
struct ReceivedRequest;
}  // namespace quorvane::transport::testutil

namespace quorvane::testing::gateway {

// One point as the gateway received it.
struct Delivered {
  std::string category;  // of the write path, e.g. "logging"
  std::string token;     // of the query
  point::Point point;
};

class GatewayFake {
 public:
  // Listens on 127.0.0.1 at a free port.
  GatewayFake();
  ~GatewayFake();
  GatewayFake(const GatewayFake&) = delete;
  GatewayFake& operator=(const GatewayFake&) = delete;

  // "http://127.0.0.1:<port>", the destination URL to configure.
  std::string url() const;

  std::vector<Delivered> Points() const QV_EXCLUDES(mu_);
  size_t PointCount() const QV_EXCLUDES(mu_);
  // Why each refused request was refused, in order.
  std::vector<std::string> Refusals() const QV_EXCLUDES(mu_);

 private:
  // The 400 text for a request it cannot read, or "" after keeping its
  // points.
  std::string Take(const transport::testutil::ReceivedRequest& r)
      QV_EXCLUDES(mu_);

  mutable base::Mutex mu_;
  std::vector<Delivered> points_ QV_GUARDED_BY(mu_);
  std::vector<std::string> refusals_ QV_GUARDED_BY(mu_);
  // Last: stopped first, while what its handler writes still exists.
  std::unique_ptr<transport::testutil::HttpTestServer> server_;
};

}  // namespace quorvane::testing::gateway
