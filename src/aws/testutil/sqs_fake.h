#pragma once

// An SQS queue on a loopback port that speaks the JSON protocol of the
// calls our client makes (send, receive, visibility, delete, attributes)
// and refuses, with 403, every request whose SigV4 signature is not the
// one the fake's credentials give. Visibility runs on the given clock, so
// a test moves it; a receive with nothing visible waits a moment of real
// time, never the whole long poll.
//
// Thread-safety: every member may be called from any thread.

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "src/aws/sigv4.h"
#include "src/base/clock.h"
#include "src/base/mutex.h"

namespace quorvane::transport::testutil {
class HttpTestServer;
struct ReceivedRequest;
struct CannedResponse;
}  // namespace quorvane::transport::testutil

namespace quorvane::aws::testutil {

class SqsFake {
 public:
  // `clock` (null: the system clock) must outlive the fake.
  explicit SqsFake(Credentials creds, std::string region = "us-east-1",
                   const base::Clock* clock = nullptr);
  ~SqsFake();

  std::string Endpoint() const;  // "http://127.0.0.1:<port>"
  std::string QueueUrl() const;  // the one queue's URL on the fake

  // Enqueues a message; its id.
  std::string Add(std::string body);
  // Makes every later request of `action` ("ChangeMessageVisibility", ...)
  // fail with 500, or succeed again.
  void Fail(std::string_view action, bool on);

  // Message ids deleted so far, in order.
  std::vector<std::string> Deleted() const;
  // Messages in the queue (visible or not).
  size_t Size() const;
  // Requests answered, by action; refused signatures under "bad signature".
  std::map<std::string, int> Counts() const;

 private:
  struct Message {
    std::string id{};
    std::string body{};
    std::string handle{};  // of the last receive
    base::Clock::MonoTime visible_at{};
  };

  transport::testutil::CannedResponse Serve(
      const transport::testutil::ReceivedRequest& req);
  bool SignatureHolds(const transport::testutil::ReceivedRequest& req) const;

  const Credentials creds_;
  const std::string region_;
  const base::Clock& clock_;
  mutable base::Mutex mu_;
  base::CondVar added_;
  std::vector<Message> queue_ QV_GUARDED_BY(mu_);
  std::vector<std::string> deleted_ QV_GUARDED_BY(mu_);
  std::map<std::string, int> counts_ QV_GUARDED_BY(mu_);
  std::map<std::string, bool, std::less<>> failing_ QV_GUARDED_BY(mu_);
  int next_id_ QV_GUARDED_BY(mu_) = 0;
  bool stopping_ QV_GUARDED_BY(mu_) = false;
  std::unique_ptr<transport::testutil::HttpTestServer> server_;
  mutable base::Mutex endpoint_mu_;
  std::string endpoint_ QV_GUARDED_BY(endpoint_mu_);
};

}  // namespace quorvane::aws::testutil
