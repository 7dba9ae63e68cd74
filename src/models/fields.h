#pragma once

// Field values of line-protocol points: the value types a field map holds,
// the field-type codes, the iterator with typed getters that reads a fields
// text, and the writer that turns a field map into one.
//
// Thread-safety: value types and an iterator; not safe for concurrent change.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "src/base/error.h"
#include "src/base/result.h"

namespace quorvane::models {

// A byte string (as opposed to text).
struct Bytes {
  std::string data;
  friend bool operator==(const Bytes&, const Bytes&) = default;
};

struct FieldValue;
// A list of plain values.
using FieldList = std::vector<FieldValue>;
// A nested map; the writer refuses it ("unknown type").
using FieldMap = std::map<std::string, FieldValue, std::less<>>;

using FieldVariant = std::variant<
    std::monostate,  // no value at all
    int8_t, int16_t, int32_t, int64_t, uint8_t, uint16_t, uint32_t, uint64_t,
    float, double, bool, std::string, Bytes, std::vector<int8_t>,
    std::vector<int16_t>, std::vector<int32_t>, std::vector<int64_t>,
    std::vector<uint16_t>, std::vector<uint32_t>, std::vector<uint64_t>,
    std::vector<float>, std::vector<double>, std::vector<bool>,
    std::vector<std::string>, std::vector<Bytes>, FieldList, FieldMap>;

// One field value. Integer widths are kept because the writer's output
// depends on them only through signedness, but callers hand over what they
// hold.
struct FieldValue : FieldVariant {
  using FieldVariant::FieldVariant;
  using FieldVariant::operator=;
  FieldValue() = default;
  const FieldVariant& variant() const { return *this; }
};
bool operator==(const FieldValue& a, const FieldValue& b);

// Field name (unescaped) to value; iteration is in name order.
using Fields = std::map<std::string, FieldValue, std::less<>>;

enum class FieldType : int {
  kInteger = 0,
  kFloat = 1,
  kBoolean = 2,
  kString = 3,
  kEmpty = 4,
  kUnsigned = 5,
  kIntegerArray = 6,
  kFloatArray = 7,
  kBooleanArray = 8,
  kStringArray = 9,
  kUnsignedArray = 10,
  kBinary = 11,
  kBinaryArray = 12,
};

// The kind of a field value as written.
FieldType DetectValueType(std::string_view value);

// Reads the fields of a fields text one by one.
//
// Lifetime: the iterator refers to the text given to Reset, which must stay
// unchanged while it is used; FieldKey is valid until the next Next/Reset.
// Thread-safety: one task at a time.
class FieldIterator {
 public:
  FieldIterator() = default;
  explicit FieldIterator(std::string_view fields) { Reset(fields); }

  // Starts over on `fields`; the key buffer keeps its storage.
  void Reset(std::string_view fields);
  void Reset() { Reset(fields_); }
  // Moves to the next field; false when the text is used up.
  bool Next();
  // Stands on the field of this raw key and value, split as Next splits
  // them (the parser's split of a line); the views must outlive the use.
  void Set(std::string_view raw_key, std::string_view value);
  // The current field's name, unescaped.
  std::string_view FieldKey() const;
  FieldType Type() const { return type_; }
  // The current value as written.
  std::string_view RawValue() const { return value_; }

  // Typed getters; each assumes the current value is of its kind.
  std::string StringValue() const;
  base::Result<int64_t> IntegerValue() const;
  base::Result<uint64_t> UnsignedValue() const;
  base::Result<double> FloatValue() const;
  base::Result<bool> BooleanValue() const;
  base::Result<std::string> BinaryValue() const;
  base::Result<std::vector<int64_t>> IntegerArrayValue() const;
  base::Result<std::vector<uint64_t>> UnsignedArrayValue() const;
  base::Result<std::vector<double>> FloatArrayValue() const;
  base::Result<std::vector<bool>> BooleanArrayValue() const;
  std::vector<std::string> StringArrayValue() const;
  base::Result<std::vector<Bytes>> BinaryArrayValue() const;

  // Reads an array value as written (first byte "[", last byte "]") by the
  // getter of its kind; an array of no readable kind (first element empty,
  // NaN or itself an array) fails, the empty array "[]" excepted.
  static base::Error CheckArrayValue(std::string_view value);

 private:
  std::string_view fields_;
  size_t start_ = 0;
  size_t end_ = 0;
  std::string_view raw_key_;
  bool key_in_buf_ = false;
  std::string keybuf_;
  std::string_view value_;
  FieldType type_ = FieldType::kEmpty;
};

// The fields text of a field map: names in byte order, each escaped, "=",
// the value in its written form, joined by commas. A value of a type the
// line protocol cannot carry fails the whole call with "unknown type %T".
base::Result<std::string> MarshalBinary(const Fields& fields);
// Appends one field: the escaped name, "=", the written value.
base::Error AppendField(std::string* dst, std::string_view name,
                        const FieldValue& value);

}  // namespace quorvane::models
