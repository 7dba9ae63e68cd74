/*
 * Holds the schema of the point messages as constant tables, answers lookups over them, and
 * supplies the enum names and oneof getters of the message types. Each row of `kMessages` spans
 * one static field table; `Descriptor()` picks its row by a fixed position, while the `Find...`
 * functions scan for a match and hand out pointers into the tables. Compile-time checks keep full
 * names, enum value names and enum numbers unique. The getters look into a variant through
 * `std::get_if` and fall back to zero, a shared empty string or nullptr, so reading an alternative
 * that is not set does not throw.
 */
#include "src/point/point_pb.h"

#include <array>

#include "fmt/format.h"

namespace quorvane::point {

namespace {

// ---------------------------------------------------------------------------
// Descriptor tables. Constant data: nothing registers itself at start-up.

constexpr FieldKind kI64 = FieldKind::kInt64;
constexpr FieldKind kU64 = FieldKind::kUint64;
constexpr FieldKind kDbl = FieldKind::kDouble;
constexpr FieldKind kBool = FieldKind::kBool;
constexpr FieldKind kEnum = FieldKind::kEnum;
constexpr FieldKind kStr = FieldKind::kString;
constexpr FieldKind kBytes = FieldKind::kBytes;
constexpr FieldKind kMsg = FieldKind::kMessage;

constexpr FieldDescriptor kDebugFields[] = {
    {1, "info", "info", "Info", kStr, false, "", ""},
};
constexpr FieldDescriptor kAnyDemoFields[] = {
    {1, "demo", "demo", "Demo", kStr, false, "", ""},
};
constexpr FieldDescriptor kBasicTypesFields[] = {
    {1, "i", "i", "I", kI64, false, "", "x"},
    {2, "u", "u", "U", kU64, false, "", "x"},
    {3, "f", "f", "F", kDbl, false, "", "x"},
    {4, "b", "b", "B", kBool, false, "", "x"},
    {5, "d", "d", "D", kBytes, false, "", "x"},
    {6, "s", "s", "S", kStr, false, "", "x"},
};
constexpr FieldDescriptor kArrayFields[] = {
    {1, "arr", "arr", "Arr", kMsg, true, "point.BasicTypes", ""},
};
// A map field is described as a repeated message: `type_name` leads to the `MapEntry` row of
// `kMessages`, and its field table gives the key and value types.
constexpr FieldDescriptor kMapFields[] = {
    {1, "map", "map", "Map", kMsg, true, "point.Map.MapEntry", ""},
};
constexpr FieldDescriptor kMapEntryFields[] = {
    {1, "key", "key", "Key", kStr, false, "", ""},
    {2, "value", "value", "Value", kMsg, false, "point.BasicTypes", ""},
};
// Rows follow declaration order, not number order: `s` (11) stands between `d` (6) and `a` (7). A
// field number is therefore no index into the table. The seven rows with "val" in the last column
// are the alternatives of `Field::val`.
constexpr FieldDescriptor kFieldFields[] = {
    {1, "key", "key", "Key", kStr, false, "", ""},
    {2, "i", "i", "I", kI64, false, "", "val"},
    {3, "u", "u", "U", kU64, false, "", "val"},
    {4, "f", "f", "F", kDbl, false, "", "val"},
    {5, "b", "b", "B", kBool, false, "", "val"},
    {6, "d", "d", "D", kBytes, false, "", "val"},
    {11, "s", "s", "S", kStr, false, "", "val"},
    {7, "a", "a", "A", kMsg, false, "google.protobuf.Any", "val"},
    {8, "is_tag", "is_tag", "IsTag", kBool, false, "", ""},
    {9, "type", "type", "Type", kEnum, false, "point.MetricType", ""},
    {10, "unit", "unit", "Unit", kStr, false, "", ""},
    {12, "description", "description", "Description", kStr, false, "", ""},
};
// `msg` is the one row in these tables whose JSON name differs from its schema name.
constexpr FieldDescriptor kWarnFields[] = {
    {1, "type", "type", "Type", kStr, false, "", ""},
    {2, "msg", "message", "Msg", kStr, false, "", ""},
};
constexpr FieldDescriptor kPBPointFields[] = {
    {1, "name", "name", "Name", kStr, false, "", ""},
    {2, "fields", "fields", "Fields", kMsg, true, "point.Field", ""},
    {3, "time", "time", "Time", kI64, false, "", ""},
    {4, "warns", "warns", "Warns", kMsg, true, "point.Warn", ""},
    {5, "debugs", "debugs", "Debugs", kMsg, true, "point.Debug", ""},
};
constexpr FieldDescriptor kPBPointsFields[] = {
    {1, "arr", "arr", "Arr", kMsg, true, "point.PBPoint", ""},
};

// Row order matters: the `Descriptor()` functions below index rows 0 to 8 by literal position, and
// `index` repeats that position. A row inserted in the middle would make later messages return the
// wrong descriptor. `MapEntry` comes last with -1. `google.protobuf.Any` has no row, so
// `FindMessageByName` gives nullptr for it although `kFieldFields` refers to it.
constexpr MessageDescriptor kMessages[] = {
    {"Debug", "point.Debug", 0, false, kDebugFields},
    {"AnyDemo", "point.AnyDemo", 1, false, kAnyDemoFields},
    {"BasicTypes", "point.BasicTypes", 2, false, kBasicTypesFields},
    {"Array", "point.Array", 3, false, kArrayFields},
    {"Map", "point.Map", 4, false, kMapFields},
    {"Field", "point.Field", 5, false, kFieldFields},
    {"Warn", "point.Warn", 6, false, kWarnFields},
    {"PBPoint", "point.PBPoint", 7, false, kPBPointFields},
    {"PBPoints", "point.PBPoints", 8, false, kPBPointsFields},
    {"MapEntry", "point.Map.MapEntry", -1, true, kMapEntryFields},
};

constexpr EnumValueDescriptor kKeyTypeValues[] = {
    {"X", 0}, {"I", 1},   {"U", 2}, {"F", 3}, {"B", 4},
    {"D", 5}, {"NIL", 6}, {"S", 7}, {"A", 8},
};

constexpr EnumValueDescriptor kMetricTypeValues[] = {
    {"UNSPECIFIED", 0},
    {"COUNT", 1},
    {"RATE", 2},
    {"GAUGE", 3},
    {"SUM_DELTA", 10},
    {"SUM_CUMULATIVE", 11},
    {"SUMMARY_COUNT", 12},
    {"SUMMARY_SUM", 13},
    {"SUMMARY_QUANTILE", 14},
    {"HISTOGRAM_MAX", 20},
    {"HISTOGRAM_MIN", 21},
    {"HISTOGRAM_COUNT", 22},
    {"HISTOGRAM_SUM", 23},
    {"HISTOGRAM_BUCKET_COUNTS", 24},
    {"HISTOGRAM_BUCKET_BOUNDS", 25},
    {"EXPONENTIAL_HISTOGRAM_MAX", 30},
    {"EXPONENTIAL_HISTOGRAM_MIN", 31},
    {"EXPONENTIAL_HISTOGRAM_COUNT", 32},
    {"EXPONENTIAL_HISTOGRAM_SUM", 33},
    {"EXPONENTIAL_HISTOGRAM_AVG", 34},
    {"EXPONENTIAL_HISTOGRAM_SCALE", 35},
    {"EXPONENTIAL_HISTOGRAM_ZERO_COUNT", 36},
    {"EXPONENTIAL_HISTOGRAM_POS_OFFSET", 37},
    {"EXPONENTIAL_HISTOGRAM_POS_BUCKET_COUNTS", 38},
    {"EXPONENTIAL_HISTOGRAM_NEG_OFFSET", 39},
    {"EXPONENTIAL_HISTOGRAM_NEG_BUCKET_COUNTS", 40},
    {"EXPONENTIAL_HISTOGRAM_FLAGS", 41},
    {"EXPONENTIAL_HISTOGRAM_START_TIME", 42},
};

constexpr EnumDescriptor kEnums[] = {
    {"KeyType", "point.KeyType", 0, kKeyTypeValues},
    {"MetricType", "point.MetricType", 1, kMetricTypeValues},
};

// A duplicate name or number in a table would make lookups ambiguous.
constexpr bool UniqueValues(std::span<const EnumValueDescriptor> values) {
  for (size_t i = 0; i < values.size(); ++i) {
    for (size_t j = i + 1; j < values.size(); ++j) {
      if (values[i].name == values[j].name) return false;
      if (values[i].number == values[j].number) return false;
    }
  }
  return true;
}
static_assert(UniqueValues(kKeyTypeValues));
static_assert(UniqueValues(kMetricTypeValues));
// These counts equal the number of enumerators in the header. They catch a row dropped from or
// added to a table, but they cannot see the enum itself: a new enumerator needs a new row and a
// new count here, else `String` prints its digits.
static_assert(std::size(kKeyTypeValues) == 9);
static_assert(std::size(kMetricTypeValues) == 28);

// Messages and enums share one set of full names, so each message is compared with the later
// messages and with both enums.
constexpr bool UniqueNames() {
  for (size_t i = 0; i < std::size(kMessages); ++i) {
    for (size_t j = i + 1; j < std::size(kMessages); ++j) {
      if (kMessages[i].full_name == kMessages[j].full_name) return false;
    }
    for (const auto& e : kEnums) {
      if (kMessages[i].full_name == e.full_name) return false;
    }
  }
  // Compares the two enums directly; a third entry in `kEnums` would need more comparisons here.
  return kEnums[0].full_name != kEnums[1].full_name;
}
static_assert(UniqueNames());

// A number without a row is printed in decimal, so `MetricType` 15, which lies in a gap of the
// table, becomes "15" and 10 becomes "SUM_DELTA".
std::string EnumString(std::span<const EnumValueDescriptor> values, int32_t v) {
  for (const auto& e : values) {
    if (e.number == v) return std::string(e.name);
  }
  return fmt::format("{}", v);
}

}  // namespace

int FieldDescriptor::wire_type() const {
  // There is no `default`, so a compiler that checks enum switches can point out a newly added
  // kind. The return after the switch covers a value outside the enumerators.
  switch (kind) {
    case FieldKind::kInt64:
    case FieldKind::kUint64:
    case FieldKind::kBool:
    case FieldKind::kEnum:
      return kWireVarint;
    case FieldKind::kDouble:
      return kWireFixed64;
    case FieldKind::kString:
    case FieldKind::kBytes:
    case FieldKind::kMessage:
      return kWireBytes;
  }
  return kWireBytes;
}

// Scans in table order because numbers are neither sorted nor dense; the longest table has 12
// rows. The pointer refers to the spanned array, which for the tables here lives as long as the
// program.
const FieldDescriptor* MessageDescriptor::FindFieldByNumber(
    int32_t number) const {
  for (const auto& f : fields) {
    if (f.number == number) return &f;
  }
  return nullptr;
}

// Matches the schema name only: on `Warn`, "msg" is found while its JSON name "message" is not.
const FieldDescriptor* MessageDescriptor::FindFieldByName(
    std::string_view field_name) const {
  for (const auto& f : fields) {
    if (f.name == field_name) return &f;
  }
  return nullptr;
}

const EnumValueDescriptor* EnumDescriptor::FindValueByName(
    std::string_view value_name) const {
  for (const auto& v : values) {
    if (v.name == value_name) return &v;
  }
  return nullptr;
}

const EnumValueDescriptor* EnumDescriptor::FindValueByNumber(
    int32_t number) const {
  for (const auto& v : values) {
    if (v.number == number) return &v;
  }
  return nullptr;
}

std::span<const MessageDescriptor> AllMessages() { return kMessages; }
std::span<const EnumDescriptor> AllEnums() { return kEnums; }

const MessageDescriptor* FindMessageByName(std::string_view full_name) {
  for (const auto& m : kMessages) {
    if (m.full_name == full_name) return &m;
  }
  return nullptr;
}

const EnumDescriptor* FindEnumByName(std::string_view full_name) {
  for (const auto& e : kEnums) {
    if (e.full_name == full_name) return &e;
  }
  return nullptr;
}

std::string String(KeyType v) {
  return EnumString(kKeyTypeValues, static_cast<int32_t>(v));
}

std::string String(MetricType v) {
  return EnumString(kMetricTypeValues, static_cast<int32_t>(v));
}

namespace {

// The string is allocated once and not deleted, so references returned by the getters stay valid
// even while other static objects are being destroyed. A getter returning a temporary would leave
// its caller with a dangling reference.
const std::string& EmptyString() {
  static const std::string* const kEmpty = new std::string();
  return *kEmpty;
}

// Gives nullptr when `v` holds another alternative or none, which each getter turns into its
// fallback.
template <class T, class V>
const T* Alt(const V& v) {
  return std::get_if<T>(&v);
}

}  // namespace

int64_t BasicTypes::GetI() const {
  const auto* a = Alt<BasicTypes_I>(x);
  return a ? a->i : 0;
}
uint64_t BasicTypes::GetU() const {
  const auto* a = Alt<BasicTypes_U>(x);
  return a ? a->u : 0;
}
double BasicTypes::GetF() const {
  const auto* a = Alt<BasicTypes_F>(x);
  return a ? a->f : 0;
}
bool BasicTypes::GetB() const {
  const auto* a = Alt<BasicTypes_B>(x);
  return a ? a->b : false;
}
// An absent buffer and an unset alternative both read as empty. Code that must tell them apart has
// to inspect `x` itself.
const std::string& BasicTypes::GetD() const {
  const auto* a = Alt<BasicTypes_D>(x);
  return a && a->d ? *a->d : EmptyString();
}
const std::string& BasicTypes::GetS() const {
  const auto* a = Alt<BasicTypes_S>(x);
  return a ? a->s : EmptyString();
}

int64_t Field::GetI() const {
  const auto* a = Alt<Field_I>(val);
  return a ? a->i : 0;
}
uint64_t Field::GetU() const {
  const auto* a = Alt<Field_U>(val);
  return a ? a->u : 0;
}
double Field::GetF() const {
  const auto* a = Alt<Field_F>(val);
  return a ? a->f : 0;
}
bool Field::GetB() const {
  const auto* a = Alt<Field_B>(val);
  return a ? a->b : false;
}
const std::string& Field::GetD() const {
  const auto* a = Alt<Field_D>(val);
  return a && a->d ? *a->d : EmptyString();
}
const std::string& Field::GetS() const {
  const auto* a = Alt<Field_S>(val);
  return a ? a->s : EmptyString();
}
// The pointer refers to the Any owned by `val`; setting another alternative or destroying the
// field leaves it dangling.
const Any* Field::GetA() const {
  const auto* a = Alt<Field_A>(val);
  return a && a->a ? &*a->a : nullptr;
}
Any* Field::GetA() {
  // Calls `std::get_if` directly because `Alt` takes a const variant and would yield a pointer to
  // const.
  auto* a = std::get_if<Field_A>(&val);
  return a && a->a ? &*a->a : nullptr;
}

// The literals here must follow the row order of `kMessages`.
const MessageDescriptor& Debug::Descriptor() { return kMessages[0]; }
const MessageDescriptor& AnyDemo::Descriptor() { return kMessages[1]; }
const MessageDescriptor& BasicTypes::Descriptor() { return kMessages[2]; }
const MessageDescriptor& Array::Descriptor() { return kMessages[3]; }
const MessageDescriptor& Map::Descriptor() { return kMessages[4]; }
const MessageDescriptor& Field::Descriptor() { return kMessages[5]; }
const MessageDescriptor& Warn::Descriptor() { return kMessages[6]; }
const MessageDescriptor& PBPoint::Descriptor() { return kMessages[7]; }
const MessageDescriptor& PBPoints::Descriptor() { return kMessages[8]; }

}  // namespace quorvane::point
