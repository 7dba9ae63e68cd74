// Fuzzes the line-protocol parser and the point object.
//
// Byte 0 picks the mode and the precision; the rest is the payload.
// Checked for every accepted line:
//  - the point's text form parses back to the same key, fields and time;
//  - when its fields decode, the field writer's text of them parses back to
//    fields whose written text is the same (NaN-safe, exact for floats);
//  - tags, name, split and binary forms do not crash;
//  - the one-pass reading of common lines gives what the full grammar
//    gives: the same lines, views and error.
// A second mode feeds the payload to UnmarshalBinary and reads everything.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "src/base/strconv.h"
#include "src/models/common_line_testing.h"
#include "src/models/points.h"

namespace {

using quorvane::models::EnableUintSupport;
using quorvane::models::ForEachParsedLine;
using quorvane::models::ForEachParsedLineFullGrammar;
using quorvane::models::MarshalBinary;
using quorvane::models::ParsedPoints;
using quorvane::models::ParsePointsWithPrecision;
using quorvane::models::Point;
using quorvane::models::Time;
using quorvane::models::WalkTranscript;

constexpr const char* kPrecisions[] = {"n", "u", "ms", "s", "m", "h", "", "ns"};
constexpr int64_t kDefault = 1797510896789123456;

[[noreturn]] void Fail(const char* what, std::string_view a,
                       std::string_view b) {
  std::fprintf(stderr, "%s\n  first:  %s\n  second: %s\n", what,
               quorvane::base::Quote(a).c_str(),
               quorvane::base::Quote(b).c_str());
  std::abort();
}

void Exercise(Point& p) {
  (void)p.Name();
  (void)p.Tags();
  (void)p.HasTag("host");
  p.ForEachTag([](std::string_view, std::string_view) { return true; });
  auto& it = p.FieldIterator();
  while (it.Next()) {
    (void)it.FieldKey();
    (void)it.StringValue();
    (void)it.IntegerValue();
    (void)it.UnsignedValue();
    (void)it.FloatValue();
    (void)it.BooleanValue();
    (void)it.BinaryValue();
    (void)it.IntegerArrayValue();
    (void)it.UnsignedArrayValue();
    (void)it.FloatArrayValue();
    (void)it.BooleanArrayValue();
    (void)it.StringArrayValue();
    (void)it.BinaryArrayValue();
  }
  (void)p.Fields();
  (void)p.Split(p.StringSize() / 2);
  (void)p.PrecisionString("ms");
  (void)p.RoundedString(std::chrono::nanoseconds(7));
}

void CheckRoundTrips(const Point& original) {
  Point p = original;
  std::string line = p.String();
  ParsedPoints again =
      ParsePointsWithPrecision(line, Time::FromUnixNano(1), "n");
  if (!again.error.ok() || again.points.size() != 1) {
    Fail("text form does not parse back", line, again.error.message());
  }
  const Point& q = again.points[0];
  if (q.Key() != p.Key() || q.FieldsText() != p.FieldsText() ||
      q.UnixNano() != p.UnixNano()) {
    Fail("text form parses to another point", line, q.String());
  }

  auto fields = p.Fields();
  if (!fields.ok() || (*fields)->empty()) return;
  // The written form of an empty byte string does not read back as one;
  // that is the format's rule, not a fault.
  for (const auto& [name, value] : **fields) {
    const auto* b = std::get_if<quorvane::models::Bytes>(&value.variant());
    if (b != nullptr && b->data.empty()) return;
  }
  auto written = MarshalBinary(**fields);
  if (!written.ok()) Fail("writer refused decoded fields", line, "");
  std::string rewritten = std::string(p.Key()) + " " + *written + " " +
                          std::to_string(p.UnixNano());
  ParsedPoints back =
      ParsePointsWithPrecision(rewritten, Time::FromUnixNano(1), "n");
  if (!back.error.ok() || back.points.size() != 1) {
    Fail("written fields do not parse back", rewritten, back.error.message());
  }
  auto fields2 = back.points[0].Fields();
  if (!fields2.ok()) {
    Fail("written fields do not decode", rewritten, fields2.error().message());
  }
  auto written2 = MarshalBinary(**fields2);
  if (!written2.ok() || *written2 != *written) {
    Fail("written fields change on the way back", *written,
         written2.ok() ? *written2 : "");
  }

  auto bin = p.MarshalBinary();
  if (bin.ok()) {
    Point r;
    if (!r.UnmarshalBinary(*bin).ok() || r.Key() != p.Key() ||
        r.FieldsText() != p.FieldsText() || !(r.Time() == p.Time())) {
      Fail("binary form does not read back", line, "");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool init = (EnableUintSupport(), true);
  (void)init;
  if (size == 0) return 0;
  const uint8_t mode = data[0];
  std::string_view payload(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (mode & 0x80) {
    Point p;
    if (p.UnmarshalBinary(payload).ok()) Exercise(p);
    return 0;
  }
  ParsedPoints r = ParsePointsWithPrecision(
      payload, Time::FromUnixNano(kDefault), kPrecisions[mode & 7]);
  for (Point& p : r.points) {
    CheckRoundTrips(p);
    Exercise(p);
  }
  const std::string common =
      WalkTranscript(&ForEachParsedLine, payload, Time::FromUnixNano(kDefault),
                     kPrecisions[mode & 7]);
  const std::string full =
      WalkTranscript(&ForEachParsedLineFullGrammar, payload,
                     Time::FromUnixNano(kDefault), kPrecisions[mode & 7]);
  if (common != full) Fail("one-pass reading differs", common, full);
  return 0;
}
