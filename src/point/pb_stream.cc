#include "src/point/pb_stream.h"

#include <bit>
#include <chrono>
#include <cstring>
#include <unordered_set>
#include <utility>

#include "fmt/format.h"
#include "src/base/clock.h"
#include "src/point/check.h"
#include "src/point/decode.h"
#include "src/point/new_point.h"
#include "src/point/point_pb.h"

namespace quorvane::point {
namespace {

using base::Error;

inline constexpr base::ErrorSentinel ErrFieldNumber{
    "proto: invalid field number"};

// The reader works on a pointer pair: `p` advances, `end` stays.
using Ptr = const char*;

[[gnu::noinline]] bool ReadVarintSlow(Ptr& p, Ptr end, uint64_t* out,
                                      Error* err) {
  uint64_t v = 0;
  for (size_t i = 0; i < 10; ++i) {
    if (p + i >= end) {
      *err = base::ErrUnexpectedEOF;
      return false;
    }
    const auto b = static_cast<uint8_t>(p[i]);
    if (i == 9 && b > 1) {
      *err = ErrIntOverflow;
      return false;
    }
    v |= uint64_t{b & 0x7Fu} << (7 * i);
    if (b < 0x80) {
      p += i + 1;
      *out = v;
      return true;
    }
  }
  *err = ErrIntOverflow;
  return false;
}

inline bool ReadVarint(Ptr& p, Ptr end, uint64_t* out, Error* err) {
  if (p < end && static_cast<uint8_t>(*p) < 0x80) {
    *out = static_cast<uint8_t>(*p++);
    return true;
  }
  return ReadVarintSlow(p, end, out, err);
}

// Reads one field at `p` into `*out` and moves `p` past it; on failure `p`
// stays where it was.
[[gnu::always_inline]] inline Error ReadField(Ptr& p, Ptr end,
                                              ProtoField* out) {
  Ptr q = p;
  uint64_t key = 0;
  Error err;
  if (!ReadVarint(q, end, &key, &err)) return err;
  if ((key >> 3) > 0xFFFFFFFFu) return ErrFieldNumber;
  out->number = static_cast<uint32_t>(key >> 3);
  out->wire_type = static_cast<int>(key & 7);
  out->integer = 0;
  out->bytes = {};
  switch (out->wire_type) {
    case kWireVarint:
      if (!ReadVarint(q, end, &out->integer, &err)) return err;
      break;
    case kWireFixed64:
    case kWireFixed32: {
      const size_t n = out->wire_type == kWireFixed64 ? 8 : 4;
      if (static_cast<size_t>(end - q) < n) return base::ErrUnexpectedEOF;
      uint64_t v = 0;
      for (size_t i = 0; i < n; ++i) {
        v |= uint64_t{static_cast<uint8_t>(q[i])} << (8 * i);
      }
      out->integer = v;
      q += n;
      break;
    }
    case kWireBytes: {
      uint64_t len = 0;
      if (!ReadVarint(q, end, &len, &err)) return err;
      if (len > static_cast<size_t>(end - q)) return base::ErrUnexpectedEOF;
      out->bytes = std::string_view(q, len);
      q += len;
      break;
    }
    default:
      return Error::New(
          fmt::format("proto: unsupported wire type {}", out->wire_type));
  }
  p = q;
  return {};
}

Error Wrap(std::string_view prefix, const Error& err) {
  return Error::Wrap(fmt::format("{}: {}", prefix, err.message()), err);
}

}  // namespace

bool ProtoField::AsString(std::string_view* out) const {
  if (wire_type != kWireBytes) return false;
  *out = bytes;
  return true;
}

bool ProtoField::AsInt64(int64_t* out) const {
  if (wire_type != kWireVarint) return false;
  *out = static_cast<int64_t>(integer);
  return true;
}

bool ProtoField::AsUint64(uint64_t* out) const {
  if (wire_type != kWireVarint) return false;
  *out = integer;
  return true;
}

bool ProtoField::AsDouble(double* out) const {
  if (wire_type != kWireFixed64) return false;
  *out = std::bit_cast<double>(integer);
  return true;
}

bool ProtoField::AsBool(bool* out) const {
  if (wire_type != kWireVarint || integer > 1) return false;
  *out = integer == 1;
  return true;
}

bool ProtoField::AsInt32(int32_t* out) const {
  if (wire_type != kWireVarint || integer > 0xFFFFFFFFu) return false;
  *out = static_cast<int32_t>(static_cast<uint32_t>(integer));
  return true;
}

Error NextProtoField(std::string_view* data, ProtoField* out) {
  Ptr p = data->data();
  Ptr end = p + data->size();
  QV_RETURN_IF_ERROR(ReadField(p, end, out));
  data->remove_prefix(static_cast<size_t>(p - data->data()));
  return {};
}

Error WalkPBPointsPayload(std::string_view payload,
                          const std::function<bool(std::string_view)>& fn) {
  if (!fn) return {};
  ProtoField f;
  Ptr p = payload.data();
  const Ptr end = p + payload.size();
  while (p < end) {
    if (Error err = ReadField(p, end, &f); !err.ok()) {
      return Wrap("read next field for PBPoints failed", err);
    }
    if (f.number != 1) continue;
    std::string_view bytes;
    if (!f.AsString(&bytes)) {
      return Error::New("cannot read Arr for PBPoints");
    }
    if (!fn(bytes)) return {};
  }
  return {};
}

namespace {

// Decodes one `Field` into `*out` (which must be empty); `*has_value` tells
// whether a value member was met. A value takes the key read before it.
Error DecodeFieldInto(std::string_view data, Field* out, bool* has_value) {
  std::string_view key;
  std::string_view value_key;
  bool is_tag = false;
  int32_t type = 0;
  std::string_view unit;
  std::string_view description;
  *has_value = false;
  ProtoField f;
  auto set = [&](auto&& v) {
    out->val = std::forward<decltype(v)>(v);
    value_key = key;
    *has_value = true;
  };
  Ptr p = data.data();
  const Ptr end = p + data.size();
  while (p < end) {
    if (Error err = ReadField(p, end, &f); !err.ok()) {
      return Wrap("read next field for Field failed", err);
    }
    switch (f.number) {
      case 1:
        if (!f.AsString(&key)) return Error::New("cannot read Field key");
        break;
      case 2: {
        int64_t v;
        if (f.AsInt64(&v)) set(Field_I{v});
        break;
      }
      case 3: {
        uint64_t v;
        if (f.AsUint64(&v)) set(Field_U{v});
        break;
      }
      case 4: {
        double v;
        if (f.AsDouble(&v)) set(Field_F{v});
        break;
      }
      case 5: {
        bool v;
        if (f.AsBool(&v)) set(Field_B{v});
        break;
      }
      case 6: {
        std::string_view v;
        if (f.AsString(&v)) set(Field_D{std::string(v)});
        break;
      }
      case 7: {
        std::string_view v;
        if (f.AsString(&v)) {
          Any any;
          if (Error err = any.Unmarshal(v); !err.ok()) return err;
          set(Field_A{std::move(any)});
        }
        break;
      }
      case 8:
        if (!f.AsBool(&is_tag)) {
          return Error::New("cannot unmarshal is-tag for Field");
        }
        break;
      case 9:
        f.AsInt32(&type);
        break;
      case 10:
        f.AsString(&unit);
        break;
      case 11: {
        std::string_view v;
        if (f.AsString(&v)) {
          // Reuses the text's storage when the value is text already.
          if (auto* s = std::get_if<Field_S>(&out->val)) {
            s->s.assign(v);
            value_key = key;
            *has_value = true;
          } else {
            set(Field_S{std::string(v)});
          }
        }
        break;
      }
      case 12:
        f.AsString(&description);
        break;
      default:
        break;
    }
  }
  if (*has_value) {
    out->key.assign(value_key);
    out->unit.assign(unit);
    out->description.assign(description);
    out->type = static_cast<MetricType>(type);
    out->is_tag = is_tag;
  }
  return {};
}

// Builds points from their records as `NewPoint` with default settings
// does, running its check only when it would change something, and then,
// for the decoder, the check under the decoder's settings unless the first
// one leaves nothing for it.
class PointBuilder {
 public:
  // `cfg` null: no decoder check.
  explicit PointBuilder(const Cfg* cfg)
      : cfg_(cfg),
        default_checker_(*default_cfg_),
        protobuf_flag_(default_cfg_->enc == Encoding::kProtobuf) {
    if (cfg_ != nullptr) {
      checker_.emplace(*cfg_);
      same_checks_ = Checker::SameRules(*cfg_, *default_cfg_);
    }
  }

