#pragma once

// Streaming reader of the protobuf point payload: walks a `PBPoints`
// encoding field by field and builds each `Point` with `NewPoint`, without
// building `PBPoints` or `PBPoint` messages first.
//
// The points own their texts: names, keys and values are copied out of the
// payload, so the payload may be reused as soon as a call returns. An array
// or map value (`a`, the Any) is decoded as the full decoder does, so both
// decoders give a point the same fields.
//
// Thread-safety: pure functions; calls may run side by side.

#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "src/base/error.h"
#include "src/base/result.h"
#include "src/point/option.h"
#include "src/point/point.h"

namespace quorvane::point {

// One field read from the front of a byte range.
struct ProtoField {
  uint32_t number = 0;
  int wire_type = 0;
  uint64_t integer = 0;    // varint, 64-bit and 32-bit wire types
  std::string_view bytes;  // length-delimited: the value, a view

  // Each gives false when the field does not have that form.
  bool AsString(std::string_view* out) const;
  bool AsInt64(int64_t* out) const;
  bool AsUint64(uint64_t* out) const;
  bool AsDouble(double* out) const;
  // Varint 0 or 1 only.
  bool AsBool(bool* out) const;
  // Varint up to 2^32 - 1; the low 32 bits as a signed number.
  bool AsInt32(int32_t* out) const;
};

// Reads one field from the front of `*data` and advances past it. Fails on
// a key or value cut short, a varint longer than 64 bits, a field number
// above 2^32 - 1, and the wire types 3, 4, 6 and 7.
base::Error NextProtoField(std::string_view* data, ProtoField* out);

// Calls `fn` with the bytes of each point of a `PBPoints` payload, in order,
// until it returns false. No `fn`: success without reading.
base::Error WalkPBPointsPayload(
    std::string_view payload, const std::function<bool(std::string_view)>& fn);

// The points of a whole payload; any failure fails the whole payload.
base::Result<std::vector<Point>> UnmarshalPoints(std::string_view payload);
// For the decoder: `UnmarshalPoints` with the decoder's check under `cfg`
// (when `cfg->precheck` is on) already done, skipped where the point's own
// check leaves it nothing to do; `cfg` null runs no such check. `bounded`:
// refused with ErrDecodeMemoryBound (decode.h) when the points would take
// more than `DecodeMemoryBound` allows.
base::Result<std::vector<Point>> DecodePBStream(std::string_view payload,
                                                const Cfg* cfg, bool bounded);

// What decoding a `PBPoints` payload takes at least: its points, and an
// upper estimate of the bytes their records (lists and texts) and points
// need, and how many records carry a field. Fails on a payload that is
// malformed down to its records' fields.
struct PBPointsMemory {
  size_t points = 0;
  size_t fielded = 0;
  size_t bytes = 0;
};
base::Result<PBPointsMemory> PBPointsMemoryEstimate(std::string_view payload);

// One encoded `PBPoint`.
base::Result<Point> UnmarshalPoint(std::string_view data);
// One encoded `Field`; nullopt when it carries no value.
base::Result<std::optional<Field>> UnmarshalField(std::string_view data);
base::Result<Warn> UnmarshalWarn(std::string_view data);
base::Result<Debug> UnmarshalDebug(std::string_view data);

}  // namespace quorvane::point
