#pragma once

// The two JSON forms of a point.
//
// Plain form (`JSONPoint`): {"measurement":..,"tags":{..},"fields":{..},
// "time":..}, "tags" left out when empty, "time" when 0, members of "tags"
// and "fields" sorted by key.
//
// Protobuf-JSON form: the protobuf JSON mapping of the point's `PBPoint`
// with the schema's field names, zero values left out (a set oneof value
// always written), 64-bit integers as decimal strings, bytes as padded
// base64, Any values as {"@type":..., members of the packed message}.
//
// A protobuf-backed point (`kFlagProtobuf`) is written in the protobuf-JSON
// form, every other point in the plain form. Reading accepts either: the
// protobuf-JSON form first (strict: an unknown member fails it), then the
// plain form.
//
// Both forms are written with the Go-compatible writer, so < > & inside
// texts come out as \u003c \u003e \u0026.
//
// Thread-safety: pure functions over their arguments.

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/error.h"
#include "src/base/json/value.h"
#include "src/base/json_writer.h"
#include "src/base/result.h"
#include "src/point/option.h"
#include "src/point/point.h"
#include "src/point/val.h"

namespace quorvane::point {

// The plain form as a record.
struct JSONPoint {
  std::string measurement;
  std::map<std::string, std::string, std::less<>> tags;
  Dict fields;
  int64_t time = 0;  // Unix nanoseconds; 0: none

  // `NewPointDeprecated` of the record with `opts`, then the time when it is
  // not 0. Fails with "no fields" when `fields` is empty.
  base::Result<Point> ToPoint(std::span<const Option> opts = {}) const;
};

// Writes the point as one JSON value into `w`. Errors: an Any that cannot
// be resolved or unpacked (protobuf-JSON form), a NaN or infinite double
// (plain form). After an error the writer's text is unusable.
base::Error WriteJSON(base::JsonWriter& w, const Point& pt);
// The JSON text of the point.
base::Result<std::string> MarshalJSON(const Point& pt);

// Writes a plain value as the plain form writes a field's value: integers
// exact, floats in Go's form (a NaN or infinite one fails the writer),
// bytes as padded base64, lists as arrays, dicts as objects sorted by key.
void WritePlainValue(base::JsonWriter& w, const Value& v);

// A point as the console shows it, members in key order: "fields" (its
// non-tag values in plain form), "measurement", "tags" (text values; other
// tags as "") and, under `time_key`, its time in Unix nanoseconds.
void WriteDisplayObject(base::JsonWriter& w, const Point& pt,
                        std::string_view time_key);

// The protobuf-JSON form of the point's record, whatever its flags: compact,
// or indented by two spaces per level. On error no text is returned.
base::Result<std::string> PBJson(const Point& pt);
base::Result<std::string> PBJsonPretty(const Point& pt);

// Reads a point from JSON text in either form and replaces `*pt` (flags and
// record) on success; on failure `*pt` is unchanged and the plain reader's
// error is returned. Documents are read by the streaming reader, and by
// the tree readers where it refuses one, with the same results.
base::Error UnmarshalJSON(std::string_view data, Point* pt);
// The same from an already parsed JSON value.
base::Result<Point> PointFromJSON(const base::json::Value& j);

// A null element of a JSON array of points.
inline constexpr base::ErrorSentinel ErrNullPoint{"null point"};
// Reads a JSON array of points in either form into `*pts` (replaced; empty
// on failure). A null element is refused (wrapping ErrNullPoint):
//   json: null point at index 3
base::Error UnmarshalJSONPoints(std::string_view data, std::vector<Point>* pts);

// Parses JSON text; the error names the reason and position. Nesting deeper
// than base::json::kDefaultMaxDepth is refused:
//   json: invalid character '[' exceeded max depth
base::Result<base::json::Value> ParseJSONText(std::string_view text);

}  // namespace quorvane::point
