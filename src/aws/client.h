#pragma once

// The three AWS services the senders and the cloud consumers call: S3 put,
// get and ranged reads of one object and the bucket check; SQS send,
// receive, visibility, delete and the queue's attributes; CloudWatch Logs
// put and describe. Each call is exactly one signed HTTP request over the
// caller's client (an object reader makes one per range): no retry here,
// the caller's engine decides.
//
// Thread-safety: a Client is immutable after construction; calls may run
// on any thread at once (the HTTP client allows it, and the credentials
// function must too).

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "src/aws/sigv4.h"
#include "src/base/context.h"
#include "src/base/io.h"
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

class S3Client;

// An object read one range at a time, so that memory stays at two ranges
// whatever the object's size: while one is read, the next is fetched on
// the reader's own thread. Ranges start at 1 MiB and double up to the
// reader's largest, so a small object costs one short request and a large
// one few. Every range after the first asks for the same version the
// first answered (If-Match on its ETag): an object replaced meanwhile
// fails the read instead of mixing two versions.
//
// Thread-safety: belongs to one thread; the context given to Open must
// stay live while it is read. Destroying the reader cancels and joins its
// fetch.
class ObjectReader final : public base::Reader {
 public:
  ~ObjectReader() override;
  // The object's Content-Encoding, empty when it has none.
  const std::string& content_encoding() const { return content_encoding_; }
  // The whole object's size in bytes.
  uint64_t size() const { return size_; }
  base::Result<size_t> Read(char* buf, size_t n) override;

 private:
  friend class S3Client;
  ObjectReader(const S3Client& client, const base::Context& ctx,
               std::string url, size_t range);
  // The GET of `len` bytes at `offset_`. Reads only what no fetch changes.
  base::Result<transport::HttpResponse> Request(size_t len) const;
  // Takes the answer for `len` bytes at `offset_` as `chunk_`, then starts
  // the fetch of the next range.
  base::Error Accept(base::Result<transport::HttpResponse> resp, size_t len);

  const S3Client& client_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  const std::string url_;
  const size_t range_;
  std::string etag_;
  std::string content_encoding_;
  uint64_t size_ = 0;
  uint64_t offset_ = 0;  // of the first byte after `chunk_`
  std::string chunk_;
  size_t pos_ = 0;
  // The fetch of the next range: written by `prefetch_`, read after it
  // is joined.
  size_t next_len_ = 0;
  std::optional<base::Result<transport::HttpResponse>> next_;
  std::thread prefetch_;
};

// The first range of an ObjectReader.
inline constexpr size_t kObjectFirstRange = size_t{1} << 20;
// The largest range of an ObjectReader.
inline constexpr size_t kObjectRange = size_t{8} << 20;

class S3Client : public Client {
 public:
  S3Client(Config config, bool path_style)
      : Client(std::move(config)), path_style_(path_style) {}
  base::Error Put(const base::Context& ctx, const PutObject& put) const;
  base::Result<std::string> Get(const base::Context& ctx,
                                std::string_view bucket,
                                std::string_view key) const;
  // Opens `key` (of `version` when not empty) and reads its first range.
  // Errors: the service's answer to GetObject (a missing object is its
  // NoSuchKey), or the transfer's. REQUIRES: this client outlives the
  // reader.
  base::Result<std::unique_ptr<ObjectReader>> Open(
      const base::Context& ctx, std::string_view bucket, std::string_view key,
      std::string_view version = {}, size_t range = kObjectRange) const;
  // Whether `bucket` exists and these credentials may read it: nil, or the
  // answer to HeadBucket (which has no body, so only its status).
  base::Error HeadBucket(const base::Context& ctx,
                         std::string_view bucket) const;
  // The URL of an object, as a request would address it.
  std::string ObjectURL(std::string_view bucket, std::string_view key) const;

 private:
  friend class ObjectReader;
  bool path_style_;
};

struct SendMessage {
  std::string_view queue_url{};
  std::string_view body{};
  std::string_view group_id{};          // empty: a standard queue
  std::string_view deduplication_id{};  // with group_id only
};

struct ReceiveMessage {
  std::string_view queue_url{};
  int max_messages = 10;
  int visibility_timeout_s = 0;  // 0: the queue's own
  int wait_time_s = 0;           // long poll; 0: answer at once
};

struct ReceivedMessage {
  std::string id{};
  std::string receipt_handle{};
  std::string body{};
};

// Receive answers larger than this are refused rather than decoded: ten
// messages at the service's largest size, escaped.
inline constexpr size_t kMaxReceiveAnswer = size_t{24} << 20;

// The messages of a ReceiveMessage answer body, in order; entries that are
// not objects, or lack a receipt handle, are passed over (they could never
// be deleted). Errors: a body over kMaxReceiveAnswer or not a JSON object.
base::Result<std::vector<ReceivedMessage>> DecodeReceiveMessage(
    std::string_view body);
// The string attributes of a GetQueueAttributes answer body.
base::Result<std::map<std::string, std::string>> DecodeQueueAttributes(
    std::string_view body);

class SqsClient : public Client {
 public:
  using Client::Client;
  // The service's message id.
  base::Result<std::string> Send(const base::Context& ctx,
                                 const SendMessage& msg) const;
  // Up to `max_messages` messages, none when the long poll ends empty. No
  // message or system attributes are asked for.
  base::Result<std::vector<ReceivedMessage>> Receive(
      const base::Context& ctx, const ReceiveMessage& req) const;
  // Makes the message invisible for `timeout_s` from now.
  base::Error ChangeVisibility(const base::Context& ctx,
                               std::string_view queue_url,
                               std::string_view receipt_handle,
                               int timeout_s) const;
  base::Error Delete(const base::Context& ctx, std::string_view queue_url,
                     std::string_view receipt_handle) const;
  // The queue's attributes (none named: the service's answer may be
  // empty); an error when the queue is missing or not readable.
  base::Result<std::map<std::string, std::string>> GetQueueAttributes(
      const base::Context& ctx, std::string_view queue_url) const;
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
