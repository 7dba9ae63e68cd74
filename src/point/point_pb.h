#pragma once

// The protobuf point format ("point.proto", package `point`): the message
// types, their wire decoders and encoders, exact sizes, structural equality
// and text forms, and constant descriptor tables that answer lookups by full
// name and by field number.
//
// The codec is written by hand so that its byte layout is under our control:
// a `Field` record puts its value after `Unit`, not in field-number order.
// A `Map` writes its pairs in ascending key order here, but the format makes
// no promise about that order and readers must not rely on it.
//
// Decoding (`Unmarshal`) merges into the receiver: singular fields are
// overwritten, lists appended to, map pairs added. Strings and bytes are
// copied, so the input may be reused as soon as `Unmarshal` returns.
//
// Encoding: `Size` is exact; `Marshal` allocates exactly `Size` bytes;
// `MarshalToSizedBuffer` writes the encoding so that it ends at the end of
// the caller's buffer and returns its length; `MarshalTo` writes it at the
// start. A buffer shorter than `Size` gives `ErrShortBuffer` and nothing is
// written. No other write fails.
//
// Thread-safety: messages are plain values without internal locking; any
// number of threads may read (size, encode, compare, print) one message while
// nobody changes it. The descriptor tables are constant.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "src/base/box.h"
#include "src/base/error.h"
#include "src/base/result.h"

namespace quorvane::point {

// Fixed decoder errors, compared by identity. Truncated input gives
// base::ErrUnexpectedEOF.
inline constexpr base::ErrorSentinel ErrInvalidLength{
    "proto: negative length found during unmarshaling"};
inline constexpr base::ErrorSentinel ErrIntOverflow{"proto: integer overflow"};
inline constexpr base::ErrorSentinel ErrUnexpectedEndOfGroup{
    "proto: unexpected end of group"};
// A caller's buffer is shorter than the message's `Size`.
inline constexpr base::ErrorSentinel ErrShortBuffer{
    "proto: buffer shorter than message size"};

// The prefix of the type URL of a packed Any ("<prefix>point.Array").
inline constexpr std::string_view kAnyTypeURLPrefix = "type.googleapis.com/";

// ---------------------------------------------------------------------------
// Enums. Values outside the name tables are representable and travel as
// plain numbers.

// The kind of a key's value; the letters match the alternatives of
// `Field::val`.
enum class KeyType : int32_t {
  X = 0,
  I = 1,
  U = 2,
  F = 3,
  B = 4,
  D = 5,
  NIL = 6,
  S = 7,
  A = 8,
};

// The metric kind of a field's value.
enum class MetricType : int32_t {
  UNSPECIFIED = 0,
  COUNT = 1,
  RATE = 2,
  GAUGE = 3,
  SUM_DELTA = 10,
  SUM_CUMULATIVE = 11,
  SUMMARY_COUNT = 12,
  SUMMARY_SUM = 13,
  SUMMARY_QUANTILE = 14,
  HISTOGRAM_MAX = 20,
  HISTOGRAM_MIN = 21,
  HISTOGRAM_COUNT = 22,
  HISTOGRAM_SUM = 23,
  HISTOGRAM_BUCKET_COUNTS = 24,
  HISTOGRAM_BUCKET_BOUNDS = 25,
  EXPONENTIAL_HISTOGRAM_MAX = 30,
  EXPONENTIAL_HISTOGRAM_MIN = 31,
  EXPONENTIAL_HISTOGRAM_COUNT = 32,
  EXPONENTIAL_HISTOGRAM_SUM = 33,
  EXPONENTIAL_HISTOGRAM_AVG = 34,
  EXPONENTIAL_HISTOGRAM_SCALE = 35,
  EXPONENTIAL_HISTOGRAM_ZERO_COUNT = 36,
  EXPONENTIAL_HISTOGRAM_POS_OFFSET = 37,
  EXPONENTIAL_HISTOGRAM_POS_BUCKET_COUNTS = 38,
  EXPONENTIAL_HISTOGRAM_NEG_OFFSET = 39,
  EXPONENTIAL_HISTOGRAM_NEG_BUCKET_COUNTS = 40,
  EXPONENTIAL_HISTOGRAM_FLAGS = 41,
  EXPONENTIAL_HISTOGRAM_START_TIME = 42,
};

// The value's name from the enum's table, else its decimal digits.
std::string String(KeyType v);
std::string String(MetricType v);

// ---------------------------------------------------------------------------
// Descriptor tables.

// How a field is declared; the wire type follows from it.
enum class FieldKind : uint8_t {
  kInt64,
  kUint64,
  kDouble,
  kBool,
  kEnum,
  kString,
  kBytes,
  kMessage,  // also the entries of a map field
};

// Wire types of the protobuf format.
enum WireType : int {
  kWireVarint = 0,
  kWireFixed64 = 1,
  kWireBytes = 2,
  kWireStartGroup = 3,
  kWireEndGroup = 4,
  kWireFixed32 = 5,
};

struct FieldDescriptor {
  int32_t number;
  std::string_view name;       // schema name, e.g. "is_tag"
  std::string_view json_name;  // e.g. "is_tag", "message"
  std::string_view member;     // record member, e.g. "IsTag"
  FieldKind kind;
  bool repeated;               // lists and map fields
  std::string_view type_name;  // full name of a message or enum type, or ""
  std::string_view oneof;      // name of the enclosing oneof, or ""

