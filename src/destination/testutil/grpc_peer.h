#pragma once

// A gRPC peer on loopback that serves the three OTLP collector services and
// the Vector service, records every call and answers as the test says.
//
// Thread-safety: every method may be called from any thread while the
// server's threads record calls.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace quorvane::destination::testutil {

struct GrpcPeerCall {
  std::string method{};  // "/package.Service/Method"
  std::string body{};    // the request in protobuf binary form
  std::multimap<std::string, std::string> metadata{};
};

struct GrpcPeerOptions {
  // TLS with this certificate and key (PEM file paths); empty: plaintext.
  std::string cert_file{};
  std::string key_file{};
  // Keep the bodies of the calls; off, only their count is kept.
  bool record = true;
};

class GrpcPeer {
 public:
  explicit GrpcPeer(GrpcPeerOptions options = {});
  ~GrpcPeer();
  GrpcPeer(const GrpcPeer&) = delete;
  GrpcPeer& operator=(const GrpcPeer&) = delete;

  // "127.0.0.1:<port>".
  std::string address() const;

  // Later calls end with this status (0: success), its message and its
  // serialised google.rpc.Status details.
  void Fail(int code, std::string message = "", std::string details = "");
  // Later successful OTLP exports report this many rejected items.
  void Reject(int64_t count);
  // The Vector service's HealthCheck answers with this serving status
  // (0 serving, 1 not serving); until then it is not implemented.
  void ServeVectorHealth(int status);

  std::vector<GrpcPeerCall> calls() const;
  size_t call_count() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The serialised google.rpc.Status of `code` and `message` with one
// RetryInfo detail of `seconds`.
std::string RetryInfoDetails(int code, const std::string& message,
                             int64_t seconds);

}  // namespace quorvane::destination::testutil
