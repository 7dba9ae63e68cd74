#include "src/point/encode.h"

#include <cstring>

#include "fmt/format.h"
#include "src/base/json_writer.h"
#include "src/point/encoding.h"
#include "src/point/json.h"
#include "src/point/lp.h"

namespace quorvane::point {
namespace {

using base::Error;

base::Pool<Encoder>& EncoderPool() {
  // Never destroyed: leases may end during process exit.
  static auto* pool =
      new base::Pool<Encoder>([] { return std::make_unique<Encoder>(); },
                              [](Encoder& e) { e.Reset(); });
  return *pool;
}

size_t VarintSize(uint64_t v) {
  size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

char* PutVarint(char* p, uint64_t v) {
  while (v >= 0x80) {
    *p++ = static_cast<char>(v | 0x80);
    v >>= 7;
  }
  *p++ = static_cast<char>(v);
  return p;
}

// Bytes a point takes inside a `PBPoints`: its tag, its length and its
// encoding.
size_t EntrySize(size_t pb_size) { return 1 + VarintSize(pb_size) + pb_size; }

// Writes `PBPoints{arr: batch}` at `out`, which holds exactly the sum of
// the batch's entry sizes; `sizes` are the points' own sizes, measured once
// by the caller. The points' records are encoded in place: nothing is copied
// into a container first.
void WritePBPoints(std::span<const Point> batch, std::span<const size_t> sizes,
                   char* out) {
  char* p = out;
  for (size_t i = 0; i < batch.size(); ++i) {
    *p++ = 0x0A;  // field 1, length-delimited
    p = PutVarint(p, sizes[i]);
    batch[i].PBPoint().MarshalKnownSize(p, sizes[i]);
    p += sizes[i];
  }
}

}  // namespace

Encoder::Encoder() : enc_(DefaultEncoding()) {}

void Encoder::Reset() {
  pts_ = {};
  bytes_size_ = 0;
  batch_size_ = 0;
  fn_ = nullptr;
  enc_ = DefaultEncoding();
  total_bytes_ = 0;
  total_pts_ = 0;
  trimmed_pts_ = 0;
  last_pts_idx_ = 0;
  skipped_pts_ = 0;
  parts_ = 0;
  last_err_ = Error();
  lp_point_buf_.clear();
  ignore_large_point_ = false;
}

std::string Encoder::String() const {
  return fmt::format(
      "encoding: {}, parts: {}, byte size: {}, e.batchSize: {}, lastPtsIdx: "
      "{}, total pts: {}, total bytes: {}, trimmed: {}, skipped: {}, lastErr: "
      "{}",
      point::String(enc_), parts_, bytes_size_, batch_size_, last_pts_idx_,
      total_pts_, total_bytes_, trimmed_pts_, skipped_pts_,
      !last_err_.ok() ? last_err_.message() : "<nil>");
}

// One payload of `batch`. The callback is told how many points the payload
// really carries: a line-protocol payload leaves out points that have no
// line form, and those are counted as skipped instead.
base::Result<std::string> Encoder::Payload(std::span<const Point> batch) {
  std::string out;
  int carried = static_cast<int>(batch.size());
  switch (enc_) {
    case Encoding::kLineProtocol: {
      carried = 0;
      for (const Point& pt : batch) {
        auto lp = LPPoint(pt);
        if (!lp.ok()) {
          ++skipped_pts_;
          continue;
        }
        if (carried > 0) out.push_back('\n');
        lp->AppendString(&out);
        ++carried;
      }
      break;
    }
    case Encoding::kProtobuf: {
      std::vector<size_t> sizes;
      sizes.reserve(batch.size());
      size_t total = 0;
      for (const Point& pt : batch) {
        sizes.push_back(pt.PBSize());
        total += EntrySize(sizes.back());
      }
      out.resize(total);
      WritePBPoints(batch, sizes, out.data());
      break;
    }
    case Encoding::kJSON: {
      base::JsonWriter w;
      w.BeginArray();
      for (const Point& pt : batch) QV_RETURN_IF_ERROR(WriteJSON(w, pt));
      w.EndArray();
      QV_ASSIGN_OR_RETURN(out, w.Finish());
      break;
    }
    default:
      return Error::New(
          fmt::format("not support encode {}", point::String(enc_)));
  }
  if (fn_) QV_RETURN_IF_ERROR(fn_(carried, out));
  return out;
}

base::Result<std::vector<std::string>> Encoder::Encode(
    std::span<const Point> pts) {
  std::vector<std::string> payloads;
  if (pts.empty()) return payloads;
  auto emit = [&](size_t from, size_t to) -> Error {
    QV_ASSIGN_OR_RETURN(std::string p, Payload(pts.subspan(from, to - from)));
    payloads.push_back(std::move(p));
    return {};
  };
  if (bytes_size_ > 0) {
    size_t start = 0;
    uint64_t sum = 0;
    for (size_t i = 0; i < pts.size(); ++i) {
      sum += pts[i].Size();
      if (sum >= static_cast<uint64_t>(bytes_size_)) {
        QV_RETURN_IF_ERROR(emit(start, i + 1));
        start = i + 1;
        sum = 0;
      }
    }
    if (start < pts.size()) QV_RETURN_IF_ERROR(emit(start, pts.size()));
  } else if (batch_size_ <= 0) {
    QV_RETURN_IF_ERROR(emit(0, pts.size()));
  } else {
    const size_t n = static_cast<size_t>(batch_size_);
    for (size_t start = 0; start < pts.size(); start += n) {
      QV_RETURN_IF_ERROR(emit(start, std::min(pts.size(), start + n)));
    }
  }
  return payloads;
}

std::pair<std::string_view, bool> Encoder::Next(std::span<char> buf) {
  switch (enc_) {
    case Encoding::kProtobuf:
      return NextProtobuf(buf);
    case Encoding::kLineProtocol:
      return NextLineProtocol(buf);
    default:
      return {{}, false};
  }
}

// Sizes are exact (each point's entry in `PBPoints`, tag and length
// included), so a batch that the walk accepts always fits and never needs
// trimming, and no point that would fit is refused.
std::pair<std::string_view, bool> Encoder::NextProtobuf(std::span<char> buf) {
  if (!last_err_.ok()) return {{}, false};
  size_t batch_start = last_pts_idx_;
  size_t total = 0;
  std::vector<size_t> sizes;
  while (last_pts_idx_ < pts_.size()) {
    const size_t pb_size = pts_[last_pts_idx_].PBSize();
    const size_t need = EntrySize(pb_size);
    if (total + need <= buf.size()) {
      sizes.push_back(pb_size);
      total += need;
      ++total_pts_;
      ++last_pts_idx_;
      continue;
    }
    if (!sizes.empty()) break;
    // The point alone can never fit.
    ++last_pts_idx_;
    ++skipped_pts_;
    batch_start = last_pts_idx_;
    if (ignore_large_point_) continue;
    // The figure is the point's own size, as callers size buffers by it;
    // the entry's tag and length come on top (hence a buffer of exactly
    // that size is still refused).
    last_err_ =
        Error::Wrap(fmt::format("{}: need at least {} bytes, only {} available",
                                ErrTooSmallBuffer.text, pb_size, buf.size()),
                    ErrTooSmallBuffer);
    return {{}, false};
  }
  if (sizes.empty()) return {{}, false};
  std::span<const Point> batch = pts_.subspan(batch_start, sizes.size());
  WritePBPoints(batch, sizes, buf.data());
  std::string_view part(buf.data(), total);
  if (fn_) {
    if (Error err = fn_(static_cast<int>(batch.size()), part); !err.ok()) {
      last_err_ = err;
      return {{}, false};
    }
  }
  ++parts_;
  total_bytes_ += static_cast<int64_t>(total);
  return {part, true};
}

std::pair<std::string_view, bool> Encoder::NextLineProtocol(
    std::span<char> buf) {
  size_t used = 0;
  int lines = 0;
  auto finish = [&]() -> std::pair<std::string_view, bool> {
    std::string_view part(buf.data(), used);
    if (fn_) {
      if (Error err = fn_(lines, part); !err.ok()) {
        last_err_ = err;
        return {{}, false};
      }
    }
    ++parts_;
    total_bytes_ += static_cast<int64_t>(used);
    return {part, true};
  };
  while (last_pts_idx_ < pts_.size()) {
    auto lp = LPPoint(pts_[last_pts_idx_]);
    if (!lp.ok()) {
      last_err_ = lp.error();
      ++skipped_pts_;
      ++last_pts_idx_;
      continue;
    }
    lp_point_buf_.clear();
    lp->AppendString(&lp_point_buf_);
    lp_point_buf_.push_back('\n');
    if (lp_point_buf_.size() <= buf.size() - used) {
      std::memcpy(buf.data() + used, lp_point_buf_.data(),
                  lp_point_buf_.size());
      used += lp_point_buf_.size();
      ++lines;
      ++total_pts_;
      ++last_pts_idx_;
      continue;
    }
    if (used == 0) {
      last_err_ = ErrTooSmallBuffer;
      return {{}, false};
    }
    return finish();
  }
  if (used == 0) return {{}, false};
  return finish();
}

EncOption WithEncEncoding(Encoding e) {
  return [e](Encoder& enc) { enc.set_encoding(e); };
}

EncOption WithEncFn(EncodeFn fn) {
  return [fn = std::move(fn)](Encoder& enc) { enc.set_fn(fn); };
}

EncOption WithEncBatchBytes(int64_t n) {
  return [n](Encoder& enc) { enc.set_batch_bytes(n); };
}

EncOption WithEncBatchSize(int64_t n) {
  return [n](Encoder& enc) { enc.set_batch_size(n); };
}

EncOption WithEncIgnoreLargePoint(bool on) {
  return [on](Encoder& enc) { enc.set_ignore_large_point(on); };
}

EncoderLease GetEncoder(std::span<const EncOption> opts) {
  EncoderLease enc = EncoderPool().Get();
  for (const EncOption& opt : opts) {
    if (opt) opt(*enc);
  }
  return enc;
}

EncoderLease GetEncoder(std::initializer_list<EncOption> opts) {
  return GetEncoder(std::span<const EncOption>(opts.begin(), opts.size()));
}

}  // namespace quorvane::point