  // The wire type a value of this field is written with.
  int wire_type() const;
};

struct MessageDescriptor {
  std::string_view name;       // e.g. "PBPoint", "MapEntry"
  std::string_view full_name;  // e.g. "point.PBPoint", "point.Map.MapEntry"
  int index;                   // position in the schema file; -1 for MapEntry
  bool map_entry;
  std::span<const FieldDescriptor> fields;  // in declaration order

  // nullptr when the message declares no such field.
  const FieldDescriptor* FindFieldByNumber(int32_t number) const;
  const FieldDescriptor* FindFieldByName(std::string_view name) const;
};

struct EnumValueDescriptor {
  std::string_view name;
  int32_t number;
};

struct EnumDescriptor {
  std::string_view name;       // "KeyType", "MetricType"
  std::string_view full_name;  // "point.KeyType", "point.MetricType"
  int index;                   // 0, 1
  std::span<const EnumValueDescriptor> values;  // the full name table

  // nullptr when the table has no such entry.
  const EnumValueDescriptor* FindValueByName(std::string_view name) const;
  const EnumValueDescriptor* FindValueByNumber(int32_t number) const;
};

inline constexpr std::string_view kSchemaFileName = "point.proto";
inline constexpr std::string_view kSchemaPackage = "point";

// Every message of the schema in file order, then "point.Map.MapEntry".
std::span<const MessageDescriptor> AllMessages();
// KeyType, MetricType.
std::span<const EnumDescriptor> AllEnums();
// Lookup by full name ("point.PBPoints", "point.Map.MapEntry"); nullptr when
// unknown.
const MessageDescriptor* FindMessageByName(std::string_view full_name);
const EnumDescriptor* FindEnumByName(std::string_view full_name);

// ---------------------------------------------------------------------------
// The standard Any message (google.protobuf.Any): a type URL and the
// encoding of the message it holds. Unknown fields it was decoded with are
// kept and written back after its own fields.
struct Any {
  static constexpr std::string_view kFullName = "google.protobuf.Any";

  std::string type_url;
  std::string value;
  std::string unknown;  // unknown fields, as they came

  const std::string& GetTypeUrl() const { return type_url; }
  const std::string& GetValue() const { return value; }

