#pragma once

// The plain texts of a point that the telemetry encoders share: a value in
// its default text form, the point's message line and the numeric value of
// a field.
//
// Thread-safety: pure functions.

#include <string>
#include <string_view>

#include "src/point/point.h"
#include "src/point/val.h"

namespace quorvane::point {

// The default text form of a plain value: integers in decimal, doubles in
// their shortest form (exponent from 1e+06 and below 1e-04), booleans as
// true or false, text unchanged, byte strings and lists as their elements
// in brackets separated by single spaces ("[1 2]"), dicts as
// "map[k:v k2:v2]" in key order, no value as "<nil>".
std::string ValueText(const Value& v);
void AppendValueText(std::string* out, const Value& v);

// The text line of a point: the first "message" KV when it holds text,
// else the JSON object of its fields (empty when that cannot be written).
std::string MessageText(const Point& pt);

// The first KV of `key` as a number, when it is an integer, unsigned or
// double field (not a tag); {false, 0} otherwise.
struct NumericField {
  bool found = false;
  double value = 0;
};
NumericField NumericValue(const Point& pt, std::string_view key);

}  // namespace quorvane::point
