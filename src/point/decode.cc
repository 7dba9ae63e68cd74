/*
 * Turns one payload into a list of points whose times are in nanoseconds. A leased decoder first
 * builds the points with the reader for its encoding, then a single pass fixes times, runs the
 * check and the memory count where the reader has not, and lets a per-point callback replace or
 * drop points. The list is compacted during that pass and handed to the decoder's own callback
 * last. DecodeMemoryMeter keeps the running count for readers that build point by point, against
 * both the payload's bound and an optional shared charge.
 */
#include "src/point/decode.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "fmt/format.h"
#include "src/base/clock.h"
#include "src/point/check.h"
#include "src/point/encoding.h"
#include "src/point/json.h"
#include "src/point/lp.h"
#include "src/point/pb_stream.h"
#include "src/point/point_pb.h"

namespace quorvane::point {
namespace {

using base::Error;

base::Pool<Decoder>& DecoderPool() {
  // Never destroyed: leases may end during process exit.
  static auto* pool =
      new base::Pool<Decoder>([] { return std::make_unique<Decoder>(); },
                              [](Decoder& d) { d.Reset(); });
  return *pool;
}

constexpr int64_t kSecond = 1'000'000'000;

// Nanoseconds in one unit of `p`. kAuto also lands in the default and gives 1, so ScaleTime
// resolves it to a real unit before calling.
int64_t Factor(Precision p) {
  switch (p) {
    case Precision::kMicrosecond:
      return 1'000;
    case Precision::kMillisecond:
      return 1'000'000;
    case Precision::kSecond:
      return kSecond;
    case Precision::kMinute:
      return 60 * kSecond;
    case Precision::kHour:
      return 3600 * kSecond;
    case Precision::kDay:
      return 86400 * kSecond;
    case Precision::kWeek:
      return 7 * 86400 * kSecond;
    default:
      return 1;
  }
}

std::string_view PrecisionName(Precision p) {
  return p == Precision::kAuto ? std::string_view("auto") : String(p);
}

}  // namespace

// Wraps the sentinel so that callers can match it with base::Is whatever the text says.
base::Error DecodeMemoryBoundError(std::string_view encoding,
                                   size_t payload_bytes, size_t fielded) {
  return Error::Wrap(
      fmt::format("{}: {} bytes of {} payload would take more than {} bytes "
                  "of points",
                  ErrDecodeMemoryBound.text, payload_bytes, encoding,
                  DecodeMemoryBound(payload_bytes, fielded)),
      ErrDecodeMemoryBound);
}

namespace {

// The slots `v` has once one more element is in: its capacity, or what it
// grows to (twice its size) when full.
size_t SlotsAfterPush(const std::vector<Point>& v) {
  // A full list of 4 points counts as 8 slots, since growing allocates them all at once.
  if (v.size() < v.capacity()) return v.capacity();
  return v.empty() ? 1 : 2 * v.size();
}

}  // namespace

size_t DecodeMemoryMeter::Room(const std::vector<Point>& out) const {
  const size_t bound = DecodeMemoryBound(payload_bytes_, fielded_ + 1);
  const size_t taken = heap_ + SlotsAfterPush(out) * sizeof(Point);
  // Compared before subtracting, because the sizes are unsigned and a negative room would wrap to
  // a huge one.
  return bound > taken ? bound - taken : 1;
}

bool DecodeMemoryMeter::Add(const Point& pt, const std::vector<Point>& out) {
  heap_ += pt.MemoryUsage();
  fielded_ += !pt.KVs().empty();
  const size_t need = heap_ + SlotsAfterPush(out) * sizeof(Point);
  // The bound is tested first, so a point over it draws nothing from the charge and Refusal
  // reports the bound, not a budget error.
  return need <= DecodeMemoryBound(payload_bytes_, fielded_) && Charge(need);
}

bool DecodeMemoryMeter::Charge(size_t need) {
  // Drawn a step ahead, so that the shared budget is not touched per point.
  constexpr size_t kStep = size_t{1} << 20;
  // `need` is the running total, not an increment; `charged_` is the total drawn so far. With 1
  // MiB drawn and a need 100 bytes above it, `want` is 100 but a whole 1 MiB step is taken, and
  // the next calls return here until the need passes 2 MiB.
  if (charge_ == nullptr || need <= charged_) return true;
  if (!charge_err_.ok()) return false;
  const size_t want = need - charged_;
  size_t step = std::max(want, kStep);
  base::Error err = charge_->Take(step);
  // Near the end of a budget a full step may be refused while the bytes really needed still fit,
  // so the exact amount is tried before giving up.
  if (!err.ok() && step > want) {
    step = want;
    err = charge_->Take(step);
  }
  if (!err.ok()) {
    charge_err_ = std::move(err);
    return false;
  }
  charged_ += step;
  return true;
}

Precision DetectTimestampPrecision(int64_t t) {
  // Integer division makes the limits exact: 9,999,999,999 gives 9 and is seconds, while
  // 10,000,000,000 gives 10 and falls through to milliseconds.
  if (t / 1'000'000'000 < 10) return Precision::kSecond;
  if (t / 1'000'000'000'000 < 10) return Precision::kMillisecond;
  if (t / 1'000'000'000'000'000 < 10) return Precision::kMicrosecond;
  return Precision::kNanosecond;
}

base::Result<int64_t> ScaleTime(int64_t t, Precision p) {
  const Precision unit =
      p == Precision::kAuto ? DetectTimestampPrecision(t) : p;
  int64_t out = 0;
  // In seconds 9,223,372,036 still fits and 9,223,372,037 does not. The message names the
  // precision asked for, so a detected unit shows as "auto".
  if (__builtin_mul_overflow(t, Factor(unit), &out)) {
    return Error::Wrap(fmt::format("{}: {} in precision {}",
                                   ErrTimeOutOfRange.text, t, PrecisionName(p)),
                       ErrTimeOutOfRange);
  }
  return out;
}

void Decoder::Reset() {
  enc_ = Encoding::kLineProtocol;
  fn_ = nullptr;
  streaming_ = false;
  charge_ = nullptr;
  detailed_error_ = Error();
}

Error Decoder::DoDecode(std::string_view data, const Cfg& cfg,
                        std::vector<Point>* pts, std::vector<bool>* has_time,
                        bool* checked) {
  switch (enc_) {
    case Encoding::kLineProtocol: {
      auto r = DecodeLPPoints(data, cfg, has_time, /*bounded=*/true, charge_);
      if (!r.ok()) {
        detailed_error_ = r.error();
        // Memory and budget refusals go back unsimplified, so callers can still tell them from
        // syntax errors.
        if (base::Is(r.error(), ErrDecodeMemoryBound) ||
            base::Is(r.error(), base::ErrOverCeiling) ||
            base::Is(r.error(), base::ErrBudgetExhausted)) {
          return r.error();
        }
        return SimplifyLPError(r.error());
      }
      *checked = true;
      *pts = std::move(r).value();
      return {};
    }
    case Encoding::kProtobuf: {
      if (streaming_) {
        QV_ASSIGN_OR_RETURN(*pts, DecodePBStream(data, &cfg, true));
        *checked = true;
        return {};
      }
      // A payload well formed down to its records' fields whose records
      // alone would break the bound is refused before they are built.
      if (auto need = PBPointsMemoryEstimate(data); need.ok()) {
        if (need->bytes > DecodeMemoryBound(data.size(), need->fielded)) {
          return DecodeMemoryBoundError("protobuf", data.size(),
                                        need->fielded);
        }
        // Drawn in one piece before anything is built, so a refused draw costs no point memory.
        if (charge_ != nullptr) QV_RETURN_IF_ERROR(charge_->Take(need->bytes));
      }
      PBPoints pb;
      QV_RETURN_IF_ERROR(pb.Unmarshal(data));
      pts->reserve(pb.arr.size());
      for (PBPoint& p : pb.arr) {
        pts->emplace_back(std::move(p));
        pts->back().SetFlag(kFlagProtobuf);
      }
      return {};
    }
    case Encoding::kJSON:
      return UnmarshalJSONPoints(data, pts);
    default:
      return Error::New(
          fmt::format("not support encode: {}", point::String(enc_)));
  }
}

Error Decoder::Decode(std::string_view data, std::vector<Point>* pts,
                      std::span<const Option> opts) {
  pts->clear();
  CfgLease cfg = GetCfg(opts);
  std::vector<bool> has_time;
  // Whether the points come checked under `cfg` and counted against the
  // memory bound already.
  bool checked = false;
  if (Error err = DoDecode(data, *cfg, pts, &has_time, &checked); !err.ok()) {
    pts->clear();
    return err;
  }
  // Line-protocol lines without a timestamp already carry the default time
  // in nanoseconds; only times written in the payload are scaled.
  const bool lp = enc_ == Encoding::kLineProtocol;

  // Read once, so all points that get the default here share the same time.
  const int64_t default_time = cfg->timestamp > 0
                                   ? cfg->timestamp
                                   : base::UnixNanos(cfg->clock->WallNow());
  Checker checker(*cfg);
  size_t fielded = 0;
  size_t used = pts->capacity() * sizeof(Point);
  // Kept points are compacted to the front in place.
  size_t kept = 0;
  // `kept` never passes `i`, so writing to the front cannot overwrite a point not yet visited. `i`
  // stays the original position, which is what `has_time` is indexed by.
  for (size_t i = 0; i < pts->size(); ++i) {
    Point& pt = (*pts)[i];
    // Zero stands for a missing time in every encoding.
    if (pt.UnixNano() == 0) {
      pt.PBPoint().time = default_time;
    } else if (!lp || (i < has_time.size() && has_time[i])) {
      auto t = ScaleTime(pt.UnixNano(), cfg->precision);
      if (!t.ok()) {
        pts->clear();
        return t.error();
      }
      pt.PBPoint().time = *t;
    }
    if (!checked) {
      if (cfg->precheck) checker.Check(pt);
      // The check adds warnings; those count too. JSON payloads are bounded
      // by their reader, not here.
      used += pt.MemoryUsage();
      fielded += !pt.KVs().empty();
      // The bound grows with the points seen so far that carry a field, so a payload can be
      // refused partway through the list.
      if (enc_ == Encoding::kProtobuf &&
          used > DecodeMemoryBound(data.size(), fielded)) {
        pts->clear();
        return DecodeMemoryBoundError(point::String(enc_), data.size(),
                                      fielded);
      }
    }
    if (cfg->callback) {
      // The point is moved into the callback; an empty result drops it, otherwise the returned
      // point takes the next kept slot.
      auto r = cfg->callback(std::move(pt));
      if (!r.ok()) {
        pts->clear();
        return r.error();
      }
      if (!*r) continue;
      (*pts)[kept++] = std::move(**r);
      continue;
    }
    if (kept != i) (*pts)[kept] = std::move(pt);
    ++kept;
  }
  // Cuts off the moved-from tail left by dropped points.
  pts->resize(kept);
  if (fn_) return fn_(*pts);
  return {};
}

DecOption WithDecEncoding(Encoding e) {
  return [e](Decoder& d) { d.set_encoding(e); };
}

DecOption WithDecFn(DecodeFn fn) {
  return [fn = std::move(fn)](Decoder& d) { d.set_fn(fn); };
}

DecOption WithDecStreaming(bool on) {
  return [on](Decoder& d) { d.set_streaming(on); };
}

// Only the pointer is captured, so the charge must outlive the decodes that draw on it.
DecOption WithDecCharge(base::ByteCharge* charge) {
  return [charge](Decoder& d) { d.set_charge(charge); };
}

DecoderLease GetDecoder(std::span<const DecOption> opts) {
  DecoderLease dec = DecoderPool().Get();
  for (const DecOption& opt : opts) {
    // Applied in order, so a later option overrides an earlier one for the same setting. Empty
    // options are skipped because calling an empty std::function throws.
    if (opt) opt(*dec);
  }
  return dec;
}

DecoderLease GetDecoder(std::initializer_list<DecOption> opts) {
  return GetDecoder(std::span<const DecOption>(opts.begin(), opts.size()));
}

}  // namespace quorvane::point