  base::Error Unmarshal(std::string_view data);
  void Reset() { *this = Any(); }
  size_t Size() const;
  base::Result<std::string> Marshal() const;
  base::Result<size_t> MarshalTo(char* buf, size_t len) const;
  base::Result<size_t> MarshalToSizedBuffer(char* buf, size_t len) const;
  // nullptr is an absent message: never equal to this one.
  bool Equal(const Any* that) const;
  bool Equal(const Any& that) const { return Equal(&that); }
  std::string String() const;
  std::string SourceText() const;
};

// ---------------------------------------------------------------------------
// Oneof alternatives. Each writes a whole field of its parent: `Size` and
// the bytes include the alternative's tag. They are written even at their
// zero value; only an absent `D` buffer and an absent `A` message write
// nothing.

#define QV_PB_ALTERNATIVE_OPS_(T)                                         \
  size_t Size() const;                                                    \
  base::Result<size_t> MarshalTo(char* buf, size_t len) const;            \
  base::Result<size_t> MarshalToSizedBuffer(char* buf, size_t len) const; \
  bool Equal(const T* that) const;                                        \
  bool Equal(const T& that) const { return Equal(&that); }                \
  std::string String() const;                                             \
  std::string SourceText() const;

struct Field_I {
  int64_t i = 0;
  QV_PB_ALTERNATIVE_OPS_(Field_I)
};
struct Field_U {
  uint64_t u = 0;
  QV_PB_ALTERNATIVE_OPS_(Field_U)
};
struct Field_F {
  double f = 0;
  QV_PB_ALTERNATIVE_OPS_(Field_F)
};
struct Field_B {
  bool b = false;
  QV_PB_ALTERNATIVE_OPS_(Field_B)
};
struct Field_D {
  base::Box<std::string> d;  // nullopt: absent buffer; out of line, rare
  QV_PB_ALTERNATIVE_OPS_(Field_D)
};
struct Field_S {
  std::string s;
  QV_PB_ALTERNATIVE_OPS_(Field_S)
};
struct Field_A {
  // Held out of line: an Any is several times the size of the other
  // alternatives, and every KV of a list would pay for it.
  base::Box<Any> a;  // nullopt: absent Any
  QV_PB_ALTERNATIVE_OPS_(Field_A)
};

struct BasicTypes_I {
  int64_t i = 0;
  QV_PB_ALTERNATIVE_OPS_(BasicTypes_I)
};
struct BasicTypes_U {
  uint64_t u = 0;
  QV_PB_ALTERNATIVE_OPS_(BasicTypes_U)
};
struct BasicTypes_F {
  double f = 0;
  QV_PB_ALTERNATIVE_OPS_(BasicTypes_F)
};
struct BasicTypes_B {
  bool b = false;
  QV_PB_ALTERNATIVE_OPS_(BasicTypes_B)
};
struct BasicTypes_D {
  std::optional<std::string> d;  // nullopt: absent buffer
  QV_PB_ALTERNATIVE_OPS_(BasicTypes_D)
};
struct BasicTypes_S {
  std::string s;
  QV_PB_ALTERNATIVE_OPS_(BasicTypes_S)
};

#undef QV_PB_ALTERNATIVE_OPS_

// ---------------------------------------------------------------------------
// Messages. Every message has:
//   base::Error Unmarshal(std::string_view data);  // merges, see above
//   void Reset();
//   size_t Size() const;
//   base::Result<std::string> Marshal() const;
//   base::Result<size_t> MarshalTo(char* buf, size_t len) const;
//   base::Result<size_t> MarshalToSizedBuffer(char* buf, size_t len) const;
//   bool Equal(const T* that) const;   // nullptr: absent, never equal
//   std::string String() const;        // compact text, "&T{...}"
//   std::string SourceText() const;    // source-like text, "&point.T{...}"
//   static const MessageDescriptor& Descriptor();

#define QV_PB_MESSAGE_OPS_(T)                                             \
  base::Error Unmarshal(std::string_view data);                           \
  void Reset() { *this = T(); }                                           \
  size_t Size() const;                                                    \
  base::Result<std::string> Marshal() const;                              \
  base::Result<size_t> MarshalTo(char* buf, size_t len) const;            \
  base::Result<size_t> MarshalToSizedBuffer(char* buf, size_t len) const; \
  bool Equal(const T* that) const;                                        \
  bool Equal(const T& that) const { return Equal(&that); }                \
  std::string String() const;                                             \
  std::string SourceText() const;                                         \
  static const MessageDescriptor& Descriptor();

struct Debug {
  static constexpr std::string_view kFullName = "point.Debug";
  std::string info;

  const std::string& GetInfo() const { return info; }
  QV_PB_MESSAGE_OPS_(Debug)
};

struct AnyDemo {
  static constexpr std::string_view kFullName = "point.AnyDemo";
  std::string demo;

  const std::string& GetDemo() const { return demo; }
  QV_PB_MESSAGE_OPS_(AnyDemo)
};

// One element of an `Array` or value of a `Map`; it may hold no value.
struct BasicTypes {
  static constexpr std::string_view kFullName = "point.BasicTypes";
  using X =
      std::variant<std::monostate, BasicTypes_I, BasicTypes_U, BasicTypes_F,
                   BasicTypes_B, BasicTypes_D, BasicTypes_S>;
  X x;

