#pragma once

// The three Google services the cloud kinds call, each over its JSON API:
// Pub/Sub (publish, pull, acknowledge, the topic and subscription
// look-ups), Cloud Storage (insert of one object in one request, the
// bucket look-up) and Cloud Logging (write entries, list logs). Each call
// is exactly one HTTP request with the source's bearer token: no retry
// here, the caller's engine decides. A publish of many messages is cut
// into as few requests as the service's limits allow.
//
// Error answers decode into an ApiError detail (status, the service's
// status name and its message, cut), never quoting the request.
//
// Thread-safety: clients are immutable after construction; calls may run
// on any thread at once (the token source must allow it too).

#include <cstddef>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/context.h"
#include "src/base/result.h"
#include "src/gcp/auth.h"
#include "src/transport/http_client.h"

namespace quorvane::gcp {

inline constexpr std::string_view kPubsubURL = "https://pubsub.googleapis.com/";
inline constexpr std::string_view kStorageURL =
    "https://storage.googleapis.com/storage/v1/";
inline constexpr std::string_view kLoggingURL =
    "https://logging.googleapis.com/";

inline constexpr size_t kMaxMessage = 512;
// Answers larger than this are not read for an error.
inline constexpr size_t kMaxErrorBody = 64 << 10;
// Larger answers of the small calls are refused rather than decoded.
inline constexpr size_t kMaxAnswer = 1 << 20;
// A pull answer holds at most this much; a longer one fails the pull.
inline constexpr size_t kMaxPullAnswer = 32 << 20;

struct ApiError {
  int status = 0;
  std::string code{};     // the service's status name, e.g. "NOT_FOUND"
  std::string message{};  // the service's own words, cut
};

// The status name and message of an error answer
// ({"error":{"code","message","status"}}); empty when unreadable.
ApiError DecodeError(const transport::HttpResponse& resp);
// The error of a non-2xx answer to `operation`.
base::Error ResponseError(std::string_view operation,
                          const transport::HttpResponse& resp);
inline const ApiError* AsApiError(const base::Error& err) {
  return base::As<ApiError>(err);
}

struct ClientConfig {
  // The service's root, ending in "/"; empty: the service's own.
  std::string base_url{};
  std::shared_ptr<transport::HttpClient> http{};
  TokenSource token{};
};

// The root of an endpoint override: trailing "/" removed, one added.
std::string EndpointBase(std::string_view endpoint);

class Client {
 public:
  Client(ClientConfig config, std::string_view default_base);
  const std::string& base_url() const { return config_.base_url; }

 protected:
  // Sends `req` with the bearer token; a non-2xx answer is the
  // ResponseError of `operation`.
  base::Result<transport::HttpResponse> Call(const base::Context& ctx,
                                             transport::HttpRequest req,
                                             std::string_view operation) const;

 private:
  ClientConfig config_;
};

struct Message {
  std::string data{};
  std::map<std::string, std::string> attributes{};
};

struct ReceivedMessage {
  std::string ack_id{};
  std::string id{};
  std::string data{};
  std::map<std::string, std::string> attributes{};
};

// The message ids of a publish answer.
base::Result<std::vector<std::string>> DecodePublish(std::string_view body);
// The messages of a pull answer. Errors: not an object, data that is not
// base64.
base::Result<std::vector<ReceivedMessage>> DecodePull(std::string_view body);

class PubsubClient : public Client {
 public:
  explicit PubsubClient(ClientConfig config)
      : Client(std::move(config), kPubsubURL) {}
  // Publishes in order, at most 1,000 messages and about 9 MiB per
  // request; the ids of all, or the first failed request's error (the
  // requests before it were accepted).
  base::Result<std::vector<std::string>> Publish(
      const base::Context& ctx, std::string_view project,
      std::string_view topic, std::span<const Message> messages) const;
  base::Error GetTopic(const base::Context& ctx, std::string_view project,
                       std::string_view topic) const;
  base::Error GetSubscription(const base::Context& ctx,
                              std::string_view project,
                              std::string_view subscription) const;
  // Waits for up to `max` messages, as long as the service or the context
  // allows; none is an empty list.
  base::Result<std::vector<ReceivedMessage>> Pull(
      const base::Context& ctx, std::string_view project,
      std::string_view subscription, int max) const;
  base::Error Acknowledge(const base::Context& ctx, std::string_view project,
                          std::string_view subscription,
                          std::span<const std::string> ack_ids) const;
  // Deadline 0 hands the messages back for redelivery at once.
  base::Error ModifyAckDeadline(const base::Context& ctx,
                                std::string_view project,
                                std::string_view subscription,
                                std::span<const std::string> ack_ids,
                                int seconds) const;
};

struct InsertObject {
  std::string_view bucket{};
  std::string_view name{};
  std::string_view body{};
  std::string_view content_type{};
  std::string_view content_encoding{};  // empty: none
};

class StorageClient : public Client {
 public:
  explicit StorageClient(ClientConfig config)
      : Client(std::move(config), kStorageURL) {}
  // A media upload in one request: "upload/" before the root's path.
  base::Error Insert(const base::Context& ctx, const InsertObject& obj) const;
  base::Error GetBucket(const base::Context& ctx,
                        std::string_view bucket) const;
};

class LoggingClient : public Client {
 public:
  explicit LoggingClient(ClientConfig config)
      : Client(std::move(config), kLoggingURL) {}
  // One write of serialised entries under one log name and resource (a
  // JSON object), accepted whole or not at all.
  base::Error WriteEntries(const base::Context& ctx, std::string_view log_name,
                           std::string_view resource_json,
                           std::span<const std::string> entries) const;
  base::Error ListLogs(const base::Context& ctx, std::string_view project,
                       int page_size) const;
};

}  // namespace quorvane::gcp
