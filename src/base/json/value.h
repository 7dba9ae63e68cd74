#pragma once

// A parsed JSON value of our own, so that no widely included header needs a
// JSON library: null, bool, int64, uint64, double, string, array or object.
//
// Integers keep their width as parsed: a literal without fraction or
// exponent is an int64 when it fits, else a uint64 when it fits, else a
// double. A double keeps the literal it was parsed from, for error texts
// ("cannot unmarshal number 1e30 into ...").
//
// Objects keep their members sorted by key bytes with unique keys; a later
// duplicate key replaces an earlier one. Numbers compare by value across
// integer and float kinds.
//
// Copying, comparing, writing and destroying recurse once per nesting
// level: values from the parsers are bounded by their depth limit.
//
// Thread-safety: a Value is a plain value; const use is thread-safe.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "src/base/json_writer.h"
#include "src/base/result.h"

namespace quorvane::base::json {

enum class Kind : uint8_t {
  kNull,
  kBool,
  kInt64,
  kUint64,
  kDouble,
  kString,
  kArray,
  kObject,
};

// The name Go's encoding/json gives a kind in its type errors: "null",
// "bool", "number", "string", "array" or "object".
std::string_view KindName(Kind kind);

// ASCII letters compared without case, every other byte exactly; the
// member-name rule of Go's encoding/json.
bool EqualFoldASCII(std::string_view a, std::string_view b);

class Value;
using Array = std::vector<Value>;
using Member = std::pair<std::string, Value>;
// Sorted by key bytes, keys unique.
using Object = std::vector<Member>;

class Value {
 public:
  Value() = default;        // null
  Value(std::nullptr_t) {}  // NOLINT: null literal reads naturally.
  explicit Value(bool b) : v_(b) {}
  explicit Value(int64_t i) : v_(i) {}
  explicit Value(uint64_t u) : v_(u) {}
  // `literal` is the number's JSON text when it came from a document.
  explicit Value(double d, std::string literal = {})
      : v_(Float{d, std::move(literal)}) {}
  explicit Value(std::string s) : v_(std::move(s)) {}
  explicit Value(std::string_view s) : v_(std::string(s)) {}
  explicit Value(const char* s) : v_(std::string(s)) {}
  explicit Value(Array a) : v_(std::move(a)) {}
  // REQUIRES: `o` sorted by key bytes with unique keys (see SortMembers).
  explicit Value(Object o) : v_(std::move(o)) {}

  static Value MakeArray() { return Value(Array{}); }
  static Value MakeObject() { return Value(Object{}); }

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_null() const { return kind() == Kind::kNull; }
  bool is_bool() const { return kind() == Kind::kBool; }
  bool is_number() const {
    return kind() == Kind::kInt64 || kind() == Kind::kUint64 ||
           kind() == Kind::kDouble;
  }
  bool is_string() const { return kind() == Kind::kString; }
  bool is_array() const { return kind() == Kind::kArray; }
  bool is_object() const { return kind() == Kind::kObject; }

  // REQUIRES: the matching kind.
  bool bool_value() const { return std::get<bool>(v_); }
  int64_t int64_value() const { return std::get<int64_t>(v_); }
  uint64_t uint64_value() const { return std::get<uint64_t>(v_); }
  double double_value() const { return std::get<Float>(v_).value; }
  const std::string& string_value() const { return std::get<std::string>(v_); }
  const Array& array() const { return std::get<Array>(v_); }
  Array& array() { return std::get<Array>(v_); }
  const Object& object() const { return std::get<Object>(v_); }

  // Any number as a double (integers converted). REQUIRES: is_number().
  double AsDouble() const;
  // The number's text: the literal it was parsed from, or Go's shortest
  // form for a computed double. REQUIRES: is_number().
  std::string NumberText() const;

  // Elements of an array or members of an object; 0 otherwise.
  size_t size() const;
  bool empty() const { return size() == 0; }

  // The member named exactly `key`, or null when absent or not an object.
  const Value* Find(std::string_view key) const;
  // Sets a member, replacing one of the same key. A null value becomes an
  // empty object first. REQUIRES: is_null() or is_object().
  Value& Set(std::string key, Value v);
  // The member `key`, inserted as null when absent. REQUIRES: as Set.
  Value& operator[](std::string_view key);
  // Appends an element. A null value becomes an empty array first.
  // REQUIRES: is_null() or is_array().
  Value& Append(Value v);

  friend bool operator==(const Value& a, const Value& b);

 private:
  struct Float {
    double value;
    std::string literal;
  };
  Object& MutableObject();

  std::variant<std::monostate, bool, int64_t, uint64_t, Float, std::string,
               Array, Object>
      v_;
};

// Sorts members by key bytes; of equal keys the last one stays.
void SortMembers(Object* members);

// Writes a value as Go marshals the equivalent interface{} tree: object keys
// sorted by bytes, integers exact, other numbers in Go's float form.
void WriteJson(JsonWriter& w, const Value& value);

// The JSON text of `value` in Go's form; fails only for non-finite numbers.
Result<std::string> Marshal(const Value& value);

// As WriteJson, but every number as it was written in the parsed document
// (Go's json.Number read with UseNumber and written again); integers,
// whose literal is not kept, in their decimal form.
void WriteJsonNumbersAsWritten(JsonWriter& w, const Value& value);

// Go's fmt %v of the equivalent value decoded into interface{}: "<nil>",
// true, numbers in their shortest form (floats with Go's %v exponent
// thresholds), strings unchanged, lists as "[a b]", objects as
// "map[k:v]" with keys in order.
std::string FormatV(const Value& value);

}  // namespace quorvane::base::json
