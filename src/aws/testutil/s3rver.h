#pragma once

// The npm s3rver (test/peers/s3rver) on a free loopback port with its own
// folder, for tests and benchmarks. It does not check signatures; what it
// stored is read back from its folder.
//
// Thread-safety: owned by one test thread.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "src/testing/process.h"

namespace quorvane::aws::testutil {

struct StoredObject {
  std::string key{};
  std::string body{};
  std::string content_type{};
  std::string content_encoding{};
};

class S3rver {
 public:
  // Null (with `*why` set) when s3rver is not installed or does not come
  // up. `bucket` exists from the start.
  static std::unique_ptr<S3rver> Start(std::string_view bucket,
                                       std::string* why);
  ~S3rver();

  std::string Endpoint() const;  // "http://127.0.0.1:<port>"
  // Every object of `bucket`, in key order.
  std::vector<StoredObject> Objects(std::string_view bucket) const;

 private:
  S3rver() = default;
  int port_ = 0;
  std::string dir_;
  std::unique_ptr<testing::Process> process_;
};

}  // namespace quorvane::aws::testutil
