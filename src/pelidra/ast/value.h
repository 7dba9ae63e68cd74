#pragma once

// The value kinds of the Pelidra language and the host values they hold.
//
// A run-time value is a pair (value, `DType`) whose host value has exactly
// the type of its kind: an int is an int64_t, a float a double. Lists and
// maps are held by reference (`ListRef`, `MapRef`): assigning one shares
// it. Their elements are stored as they come, of any host type, and get
// their kind back through `DectDataType` when read.
//
// Thread-safety: values are plain data; a list or map is shared only within
// one run.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace quorvane::pelidra::ast {

// Kind of a run-time value. Numbers outside the table print "".
enum class DType : uint64_t {
  kInvalid = 0,  // a value of no known kind
  kVoid = 1,     // what a statement or a call without result yields
  kNil = 2,
  kBool = 3,
  kInt = 4,
  kFloat = 5,
  kStr = 6,
  kList = 7,
  kMap = 8,
};

// "invalid", "void", "nil", "bool", "int", "float", "str", "list", "map".
std::string_view String(DType t);

// A byte buffer: a host value that is none of the language's kinds.
struct Bytes {
  std::string data;
  bool operator==(const Bytes&) const = default;
};

struct Value;
using List = std::vector<Value>;
using Map = std::map<std::string, Value, std::less<>>;
using ListRef = std::shared_ptr<List>;
using MapRef = std::shared_ptr<Map>;

// A host value. `std::monostate` is the absent value.
using ValueVariant =
    std::variant<std::monostate, bool, int8_t, int16_t, int32_t, int64_t,
                 uint8_t, uint16_t, uint32_t, uint64_t, float, double,
                 std::string, Bytes, ListRef, MapRef>;

struct Value : ValueVariant {
  using ValueVariant::ValueVariant;
  using ValueVariant::operator=;
  Value() = default;

  bool is_absent() const {
    return std::holds_alternative<std::monostate>(*this);
  }
};

// The value normalised to one of the language's kinds: absent is nil;
// integers of every width are int (unsigned 64-bit values keep their bits,
// so those above INT64_MAX turn negative); floats of both widths are float;
// text is str; a list or map is itself (the same reference, elements
// untouched); anything else (bytes) is invalid with no value.
std::pair<Value, DType> DectDataType(const Value& v);

}  // namespace quorvane::pelidra::ast
