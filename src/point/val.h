#pragma once

// Plain values and their conversion into field values: scalars, arrays
// (`Array` packed into an Any) and dicts (`Map` packed into an Any), and
// back.
//
// The two switches that govern arrays of mixed kinds and dict values come in
// as a `ValSettings` argument whose default reads the process-wide switches
// on every call; see settings.h.
//
// Thread-safety: all functions are pure apart from reading the switches.

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "src/base/result.h"
#include "src/point/point_pb.h"
#include "src/point/settings.h"

namespace quorvane::point {

// A byte string, kept apart from text.
struct Bytes {
  std::string data;
  bool operator==(const Bytes&) const = default;
};

struct Value;
// A list of plain values of any kinds.
using List = std::vector<Value>;
// A map from text to plain value, kept sorted by key.
using Dict = std::map<std::string, Value, std::less<>>;

// A dynamically typed value as callers hand it over. Integer and float
// widths are kept; the native-width integers are the 64-bit ones. The typed
// lists are what `AnyRaw` gives for arrays of one kind.
using ValueVariant =
    std::variant<std::monostate,                         // no value
                 int8_t, int16_t, int32_t, int64_t,      //
                 uint8_t, uint16_t, uint32_t, uint64_t,  //
                 float, double, bool, std::string, Bytes, Any,
                 std::vector<int64_t>, std::vector<uint64_t>,
                 std::vector<double>, std::vector<bool>,
                 std::vector<std::string>, std::vector<Bytes>, List, Dict>;

struct Value : ValueVariant {
  using ValueVariant::ValueVariant;
  using ValueVariant::operator=;
  Value() = default;
  // Text views are taken as text.
  Value(std::string_view s) : ValueVariant(std::string(s)) {}  // NOLINT
  // A list of unsigned 8-bit integers is a byte string.
  Value(const std::vector<uint8_t>& b)  // NOLINT
      : ValueVariant(Bytes{std::string(b.begin(), b.end())}) {}

  bool is_null() const { return std::holds_alternative<std::monostate>(*this); }
  const ValueVariant& variant() const { return *this; }
  ValueVariant& variant() { return *this; }

  bool operator==(const Value& o) const;
};

// A short name of the value's type, used in error texts ("int64", "string",
// "[]uint8" for bytes, "Any", "[]value", "map[string]value", "nil", ...).
std::string_view TypeName(const Value& v);

// The field value of `v`, or no value (monostate) when it has none: a null,
// a dict, a list of lists or of Any messages, or an array refused by
// `NewArray`. Never fails.
Field::Val NewVal(const Value& v, ValSettings s = ValSettings::Current());
Field::Val NewVal(Value&& v, ValSettings s = ValSettings::Current());

// An `Array` of the list's elements (bool, integers, floats, text, bytes),
// refused when an element has no value or another kind, or when the kinds
// differ while mixed arrays are off.
base::Result<Array> NewArray(const List& list,
                             ValSettings s = ValSettings::Current());
// `NewArray` packed into an Any.
base::Result<Any> NewAnyArray(const List& list,
                              ValSettings s = ValSettings::Current());

// The typed constructors: one element per input element, no mixed check.
template <typename T>
requires std::is_integral_v<T> && std::is_signed_v<T> Any
NewIntArray(std::span<const T> v);
template <typename T>
requires std::is_integral_v<T> && std::is_unsigned_v<T> &&
    (!std::is_same_v<T, uint8_t>)&&(!std::is_same_v<T, bool>)Any
    NewUintArray(std::span<const T> v);
template <typename T>
requires std::is_floating_point_v<T> Any NewFloatArray(std::span<const T> v);
Any NewBoolArray(const std::vector<bool>& v);
// The same from vectors, so that the element type is deduced.
template <typename T>
Any NewIntArray(const std::vector<T>& v) {
  return NewIntArray(std::span<const T>(v));
}
template <typename T>
Any NewUintArray(const std::vector<T>& v) {
  return NewUintArray(std::span<const T>(v));
}
template <typename T>
Any NewFloatArray(const std::vector<T>& v) {
  return NewFloatArray(std::span<const T>(v));
}
Any NewBytesArray(std::span<const Bytes> v);
Any NewStringArray(std::span<const std::string> v);

// A `Map` of the dict's entries; a null entry is stored without a value.
// Refused while dict values are off, or for an entry of another kind.
base::Result<Map> NewMap(const Dict& dict,
                         ValSettings s = ValSettings::Current());

// Packs an `Array` or `Map` into an Any under "<prefix>point.Array" or
// "<prefix>point.Map".
base::Result<Any> NewAny(const Array& arr);
base::Result<Any> NewAny(const Map& map);

// The list or dict an Any holds; a null Value for an empty array while mixed
// arrays are off. `any` may be null ("nil value").
base::Result<Value> AnyRaw(const Any* any,
                           ValSettings s = ValSettings::Current());

// The element kind names used in the mixed-array message, e.g.
// "*point.BasicTypes_I"; "" for an element without value.
std::string_view KindName(const BasicTypes& b);

// The mixed-kind check of arrays; empty when it passes.
base::Error CheckMixTypedArray(const Array& arr,
                               ValSettings s = ValSettings::Current());

// ---------------------------------------------------------------------------
// Implementation of the templates.

namespace internal {
Any PackArray(const Array& arr);
}  // namespace internal

template <typename T>
requires std::is_integral_v<T> && std::is_signed_v<T> Any
NewIntArray(std::span<const T> v) {
  Array arr;
  arr.arr.reserve(v.size());
  for (T x : v)
    arr.arr.emplace_back().x.emplace<BasicTypes_I>(BasicTypes_I{int64_t{x}});
  return internal::PackArray(arr);
}

template <typename T>
requires std::is_integral_v<T> && std::is_unsigned_v<T> &&
    (!std::is_same_v<T, uint8_t>)&&(!std::is_same_v<T, bool>)Any
    NewUintArray(std::span<const T> v) {
  Array arr;
  arr.arr.reserve(v.size());
  for (T x : v)
    arr.arr.emplace_back().x.emplace<BasicTypes_U>(BasicTypes_U{uint64_t{x}});
  return internal::PackArray(arr);
}

template <typename T>
requires std::is_floating_point_v<T> Any NewFloatArray(std::span<const T> v) {
  Array arr;
  arr.arr.reserve(v.size());
  for (T x : v) {
    arr.arr.emplace_back().x.emplace<BasicTypes_F>(
        BasicTypes_F{static_cast<double>(x)});
  }
  return internal::PackArray(arr);
}

}  // namespace quorvane::point
