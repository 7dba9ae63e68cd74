#pragma once

// A text-level JSON reader: it finds values in a JSON text and hands back
// their raw bytes (a string with its quotes, an object with its braces and
// inner spacing), converting nothing until asked. It serves callers that
// must keep the literal text of what they select, and callers that look
// at one member of a large document and should not build a tree for it.
//
// Two kinds of reading:
// - `ValidText` checks that a whole text is one JSON value, the way Go's
//   encoding/json judges it: strings may hold any byte from 0x20 on (UTF-8
//   is not checked), nesting past the depth limit is invalid.
// - Everything else reads text that may be invalid or cut short. It never
//   reads outside the text: a container left open runs to the end of the
//   text, a byte that cannot start or continue a value ends the reading
//   there (the value is absent), and nesting past the depth limit makes the
//   value absent. Nothing recurses, so any input is safe.
//
// Members of objects are compared by their unescaped names, byte for byte;
// of members with the same name the last one counts.
//
// Thread-safety: pure functions; a RawValue points into the caller's text.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "src/base/json/parse.h"

namespace quorvane::base::json {

enum class TextKind : uint8_t {
  kNone,  // absent: nothing selected, or text that is not a value
  kNull,
  kFalse,
  kTrue,
  kNumber,
  kString,
  kArray,
  kObject,
};

// "null", "bool", "number", "string", "array", "object"; "none" for kNone.
std::string_view TextKindName(TextKind kind);

// One value as it stands in a text.
struct RawValue {
  TextKind kind = TextKind::kNone;
  // The value's bytes: a string with its quotes, a container from its
  // opening to its closing bracket (to the end of the text when it is not
  // closed), a number or literal as written.
  std::string_view raw;

  bool exists() const { return kind != TextKind::kNone; }
};

// True when `text` is exactly one JSON value, with white space (space, tab,
// line feed, carriage return) allowed around it, nested at most
// `max_depth` levels deep.
bool ValidText(std::string_view text, int max_depth = kDefaultMaxDepth);

// The value at the start of `text` (after white space); what follows it is
// not looked at. Absent when no value starts there or when it nests deeper
// than `max_depth`.
RawValue FirstValue(std::string_view text, int max_depth = kDefaultMaxDepth);

// The value of a text that ValidText accepted, without reading it again.
// REQUIRES: ValidText(text).
RawValue ValidatedValue(std::string_view text);

// Calls `fn(key, value)` for each member of an object, in document order,
// until `fn` answers false. `key` is the member's name as written, between
// its quotes and still escaped (see AppendUnescaped). Reading stops early
// at text that breaks the object's form.
template <typename F>
void ForEachMember(const RawValue& object, F&& fn);

// Calls `fn(value)` for each element of an array, in order, until `fn`
// answers false.
template <typename F>
void ForEachElement(const RawValue& array, F&& fn);

// The last member of `object` whose unescaped name equals `name`; absent
// when there is none or `object` is not an object.
RawValue FindMember(const RawValue& object, std::string_view name);

// Element `index` of `array`, counted from 0; a negative index counts from
// the end (-1 is the last element). Absent outside the array or when
// `array` is not an array.
RawValue FindElement(const RawValue& array, int64_t index);

// The number of elements of an array (0 for anything else).
size_t ElementCount(const RawValue& array);

// Appends the unescaped text of a string's content (the bytes between its
// quotes). \uXXXX escapes pair surrogates; a lone surrogate or a broken
// escape gives U+FFFD. Other bytes are copied, or, with
// `replace_invalid_utf8`, each byte that is not part of valid UTF-8 becomes
// U+FFFD (as Go's decoder does).
void AppendUnescaped(std::string* out, std::string_view content,
                     bool replace_invalid_utf8 = false);

// The unescaped text of a string value (quotes included in `raw`; a string
// cut short ends at the end of the text).
std::string StringValue(const RawValue& value,
                        bool replace_invalid_utf8 = false);

// The number a number value holds as a 64-bit float: beyond the float range
// it is an infinity of its sign; text that is no number reads as 0.
double NumberValue(const RawValue& value);

// A path query over a text that need not be valid: the path names members
// separated by "." and selects array elements by their decimal position
// from 0 ("0.nets.1"); a backslash takes the next byte of the path
// literally (so "a\.b" names the member "a.b"). Every other byte is part
// of a name. An empty path selects nothing.
RawValue Query(std::string_view text, std::string_view path,
               int max_depth = kDefaultMaxDepth);

// ---- Implementation details of the iteration templates.

namespace text_internal {

// Offset just past white space from `pos`.
size_t SkipSpace(std::string_view text, size_t pos);
// The value starting exactly at `pos` (no white space first), nesting at
// most `max_depth` deep; absent when none does. `*end` is set past it.
RawValue ValueAt(std::string_view text, size_t pos, int max_depth, size_t* end);
// The end of the string starting with the quote at `pos`: past its closing
// quote, or the text's end with `*closed` false when it is not closed.
size_t StringEnd(std::string_view text, size_t pos, bool* closed);

inline constexpr int kUnbounded = 1 << 30;

}  // namespace text_internal

template <typename F>
void ForEachMember(const RawValue& object, F&& fn) {
  namespace ti = text_internal;
  if (object.kind != TextKind::kObject) return;
  const std::string_view t = object.raw;
  // The object's nesting was bounded when it was read; its members are
  // within that bound.
  size_t pos = ti::SkipSpace(t, 1);
  if (pos < t.size() && t[pos] == '}') return;
  while (pos < t.size() && t[pos] == '"') {
    bool closed = false;
    const size_t key_end = ti::StringEnd(t, pos, &closed);
    if (!closed) return;
    const std::string_view key = t.substr(pos + 1, key_end - pos - 2);
    pos = ti::SkipSpace(t, key_end);
    if (pos >= t.size() || t[pos] != ':') return;
    pos = ti::SkipSpace(t, pos + 1);
    size_t end = pos;
    const RawValue v = ti::ValueAt(t, pos, ti::kUnbounded, &end);
    if (!v.exists()) return;
    if (!fn(key, v)) return;
    pos = ti::SkipSpace(t, end);
    if (pos >= t.size() || t[pos] != ',') return;
    pos = ti::SkipSpace(t, pos + 1);
  }
}

template <typename F>
void ForEachElement(const RawValue& array, F&& fn) {
  namespace ti = text_internal;
  if (array.kind != TextKind::kArray) return;
  const std::string_view t = array.raw;
  size_t pos = ti::SkipSpace(t, 1);
  if (pos < t.size() && t[pos] == ']') return;
  while (pos < t.size()) {
    size_t end = pos;
    const RawValue v = ti::ValueAt(t, pos, ti::kUnbounded, &end);
    if (!v.exists()) return;
    if (!fn(v)) return;
    pos = ti::SkipSpace(t, end);
    if (pos >= t.size() || t[pos] != ',') return;
    pos = ti::SkipSpace(t, pos + 1);
  }
}

}  // namespace quorvane::base::json
