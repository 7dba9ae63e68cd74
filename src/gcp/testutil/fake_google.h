#pragma once

// An in-process stand-in for the Google services the cloud kinds call, on
// loopback: the token endpoint of a service account, Pub/Sub (topics,
// publish, subscriptions with pull, acknowledge and deadline changes),
// Cloud Storage (buckets, media uploads) and Cloud Logging (writes, log
// listing). Service calls need a token it issued; everything is recorded.
//
// Thread-safety: every method may be called from any thread while the
// server runs; the destructor stops and joins its threads.

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "src/base/mutex.h"
#include "src/transport/testutil/http_test_util.h"

namespace quorvane::gcp::testutil {

// The RSA key of RFC 7515's appendix A.2, as PKCS #8 PEM: a published
// test key, never a secret.
extern const char kTestKeyPem[];

// A service-account credentials text for `token_uri` with kTestKeyPem.
std::string ServiceAccountJSON(const std::string& token_uri);

class FakeGoogle {
 public:
  FakeGoogle();
  ~FakeGoogle();

  // "http://127.0.0.1:<port>/": the root of every service here.
  std::string url() const;
  std::string TokenURL() const { return url() + "token"; }
  std::string CredentialsJSON() const { return ServiceAccountJSON(TokenURL()); }

  void AddTopic(const std::string& project, const std::string& topic);
  // A subscription receives what its topic is published from now on.
  void AddSubscription(const std::string& project, const std::string& sub,
                       const std::string& topic);
  void AddBucket(const std::string& bucket);
  void AddLog(const std::string& project);
  // Answers every service call (not the token endpoint) with `status` and
  // a service error body; 0 turns it off.
  void FailWith(int status);

  struct Published {
    std::string topic;  // "projects/p/topics/t"
    std::string data;
    std::map<std::string, std::string> attributes;
  };
  struct Object {
    std::string bucket, name, content_type, content_encoding, body;
  };
  std::vector<Published> published() const;
  std::vector<Object> objects() const;
  // The bodies of the log writes.
  std::vector<std::string> log_writes() const;
  int token_requests() const;
  int publish_requests() const;
  // Messages of `sub` not yet acknowledged, and how often any was handed
  // back with a zero deadline.
  int unacked(const std::string& project, const std::string& sub) const;
  int nacks() const;
  std::vector<transport::testutil::ReceivedRequest> requests() const {
    return server_->requests();
  }

 private:
  struct Pending {
    std::string ack_id, id, data;
    std::map<std::string, std::string> attributes;
    bool leased = false;
  };
  transport::testutil::CannedResponse Handle(
      const transport::testutil::ReceivedRequest& req);
  transport::testutil::CannedResponse Token(
      const transport::testutil::ReceivedRequest& req);
  transport::testutil::CannedResponse Pull(const std::string& sub,
                                           const std::string& body);

  mutable base::Mutex mu_;
  std::set<std::string> topics_ QV_GUARDED_BY(mu_);
  std::map<std::string, std::string> subscriptions_ QV_GUARDED_BY(mu_);
  std::map<std::string, std::vector<Pending>> pending_ QV_GUARDED_BY(mu_);
  std::set<std::string> buckets_ QV_GUARDED_BY(mu_);
  std::set<std::string> logs_ QV_GUARDED_BY(mu_);
  std::set<std::string> tokens_ QV_GUARDED_BY(mu_);
  std::vector<Published> published_ QV_GUARDED_BY(mu_);
  std::vector<Object> objects_ QV_GUARDED_BY(mu_);
  std::vector<std::string> log_writes_ QV_GUARDED_BY(mu_);
  int fail_status_ QV_GUARDED_BY(mu_) = 0;
  int token_requests_ QV_GUARDED_BY(mu_) = 0;
  int publish_requests_ QV_GUARDED_BY(mu_) = 0;
  int nacks_ QV_GUARDED_BY(mu_) = 0;
  int next_id_ QV_GUARDED_BY(mu_) = 0;
  std::unique_ptr<transport::testutil::HttpTestServer> server_;
};

}  // namespace quorvane::gcp::testutil
