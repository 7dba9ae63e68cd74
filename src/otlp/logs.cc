/*
 * Turns OTLP log records into logging points. ParseLogRequest walks resources, scopes and records,
 * works out what each level shares once and reuses it below, then splits the body of a record into
 * chunks and makes one point per chunk. The helpers before it derive the service, source, host,
 * status and body text, with fixed results for absent input. No state is kept between calls.
 */
#include "src/otlp/logs.h"

#include <fmt/format.h>
#include <google/protobuf/text_format.h>

#include <chrono>

#include "src/base/strconv.h"
#include "src/base/utf8.h"
#include "src/point/new_point.h"
#include "src/point/option.h"

namespace quorvane::otlp {
namespace {

// Gives protobuf's text format, not the JSON that attributes get for the same kinds of value. A
// failed print gives empty text.
std::string OneLineText(const google::protobuf::Message& m) {
  google::protobuf::TextFormat::Printer printer;
  printer.SetSingleLineMode(true);
  std::string out;
  if (!printer.PrintToString(m, &out)) return std::string();
  // The one-line printer leaves a blank after the last member.
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

}  // namespace

std::pair<std::string, std::string> DefaultLogServiceAndSource(
    const Attributes& resource) {
  std::string service;
  std::string source;
  for (const otlp_common::KeyValue& kv : resource) {
    std::string* target = kv.key() == "log.source"     ? &source
                          : kv.key() == "service.name" ? &service
                                                       : nullptr;
    // The loop does not stop at a match, so the last entry of a key wins, and one that is not text
    // clears an earlier value.
    if (target == nullptr) continue;
    *target = kv.value().has_string_value() ? kv.value().string_value()
                                            : std::string();
  }
  // Must come before the service gets its own default, or a resource with neither key would have
  // the source unSetServiceName instead of otel_logs. With only service.name=api, both results are
  // api.
  std::string out_source = !source.empty()    ? source
                           : !service.empty() ? service
                                              : std::string("otel_logs");
  if (service.empty()) service = "unSetServiceName";
  return {std::move(service), std::move(out_source)};
}

// The first host.name decides here, unlike the service and source above. If it is not text the
// result is empty, and ParseLogRequest then adds no host tag.
std::string DefaultHostName(const Attributes& resource) {
  for (const otlp_common::KeyValue& kv : resource) {
    if (kv.key() != "host.name") continue;
    return kv.value().has_string_value() ? kv.value().string_value()
                                         : std::string();
  }
  return std::string();
}

// The severity text is used only for numbers outside 0 to 24; for 0 it is ignored.
std::string LogStatusFromSeverityNumber(int severity,
                                        std::string_view severity_text) {
  if (severity == 0) return "unknown";
  if (severity < 0 || severity > 24) return std::string(severity_text);
  static constexpr std::string_view kLevels[] = {"trace", "debug", "info",
                                                 "warn", "error", "fatal"};
  // Each level spans four numbers: 9 and 12 both give index 2, info, and 24 gives 5, the last
  // entry.
  return std::string(kLevels[(severity - 1) / 4]);
}

std::string LogBodyToString(const otlp_common::AnyValue* body) {
  if (body == nullptr) return std::string();
  switch (body->value_case()) {
    case otlp_common::AnyValue::kStringValue:
      return body->string_value();
    case otlp_common::AnyValue::kBoolValue:
      return body->bool_value() ? "true" : "false";
    case otlp_common::AnyValue::kIntValue:
      return base::FormatInt(body->int_value());
    case otlp_common::AnyValue::kDoubleValue:
      // Six fixed decimals, so 0.5 becomes 0.500000, where an attribute would have the shortest
      // form.
      return fmt::format("{:.6f}", body->double_value());
    case otlp_common::AnyValue::kBytesValue:
      return body->bytes_value();
    case otlp_common::AnyValue::kArrayValue:
      return OneLineText(body->array_value());
    case otlp_common::AnyValue::kKvlistValue:
      return OneLineText(body->kvlist_value());
    default:
      return std::string();
  }
}

// Counts code points, not bytes: "abcde" with n = 2 gives ab, cd and e. Empty text still gives one
// empty chunk, so a record without a body yields a point.
std::vector<std::string> ChunkStringByRuneLength(std::string_view text,
                                                 int64_t n) {
  if (text.empty() || n <= 0) return {std::string(text)};
  std::vector<std::string> chunks;
  std::string cur;
  int64_t runes = 0;
  while (!text.empty()) {
    base::DecodedRune r = base::DecodeRune(text);
    // An invalid byte has a width of at most 1 and is replaced by U+FFFD; a genuine U+FFFD in the
    // text is three bytes wide and is copied.
    if (r.rune == base::kRuneError && r.width <= 1) {
      base::AppendRune(&cur, base::kRuneError);
    } else {
      cur.append(text.substr(0, r.width));
    }
    // Removes at least one byte each round, so the loop ends even on a width of 0.
    text.remove_prefix(r.width == 0 ? 1 : r.width);
    if (++runes == n) {
      chunks.push_back(std::move(cur));
      // A moved-from string has unspecified content, so it is cleared before reuse.
      cur.clear();
      runes = 0;
    }
  }
  // Skipped when the length is a multiple of n, which avoids an empty last chunk.
  if (runes > 0) chunks.push_back(std::move(cur));
  return chunks;
}

std::vector<point::Point> ParseLogRequest(const ResourceLogsList& resources) {
  std::vector<point::Point> out;
  for (const otlp_logs::ResourceLogs& rl : resources) {
    const Attributes& res_attrs = rl.resource().attributes();
    AttributeMap resource = AttributesToStringMap(res_attrs);
    // Set after the conversion, so it replaces an attribute of the same key; scope_name below does
    // likewise.
    if (!rl.schema_url().empty()) resource["schema_url"] = rl.schema_url();
    auto [service, source] = DefaultLogServiceAndSource(res_attrs);
    const std::string host = DefaultHostName(res_attrs);
    for (const otlp_logs::ScopeLogs& sl : rl.scope_logs()) {
      AttributeMap scope = AttributesToStringMap(sl.scope().attributes());
      if (sl.has_scope() && !sl.scope().name().empty()) {
        scope["scope_name"] = sl.scope().name();
      }
      for (const otlp_logs::LogRecord& lr : sl.log_records()) {
        AttributeMap record = AttributesToStringMap(lr.attributes());
        std::vector<std::string> chunks = ChunkStringByRuneLength(
            LogBodyToString(lr.has_body() ? &lr.body() : nullptr),
            kMaxLogChunk);
        // OTLP uses 0 for an unknown time, hence the fallback to the observed one.
        const uint64_t t = lr.time_unix_nano() != 0
                               ? lr.time_unix_nano()
                               : lr.observed_time_unix_nano();
        const std::string span_id = HexID(lr.span_id());
        const std::string trace_id = HexID(lr.trace_id());
        const std::string status = LogStatusFromSeverityNumber(
            lr.severity_number(), lr.severity_text());
        // The index adds a millisecond per chunk, so chunk 2 is stamped 2000000 nanoseconds after
        // chunk 0 and the pieces keep their order in time.
        for (size_t k = 0; k < chunks.size(); ++k) {
          // Built anew for each chunk because the point takes it over by move. The first value of
          // a key stays, so resource attributes win over scope ones, and those over the record's.
          point::KVs kvs =
              MergeStringMapsAsFields({&resource, &scope, &record});
          point::Add(kvs, "message", point::Value(std::move(chunks[k])));
          point::Add(kvs, "span_id", point::Value(span_id));
          point::Add(kvs, "trace_id", point::Value(trace_id));
          point::AddTag(kvs, "status", status);
          point::AddTag(kvs, "service", service);
          point::AddTag(kvs, "source", source);
          if (!host.empty()) point::AddTag(kvs, "host", host);
          // Unsigned arithmetic: a time past the int64 range wraps as the
          // wire's own conversion would.
          const int64_t ns = static_cast<int64_t>(t + uint64_t{k} * 1000000);
          std::vector<point::Option> opts = point::DefaultLoggingOptions();
          opts.push_back(point::WithTimestamp(ns));
          out.push_back(point::NewPoint(source, std::move(kvs), opts));
        }
      }
    }
  }
  return out;
}

}  // namespace quorvane::otlp
