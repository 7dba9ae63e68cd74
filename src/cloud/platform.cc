/*
 * Keeps one process-wide set of credential chains behind a mutex and runs the single AWS request a
 * probe needs. SetPlatform replaces the stored value and GetPlatform copies it out, both through
 * PlatformLocked. ProbeAws turns the probe's JSON config into a client config, picks the
 * credentials, sends the request and reports into the checks of the call.
 */
#include "src/cloud/platform.h"

#include <string>
#include <utility>

#include "src/base/mutex.h"
#include "src/kind/config.h"
#include "src/transport/tls.h"

namespace quorvane::cloud {
namespace {

base::Mutex platform_mu;
Platform& PlatformLocked() QV_REQUIRES(platform_mu) {
  // Allocated on first use and never deleted, so its destructor does not run at exit while another
  // thread may still read it.
  static Platform* platform = new Platform();
  return *platform;
}

}  // namespace

void SetPlatform(Platform platform) {
  base::MutexLock lock(&platform_mu);
  PlatformLocked() = std::move(platform);
}

Platform GetPlatform() {
  base::MutexLock lock(&platform_mu);
  return PlatformLocked();
}

void ProbeAws(const kind::ProbeCall& call, bool destination,
              AwsResource resource) {
  const base::json::Value& config = call.config;
  aws::Config c;
  c.region = std::string(kind::String(config, "region"));
  c.endpoint = std::string(kind::String(
      config, destination ? "endpoint" : "sqs_endpoint"));
  // A non-empty access key wins over the worker's chain; the secret key and session token go along
  // unchecked.
  if (const std::string_view key = kind::String(config, "access_key");
      !key.empty()) {
    c.credentials = aws::StaticCredentials(
        {std::string(key), std::string(kind::String(config, "secret_key")),
         std::string(kind::String(config, "session_token"))});
  } else if (aws::CredentialSource chain = GetPlatform().aws) {
    c.credentials = std::move(chain);
  } else {
    return kind::ServiceOutcome(
        call.checks,
        base::Error::New("no default AWS credential chain on this worker"));
  }
  if (destination) {
    base::Result<transport::TlsSettings> tls = transport::TLS(config, false);
    if (!tls.ok()) {
      call.checks.Add("tls", kind::CheckState::kFailed, "TLS 配置无效");
      return;
    }
    c.http = std::make_shared<transport::HttpClient>(
        transport::HttpClientOptions{.tls = std::move(*tls)});
  }
  base::Error err;
  if (resource == AwsResource::kBucket) {
    err = aws::S3Client(std::move(c), kind::Bool(config, "force_path_style"))
              .HeadBucket(call.ctx, kind::String(config, "bucket"));
  } else {
    err = aws::SqsClient(std::move(c))
              .GetQueueAttributes(call.ctx, kind::String(config, "queue_url"))
              .error();
  }
  // err is handed over even when the request succeeded, so ServiceOutcome records both outcomes.
  kind::ServiceOutcome(call.checks, err);
}

}  // namespace quorvane::cloud
