/*
 * Converts points into one push request, with the category choosing the event shape. Metrics emits
 * a gauge event for each numeric field, while logs and traces get one event per point, filled by
 * Fields. Both paths share the timestamp made in Request, and FillValue maps a stored value to the
 * protobuf value type. An error on one point discards the whole request, including events already
 * added.
 */
#include "src/protocol/vector/encode.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <type_traits>
#include <variant>

#include "src/base/error.h"
#include "src/point/kvs.h"
#include "src/point/text.h"

namespace quorvane::protocol::vector {
namespace {

// Every integer in this range is exact as a double.
constexpr int64_t kExactLimit = int64_t{1} << 53;

// Protobuf wants nanos from 0 to 999,999,999 even before 1970, but C++ division truncates toward
// zero. For -1 it gives 0 seconds and -1 nanos, corrected to -1 seconds and 999,999,999 nanos.
google::protobuf::Timestamp TimeStamp(int64_t unix_nano) {
  int64_t seconds = unix_nano / 1'000'000'000;
  int64_t nanos = unix_nano % 1'000'000'000;
  if (nanos < 0) {
    nanos += 1'000'000'000;
    --seconds;
  }
  google::protobuf::Timestamp ts;
  ts.set_seconds(seconds);
  ts.set_nanos(static_cast<int32_t>(nanos));
  return ts;
}

// An integer or unsigned field whose value a double would round.
bool Inexact(const point::Field& f) {
  // 2^53 itself passes; 2^53 + 1 has no exact double and is reported.
  if (const auto* i = std::get_if<point::Field_I>(&f.val)) {
    return i->i < -kExactLimit || i->i > kExactLimit;
  }
  if (const auto* u = std::get_if<point::Field_U>(&f.val)) {
    return u->u > static_cast<uint64_t>(kExactLimit);
  }
  return false;
}

void Raw(std::string bytes, ::event::Value* out) {
  out->set_raw_bytes(std::move(bytes));
}

base::Error Metrics(const point::Point& pt,
                    const google::protobuf::Timestamp& ts,
                    ::vector::PushEventsRequest* req) {
  for (const point::Field& f : pt.KVs()) {
    if (f.is_tag) continue;
    const point::NumericField n = point::NumericValue(pt, f.key);
    // Fields without a numeric reading are skipped without an error; Request notices when nothing
    // at all was produced.
    if (!n.found) continue;
    // Tests the stored integer, since the rounding can no longer be seen in the double.
    if (Inexact(f)) return base::Error::New(std::string(kInexactGauge));
    if (!std::isfinite(n.value)) {
      return base::Error::New(std::string(kNonFiniteGauge));
    }
    ::event::Metric* m = req->add_events()->mutable_metric();
    // A field called "value" takes the point's name alone: for a point "cpu" it gives "cpu", while
    // "idle" gives "cpu_idle".
    m->set_name(f.key == "value" ? pt.Name() : pt.Name() + "_" + f.key);
    *m->mutable_timestamp() = ts;
    // Going through a map lets the last tag with a repeated key win; adding straight to tags_v2
    // would append a second value under that key.
    std::map<std::string_view, std::string_view> tags;
    for (const point::Field& t : pt.KVs()) {
      if (t.is_tag) tags[t.key] = point::TagText(t);
    }
    auto* tags_v2 = m->mutable_tags_v2();
    for (const auto& [key, value] : tags) {
      (*tags_v2)[std::string(key)].add_values()->set_value(std::string(value));
    }
    m->set_kind(::event::Metric::Absolute);
    m->mutable_gauge()->set_value(n.value);
  }
  return base::Error();
}

void Fields(const point::Point& pt, const google::protobuf::Timestamp& ts,
            google::protobuf::Map<std::string, ::event::Value>* out) {
  // Tags go in first so that a field with the same key replaces the tag.
  for (const point::Field& f : pt.KVs()) {
    if (f.is_tag) Raw(std::string(point::TagText(f)), &(*out)[f.key]);
  }
  for (const point::Field& f : pt.KVs()) {
    if (f.is_tag) continue;
    ::event::Value& v = (*out)[f.key];
    // The entry may already hold a tag or an earlier field under this key.
    v.Clear();
    FillValue(point::Raw(f), &v);
  }
  // Added last and only when absent, so a point's own "timestamp" or "measurement" key is kept.
  if (!out->contains("timestamp")) *(*out)["timestamp"].mutable_timestamp() = ts;
  if (!out->contains("measurement")) Raw(pt.Name(), &(*out)["measurement"]);
}

}  // namespace

void FillValue(const point::Value& v, ::event::Value* out) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        // Must precede the integer branches: bool is an integral type and would be sent as a
        // number.
        if constexpr (std::is_same_v<T, bool>) {
          out->set_boolean(x);
        } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
          out->set_integer(x);
        } else if constexpr (std::is_integral_v<T>) {
          // The message's integer is signed. A larger value such as 2^63 goes out as the decimal
          // text "9223372036854775808" instead of turning negative.
          if (static_cast<uint64_t>(x) <=
              static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
            out->set_integer(static_cast<int64_t>(x));
          } else {
            Raw(std::to_string(x), out);
          }
        } else if constexpr (std::is_floating_point_v<T>) {
          out->set_float_(x);
        } else if constexpr (std::is_same_v<T, std::string>) {
          Raw(x, out);
        } else if constexpr (std::is_same_v<T, point::Bytes>) {
          Raw(x.data, out);
        } else {
          Raw(point::ValueText(v), out);
        }
      },
      v.variant());
}

base::Result<::vector::PushEventsRequest> Request(
    std::string_view category, std::span<const point::Point> points) {
  ::vector::PushEventsRequest req;
  for (const point::Point& pt : points) {
    const google::protobuf::Timestamp ts = TimeStamp(pt.UnixNano());
    if (category == "metric") {
      QV_RETURN_IF_ERROR(Metrics(pt, ts, &req));
    } else if (category == "logging") {
      ::event::Value* value = req.add_events()->mutable_log()->mutable_value();
      Fields(pt, ts, value->mutable_map()->mutable_fields());
    } else if (category == "tracing") {
      Fields(pt, ts, req.add_events()->mutable_trace()->mutable_fields());
    } else {
      return base::Error::New(std::string(kUnsupportedCategory));
    }
  }
  // No points give an empty request, not an error. Only metrics can reach this with points
  // present, as the other categories add an event for each one.
  if (!points.empty() && req.events_size() == 0) {
    return base::Error::New(std::string(kNoMetrics));
  }
  return req;
}

}  // namespace quorvane::protocol::vector
