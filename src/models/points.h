#pragma once

// Line-protocol point objects and the parser that makes them.
//
// A point holds one line as text: its series key (escaped measurement and
// tags), its fields text and its time; tags and fields are decoded only when
// asked for and then cached.
//
// Lifetime: the key, fields and timestamp texts of a parsed point are views
// into the buffer handed to ParsePointsWithPrecision (a key whose tags had
// to be sorted excepted); after UnmarshalBinary they are views into the
// bytes given to it. That buffer must outlive the point and stay unchanged.
// Points made by NewPoint, and keys rebuilt by SetName, SetTags and AddTag,
// own their text (shared between copies, never written after creation).

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/error.h"
#include "src/base/result.h"
#include "src/models/fields.h"
#include "src/models/tags.h"
#include "src/models/time.h"

namespace quorvane::models {

// Fixed errors of the parser and the point object.
inline constexpr base::ErrorSentinel ErrMissingMeasurement{
    "missing measurement"};
inline constexpr base::ErrorSentinel ErrMissingFields{"missing fields"};
inline constexpr base::ErrorSentinel ErrMissingTagKey{"missing tag key"};
inline constexpr base::ErrorSentinel ErrMissingTagValue{"missing tag value"};
inline constexpr base::ErrorSentinel ErrInvalidTagFormat{"invalid tag format"};
inline constexpr base::ErrorSentinel ErrDuplicateTags{"duplicate tags"};
inline constexpr base::ErrorSentinel ErrMissingFieldKey{"missing field key"};
inline constexpr base::ErrorSentinel ErrMissingFieldValue{
    "missing field value"};
inline constexpr base::ErrorSentinel ErrMissingClosingBracket{
    "missing closing bracket"};
inline constexpr base::ErrorSentinel ErrUnbalancedQuotes{"unbalanced quotes"};
inline constexpr base::ErrorSentinel ErrUnbalancedBrackets{
    "unbalanced brackets"};
inline constexpr base::ErrorSentinel ErrInvalidNumber{"invalid number"};
inline constexpr base::ErrorSentinel ErrInvalidFloat{"invalid float"};
inline constexpr base::ErrorSentinel ErrInvalidBoolean{"invalid boolean"};
inline constexpr base::ErrorSentinel ErrInvalidFieldFormat{
    "invalid field format"};
inline constexpr base::ErrorSentinel ErrBadTimestamp{"bad timestamp"};
inline constexpr base::ErrorSentinel ErrPointIsInvalid{"point is invalid"};
inline constexpr base::ErrorSentinel ErrPointWithoutFields{
    "point without fields is unsupported"};
inline constexpr base::ErrorSentinel ErrEmptyFieldName{
    "all fields must have non-empty names"};
inline constexpr base::ErrorSentinel ErrShortBuffer{"short buffer"};

// Longest series key, and longest key plus 4 plus field key.
inline constexpr size_t kMaxKeyLength = 65535;

// Switches on unsigned values ("u" suffix) in the parser; nothing switches
// them off. Meant for start-up, before any parsing.
void EnableUintSupport();
bool UintSupportEnabled();

// One line of line protocol.
// Thread-safety: one task at a time; reading operations fill caches.
class Point {
 public:
  Point();
  ~Point();
  Point(const Point& other);
  Point& operator=(const Point& other);
  Point(Point&&) noexcept;
  Point& operator=(Point&&) noexcept;

  // A parsed line. `key_owner`, when set, owns the text `key` points into.
  static Point FromParsed(std::string_view key,
                          std::shared_ptr<const std::string> key_owner,
                          std::string_view fields, std::string_view ts,
                          models::Time time);

  // A point that owns its key and fields texts.
  static Point FromOwned(std::shared_ptr<const std::string> key,
                         std::shared_ptr<const std::string> fields,
                         models::Time time);

  // The series key: escaped measurement, then ",key=value" per tag.
  std::string_view Key() const { return key_; }
  // The fields text as written.
  std::string_view FieldsText() const { return fields_; }
  // The timestamp text as it stood in the line; empty when absent.
  std::string_view TimestampText() const { return ts_; }

  // The measurement, unescaped.
  const std::string& Name() const;
  void SetName(std::string_view name);

  models::Time Time() const { return time_; }
  void SetTime(models::Time t) { time_ = t; }
  int64_t UnixNano() const { return time_.UnixNano(); }
  // Nearest multiple of `d` counted from the zero time; d <= 0 does nothing.
  void Round(std::chrono::nanoseconds d) { time_ = time_.Round(d); }
  // Truncates the time for a precision name as the parser does.
  void SetPrecision(std::string_view precision);

  // The tags, sorted as in the key, unescaped. Valid until the next change
  // of the point.
  const models::Tags& Tags() const;
  // Calls `fn(key, value)` per tag with a non-empty value (unescaped when the
  // key holds a backslash); false ends the walk. The views are valid during
  // the call only.
  void ForEachTag(
      const std::function<bool(std::string_view, std::string_view)>& fn) const;
  bool HasTag(std::string_view key) const;
  // The key becomes the name and these tags, in the given order.
  void SetTags(const models::Tags& tags);
  // Appends the pair (without looking for an existing one), sorts the tags
  // and rebuilds the key.
  void AddTag(std::string_view key, std::string_view value);

