/*
 * Turns a compressed body into a protobuf message, and brings native histograms into one float
 * form that can be checked and walked. Decoding stands apart from the histogram half, where the
 * order of calls matters: ToFloat makes the counts absolute, Validate must accept the result, and
 * then ForEachBucket may run. Bound shifts by the schema and Walk stops quietly when counts run
 * out, so neither reports a malformed histogram itself. No state is kept between calls.
 */
#include "src/protocol/prometheus/remote_write.h"

#include <snappy.h>

#include <fmt/format.h>

#include <cfloat>
#include <cmath>

namespace quorvane::protocol::prometheus {
namespace {

using base::Error;

// The range keeps the shifts in Bound small: schema 8 splits each power of two into 256 buckets,
// while at schema -4 one bucket spans a factor of 2^16.
constexpr int32_t kMinSchema = -4;
constexpr int32_t kMaxSchema = 8;

std::vector<Span> Spans(
    const google::protobuf::RepeatedPtrField<::prometheus::BucketSpan>& in) {
  std::vector<Span> out;
  out.reserve(static_cast<size_t>(in.size()));
  for (const ::prometheus::BucketSpan& s : in) {
    out.push_back(Span{s.offset(), s.length()});
  }
  return out;
}

// Each delta is relative to the bucket before it, across span borders too: 3, -1, 2 becomes 3, 2,
// 4.
std::vector<double> FromDeltas(
    const google::protobuf::RepeatedField<int64_t>& deltas) {
  std::vector<double> out;
  out.reserve(static_cast<size_t>(deltas.size()));
  int64_t at = 0;
  for (int64_t d : deltas) {
    // Added as unsigned because signed overflow is undefined. A total that wraps below zero comes
    // out as a negative count, which CheckSide rejects.
    at = static_cast<int64_t>(static_cast<uint64_t>(at) +
                              static_cast<uint64_t>(d));
    out.push_back(static_cast<double>(at));
  }
  return out;
}

Error CheckSide(std::string_view side, const std::vector<Span>& spans,
                const std::vector<double>& counts) {
  // Summed in 64 bits: lengths are 32-bit, and a wrapped sum could match a short count list.
  uint64_t need = 0;
  for (size_t i = 0; i < spans.size(); ++i) {
    // The first offset is a starting index and may be negative. Later ones are gaps after the
    // previous span, so a negative one would revisit indexes.
    if (i > 0 && spans[i].offset < 0) {
      return Error::New(fmt::format("{} span {} has negative offset {}", side,
                                    i + 1, spans[i].offset));
    }
    need += spans[i].length;
  }
  if (need != counts.size()) {
    return Error::New(fmt::format("{} spans name {} buckets, {} given", side,
                                  need, counts.size()));
  }
  for (size_t i = 0; i < counts.size(); ++i) {
    if (counts[i] < 0) {
      return Error::New(fmt::format("{} bucket {} has negative count {}", side,
                                    i + 1, counts[i]));
    }
  }
  return Error();
}

// The upper bound of bucket `idx` at `schema`: 2^(idx * 2^-schema); the
// last finite bucket ends at the largest double.
double Bound(int64_t idx, int32_t schema) {
  if (schema < 0) {
    // Each step multiplies the bound by 2^(2^-schema): at schema -2, index 3 gives exponent 12 and
    // the bound 4096.
    const int64_t exp = idx * (int64_t{1} << -schema);
    if (exp == 1024) return DBL_MAX;
    if (exp > 1024) return INFINITY;
    // Far below the smallest subnormal, so the result is zero anyway; leaving here also keeps the
    // exponent within int for ldexp.
    if (exp < -1100) return 0;
    return std::ldexp(1.0, static_cast<int>(exp));
  }
  const int64_t per = int64_t{1} << schema;
  // Mask and shift split the index into a fraction and a whole power, rounding down for negative
  // indexes too. At schema 1, index -1 gives fraction 1 and exp 0, so the bound is sqrt(2)/2,
  // about 0.707.
  const int64_t frac_idx = idx & (per - 1);
  const int64_t exp = (idx >> schema) + 1;
  const double frac =
      std::exp2(static_cast<double>(frac_idx) / static_cast<double>(per)) / 2;
  if (frac_idx == 0 && exp == 1025) return DBL_MAX;
  if (exp > 1025) return INFINITY;
  if (exp < -1100) return 0;
  return std::ldexp(frac, static_cast<int>(exp));
}

// Calls `visit(index, count)` for the buckets of one side in index order.
template <typename Visit>
void Walk(const std::vector<Span>& spans, const std::vector<double>& counts,
          Visit visit) {
  int64_t idx = 0;
  size_t at = 0;
  for (size_t i = 0; i < spans.size(); ++i) {
    // After a span, idx already stands one past its last bucket, so the offset counts skipped
    // buckets: {-1,1},{1,1} visits -1 and then 1.
    idx += spans[i].offset;
    for (uint32_t j = 0; j < spans[i].length && at < counts.size(); ++j) {
      visit(idx, counts[at++]);
      ++idx;
    }
  }
}

}  // namespace

base::Result<::prometheus::WriteRequest> DecodeRemoteWrite(
    std::string_view body) {
  size_t n = 0;
  if (!snappy::GetUncompressedLength(body.data(), body.size(), &n)) {
    return Error::New("snappy: corrupt input");
  }
  if (n > kMaxRemoteWriteBytes) return ErrRemoteWriteTooLarge;
  std::string raw;
  // The length check read just the header, so a damaged block can still fail here.
  if (!snappy::Uncompress(body.data(), body.size(), &raw)) {
    return Error::New("snappy: corrupt input");
  }
  if (raw.size() > kMaxRemoteWriteBytes) return ErrRemoteWriteTooLarge;
  ::prometheus::WriteRequest req;
  if (!req.ParseFromString(raw)) {
    return Error::New("proto: cannot parse invalid wire-format data");
  }
  return req;
}

FloatHistogram ToFloat(const ::prometheus::Histogram& h) {
  FloatHistogram f;
  f.schema = h.schema();
  f.zero_threshold = h.zero_threshold();
  f.sum = h.sum();
  f.timestamp_ms = h.timestamp();
  f.positive_spans = Spans(h.positive_spans());
  f.negative_spans = Spans(h.negative_spans());
  // The form of the total count decides which zero count and bucket lists are read; those of the
  // other form are ignored.
  if (h.has_count_float()) {
    f.count = h.count_float();
    f.zero_count = h.zero_count_float();
    f.positive.assign(h.positive_counts().begin(), h.positive_counts().end());
    f.negative.assign(h.negative_counts().begin(), h.negative_counts().end());
  } else {
    f.count = static_cast<double>(h.count_int());
    f.zero_count = static_cast<double>(h.zero_count_int());
    f.positive = FromDeltas(h.positive_deltas());
    f.negative = FromDeltas(h.negative_deltas());
  }
  return f;
}

base::Error Validate(const FloatHistogram& h) {
  if (h.schema < kMinSchema || h.schema > kMaxSchema) {
    return Error::New(fmt::format("schema {} outside {}..{}", h.schema,
                                  kMinSchema, kMaxSchema));
  }
  QV_RETURN_IF_ERROR(CheckSide("negative", h.negative_spans, h.negative));
  QV_RETURN_IF_ERROR(CheckSide("positive", h.positive_spans, h.positive));
  if (h.zero_count < 0) {
    return Error::New(fmt::format("negative zero count {}", h.zero_count));
  }
  if (h.count < 0) return Error::New(fmt::format("negative count {}", h.count));
  return Error();
}

void ForEachBucket(const FloatHistogram& h,
                   const std::function<void(double, double)>& visit) {
  // Negative buckets from the most negative up: the highest index first,
  // each ending at minus the bound of the index below it.
  std::vector<std::pair<int64_t, double>> neg;
  neg.reserve(h.negative.size());
  // Walk yields ascending indexes, so this side is collected first and then read backwards.
  Walk(h.negative_spans, h.negative,
       [&](int64_t idx, double c) { neg.emplace_back(idx, c); });
  for (auto it = neg.rbegin(); it != neg.rend(); ++it) {
    // At schema 1, index 1 ends at -1 and index 0 at about -0.707.
    visit(-Bound(it->first - 1, h.schema), it->second);
  }
  if (h.zero_count > 0) visit(h.zero_threshold, h.zero_count);
  Walk(h.positive_spans, h.positive,
       [&](int64_t idx, double c) { visit(Bound(idx, h.schema), c); });
}

}  // namespace quorvane::protocol::prometheus
