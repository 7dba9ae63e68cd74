#pragma once

// The pooled encoder: points into payloads of line protocol, protobuf
// (`PBPoints`) or JSON.
//
//   EncoderLease enc = GetEncoder({WithEncEncoding(Encoding::kProtobuf),
//                                  WithEncBatchBytes(4 << 20)});
//   QV_ASSIGN_OR_RETURN(std::vector<std::string> payloads, enc->Encode(pts));
//
// `Encode` makes whole payloads; `EncodeV2` and `Next` fill a caller's
// buffer part by part.
//
// Thread-safety: an Encoder belongs to one thread from get to put; the pool
// is thread-safe.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/base/error.h"
#include "src/base/pool.h"
#include "src/base/result.h"
#include "src/point/point.h"
#include "src/point/settings.h"

namespace quorvane::point {

// The caller's buffer cannot hold the next part.
inline constexpr base::ErrorSentinel ErrTooSmallBuffer{"too small buffer"};

// Called once per payload with the number of points it carries and its
// bytes (valid during the call only); an error ends the encoding.
using EncodeFn = std::function<base::Error(int, std::string_view)>;

class Encoder {
 public:
  Encoder();

  // Splits `pts` into payloads (see encode.cc for the rules) and returns
  // them in point order; each belongs to the caller. The first error of a
  // payload (including the callback's) fails the call with no payloads.
  base::Result<std::vector<std::string>> Encode(std::span<const Point> pts);

  // Hands over the points for `Next`. REQUIRES: they outlive the use of
  // `Next`. Neither the counters nor the read position are reset.
  void EncodeV2(std::span<const Point> pts) { pts_ = pts; }
  // Writes the next part into the front of `buf` and returns it with true;
  // false when nothing is left or an error is stored in `LastErr`.
  // Line protocol and protobuf only.
  std::pair<std::string_view, bool> Next(std::span<char> buf);

  const base::Error& LastErr() const { return last_err_; }
  int64_t SkippedPoints() const { return skipped_pts_; }
  int64_t TotalPoints() const { return total_pts_; }
  int64_t LastTrimmed() const { return trimmed_pts_; }

  std::string String() const;

  // Back to the state of a new encoder with the default encoding.
  void Reset();

  // Settings; the options below call these.
  void set_encoding(Encoding e) { enc_ = e; }
  void set_fn(EncodeFn fn) { fn_ = std::move(fn); }
  void set_batch_bytes(int64_t n) { bytes_size_ = n; }
  void set_batch_size(int64_t n) { batch_size_ = n; }
  void set_ignore_large_point(bool on) { ignore_large_point_ = on; }

 private:
  base::Result<std::string> Payload(std::span<const Point> batch);
  std::pair<std::string_view, bool> NextProtobuf(std::span<char> buf);
  std::pair<std::string_view, bool> NextLineProtocol(std::span<char> buf);

  std::span<const Point> pts_;
  int64_t bytes_size_ = 0;
  int64_t batch_size_ = 0;
  int64_t total_bytes_ = 0;
  int64_t total_pts_ = 0;
  int64_t trimmed_pts_ = 0;
  size_t last_pts_idx_ = 0;
  int64_t skipped_pts_ = 0;
  int64_t parts_ = 0;
  base::Error last_err_;
  std::string lp_point_buf_;
  EncodeFn fn_;
  Encoding enc_;
  bool ignore_large_point_ = false;
};

using EncOption = std::function<void(Encoder&)>;
EncOption WithEncEncoding(Encoding e);
EncOption WithEncFn(EncodeFn fn);
// Approximate payload size in bytes; 0: no byte limit.
EncOption WithEncBatchBytes(int64_t n);
// Points per payload when there is no byte limit; 0: all in one.
EncOption WithEncBatchSize(int64_t n);
// `Next` drops a point that can never fit instead of failing.
EncOption WithEncIgnoreLargePoint(bool on);

using EncoderLease = base::Pool<Encoder>::Lease;
// An encoder from the pool (or a new one) with the options applied in
// order; ending the lease resets it and returns it to the pool.
EncoderLease GetEncoder(std::initializer_list<EncOption> opts = {});
EncoderLease GetEncoder(std::span<const EncOption> opts);
inline void PutEncoder(EncoderLease enc) { enc.reset(); }

}  // namespace quorvane::point
