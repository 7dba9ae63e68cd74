#pragma once

// Points to the Vector event protocol's push request: one log or trace event
// per point, one absolute gauge per numeric field of a metric point.
//
// Thread-safety: pure functions; each call builds its own messages.

#include <span>
#include <string_view>

#include "event.pb.h"
#include "src/base/result.h"
#include "src/point/point.h"
#include "vector.pb.h"

namespace quorvane::protocol::vector {

// The encoder's refusals (plain errors with these texts).
inline constexpr std::string_view kInexactGauge =
    "Vector Gauge 数值超出精确整数范围";
inline constexpr std::string_view kNonFiniteGauge = "Vector Gauge 数值必须有限";
inline constexpr std::string_view kUnsupportedCategory =
    "Vector 不支持此数据类型";
inline constexpr std::string_view kNoMetrics = "没有可发送的 Vector 数值指标";

// Sets `out` to the Vector form of `v`: integers that fit int64 as
// integers, doubles as floats, booleans as booleans, text and bytes as raw
// bytes, and everything else (larger unsigned integers, lists, maps, no
// value) as the raw bytes of its default text form. Never fails.
void FillValue(const point::Value& v, ::event::Value* out);

// The push request of the category ("logging", "metric", "tracing") for
// `points`; either the whole request or an error. No points: an empty
// request.
base::Result<::vector::PushEventsRequest> Request(
    std::string_view category, std::span<const point::Point> points);

}  // namespace quorvane::protocol::vector