  const X& GetX() const { return x; }
  // The value while that alternative is set, else the zero value.
  int64_t GetI() const;
  uint64_t GetU() const;
  double GetF() const;
  bool GetB() const;
  // The stored bytes (empty when unset or absent); not a copy.
  const std::string& GetD() const;
  const std::string& GetS() const;
  QV_PB_MESSAGE_OPS_(BasicTypes)
};

struct Array {
  static constexpr std::string_view kFullName = "point.Array";
  std::vector<BasicTypes> arr;

  const std::vector<BasicTypes>& GetArr() const { return arr; }
  QV_PB_MESSAGE_OPS_(Array)
};

struct Map {
  static constexpr std::string_view kFullName = "point.Map";
  static constexpr std::string_view kEntryFullName = "point.Map.MapEntry";
  // nullopt: a key stored without a value.
  using MapType = std::map<std::string, std::optional<BasicTypes>, std::less<>>;
  MapType map;

  const MapType& GetMap() const { return map; }
  QV_PB_MESSAGE_OPS_(Map)
};

// One tag or field of a point.
struct Field {
  static constexpr std::string_view kFullName = "point.Field";
  // Alternatives in declaration order: i, u, f, b, d, s, a.
  using Val = std::variant<std::monostate, Field_I, Field_U, Field_F, Field_B,
                           Field_D, Field_S, Field_A>;

  std::string key;
  // is_tag and type sit in the variant's tail padding (8 bytes a KV).
  [[no_unique_address]] Val val;
  bool is_tag = false;
  MetricType type = MetricType::UNSPECIFIED;
  // Rarely set: out of line, so a KV list stays compact.
  base::BoxedString unit;
  base::BoxedString description;

  const Val& GetVal() const { return val; }
  const std::string& GetKey() const { return key; }
  // The value while that alternative is set, else the zero value.
  int64_t GetI() const;
  uint64_t GetU() const;
  double GetF() const;
  bool GetB() const;
  // The stored bytes (empty when unset or absent); not a copy.
  const std::string& GetD() const;
  const std::string& GetS() const;
  // The stored Any; nullptr when unset or absent.
  const Any* GetA() const;
  Any* GetA();
  bool GetIsTag() const { return is_tag; }
  MetricType GetType() const { return type; }
  const std::string& GetUnit() const { return unit.str(); }
  const std::string& GetDescription() const { return description.str(); }
  QV_PB_MESSAGE_OPS_(Field)
};

// A warning of the point checker.
struct Warn {
  static constexpr std::string_view kFullName = "point.Warn";
  std::string type;
  std::string msg;

  const std::string& GetType() const { return type; }
  const std::string& GetMsg() const { return msg; }
  QV_PB_MESSAGE_OPS_(Warn)
};

struct PBPoint {
  static constexpr std::string_view kFullName = "point.PBPoint";
  std::string name;
  std::vector<Field> fields;
  int64_t time = 0;  // nanoseconds since the Unix epoch
  std::vector<Warn> warns;
  std::vector<Debug> debugs;

  const std::string& GetName() const { return name; }
  const std::vector<Field>& GetFields() const { return fields; }
  int64_t GetTime() const { return time; }
  const std::vector<Warn>& GetWarns() const { return warns; }
  const std::vector<Debug>& GetDebugs() const { return debugs; }
  QV_PB_MESSAGE_OPS_(PBPoint)

  // Writes the encoding into `buf[0, size)` without measuring it again, for
  // writers that have just measured every point of a payload.
  // REQUIRES: size == Size(), and `buf` holds `size` bytes.
  void MarshalKnownSize(char* buf, size_t size) const;
};

// The whole payload of the protobuf encoding.
struct PBPoints {
  static constexpr std::string_view kFullName = "point.PBPoints";
  std::vector<PBPoint> arr;

  const std::vector<PBPoint>& GetArr() const { return arr; }
  QV_PB_MESSAGE_OPS_(PBPoints)
};

#undef QV_PB_MESSAGE_OPS_

}  // namespace quorvane::point