  // Fails with ErrDecodeMemoryBound once the record's list alone would
  // take more than `budget` bytes (0: no limit).
  Error Build(std::string_view data, Point* out, size_t budget = 0) {
    std::string name;
    kvs_.clear();
    seen_keys_.clear();
    size_t list_bytes = 0;
    int64_t time = 0;
    std::vector<Warn> warns;
    std::vector<Debug> debugs;
    ProtoField f;
    Ptr p = data.data();
    const Ptr end = p + data.size();
    while (p < end) {
      if (Error err = ReadField(p, end, &f); !err.ok()) {
        return Wrap("read next field for PBPoint failed", err);
      }
      std::string_view bytes;
      switch (f.number) {
        case 1:
          if (!f.AsString(&bytes)) {
            return Error::New("cannot read PBPoint name");
          }
          name.assign(bytes);
          break;
        case 2: {
          if (!f.AsString(&bytes)) {
            return Error::New("cannot read Fields for PBPoint");
          }
          Field& field = kvs_.emplace_back();
          bool has_value = false;
          if (Error err = DecodeFieldInto(bytes, &field, &has_value);
              !err.ok()) {
            return Wrap("cannot unmarshal field", err);
          }
          // No value: passed over. A key met before: the first one stays.
          const bool keep = has_value && IsNewKey();
          if (!keep) {
            kvs_.pop_back();
            break;
          }
          if (budget > 0) {
            list_bytes += sizeof(Field) + BoxBytes(field);
            if (list_bytes > budget) return ErrDecodeMemoryBound;
          }
          break;
        }
        case 3:
          if (!f.AsInt64(&time)) {
            return Error::New("cannot read PBPoint time");
          }
          break;
        case 4: {
          if (!f.AsString(&bytes)) {
            return Error::New("cannot read Warn for PBPoint");
          }
          auto w = UnmarshalWarn(bytes);
          if (w.ok()) warns.push_back(std::move(w).value());
          break;
        }
        case 5: {
          if (!f.AsString(&bytes)) {
            return Error::New("cannot read Debug for PBPoint");
          }
          auto d = UnmarshalDebug(bytes);
          if (d.ok()) debugs.push_back(std::move(d).value());
          break;
        }
        default:
          break;
      }
    }
    PBPoint pb;
    pb.name = std::move(name);
    // Exactly the room the list needs; the scratch list keeps its own.
    pb.fields.reserve(kvs_.size());
    for (Field& kv : kvs_) pb.fields.push_back(std::move(kv));
    Point pt(std::move(pb));
    if (protobuf_flag_) pt.SetFlag(kFlagProtobuf);
    // Keys are unique here (a repeated key is passed over above), as
    // LeavesUnchanged requires.
    bool silent = false;
    const bool default_check = !default_checker_.LeavesUnchanged(pt, &silent);
    if (default_check) default_checker_.Check(pt, /*keys_unique=*/true);
    pt.SetFlag(kFlagChecked);
    pt.PBPoint().time = time >= 0 ? time : base::UnixNanos(Clock().WallNow());
    pt.Warns() = std::move(warns);
    pt.PBPoint().debugs = std::move(debugs);
    // The decoder's check. After a default check that settled the point,
    // one under the same rules would change nothing and warn nothing.
    // And one that would do nothing at all under the same rules is skipped.
    if (checker_ && cfg_->precheck && !(silent && same_checks_) &&
        !(default_check && same_checks_ && default_checker_.settled())) {
      checker_->Check(pt, /*keys_unique=*/true);
    }
    *out = std::move(pt);
    return {};
  }