  // The decoded field map, cached after the first success. The pointer is
  // valid while the point lives.
  base::Result<const models::Fields*> Fields() const;
  // Resets the point's field iterator and returns it.
  models::FieldIterator& FieldIterator();

  // key, space, fields and, unless the time is zero, space and UnixNano.
  std::string String() const;
  void AppendString(std::string* dst) const;
  size_t StringSize() const;
  // As String with the time divided by the precision's multiplier.
  std::string PrecisionString(std::string_view precision) const;
  // As String with the time rounded by `d`.
  std::string RoundedString(std::chrono::nanoseconds d) const;

  // Big-endian: u32 key length, key, u32 fields length, fields, time.
  base::Result<std::string> MarshalBinary() const;
  // Reads the binary form; key and fields become views into `b`.
  base::Error UnmarshalBinary(std::string_view b);

  // 64-bit FNV-1a of the key.
  uint64_t HashID() const;

  // Points of at most `size` bytes of text each (a single field longer than
  // that excepted), with the same key and time. Texts are shared.
  std::vector<Point> Split(size_t size) const;

 private:
  struct Cache;
  Cache& cache() const;
  void SetOwnedKey(std::string key);

  models::Time time_;
  std::string_view key_;
  std::string_view fields_;
  std::string_view ts_;
  std::shared_ptr<const std::string> key_owner_;
  std::shared_ptr<const std::string> fields_owner_;
  mutable std::unique_ptr<Cache> cache_;
};

// A point from parts: checks the fields and the time, builds the key and
// writes the fields text.
base::Result<Point> NewPoint(std::string_view measurement, const Tags& tags,
                             const Fields& fields, Time time);

// The series key of a name (escaped exactly once) and tags.
std::string MakeKey(std::string_view name, const Tags& tags);
void AppendMakeKey(std::string* dst, std::string_view name, const Tags& tags);

// Both can be present: the points of the good lines, in line order, and an
// error listing the failed lines.
struct ParsedPoints {
  std::vector<Point> points;
  base::Error error;
};

// One line that passed the grammar: views into the parsed buffer, the key
// excepted when its tags had to be sorted (then `key` views `key_owner`).
// A key and a value as they stand in a line, escapes included.
struct RawKV {
  std::string_view key;
  std::string_view value;
};

struct ParsedLine {
  std::string_view key;
  std::shared_ptr<const std::string> key_owner;
  std::string_view fields;
  std::string_view ts;  // empty when the line has no timestamp
  models::Time time;
  // The fields as the parser split them, in text order (the split
  // FieldIterator makes), and the tags in key order, unescaped nowhere.
  // Valid during the callback only.
  std::span<const RawKV> field_texts;
  std::span<const RawKV> tag_texts;
  // No backslash in the key or the fields: nothing in them is escaped.
  bool unescaped = false;
};

// The parser's walk: calls `fn` for each line that parses, in line order,
// and returns the error listing the failed lines (empty when none failed),
// the same as `ParsedPoints::error`. `fn` may take over `key_owner`.
base::Error ForEachParsedLine(std::string_view buf, Time default_time,
                              std::string_view precision,
                              const std::function<void(ParsedLine&)>& fn);

// The same walk with every line read by the full grammar: common lines are
// otherwise read in one pass, which must give the same lines and errors.
// For tests and the fuzzer that compare the two.
base::Error ForEachParsedLineFullGrammar(
    std::string_view buf, Time default_time, std::string_view precision,
    const std::function<void(ParsedLine&)>& fn);

// The measurement of a series key, unescaped.
std::string KeyMeasurement(std::string_view key);
// Calls `fn(key, value)` per tag of a series key with a non-empty value
// (both unescaped when the key holds a backslash), as Point::ForEachTag.
void ForEachKeyTag(
    std::string_view key,
    const std::function<bool(std::string_view, std::string_view)>& fn);
// Calls `fn(key, value)` per field of a fields text that holds a value, in
// text order, decoded as Point::Fields decodes them (fields without a key
// or with an empty, NaN or infinite value passed over); a value that does
// not decode fails the walk with the error Fields gives.
base::Error ForEachFieldValue(
    std::string_view fields,
    const std::function<void(std::string_view, FieldValue&&)>& fn);
// The same over a line's fields as the parser split them.
base::Error ForEachFieldValue(
    std::span<const RawKV> fields,
    const std::function<void(std::string_view, FieldValue&&)>& fn);

// Parses a buffer of lines. Lines without a timestamp get `default_time`
// truncated for `precision`; timestamps are read in units of `precision`
// ("n", "u", "ms", "s", "m", "h"; anything else is nanoseconds).
// The points refer to `buf` (see Lifetime above).
ParsedPoints ParsePointsWithPrecision(std::string_view buf, Time default_time,
                                      std::string_view precision);

}  // namespace quorvane::models
