#pragma once

// The worker's default cloud credential chains, set once by the program
// (off in tests, so nothing leaves loopback) and read by the cloud kinds of
// both sides, and the read-only AWS probe they share.
//
// Thread-safety: SetPlatform may run at any time; GetPlatform answers a
// copy read under the platform's lock.

#include <functional>
#include <memory>
#include <string>

#include "src/aws/client.h"
#include "src/azure/blob.h"
#include "src/gcp/auth.h"
#include "src/kind/probe.h"
#include "src/transport/http_client.h"

namespace quorvane::cloud {

// The default credential chains of the worker's host. Each member unset
// answers that no default credentials are configured.
struct Platform {
  aws::CredentialSource aws{};
  // A bearer token for Azure Storage.
  std::function<azure::TokenSource(std::shared_ptr<transport::HttpClient>)>
      azure{};
  // The text of the Google default credentials file.
  gcp::DefaultCredentials gcp{};
  // The root of the Pub/Sub service; empty: the service's own. The kinds
  // have no endpoint setting, so only tests point it elsewhere.
  std::string pubsub_url{};
};

void SetPlatform(Platform platform);
Platform GetPlatform();

// What the read-only AWS probe asks for: HeadBucket of "bucket"
// ("force_path_style", "endpoint"), or GetQueueAttributes of "queue_url"
// (a destination's "endpoint", a source's "sqs_endpoint").
enum class AwsResource { kBucket, kQueue };

// The read-only probe of the AWS kinds, one request made once, with the
// static keys of "access_key", else the worker's chain. A destination's
// requests carry its TLS settings ({"tls", "failed", "TLS 配置无效"} alone
// when they do not load); a source's go through the default client.
void ProbeAws(const kind::ProbeCall& call, bool destination,
              AwsResource resource);

}  // namespace quorvane::cloud
