/*
 * Delivers a branch to one CloudWatch log stream and checks the settings and access that this
 * needs. Check refuses bad names and half-filled credentials before anything is sent. Send opens
 * or reuses the client, has Batches turn the points into sorted, size-limited puts, and issues
 * them one after another, stopping at the first failure. Puts accepted before that failure stay in
 * the stream, so sending the branch again can duplicate them. Probe uses the same connection path
 * but only reads.
 */
#include "src/destination/kinds/aws_cloudwatch_logs.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "src/aws/client.h"
#include "src/base/json_writer.h"
#include "src/destination/checks.h"
#include "src/destination/cloud_family.h"
#include "src/destination/encoding.h"
#include "src/destination/error.h"
#include "src/destination/messages.h"
#include "src/kind/config.h"

namespace quorvane::destination::kinds::aws_cloudwatch_logs {
namespace {

bool LogGroupName(std::string_view s) {
  if (s.empty() || s.size() > 512) return false;
  for (const char c : s) {
    // Tested byte by byte, so spaces and non-ASCII characters are refused too.
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                    (c >= '0' && c <= '9') || c == '.' || c == '-' ||
                    c == '_' || c == '/' || c == '#';
    if (!ok) return false;
  }
  return true;
}

bool LogStreamName(std::string_view s) {
  // Looser than the group name: spaces and non-ASCII text pass, and the 512 limit counts bytes.
  return !s.empty() && s.size() <= 512 &&
         s.find_first_of(":*\r\n") == std::string_view::npos;
}

}  // namespace

base::Error Check(const model::Destination& d) {
  const base::json::Value& config = d.config;
  QV_RETURN_IF_ERROR(CheckCloudEndpoint(config));
  if (!LogGroupName(kind::String(config, "log_group_name")) ||
      !LogStreamName(kind::String(config, "log_stream_name"))) {
    return base::Error::New("CloudWatch 日志组或日志流名称无效");
  }
  // True when exactly one of the two keys is filled in; both or neither is accepted.
  if (kind::String(config, "access_key").empty() !=
      kind::String(config, "secret_key").empty()) {
    return base::Error::New(
        "AWS Access Key 与 Secret Key 须同时填写，或留空使用 Worker 凭证链");
  }
  return base::Error();
}

}  // namespace quorvane::destination::kinds::aws_cloudwatch_logs

// One log event per point, its JSON output record as the message; the
// branch cut into as few puts as the service's limits allow, every event
// checked before the first put.

