#pragma once

// The receiving side of remote write: the snappy block with its declared
// length checked before anything is allocated, the WriteRequest message,
// and the native histograms of its series in float form with the
// iteration over all their buckets from the lowest up.
//
// Thread-safety: pure.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "prometheus/remote.pb.h"
#include "src/base/error.h"
#include "src/base/result.h"

namespace quorvane::protocol::prometheus {

// The most a decoded remote-write body may hold.
inline constexpr size_t kMaxRemoteWriteBytes = size_t{32} << 20;

inline constexpr base::ErrorSentinel ErrRemoteWriteTooLarge{
    "remote write 数据过大"};

// The snappy block decoded (its header's length over the limit:
// ErrRemoteWriteTooLarge before decoding) and read as a WriteRequest.
base::Result<::prometheus::WriteRequest> DecodeRemoteWrite(
    std::string_view body);

struct Span {
  int32_t offset = 0;
  uint32_t length = 0;
};

// A native histogram with absolute float counts.
struct FloatHistogram {
  int32_t schema = 0;
  double zero_threshold = 0;
  double zero_count = 0;
  double count = 0;
  double sum = 0;
  std::vector<Span> positive_spans;
  std::vector<double> positive;
  std::vector<Span> negative_spans;
  std::vector<double> negative;
  int64_t timestamp_ms = 0;
};

// Integer histograms have their deltas summed; float ones are copied.
FloatHistogram ToFloat(const ::prometheus::Histogram& h);

// Nil for a histogram the bucket iteration can walk: a known schema,
// spans after the first not going back, as many counts as the spans
// name, no negative count.
base::Error Validate(const FloatHistogram& h);

// Every bucket of a valid histogram from the lowest upper bound up:
// negative buckets, the zero bucket when it counted anything, positive
// buckets; `visit` gets the bucket's upper bound and count.
void ForEachBucket(const FloatHistogram& h,
                   const std::function<void(double upper, double count)>& visit);

}  // namespace quorvane::protocol::prometheus
