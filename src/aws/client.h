#pragma once

// The three AWS services the senders and the cloud consumers call: S3 put
// and get of one object, SQS send of one message, and CloudWatch Logs put
// and describe. Each call is exactly one signed HTTP request over the
// caller's client: no retry here, the caller's engine decides.
//
// Thread-safety: a Client is immutable after construction; calls may run
// on any thread at once (the HTTP client allows it, and the credentials
// function must too).

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/aws/sigv4.h"
#include "src/base/context.h"
#include "src/base/result.h"
#include "src/transport/http_client.h"

namespace quorvane::aws {

// Where the credentials of a request come from: a static key, or a chain
// asked on every request (it may cache).
using CredentialSource =
    std::function<base::Result<Credentials>(const base::Context&)>;

struct Config {
  std::string region{};
  // Replaces the service's regional endpoint when non-empty
  // ("http://127.0.0.1:4568"); a trailing "/" is ignored.
  std::string endpoint{};
  std::shared_ptr<transport::HttpClient> http{};
  CredentialSource credentials{};
  // The signing clock; tests pin it.
  std::function<std::chrono::system_clock::time_point()> now{};
};

// The static source of `creds`.
CredentialSource StaticCredentials(Credentials creds);

class Client {
 public:
  explicit Client(Config config);
  const Config& config() const { return config_; }

 protected:
  // Signs and sends `req` for `service`; a non-2xx answer is the
  // ResponseError of `operation`.
  base::Result<transport::HttpResponse> Call(const base::Context& ctx,
                                             transport::HttpRequest req,
                                             std::string_view service,
                                             std::string_view operation,
                                             bool s3) const;
  // The endpoint override, or "https://<prefix>.<region>.amazonaws.com".
  std::string BaseURL(std::string_view prefix) const;

 private:
  Config config_;
};

struct PutObject {
  std::string_view bucket{};
  std::string_view key{};
  std::string_view body{};
  std::string_view content_type{};
  std::string_view content_encoding{};  // empty: none
};

class S3Client : public Client {
 public:
  S3Client(Config config, bool path_style)
      : Client(std::move(config)), path_style_(path_style) {}
  base::Error Put(const base::Context& ctx, const PutObject& put) const;
  base::Result<std::string> Get(const base::Context& ctx,
                                std::string_view bucket,
                                std::string_view key) const;
  // The URL of an object, as a request would address it.
  std::string ObjectURL(std::string_view bucket, std::string_view key) const;

 private:
  bool path_style_;
};

struct SendMessage {
  std::string_view queue_url{};
  std::string_view body{};
  std::string_view group_id{};          // empty: a standard queue
  std::string_view deduplication_id{};  // with group_id only
};

class SqsClient : public Client {
 public:
  using Client::Client;
  // The service's message id.
  base::Result<std::string> Send(const base::Context& ctx,
                                 const SendMessage& msg) const;
};

struct LogEvent {
  int64_t timestamp_ms = 0;
  std::string message{};
};

// The rejected-events part of a put's answer; each index absent when the
// service named none.
struct RejectedEvents {
  std::optional<int64_t> too_new_start{};
  std::optional<int64_t> too_old_end{};
  std::optional<int64_t> expired_end{};
};

// Answers larger than this are refused rather than decoded.
inline constexpr size_t kMaxAnswer = 1 << 20;

// The rejected-events part of a PutLogEvents answer body. Errors: a body
// that is not a JSON object.
base::Result<RejectedEvents> DecodePutLogEvents(std::string_view body);
// The stream names of a DescribeLogStreams answer body.
base::Result<std::vector<std::string>> DecodeLogStreams(std::string_view body);

class LogsClient : public Client {
 public:
  using Client::Client;
  base::Result<RejectedEvents> PutLogEvents(
      const base::Context& ctx, std::string_view group, std::string_view stream,
      const std::vector<LogEvent>& events) const;
  base::Result<std::vector<std::string>> DescribeLogStreams(
      const base::Context& ctx, std::string_view group,
      std::string_view prefix, int limit) const;
};

}  // namespace quorvane::aws