 private:
  // Up to kLinearKeys fields a scan of the kept ones finds a repeated key;
  // past that every kept key is in `seen_keys_`, so a point of many fields
  // decodes in linear time. REQUIRES: the candidate is kvs_.back().
  static constexpr size_t kLinearKeys = 32;
  bool IsNewKey() {
    const std::string& key = kvs_.back().key;
    if (kvs_.size() <= kLinearKeys) {
      for (size_t i = 0; i + 1 < kvs_.size(); ++i) {
        if (kvs_[i].key == key) return false;
      }
      return true;
    }
    if (seen_keys_.empty()) {
      for (size_t i = 0; i + 1 < kvs_.size(); ++i) {
        seen_keys_.insert(kvs_[i].key);
      }
    }
    return seen_keys_.insert(key).second;
  }
  // The heap a field's value and texts take beyond its record.
  static size_t BoxBytes(const Field& f) {
    size_t n = f.key.size() > 15 ? f.key.size() + 17 : 0;
    if (!f.unit.empty()) n += sizeof(std::string) + 16 + f.unit.size() + 17;
    if (!f.description.empty()) {
      n += sizeof(std::string) + 16 + f.description.size() + 17;
    }
    if (const auto* d = std::get_if<Field_D>(&f.val); d && d->d) {
      n += sizeof(std::string) + 16 + d->d->size() + 17;
    } else if (const auto* a = std::get_if<Field_A>(&f.val); a && a->a) {
      n += sizeof(Any) + 16 + a->a->type_url.size() + a->a->value.size() +
           a->a->unknown.size() + 3 * 17;
    } else if (const auto* t = std::get_if<Field_S>(&f.val)) {
      n += t->s.size() > 15 ? t->s.size() + 17 : 0;
    }
    return n;
  }

