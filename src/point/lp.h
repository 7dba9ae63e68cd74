#pragma once

// Points and line protocol: conversion of a point into a line-protocol
// object or line, points from line-protocol objects and decoded protobuf
// records, and the bridge that turns a line-protocol payload into checked
// points.
//
// Thread-safety: every function works on its own arguments only; calls may
// run side by side.

#include <string>
#include <string_view>
#include <vector>

#include "src/base/budget.h"
#include "src/base/error.h"
#include "src/base/result.h"
#include "src/models/points.h"
#include "src/point/option.h"
#include "src/point/point.h"
#include "src/point/settings.h"

namespace quorvane::point {

inline constexpr base::ErrorSentinel ErrInvalidLineProtocol{
    "invalid lineprotocol"};
inline constexpr base::ErrorSentinel ErrEmptyData{"empty data"};

// "n", "u", "ms", "s", "m", "h", "d", "w"; "unknown" for any other value,
// the automatic one included.
std::string_view String(Precision p);

// One tag pair per tag (empty value when the tag holds no text), in list
// order, then sorted by key byte-wise (stable). The pairs are copies.
models::Tags InfluxTags(const KVs& kvs);
inline models::Tags InfluxTags(const Point& pt) { return InfluxTags(pt.KVs()); }

// The line-protocol object of the point: name, `InfluxTags`, the fields of
// `InfluxFields` that hold a value, and the time. The object's refusals
// (no fields, NaN, overlong key, ...) come back unchanged.
base::Result<models::Point> LPPoint(const Point& pt);
// `LPPoint` for points known to convert; a refusal is a programming error
// and aborts the process with the refusal's text.
models::Point MustLPPoint(const Point& pt);

// The point as one line, time in nanoseconds; "" when `LPPoint` fails.
std::string LineProto(const Point& pt);
// The same with the time in units of `p`, through the object's
// `PrecisionString` ("d" and "w" are read there as nanoseconds).
std::string LineProto(const Point& pt, Precision p);
// Length of `LineProto(pt)`; 0 when `LPPoint` fails.
size_t LPSize(const Point& pt);

// A point from a line-protocol object: one KV per field in the object's
// field-map order, then each tag set over them, built by `NewPoint` with the
// object's time. Fails with the object's error when its fields cannot be
// decoded.
base::Result<Point> FromModelsLP(const models::Point& lp);

// A point from a decoded record: `NewPoint` of its name and field list with
// its time; the record's warnings and debug notes, when it has any, replace
// the point's; the point is marked protobuf-backed. The record's lists are
// moved into the point.
Point FromPB(PBPoint&& pb);

// The bridge: a line-protocol payload to checked points, in line order.
// `cfg` null means default settings. Any line that fails the grammar, or
// whose field values cannot be decoded, fails the whole payload with an
// error wrapping `ErrInvalidLineProtocol`; no points are returned then.
// The payload is quoted in the error only up to a bounded excerpt.
base::Result<std::vector<Point>> ParseLPPoints(std::string_view payload,
                                               const Cfg* cfg = nullptr);

// As ParseLPPoints; also tells for each point whether its line carried a
// timestamp (false: the time is the default time).
base::Result<std::vector<Point>> ParseLPPointsWithTimes(
    std::string_view payload, const Cfg* cfg, std::vector<bool>* has_time);

// For the decoder: `ParseLPPointsWithTimes` under `cfg`, with the check
// the decoder runs on every point when `cfg.precheck` is on already done
// (only where the bridge's own check left it something to do). `bounded`:
// refused with ErrDecodeMemoryBound (decode.h) once the points would take
// more than `DecodeMemoryBound` allows. `charge` (may be null): the
// points' memory is drawn from it as they are built (DecodeMemoryMeter).
base::Result<std::vector<Point>> DecodeLPPoints(
    std::string_view payload, const Cfg& cfg, std::vector<bool>* has_time,
    bool bounded, base::ByteCharge* charge = nullptr);

// "lineproto parse error: <second part>" when the error's text splits at
// ": " into exactly two parts; else the error itself.
base::Error SimplifyLPError(const base::Error& err);

}  // namespace quorvane::point
