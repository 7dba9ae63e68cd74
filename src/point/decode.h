#pragma once

// The pooled decoder: one payload of line protocol, protobuf or JSON into
// checked points with their times fixed.
//
//   DecoderLease dec = GetDecoder({WithDecEncoding(Encoding::kProtobuf)});
//   std::vector<Point> pts;
//   QV_RETURN_IF_ERROR(dec->Decode(payload, &pts));
//
// Thread-safety: a Decoder belongs to one thread from get to put; the pool
// is thread-safe.

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <span>
#include <string_view>
#include <vector>

#include "src/base/error.h"
#include "src/base/pool.h"
#include "src/point/option.h"
#include "src/point/point.h"
#include "src/point/settings.h"

namespace quorvane::point {

// A payload time that does not fit in 64 bits once scaled to nanoseconds.
inline constexpr base::ErrorSentinel ErrTimeOutOfRange{
    "point time out of range"};

// A payload whose points would take more memory than a decoder allows for
// it (`DecodeMemoryBound`): refused rather than built.
inline constexpr base::ErrorSentinel ErrDecodeMemoryBound{
    "decoded points exceed the memory bound"};

// The most memory a decoder lets the points of a payload of `payload_bytes`
// take: 16 times the payload, and never less than 64 KiB, so that a short
// payload of a few small points is not refused.
inline constexpr size_t kDecodeMemoryFactor = 16;
inline constexpr size_t kMinDecodeMemoryBound = 64 << 10;
inline size_t DecodeMemoryBound(size_t payload_bytes) {
  const size_t n = payload_bytes * kDecodeMemoryFactor;
  return n < kMinDecodeMemoryBound ? kMinDecodeMemoryBound : n;
}
// The refusal: "<sentinel>: <n> bytes of <encoding> payload would take more
// than <bound> bytes of points".
base::Error DecodeMemoryBoundError(std::string_view encoding,
                                   size_t payload_bytes);

// Called with the decoded points after a successful decode.
using DecodeFn = std::function<base::Error(std::vector<Point>&)>;

// The precision a time value has by its magnitude: below 10^10 seconds,
// below 10^13 milliseconds, below 10^16 microseconds, else nanoseconds;
// negative values count as seconds.
Precision DetectTimestampPrecision(int64_t t);

// `t` in units of `p` as nanoseconds (automatic detection for kAuto; days
// and weeks scaled as such; values outside 0..8 unchanged).
// ErrTimeOutOfRange (wrapped) when the result does not fit.
base::Result<int64_t> ScaleTime(int64_t t, Precision p);

class Decoder {
 public:
  // Decodes `data` under construction settings made from `opts` into
  // `*pts` (replaced). On a failed decode `*pts` is empty; when only the
  // decoder's callback fails, `*pts` holds the points and its error is
  // returned. A failed line-protocol decode returns a short error and keeps
  // the full one in `DetailedError`.
  base::Error Decode(std::string_view data, std::vector<Point>* pts,
                     std::span<const Option> opts);
  base::Error Decode(std::string_view data, std::vector<Point>* pts,
                     std::initializer_list<Option> opts = {}) {
    return Decode(data, pts,
                  std::span<const Option>(opts.begin(), opts.size()));
  }

  const base::Error& DetailedError() const { return detailed_error_; }

  void Reset();

  void set_encoding(Encoding e) { enc_ = e; }
  void set_fn(DecodeFn fn) { fn_ = std::move(fn); }
  void set_streaming(bool on) { streaming_ = on; }

 private:
  base::Error DoDecode(std::string_view data, const Cfg& cfg,
                       std::vector<Point>* pts, std::vector<bool>* has_time,
                       bool* checked);

  Encoding enc_ = Encoding::kLineProtocol;
  DecodeFn fn_;
  bool streaming_ = false;
  base::Error detailed_error_;
};

using DecOption = std::function<void(Decoder&)>;
DecOption WithDecEncoding(Encoding e);
DecOption WithDecFn(DecodeFn fn);
// Protobuf payloads through the streaming reader.
DecOption WithDecStreaming(bool on);

using DecoderLease = base::Pool<Decoder>::Lease;
DecoderLease GetDecoder(std::initializer_list<DecOption> opts = {});
DecoderLease GetDecoder(std::span<const DecOption> opts);
inline void PutDecoder(DecoderLease dec) { dec.reset(); }

}  // namespace quorvane::point