namespace quorvane::destination::kinds::aws_cloudwatch_logs {
namespace {

// The service's per-event overhead and its limits on one put.
constexpr size_t kEventOverhead = 26;
// Counts the overhead as well, so the largest message that fits is 1048576 - 26 = 1048550 bytes.
constexpr size_t kMaxBatchBytes = 1 << 20;
constexpr size_t kMaxBatchEvents = 10000;
constexpr int64_t kMaxSpanMs = 24 * 3600 * 1000;

struct LogsConnection : Connection {
  explicit LogsConnection(aws::LogsClient c) : client(std::move(c)) {}
  aws::LogsClient client;
};

base::Result<LogsConnection*> Connect(const SendCall& call,
                                      std::unique_ptr<Connection>* scratch) {
  return Connected<LogsConnection>(
      call, scratch, [&]() -> base::Result<std::unique_ptr<LogsConnection>> {
        return std::make_unique<LogsConnection>(
            aws::LogsClient(AwsConfig(call)));
      });
}

// Rounds down for times before 1970 too, where integer division would round towards zero: -1500000
// ns gives -2 ms, not -1.
int64_t FloorMs(int64_t nanos) {
  int64_t ms = nanos / 1000000;
  if (nanos % 1000000 < 0) --ms;
  return ms;
}

}  // namespace

base::Result<std::vector<std::vector<aws::LogEvent>>> Batches(
    std::span<const point::Point> points) {
  std::vector<aws::LogEvent> events;
  events.reserve(points.size());
  for (const point::Point& pt : points) {
    base::JsonWriter w;
    Record(pt, "logging").Write(w);
    base::Result<std::string> json = w.Finish();
    if (!json.ok()) return PermanentError("CloudWatch 日志无法编码");
    // Refusing such an event here guarantees that each one fits an empty batch, which the cutting
    // loop below takes for granted.
    if (json.value().size() + kEventOverhead > kMaxBatchBytes) {
      return PermanentError("CloudWatch 单条日志超过批次上限 1 MiB");
    }
    events.push_back({FloorMs(pt.UnixNano()), std::move(json).value()});
  }
  // Sorting makes a batch's first event its earliest, which the span test below depends on. The
  // sort is stable, so points within the same millisecond keep their order.
  std::stable_sort(events.begin(), events.end(),
                   [](const aws::LogEvent& a, const aws::LogEvent& b) {
                     return a.timestamp_ms < b.timestamp_ms;
                   });
  std::vector<std::vector<aws::LogEvent>> batches;
  size_t bytes = 0;
  for (aws::LogEvent& e : events) {
    const size_t size = e.message.size() + kEventOverhead;
    // The empty test must come first, as the others read the last batch. That batch always has a
    // front, because an event is added right after it is opened. 10001 small events of one day
    // become batches of 10000 and 1; a span of exactly 24 hours still fits.
    if (batches.empty() || batches.back().size() >= kMaxBatchEvents ||
        bytes + size > kMaxBatchBytes ||
        e.timestamp_ms - batches.back().front().timestamp_ms > kMaxSpanMs) {
      batches.emplace_back();
      bytes = 0;
    }
    bytes += size;
    // The size was taken above because this move gives up the message.
    batches.back().push_back(std::move(e));
  }
  return batches;
}

SendResult Send(const SendCall& call) {
  std::unique_ptr<Connection> scratch;
  base::Result<LogsConnection*> conn = Connect(call, &scratch);
  if (!conn.ok()) return {0, CloudDeliveryError(conn.error())};
  // Comes after connecting, so a branch without points still reports a connection that cannot be
  // made.
  if (call.points.empty()) return {};
  base::Result<std::vector<std::vector<aws::LogEvent>>> batches =
      Batches(call.points);
  if (!batches.ok()) return {0, batches.error()};
  const base::json::Value& config = call.destination.config;
  for (const std::vector<aws::LogEvent>& batch : batches.value()) {
    base::Result<aws::RejectedEvents> put = conn.value()->client.PutLogEvents(
        call.ctx, kind::String(config, "log_group_name"),
        kind::String(config, "log_stream_name"), batch);
    if (!put.ok()) return {0, CloudDeliveryError(put.error())};
    const aws::RejectedEvents& r = put.value();
    // A put can succeed as a call and still have events rejected. Events that are too old will not
    // become acceptable later, so this permanent outcome is tested before the retryable one and
    // wins when both occur.
    if (r.expired_end.has_value() || r.too_old_end.has_value()) {
      return {0, PermanentError("CloudWatch 部分日志超过保留期；批次未完整确认，"
                                "已接受日志重放可能重复")};
    }
    // Events too far ahead become acceptable as time passes, hence an error that asks for a retry
    // after 60 seconds.
    if (r.too_new_start.has_value()) {
      return {0, NewError({.message = "CloudWatch 部分日志时间超过未来两小时；"
                                      "重试可能重复已接受日志",
                           .retry_after = std::chrono::seconds(60)})};
    }
  }
  return {};
}

base::Error Probe(const SendCall& call) {
  std::unique_ptr<Connection> scratch;
  QV_ASSIGN_OR_RETURN(LogsConnection * conn, Connect(call, &scratch));
  const base::json::Value& config = call.destination.config;
  const std::string_view stream = kind::String(config, "log_stream_name");
  QV_ASSIGN_OR_RETURN(std::vector<std::string> names,
                      conn->client.DescribeLogStreams(
                          call.ctx, kind::String(config, "log_group_name"),
                          stream, 1));
  for (const std::string& name : names) {
    // Only an exact match proves that the stream exists; another name or an empty list ends in the
    // error below.
    if (name == stream) return base::Error();
  }
  return base::Error::New("log stream not found");
}

void Diagnose(const kind::ProbeCall& call) {
  DiagnoseCloud(call, kAwsCloudwatchLogs.row.type);
}

}  // namespace quorvane::destination::kinds::aws_cloudwatch_logs
