#pragma once

// Turns the raw data of a queued batch into points.
//
// Formats:
//   "points"    a JSON array of points in the point model's JSON forms
//   "protobuf"  one point protobuf message (PBPoints)
//   "json"      one JSON value: an array of records, or one record
//   "ndjson"    one JSON record per line
//   "text", ""  one text record per line
// Point formats keep each point's own name and time. Record formats build
// one point per record, named by the caller's measurement ("quorvane" when
// empty) and stamped with the batch's receipt time (the clock's wall time
// when the batch has none). A record object gives one field per member
// (null members left out; numbers as int when their text is a decimal
// integer, else float; nested values as their compact JSON text) and,
// unless it has a "message" member, a "message" field holding the whole
// record's compact JSON text; a text record gives a "message" field. Every
// batch tag is then set on every point, replacing a key/value of its key.
//
// Bounds: at most 10000 records, lines of at most 1 MiB with their line
// end, JSON nested at most 1000 levels.
//
// Thread-safety: pure apart from the point model's pools.

#include <cstddef>
#include <string_view>
#include <vector>

#include "src/base/clock.h"
#include "src/base/error.h"
#include "src/base/result.h"
#include "src/model/batch_limits.h"
#include "src/model/model.h"
#include "src/point/point.h"

namespace quorvane::pipeline {

inline constexpr size_t kMaxRecords = model::kMaxBatchRecords;
inline constexpr size_t kMaxLineBytes = model::kMaxBatchLineBytes;
// The name of record points when the caller gives none.
inline constexpr std::string_view kDefaultMeasurement = "quorvane";

inline constexpr base::ErrorSentinel ErrNullPoint{"数据点不能为空"};
inline constexpr base::ErrorSentinel ErrTooManyRecords{"单批记录超过 10000"};
inline constexpr base::ErrorSentinel ErrTrailingData{
    "JSON 记录后包含额外数据；多条记录请使用数组或 NDJSON"};
inline constexpr base::ErrorSentinel ErrRecordKind{
    "JSON 记录必须是对象或字符串"};
// A line longer than kMaxLineBytes with its line end.
inline constexpr base::ErrorSentinel ErrLineTooLong{
    "bufio.Scanner: token too long"};

// The batch's points; reads Format, Data, Tags and ReceivedAt.
base::Result<std::vector<point::Point>> Decode(
    std::string_view measurement, const model::Batch& batch,
    const base::Clock& clock = base::SystemClock());

}  // namespace quorvane::pipeline
