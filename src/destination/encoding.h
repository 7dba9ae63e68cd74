#pragma once

// Output records: how senders that take text (or a point format) turn
// points into bodies and lines. The `encoding` setting picks one of
// "ndjson" (also any unknown name), "json", "text", "line_protocol" and
// "protobuf".
//
// JSON follows Go's conventions: map keys sorted, < > & escaped, bytes as
// padded base64, shortest floats; a NaN or infinite double cannot be
// written.
//
// Thread-safety: pure functions; each call allocates its own results.

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>

#include "src/base/json_writer.h"
#include "src/base/result.h"
#include "src/point/point.h"
#include "src/point/val.h"

namespace quorvane::destination {

// The JSON record of one point; members in this order.
struct OutputRecord {
  std::string measurement;
  // Every tag (a value that is not text reads as empty); the last of a
  // repeated key wins.
  std::map<std::string, std::string, std::less<>> tags;
  // Every non-tag KV with a value (arrays and dicts unpacked; one that does
  // not unpack is left out); the last of a repeated key wins.
  point::Dict fields;
  int64_t timestamp = 0;  // Unix nanoseconds
  std::string category;

  // Writes the record's JSON; a non-finite double fails the writer.
  void Write(base::JsonWriter& w) const;
};

struct EncodedBody {
  std::string body;
  std::string_view content_type;
};

// All points in one body of the encoding. Errors: a point the point
// encoder refuses, or a value JSON cannot hold; no body then.
base::Result<EncodedBody> Encode(std::span<const point::Point> points,
                                 std::string_view category,
                                 std::string_view encoding);

// The record of one point under the batch's category.
OutputRecord Record(const point::Point& pt, std::string_view category);

// The text line of a point: the first "message" KV when it holds text,
// else the JSON object of its fields (empty when that cannot be written).
std::string Message(const point::Point& pt);

// The first KV of `key` as a number, when it is an integer, unsigned or
// double field (not a tag); {false, 0} otherwise.
struct MetricNumber {
  bool found = false;
  double value = 0;
};
MetricNumber MetricValue(const point::Point& pt, std::string_view key);

// The labels of a log stream: for each comma-separated (trimmed) name, the
// first tag of that key when its text is not empty; then "source" set to
// "quorvane".
std::map<std::string, std::string> StreamKey(const point::Point& pt,
                                             std::string_view label_keys);

// The point's time as RFC 3339 in UTC with up to nine fraction digits.
std::string Timestamp(const point::Point& pt);

}  // namespace quorvane::destination
