/*
 * Does the arithmetic of point times: rounding to a step, the 13-byte binary form and the
 * conversion of timestamps by precision name. Rounding is computed in 128 bits from the zero time
 * and narrowed back to 64 bits at the end. SafeCalcTime multiplies with an overflow check and then
 * passes the product through CheckTime.
 */
#include "src/models/time.h"

#include <optional>

namespace quorvane::models {
namespace {

// Nanoseconds from the zero time (year 1) to the Unix epoch.
constexpr __int128 kZeroToEpoch =
    static_cast<__int128>(62135596800) * 1000000000;

std::optional<int64_t> Narrow(__int128 v) {
  if (v < INT64_MIN || v > INT64_MAX) return std::nullopt;
  return static_cast<int64_t>(v);
}

}  // namespace

Time Time::Truncate(Nanos d) const {
  if (d.count() <= 0 || !set_) return *this;
  __int128 since_zero = kZeroToEpoch + nanos_;  // always positive here
  // Counting from year 1 keeps the remainder non-negative before the epoch: for -1 ns and a step
  // of 1 s it is 999999999, so the result is -1000000000.
  __int128 r = since_zero % d.count();
  std::optional<int64_t> v = Narrow(static_cast<__int128>(nanos_) - r);
  if (!v) return *this;
  Time t = *this;
  t.nanos_ = *v;
  return t;
}

Time Time::Round(Nanos d) const {
  if (d.count() <= 0 || !set_) return *this;
  __int128 since_zero = kZeroToEpoch + nanos_;
  __int128 r = since_zero % d.count();
  __int128 out = static_cast<__int128>(nanos_) - r;
  // For 1500 and a step of 1000, r is 500 and 500 + 500 reaches the step, so 1000 becomes 2000.
  if (r + r >= d.count()) out += d.count();
  std::optional<int64_t> v = Narrow(out);
  if (!v) return *this;
  Time t = *this;
  t.nanos_ = *v;
  return t;
}

void Time::AppendBinary(std::string* out) const {
  out->push_back(set_ ? 1 : 0);
  uint64_t n = static_cast<uint64_t>(nanos_);
  for (int shift = 56; shift >= 0; shift -= 8) {
    out->push_back(static_cast<char>((n >> shift) & 0xff));
  }
  uint32_t o = static_cast<uint32_t>(offset_);
  for (int shift = 24; shift >= 0; shift -= 8) {
    out->push_back(static_cast<char>((o >> shift) & 0xff));
  }
}

base::Result<Time> Time::FromBinary(std::string_view b) {
  if (b.size() != 13 || (b[0] != 0 && b[0] != 1)) {
    return base::Error::New("time: invalid binary form");
  }
  uint64_t n = 0;
  for (int i = 1; i <= 8; ++i) n = (n << 8) | static_cast<unsigned char>(b[i]);
  uint32_t o = 0;
  for (int i = 9; i <= 12; ++i) o = (o << 8) | static_cast<unsigned char>(b[i]);
  if (b[0] == 0) {
    // The zero time has a single encoding, all 13 bytes zero.
    if (n != 0 || o != 0) return base::Error::New("time: invalid binary form");
    return Time();
  }
  return FromUnixNano(static_cast<int64_t>(n),
                      std::chrono::seconds(static_cast<int32_t>(o)));
}

int64_t PrecisionMultiplier(std::string_view precision) {
  if (precision == "h") return 3600000000000;
  if (precision == "m") return 60000000000;
  if (precision == "s") return 1000000000;
  if (precision == "ms") return 1000000;
  if (precision == "u") return 1000;
  return 1;
}

Time TruncateForPrecision(Time t, std::string_view precision) {
  int64_t m = PrecisionMultiplier(precision);
  if (m == 1) return t;
  return t.Truncate(Time::Nanos(m));
}

base::Result<Time> SafeCalcTime(int64_t timestamp, std::string_view precision) {
  int64_t m = PrecisionMultiplier(precision);
  int64_t nanos = 0;
  // A timestamp of 0 or 1 cannot overflow; neither can a multiplier of 1.
  if (timestamp == kMinNanoTime && m != 1) return ErrTimeOutOfRange;
  // With "s", 9223372036 still fits, while 9223372037 overflows.
  if (__builtin_mul_overflow(timestamp, m, &nanos)) return ErrTimeOutOfRange;
  Time t = Time::FromUnixNano(nanos);
  // With a multiplier of 1 nothing overflows, so this check is what refuses INT64_MAX and the two
  // smallest counts.
  if (base::Error err = CheckTime(t); !err.ok()) return err;
  return t;
}

// The zero time passes, as its count is 0.
base::Error CheckTime(Time t) {
  if (t.UnixNano() < kMinNanoTime || t.UnixNano() > kMaxNanoTime) {
    return ErrTimeOutOfRange;
  }
  return {};
}

}  // namespace quorvane::models
