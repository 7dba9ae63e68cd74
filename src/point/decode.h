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

#include "src/base/budget.h"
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
// take, `fielded` of them carrying at least one field: 16 times the payload
// plus `kDecodeMemoryPerPoint` for each such point, and never less than
// 64 KiB. A point costs its records whatever its size, so a payload of small
// real points (a name and one short field, a dozen bytes each) would break a
// bound on the payload alone; only points that carry a field get the
// allowance, so a payload of empty points (`{}`, empty records) is still held
// to 16 times its size, and no payload can take more than about 70 times
// (a point with a field takes at least 5 bytes in any encoding).
inline constexpr size_t kDecodeMemoryFactor = 16;
inline constexpr size_t kMinDecodeMemoryBound = 64 << 10;
// The records of one point: the point, the record the copying protobuf
// reader holds beside it, one field and the heap block of its list.
inline constexpr size_t kDecodeMemoryPerPoint =
    sizeof(Point) + sizeof(PBPoint) + sizeof(Field) + 16;
inline size_t DecodeMemoryBound(size_t payload_bytes, size_t fielded = 0) {
  const size_t n =
      payload_bytes * kDecodeMemoryFactor + fielded * kDecodeMemoryPerPoint;
  return n < kMinDecodeMemoryBound ? kMinDecodeMemoryBound : n;
}
// The refusal: "<sentinel>: <n> bytes of <encoding> payload would take more
// than <bound> bytes of points", the bound counting the points with a field
// read up to the refusal.
base::Error DecodeMemoryBoundError(std::string_view encoding,
                                   size_t payload_bytes, size_t fielded = 0);

// Counts what a decoder builds for one payload against that bound: the
// points' heap, and their records as the slots of the list they go to.
// With a charge (the caller's share of a memory budget), the same count is
// drawn from it as the points are built, a step at a time; a refused draw
// stops the decode with the charge's error.
class DecodeMemoryMeter {
 public:
  explicit DecodeMemoryMeter(size_t payload_bytes,
                             base::ByteCharge* charge = nullptr)
      : payload_bytes_(payload_bytes), charge_(charge) {}

  // What the next point's heap may take, as if it carries a field, before
  // it goes to `out`; at least 1.
  size_t Room(const std::vector<Point>& out) const;
  // Counts `pt`, about to go to `out`; false once the points are over the
  // bound.
  bool Add(const Point& pt, const std::vector<Point>& out);
  // Counts a point refused while it was built for taking more than `Room`.
  void AddRefused() { ++fielded_; }

  base::Error Refusal(std::string_view encoding) const {
    if (!charge_err_.ok()) return charge_err_;
    return DecodeMemoryBoundError(encoding, payload_bytes_, fielded_);
  }

 private:
  // Draws what `need` passes of the charge; false once refused.
  bool Charge(size_t need);

  size_t payload_bytes_;
  size_t heap_ = 0;
  size_t fielded_ = 0;
  base::ByteCharge* charge_ = nullptr;
  size_t charged_ = 0;
  base::Error charge_err_;
};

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
  // Line-protocol and (not streamed) protobuf payloads draw the memory of
  // their points from `charge` as they are built; null draws nothing.
  void set_charge(base::ByteCharge* charge) { charge_ = charge; }

 private:
  base::Error DoDecode(std::string_view data, const Cfg& cfg,
                       std::vector<Point>* pts, std::vector<bool>* has_time,
                       bool* checked);

  Encoding enc_ = Encoding::kLineProtocol;
  DecodeFn fn_;
  bool streaming_ = false;
  base::ByteCharge* charge_ = nullptr;
  base::Error detailed_error_;
};

using DecOption = std::function<void(Decoder&)>;
DecOption WithDecEncoding(Encoding e);
DecOption WithDecFn(DecodeFn fn);
// Protobuf payloads through the streaming reader.
DecOption WithDecStreaming(bool on);
// Points' memory drawn from `charge` (see Decoder::set_charge).
DecOption WithDecCharge(base::ByteCharge* charge);

using DecoderLease = base::Pool<Decoder>::Lease;
DecoderLease GetDecoder(std::initializer_list<DecOption> opts = {});
DecoderLease GetDecoder(std::span<const DecOption> opts);
inline void PutDecoder(DecoderLease dec) { dec.reset(); }

}  // namespace quorvane::point
