#pragma once

// OTLP log records to logging points: one point per body chunk of at most
// 32768 characters, measured by the resource's source, with the resource,
// scope and record attributes as text fields and status, service and host
// as tags.
//
// Thread-safety: pure functions; any number of callers at once.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "opentelemetry/proto/logs/v1/logs.pb.h"
#include "src/otlp/attributes.h"
#include "src/point/point.h"

namespace quorvane::otlp {

namespace otlp_logs = ::opentelemetry::proto::logs::v1;
using ResourceLogsList =
    ::google::protobuf::RepeatedPtrField<otlp_logs::ResourceLogs>;

// The longest body chunk, in characters.
inline constexpr int64_t kMaxLogChunk = 32768;

// The points of every record of every resource, in input order. Never
// fails: what cannot be read is skipped or rendered as text.
std::vector<point::Point> ParseLogRequest(const ResourceLogsList& resources);

// (service, source) from the resource's "service.name" and "log.source";
// "unSetServiceName" and "otel_logs" stand in for what is missing.
std::pair<std::string, std::string> DefaultLogServiceAndSource(
    const Attributes& resource);
// The first "host.name" as text; empty when none or not a string.
std::string DefaultHostName(const Attributes& resource);
// The status of a severity number; outside 0..24 the text itself.
std::string LogStatusFromSeverityNumber(int severity,
                                        std::string_view severity_text);
// The body as text ("%f" for doubles, the one-line text format for lists).
std::string LogBodyToString(const otlp_common::AnyValue* body);
// `text` as chunks of at most `n` characters (invalid bytes as U+FFFD);
// one chunk, unchanged, when n <= 0; one empty chunk for empty text.
std::vector<std::string> ChunkStringByRuneLength(std::string_view text,
                                                 int64_t n);

}  // namespace quorvane::otlp