  const base::Clock& Clock() const {
    return *(cfg_ != nullptr ? cfg_ : default_cfg_.get())->clock;
  }

  const Cfg* const cfg_;
  // The settings of `NewPoint` without options.
  CfgLease default_cfg_ = GetCfg();
  Checker default_checker_;
  std::optional<Checker> checker_;
  const bool protobuf_flag_;
  bool same_checks_ = false;
  KVs kvs_;
  std::unordered_set<std::string> seen_keys_;  // see IsNewKey
};

}  // namespace

base::Result<std::vector<Point>> UnmarshalPoints(std::string_view payload) {
  return DecodePBStream(payload, nullptr, false);
}

base::Result<std::vector<Point>> DecodePBStream(std::string_view payload,
                                                const Cfg* cfg, bool bounded) {
  std::vector<Point> out;
  if (bounded) {
    // Room for every record, unless that alone would take half of what the
    // bound gives the payload before any point earns its allowance (a
    // payload of empty records). A malformed one fails as it did, when the
    // walk reaches the fault.
    size_t points = 0;
    size_t empty = 0;
    if (WalkPBPointsPayload(payload, [&points, &empty](std::string_view b) {
          ++points;
          empty += b.empty();
          return true;
        }).ok()) {
      // Empty records carry no field: when their points alone break the
      // bound even with every other record earning its allowance, the
      // payload is refused before any point is built.
      if (points * sizeof(Point) >
          DecodeMemoryBound(payload.size(), points - empty)) {
        return DecodeMemoryBoundError("protobuf", payload.size(),
                                      points - empty);
      }
      out.reserve(std::min(
          points, DecodeMemoryBound(payload.size()) / sizeof(Point) / 2));
    }
  }
  PointBuilder builder(cfg);
  Error point_err;
  DecodeMemoryMeter meter(payload.size());
  bool over = false;
  Error err = WalkPBPointsPayload(payload, [&](std::string_view bytes) {
    Point pt;
    if (Error e = builder.Build(bytes, &pt, bounded ? meter.Room(out) : 0);
        !e.ok()) {
      if (base::Is(e, ErrDecodeMemoryBound)) {
        meter.AddRefused();
        over = true;
        return false;
      }
      point_err = Wrap("unmarshal point failed", e);
      return false;
    }
    if (bounded && !meter.Add(pt, out)) {
      over = true;
      return false;
    }
    out.push_back(std::move(pt));
    return true;
  });
  if (!err.ok()) return err;
  if (!point_err.ok()) return point_err;
  if (over) return meter.Refusal("protobuf");
  return out;
}

base::Result<Point> UnmarshalPoint(std::string_view data) {
  Point pt;
  QV_RETURN_IF_ERROR(PointBuilder(nullptr).Build(data, &pt));
  return pt;
}

namespace {

// Heap bytes of a text of `len` bytes copied out: none while it fits in the
// string object, else the text, its terminator and a block header.
size_t TextBytes(size_t len) { return len > 15 ? len + 1 + 16 : 0; }

// An upper estimate of the heap a `Field` record of these bytes takes
// beyond the record itself: its texts, and the boxes of a bytes, Any, unit
// or description member. A later member of a kind replaces an earlier one,
// but each is counted.
base::Result<size_t> FieldBytes(std::string_view data) {
  size_t n = 0;
  ProtoField f;
  Ptr p = data.data();
  const Ptr end = p + data.size();
  while (p < end) {
    QV_RETURN_IF_ERROR(ReadField(p, end, &f));
    if (f.wire_type != kWireBytes) continue;
    const size_t len = f.bytes.size();
    switch (f.number) {
      case 6:
      case 10:
      case 12:
        n += sizeof(std::string) + 16 + TextBytes(len);
        break;
      case 7:
        // type_url, value and unknown bytes share the Any's own bytes.
        n += sizeof(Any) + 16 + (len > 15 ? 2 * len + 3 * 17 : 0);
        break;
      default:
        n += TextBytes(len);
        break;
    }
  }
  return n;
}

}  // namespace

base::Result<PBPointsMemory> PBPointsMemoryEstimate(std::string_view payload) {
  PBPointsMemory m;
  ProtoField top;
  ProtoField f;
  Ptr p = payload.data();
  const Ptr end = p + payload.size();
  while (p < end) {
    QV_RETURN_IF_ERROR(ReadField(p, end, &top));
    if (top.number != 1 || top.wire_type != kWireBytes) continue;
    ++m.points;
    bool has_field = false;
    // The copying reader holds a record and a point at once.
    m.bytes += sizeof(Point) + sizeof(PBPoint);
    Ptr q = top.bytes.data();
    const Ptr point_end = q + top.bytes.size();
    // Each list is sized to its count before it is filled.
    size_t lists = 0;
    while (q < point_end) {
      QV_RETURN_IF_ERROR(ReadField(q, point_end, &f));
      if (f.wire_type != kWireBytes) continue;
      switch (f.number) {
        case 1:
          m.bytes += TextBytes(f.bytes.size());
          break;
        case 2: {
          QV_ASSIGN_OR_RETURN(size_t n, FieldBytes(f.bytes));
          m.bytes += sizeof(Field) + n;
          lists |= 1;
          has_field = true;
          break;
        }
        case 4:
        case 5:
          // Warnings and notes: a record and its texts.
          m.bytes += sizeof(Warn) + 2 * TextBytes(f.bytes.size());
          lists |= f.number == 4 ? 2 : 4;
          break;
        default:
          break;
      }
    }
    m.bytes += std::popcount(lists) * 16;
    m.fielded += has_field;
  }
  return m;
}

base::Result<std::optional<Field>> UnmarshalField(std::string_view data) {
  Field field;
  bool has_value = false;
  QV_RETURN_IF_ERROR(DecodeFieldInto(data, &field, &has_value));
  if (!has_value) return std::optional<Field>();
  return std::optional<Field>(std::move(field));
}

base::Result<Warn> UnmarshalWarn(std::string_view data) {
  Warn w;
  ProtoField f;
  while (!data.empty()) {
    if (Error err = NextProtoField(&data, &f); !err.ok()) {
      return Wrap("read next field for Warn failed", err);
    }
    std::string_view s;
    if (f.number == 1 && f.AsString(&s)) w.type.assign(s);
    if (f.number == 2 && f.AsString(&s)) w.msg.assign(s);
  }
  return w;
}

base::Result<Debug> UnmarshalDebug(std::string_view data) {
  Debug d;
  ProtoField f;
  while (!data.empty()) {
    if (Error err = NextProtoField(&data, &f); !err.ok()) {
      return Wrap("read next field for Debug failed", err);
    }
    std::string_view s;
    if (f.number == 1 && f.AsString(&s)) d.info.assign(s);
  }
  return d;
}

}  // namespace quorvane::point
