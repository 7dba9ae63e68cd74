#pragma once

// OTLP spans to tracing points: one point per span at its start, with its
// identifiers in hex, its timing in microseconds, status, kind, service and
// source type, the well-known attributes under public names, and the span
// itself as JSON (with the attributes that have no public name) in
// "message".
//
// Thread-safety: pure functions; any number of callers at once.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "opentelemetry/proto/trace/v1/trace.pb.h"
#include "src/otlp/attributes.h"
#include "src/point/point.h"

namespace quorvane::otlp {

namespace otlp_trace = ::opentelemetry::proto::trace::v1;
using ResourceSpansList =
    ::google::protobuf::RepeatedPtrField<otlp_trace::ResourceSpans>;

// The points of one resource entry's spans, in span order.
using TraceBatch = std::vector<point::Point>;

// One batch per resource entry that has spans, in input order. The request
// is read only: the span rendered in "message" is written from the span
// with its remaining attributes in place of its own.
std::vector<TraceBatch> ParseResourceSpans(const ResourceSpansList& resources);

// The batches of ParseResourceSpans joined in order.
std::vector<point::Point> ParseResourceSpansFlat(
    const ResourceSpansList& resources);

// The well-known attributes under their aliases (http_status_code as a
// tag, the others keeping their kind; the first value of an alias stays),
// and the attributes that have none, in order.
std::pair<point::KVs, Attributes> SelectPublicTraceAttributes(
    const Attributes& attributes);

// "db", "web", "message_queue" or "custom" by the first key that tells.
std::string_view TraceSourceTypeFromTags(const point::KVs& kvs);

// The first non-empty of db.system, rpc.system and messaging.system.
std::string SystemNameForService(const AttributeMap& attributes);

// "info" without a status, "ok" for unset or ok, "error" for error.
std::string_view TraceStatusFromCode(const otlp_trace::Status* status);

// The span as the protobuf JSON mapping writes it, with `attributes` in
// place of its own.
std::string MarshalTraceSpan(const otlp_trace::Span& span,
                             const Attributes& attributes);

}  // namespace quorvane::otlp
