#include "src/point/pb_stream.h"

#include <bit>
#include <cstring>
#include <utility>

#include "fmt/format.h"
#include "src/point/option.h"
#include "src/point/point_pb.h"

namespace quorvane::point {
namespace {

using base::Error;

inline constexpr base::ErrorSentinel ErrFieldNumber{
    "proto: invalid field number"};

bool ReadVarint(std::string_view* data, uint64_t* out, Error* err) {
  uint64_t v = 0;
  for (size_t i = 0; i < 10; ++i) {
    if (i >= data->size()) {
      *err = base::ErrUnexpectedEOF;
      return false;
    }
    const auto b = static_cast<uint8_t>((*data)[i]);
    if (i == 9 && b > 1) {
      *err = ErrIntOverflow;
      return false;
    }
    v |= uint64_t{b & 0x7Fu} << (7 * i);
    if (b < 0x80) {
      data->remove_prefix(i + 1);
      *out = v;
      return true;
    }
  }
  *err = ErrIntOverflow;
  return false;
}

Error Wrap(std::string_view prefix, const Error& err) {
  return Error::Wrap(fmt::format("{}: {}", prefix, err.message()), err);
}

// Builds the field from the key read so far and one value, replacing any
// value read before.
template <typename Alt, typename V>
void SetValue(std::optional<Field>& f, std::string_view key, V&& v) {
  if (!f) f.emplace();
  f->key.assign(key);
  f->val = Alt{std::forward<V>(v)};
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
  std::string_view rest = *data;
  uint64_t key = 0;
  Error err;
  if (!ReadVarint(&rest, &key, &err)) return err;
  if ((key >> 3) > 0xFFFFFFFFu) return ErrFieldNumber;
  out->number = static_cast<uint32_t>(key >> 3);
  out->wire_type = static_cast<int>(key & 7);
  out->integer = 0;
  out->bytes = {};
  switch (out->wire_type) {
    case kWireVarint:
      if (!ReadVarint(&rest, &out->integer, &err)) return err;
      break;
    case kWireFixed64:
    case kWireFixed32: {
      const size_t n = out->wire_type == kWireFixed64 ? 8 : 4;
      if (rest.size() < n) return base::ErrUnexpectedEOF;
      uint64_t v = 0;
      for (size_t i = 0; i < n; ++i) {
        v |= uint64_t{static_cast<uint8_t>(rest[i])} << (8 * i);
      }
      out->integer = v;
      rest.remove_prefix(n);
      break;
    }
    case kWireBytes: {
      uint64_t len = 0;
      if (!ReadVarint(&rest, &len, &err)) return err;
      if (len > rest.size()) return base::ErrUnexpectedEOF;
      out->bytes = rest.substr(0, len);
      rest.remove_prefix(len);
      break;
    }
    default:
      return Error::New(
          fmt::format("proto: unsupported wire type {}", out->wire_type));
  }
  *data = rest;
  return {};
}

Error WalkPBPointsPayload(std::string_view payload,
                          const std::function<bool(std::string_view)>& fn) {
  if (!fn) return {};
  ProtoField f;
  while (!payload.empty()) {
    if (Error err = NextProtoField(&payload, &f)) {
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

base::Result<std::vector<Point>> UnmarshalPoints(std::string_view payload) {
  std::vector<Point> out;
  Error point_err;
  Error err = WalkPBPointsPayload(payload, [&](std::string_view bytes) {
    auto pt = UnmarshalPoint(bytes);
    if (!pt.ok()) {
      point_err = Wrap("unmarshal point failed", pt.error());
      return false;
    }
    out.push_back(std::move(pt).value());
    return true;
  });
  if (err) return err;
  if (point_err) return point_err;
  return out;
}

base::Result<Point> UnmarshalPoint(std::string_view data) {
  std::string name;
  KVs kvs;
  int64_t time = 0;
  std::vector<Warn> warns;
  std::vector<Debug> debugs;
  ProtoField f;
  while (!data.empty()) {
    if (Error err = NextProtoField(&data, &f)) {
      return Wrap("read next field for PBPoint failed", err);
    }
    std::string_view bytes;
    switch (f.number) {
      case 1:
        if (!f.AsString(&bytes)) return Error::New("cannot read PBPoint name");
        name.assign(bytes);
        break;
      case 2: {
        if (!f.AsString(&bytes)) {
          return Error::New("cannot read Fields for PBPoint");
        }
        auto field = UnmarshalField(bytes);
        if (!field.ok()) return Wrap("cannot unmarshal field", field.error());
        if (!*field) break;
        bool dup = false;
        for (const Field& kv : kvs) {
          if (kv.key == (*field)->key) {
            dup = true;
            break;
          }
        }
        if (!dup) kvs.push_back(std::move(**field));
        break;
      }
      case 3:
        if (!f.AsInt64(&time)) return Error::New("cannot read PBPoint time");
        break;
      case 4: {
        if (!f.AsString(&bytes))
          return Error::New("cannot read Warn for PBPoint");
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
  Point pt = NewPoint(std::move(name), std::move(kvs), {WithTimestamp(time)});
  pt.Warns() = std::move(warns);
  pt.PBPoint().debugs = std::move(debugs);
  return pt;
}

base::Result<std::optional<Field>> UnmarshalField(std::string_view data) {
  std::string_view key;
  std::optional<Field> field;
  bool is_tag = false;
  int32_t type = 0;
  std::string_view unit;
  std::string_view description;
  ProtoField f;
  while (!data.empty()) {
    if (Error err = NextProtoField(&data, &f)) {
      return Wrap("read next field for Field failed", err);
    }
    switch (f.number) {
      case 1:
        if (!f.AsString(&key)) return Error::New("cannot read Field key");
        break;
      case 2: {
        int64_t v;
        if (f.AsInt64(&v)) SetValue<Field_I>(field, key, v);
        break;
      }
      case 3: {
        uint64_t v;
        if (f.AsUint64(&v)) SetValue<Field_U>(field, key, v);
        break;
      }
      case 4: {
        double v;
        if (f.AsDouble(&v)) SetValue<Field_F>(field, key, v);
        break;
      }
      case 5: {
        bool v;
        if (f.AsBool(&v)) SetValue<Field_B>(field, key, v);
        break;
      }
      case 6: {
        std::string_view v;
        if (f.AsString(&v)) {
          SetValue<Field_D>(field, key, std::optional<std::string>(v));
        }
        break;
      }
      case 7: {
        std::string_view v;
        if (f.AsString(&v)) {
          Any any;
          if (Error err = any.Unmarshal(v)) return err;
          SetValue<Field_A>(field, key, std::optional<Any>(std::move(any)));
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
        if (f.AsString(&v)) SetValue<Field_S>(field, key, std::string(v));
        break;
      }
      case 12:
        f.AsString(&description);
        break;
      default:
        break;
    }
  }
  if (field) {
    field->unit.assign(unit);
    field->description.assign(description);
    field->type = static_cast<MetricType>(type);
    field->is_tag = is_tag;
  }
  return field;
}

base::Result<Warn> UnmarshalWarn(std::string_view data) {
  Warn w;
  ProtoField f;
  while (!data.empty()) {
    if (Error err = NextProtoField(&data, &f)) {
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
    if (Error err = NextProtoField(&data, &f)) {
      return Wrap("read next field for Debug failed", err);
    }
    std::string_view s;
    if (f.number == 1 && f.AsString(&s)) d.info.assign(s);
  }
  return d;
}

}  // namespace quorvane::point
