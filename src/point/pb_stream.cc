#include "src/point/pb_stream.h"

#include <bit>
#include <cstring>
#include <utility>

#include "fmt/format.h"
#include "src/point/new_point.h"
#include "src/point/point_pb.h"

namespace quorvane::point {
namespace {

using base::Error;

inline constexpr base::ErrorSentinel ErrFieldNumber{
    "proto: invalid field number"};

bool ReadVarintSlow(std::string_view* data, uint64_t* out, Error* err) {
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

inline bool ReadVarint(std::string_view* data, uint64_t* out, Error* err) {
  if (!data->empty() && static_cast<uint8_t>((*data)[0]) < 0x80) {
    *out = static_cast<uint8_t>((*data)[0]);
    data->remove_prefix(1);
    return true;
  }
  return ReadVarintSlow(data, out, err);
}

Error Wrap(std::string_view prefix, const Error& err) {
  return Error::Wrap(fmt::format("{}: {}", prefix, err.message()), err);
}

Error DecodeFieldInto(std::string_view data, Field* out, bool* has_value);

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
  kvs.reserve(16);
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
        Field& field = kvs.emplace_back();
        bool has_value = false;
        if (Error err = DecodeFieldInto(bytes, &field, &has_value)) {
          return Wrap("cannot unmarshal field", err);
        }
        // No value: passed over. A key met before: the first one stays.
        bool keep = has_value;
        for (size_t i = 0; keep && i + 1 < kvs.size(); ++i) {
          if (kvs[i].key == field.key) keep = false;
        }
        if (!keep) kvs.pop_back();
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
  auto set = [&](Field::Val v) {
    out->val = std::move(v);
    value_key = key;
    *has_value = true;
  };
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
          if (Error err = any.Unmarshal(v)) return err;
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
        if (f.AsString(&v)) set(Field_S{std::string(v)});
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

}  // namespace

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
