/*
 * Converts points to and from JSON in two forms: the plain record of measurement, tags, fields and
 * time, and the protobuf-JSON form of PBPoint. Writing picks the form by the point's
 * kFlagProtobuf, while PBJson takes the protobuf one regardless. Reading first streams the text
 * through a per-thread reader, and StreamPoint settles the form by the first member. If that
 * attempt fails, its partial result is dropped and the same text is parsed into a tree, tried as
 * protobuf-JSON and then as plain. Exceeding the memory bound of a point list is the exception and
 * ends decoding at once. Both paths share SetBasicTypes and SetField, so a change to the accepted
 * scalars belongs there.
 */
#include "src/point/json.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <set>
#include <type_traits>
#include <utility>
#include <vector>

#include "fmt/format.h"
#include "src/base/json/parse.h"
#include "src/base/json/reader.h"
#include "src/base/json/record.h"
#include "src/base/strconv.h"
#include "src/point/decode.h"
#include "src/point/lp.h"
#include "src/point/new_point.h"

namespace quorvane::point {
namespace {

using base::Error;
using base::JsonWriter;
using JValue = base::json::Value;
using base::json::Kind;

// ---------------------------------------------------------------------------
// Plain form, writing.

template <typename T>
void WriteList(JsonWriter& w, const std::vector<T>& v) {
  // An element type without a branch below still compiles but writes no elements, so a new list
  // type in Value needs its own branch here. The comparison is with exact types, not convertible
  // ones.
  w.BeginArray();
  for (const auto& x : v) {
    if constexpr (std::is_same_v<T, bool>) {
      w.Bool(x);
    } else if constexpr (std::is_same_v<T, int64_t>) {
      w.Int(x);
    } else if constexpr (std::is_same_v<T, uint64_t>) {
      w.Uint(x);
    } else if constexpr (std::is_same_v<T, double>) {
      w.Double(x);
    } else if constexpr (std::is_same_v<T, std::string>) {
      w.String(x);
    } else if constexpr (std::is_same_v<T, Bytes>) {
      w.Bytes(x.data);
    }
  }
  w.EndArray();
}

// Dispatches on the type held by the variant and calls itself for the elements of List and Dict,
// so the nesting of the value becomes the nesting of the JSON. Vectors of a single scalar type
// fall through to WriteList.
void WriteValue(JsonWriter& w, const Value& v) {
  std::visit(
      [&w](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        // The order of these tests matters: bool is an integral type in C++, so it has to be
        // caught before the two integer branches, or true would be written as the number 1. Float
        // and double stay apart so that a float is written by the writer's 32-bit call.
        if constexpr (std::is_same_v<T, std::monostate>) {
          w.Null();
        } else if constexpr (std::is_same_v<T, bool>) {
          w.Bool(x);
        } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
          w.Int(x);
        } else if constexpr (std::is_integral_v<T>) {
          w.Uint(x);
        } else if constexpr (std::is_same_v<T, float>) {
          w.Float32(x);
        } else if constexpr (std::is_same_v<T, double>) {
          w.Double(x);
        } else if constexpr (std::is_same_v<T, std::string>) {
          w.String(x);
        } else if constexpr (std::is_same_v<T, Bytes>) {
          w.Bytes(x.data);
        } else if constexpr (std::is_same_v<T, Any>) {
          // A raw Any as its record would be written.
          w.BeginObject();
          w.OptString("type_url", x.type_url);
          w.OptBytes("value", x.value);
          w.EndObject();
        } else if constexpr (std::is_same_v<T, List>) {
          w.BeginArray();
          for (const Value& e : x) WriteValue(w, e);
          w.EndArray();
        } else if constexpr (std::is_same_v<T, Dict>) {
          w.BeginObject();
          for (const auto& [k, e] : x) {
            w.Key(k);
            WriteValue(w, e);
          }
          w.EndObject();
        } else {
          WriteList(w, x);
        }
      },
      v.variant());
}

// Tags are left out when there are none and time when it is 0, while measurement and fields are
// written even if empty. ReadPlain starts from a zero record, so a missing time comes back as 0
// and the omission loses nothing.
void WritePlain(JsonWriter& w, const Point& pt) {
  w.BeginObject();
  w.StringMember("measurement", pt.Name());
  auto tags = pt.MapTags();
  if (!tags.empty()) {
    w.Key("tags");
    w.BeginObject();
    for (const auto& [k, v] : tags) w.StringMember(k, v);
    w.EndObject();
  }
  w.Key("fields");
  w.BeginObject();
  for (const auto& [k, v] : pt.InfluxFields()) {
    w.Key(k);
    WriteValue(w, v);
  }
  w.EndObject();
  if (pt.UnixNano() != 0) w.IntMember("time", pt.UnixNano());
  w.EndObject();
}

// ---------------------------------------------------------------------------
// Protobuf-JSON form, writing.

Error ProtoError(std::string text) {
  return Error::New("proto: " + std::move(text));
}

// JSON has no literal for NaN or the infinities, so these go out as the quoted words that
// ReadDouble recognises; other values are ordinary numbers.
void WritePBDouble(JsonWriter& w, double f) {
  if (std::isnan(f)) {
    w.String("NaN");
  } else if (std::isinf(f)) {
    w.String(f > 0 ? "Infinity" : "-Infinity");
  } else {
    w.Double(f);
  }
}

// Writes an object with at most one member, named after the value that is set. 64-bit integers are
// quoted because many JSON readers hold numbers as doubles, which are exact only up to 2^53:
// 9007199254740993 would come back as 9007199254740992. With no value set the result is {}, which
// ReadBasicTypes reads back as unset, and a null bytes pointer is written as empty bytes.
void WriteBasicTypes(JsonWriter& w, const BasicTypes& b) {
  w.BeginObject();
  std::visit(
      [&w](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, BasicTypes_I>) {
          w.StringMember("i", base::FormatInt(x.i));
        } else if constexpr (std::is_same_v<T, BasicTypes_U>) {
          w.StringMember("u", base::FormatUint(x.u));
        } else if constexpr (std::is_same_v<T, BasicTypes_F>) {
          w.Key("f");
          WritePBDouble(w, x.f);
        } else if constexpr (std::is_same_v<T, BasicTypes_B>) {
          w.BoolMember("b", x.b);
        } else if constexpr (std::is_same_v<T, BasicTypes_D>) {
          w.Key("d");
          w.Bytes(x.d ? *x.d : std::string());
        } else if constexpr (std::is_same_v<T, BasicTypes_S>) {
          w.StringMember("s", x.s);
        }
      },
      b.x);
  w.EndObject();
}

// The message name a type URL names: the part after its last '/'.
std::string_view TypeURLName(std::string_view url) {
  // The result is a view into the argument and lives no longer than it. For "a/b/point.Map" the
  // last slash is at index 3 and the name is "point.Map"; a URL without a slash is taken whole,
  // and one ending in a slash gives an empty name.
  const size_t slash = url.rfind('/');
  return slash == std::string_view::npos ? url : url.substr(slash + 1);
}

// Unpacks the payload by its type name and writes the message's own members next to "@type",
// rather than the encoded bytes. The set of resolvable types is fixed here and repeated in ReadAny
// and StreamAny, so a new type has to be added to each of them to survive a round trip.
Error WriteAny(JsonWriter& w, const Any& any) {
  // An Any with neither URL nor value is written as {}, the form ReadAny turns back into an empty
  // Any. A value without a URL is an error, since nothing tells how to unpack it.
  if (any.type_url.empty()) {
    if (!any.value.empty()) {
      return ProtoError("google.protobuf.Any: type_url is not set");
    }
    w.BeginObject();
    w.EndObject();
    return {};
  }
  const std::string_view name = TypeURLName(any.type_url);
  auto unpack_error = [&](const Error& err) {
    return ProtoError(
        fmt::format("google.protobuf.Any: unable to unmarshal {}: {}",
                    base::Quote(any.type_url), err.message()));
  };
  if (name == Array::kFullName) {
    Array arr;
    // The payload is decoded before the object is opened, so a payload that fails to decode adds
    // nothing to the writer for this Any.
    if (Error err = arr.Unmarshal(any.value); !err.ok())
      return unpack_error(err);
    w.BeginObject();
    w.StringMember("@type", any.type_url);
    if (!arr.arr.empty()) {
      w.Key("arr");
      w.BeginArray();
      for (const BasicTypes& b : arr.arr) WriteBasicTypes(w, b);
      w.EndArray();
    }
    w.EndObject();
    return {};
  }
  if (name == Map::kFullName) {
    Map map;
    if (Error err = map.Unmarshal(any.value); !err.ok())
      return unpack_error(err);
    w.BeginObject();
    w.StringMember("@type", any.type_url);
    if (!map.map.empty()) {
      w.Key("map");
      w.BeginObject();
      for (const auto& [k, v] : map.map) {
        w.Key(k);
        // A null entry pointer is written like a BasicTypes with no value, as {}, so the key is
        // kept.
        WriteBasicTypes(w, v ? *v : BasicTypes());
      }
      w.EndObject();
    }
    w.EndObject();
    return {};
  }
  if (name == AnyDemo::kFullName) {
    AnyDemo demo;
    if (Error err = demo.Unmarshal(any.value); !err.ok())
      return unpack_error(err);
    w.BeginObject();
    w.StringMember("@type", any.type_url);
    w.OptString("demo", demo.demo);
    w.EndObject();
    return {};
  }
  return ProtoError(fmt::format("google.protobuf.Any: unable to resolve {}: {}",
                                base::Quote(any.type_url),
                                base::Quote("not found")));
}

// The descriptor is looked up on the first call and the pointer kept for later ones. It has to
// exist under this name, because the pointer is dereferenced on each call.
const EnumDescriptor& MetricTypeEnum() {
  static const EnumDescriptor* e = FindEnumByName("point.MetricType");
  return *e;
}

// Writes one Field with its value under the member name of the type it holds; a field without a
// value gets no such member. On an error the object stays open, so the caller has to abandon the
// writer's output.
Error WritePBField(JsonWriter& w, const Field& f) {
  w.BeginObject();
  w.OptString("key", f.key);
  // The visitor returns nothing, so a failure of WriteAny is carried out of it through this
  // variable and checked right after the visit.
  Error err;
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, Field_I>) {
          w.StringMember("i", base::FormatInt(x.i));
        } else if constexpr (std::is_same_v<T, Field_U>) {
          w.StringMember("u", base::FormatUint(x.u));
        } else if constexpr (std::is_same_v<T, Field_F>) {
          w.Key("f");
          WritePBDouble(w, x.f);
        } else if constexpr (std::is_same_v<T, Field_B>) {
          w.BoolMember("b", x.b);
        } else if constexpr (std::is_same_v<T, Field_D>) {
          w.Key("d");
          w.Bytes(x.d ? *x.d : std::string());
        } else if constexpr (std::is_same_v<T, Field_S>) {
          w.StringMember("s", x.s);
        } else if constexpr (std::is_same_v<T, Field_A>) {
          w.Key("a");
          err = WriteAny(w, x.a ? *x.a : Any());
        }
      },
      f.val);
  if (!err.ok()) return err;
  if (f.is_tag) w.BoolMember("is_tag", true);
  if (f.type != MetricType::UNSPECIFIED) {
    w.Key("type");
    // A type number without a name in the enum is written as the bare number instead of failing.
    // SetField accepts both spellings, so such a value survives a round trip.
    const auto* v =
        MetricTypeEnum().FindValueByNumber(static_cast<int32_t>(f.type));
    if (v != nullptr) {
      w.String(v->name);
    } else {
      w.Int(static_cast<int32_t>(f.type));
    }
  }
  w.OptString("unit", f.unit);
  w.OptString("description", f.description);
  w.EndObject();
  return {};
}

// Empty lists and a zero time are omitted, and the time is quoted like other 64-bit integers. The
// first field that fails ends the writing with the array and object still open, so text built so
// far is not valid JSON. A warning's msg goes out as "message", one of the two names the readers
// accept for it.
Error WritePB(JsonWriter& w, const PBPoint& p) {
  w.BeginObject();
  w.OptString("name", p.name);
  if (!p.fields.empty()) {
    w.Key("fields");
    w.BeginArray();
    for (const Field& f : p.fields) QV_RETURN_IF_ERROR(WritePBField(w, f));
    w.EndArray();
  }
  if (p.time != 0) w.StringMember("time", base::FormatInt(p.time));
  if (!p.warns.empty()) {
    w.Key("warns");
    w.BeginArray();
    for (const Warn& x : p.warns) {
      w.BeginObject();
      w.OptString("type", x.type);
      w.OptString("message", x.msg);
      w.EndObject();
    }
    w.EndArray();
  }
  if (!p.debugs.empty()) {
    w.Key("debugs");
    w.BeginArray();
    for (const Debug& d : p.debugs) {
      w.BeginObject();
      w.OptString("info", d.info);
      w.EndObject();
    }
    w.EndArray();
  }
  w.EndObject();
  return {};
}

// ---------------------------------------------------------------------------
// Protobuf-JSON form, reading. Strict like the protobuf runtime's reader:
// unknown members, duplicate members, a second oneof value and values of
// the wrong JSON kind are errors. The texts never reach callers (a failure
// here falls back to the plain form), so they only need to be clear.

// A short text of a value for error messages: never a whole document, since
// a plain point fails this reader on its first member and pays for the text.
std::string Brief(const JValue& j) {
  if (j.is_object()) return "{...}";
  if (j.is_array()) return "[...]";
  if (j.is_string()) {
    // Longer strings are named by kind only, which bounds the cost and the length of the error
    // text.
    if (j.string_value().size() > 64) return "string";
    std::string out;
    base::AppendJsonString(&out, j.string_value());
    return out;
  }
  if (j.is_number()) return j.NumberText();
  if (j.is_bool()) return j.bool_value() ? "true" : "false";
  return "null";
}

// A JSON number in its literal grammar (no sign '+', no leading zeros, no
// white space), as a quoted 64-bit integer or float must be written.
bool IsJSONNumber(std::string_view s) {
  // Walks the text once with i as the position reached, each part of the grammar moving it
  // forward. "-1.5e3" is consumed to its end and accepted. For "01" the zero branch stops at i =
  // 1, no fraction or exponent follows, and the final check of 1 against size 2 rejects it. "-"
  // and "1." fail for want of a digit.
  size_t i = 0;
  if (i < s.size() && s[i] == '-') ++i;
  if (i >= s.size()) return false;
  auto digit = [&](size_t k) {
    return k < s.size() && s[k] >= '0' && s[k] <= '9';
  };
  if (s[i] == '0') {
    ++i;
  } else if (digit(i)) {
    while (digit(i)) ++i;
  } else {
    return false;
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (!digit(i)) return false;
    while (digit(i)) ++i;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (!digit(i)) return false;
    while (digit(i)) ++i;
  }
  return i == s.size();
}

// Expects text that already passed IsJSONNumber; with no point or exponent left in it, what
// remains is an optional minus and digits.
bool IsIntegerLiteral(std::string_view s) {
  return s.find_first_of(".eE") == std::string_view::npos;
}

// A protobuf-JSON integer: a JSON number or a decimal string, an integral
// float (1e3) included, within the range of T.
template <typename T>
base::Result<T> ReadInteger(const JValue& j, std::string_view name) {
  // Integers take an exact path and everything else goes through a double. The string
  // "9007199254740993" is parsed as an integer and keeps its last digit, which a double would
  // lose. The string "1e3" is parsed as the double 1000 and converted, and "1.5" is rejected
  // because its truncation, 1, differs from it.
  constexpr bool kSigned = std::is_signed_v<T>;
  auto bad = [&] {
    return ProtoError(fmt::format("invalid value for {} field {}: {}",
                                  kSigned ? "int64" : "uint64", name,
                                  Brief(j)));
  };
  if (j.kind() == Kind::kInt64 || j.kind() == Kind::kUint64) {
    T v{};
    if (!base::json::IntegerFits(j, &v)) return bad();
    return v;
  }
  double d = 0;
  if (j.kind() == Kind::kDouble) {
    d = j.double_value();
  } else if (j.is_string()) {
    const std::string& s = j.string_value();
    // The grammar check comes before the parsers, so what they might accept beyond JSON, such as a
    // leading plus or surrounding spaces, makes no difference.
    if (!IsJSONNumber(s)) return bad();
    if (IsIntegerLiteral(s)) {
      base::Result<T> r = [&]() -> base::Result<T> {
        if constexpr (kSigned) {
          return base::ParseInt(s);
        } else {
          return base::ParseUint(s);
        }
      }();
      if (!r.ok()) return bad();
      return *r;
    }
    auto r = base::ParseFloat(s);
    if (!r.ok()) return bad();
    d = *r;
  } else {
    return bad();
  }
  // The upper bound is exclusive because the largest 64-bit integers have no exact double:
  // 9223372036854775807 rounds up to 2^63, which no longer fits int64_t. The lower bound, -2^63,
  // is exact and allowed.
  constexpr double kLow = kSigned ? -9223372036854775808.0 : 0.0;
  constexpr double kHigh =
      kSigned ? 9223372036854775808.0 : 18446744073709551616.0;
  // The comparison is written as a negated equality so that NaN, which equals nothing, is rejected
  // too. Infinity equals its own truncation and is stopped by the range tests. Without this line
  // the cast below would be undefined for values outside T.
  if (!(d == std::trunc(d)) || d < kLow || d >= kHigh) return bad();
  return static_cast<T>(d);
}

// Accepts a JSON number, a quoted number, or the three quoted words that WritePBDouble produces.
// Other spellings such as "nan" or "+1" fail the grammar check before ParseFloat sees them.
base::Result<double> ReadDouble(const JValue& j, std::string_view name) {
  auto bad = [&] {
    return ProtoError(
        fmt::format("invalid value for double field {}: {}", name, Brief(j)));
  };
  if (j.is_number()) return j.AsDouble();
  if (!j.is_string()) return bad();
  const std::string& s = j.string_value();
  if (s == "NaN") return std::numeric_limits<double>::quiet_NaN();
  if (s == "Infinity") return std::numeric_limits<double>::infinity();
  if (s == "-Infinity") return -std::numeric_limits<double>::infinity();
  if (!IsJSONNumber(s)) return bad();
  auto r = base::ParseFloat(s);
  if (!r.ok()) return bad();
  return *r;
}

base::Result<bool> ReadBool(const JValue& j, std::string_view name) {
  if (!j.is_bool()) {
    return ProtoError(
        fmt::format("invalid value for bool field {}: {}", name, Brief(j)));
  }
  return j.bool_value();
}

base::Result<std::string> ReadString(const JValue& j, std::string_view name) {
  if (!j.is_string()) {
    return ProtoError(
        fmt::format("invalid value for string field {}: {}", name, Brief(j)));
  }
  return j.string_value();
}

// Standard or URL-safe base64, padded or not, as the runtime accepts.
base::Result<std::string> ReadBytes(const JValue& j, std::string_view name) {
  QV_ASSIGN_OR_RETURN(std::string s, ReadString(j, name));
  // The text is brought to the standard alphabet and full padding before decoding. For example
  // "_-8" becomes "/+8", has length 3, and gets one '=' to make "/+8=". Text that already contains
  // '=' is not padded further, so a wrong padding is left for the decoder to judge.
  for (char& c : s) {
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  if (s.size() % 4 != 0 && s.find('=') == std::string::npos) {
    s.append(4 - s.size() % 4, '=');
  }
  auto r = base::Base64Decode(s);
  if (!r.ok()) {
    return ProtoError(fmt::format("invalid value for bytes field {}: {}", name,
                                  r.error().message()));
  }
  return std::move(r).value();
}

// Checks that an object member is known and seen once; `number` identifies
// the field whatever name it came under.
class Members {
 public:
  // The message name is held as a view, so it must outlive the object; the callers here pass
  // string literals. It serves only to prefix the error texts.
  explicit Members(std::string_view message) : message_(message) {}
  // Records the field number and fails when it was recorded before. Numbers rather than names are
  // compared, so a warning with both "msg" and "message" counts as a duplicate.
  Error Seen(int number, std::string_view key) {
    if (!seen_.insert(number).second) {
      return ProtoError(
          fmt::format("{}: duplicate field {}", message_, base::Quote(key)));
    }
    return {};
  }
  Error Unknown(std::string_view key) const {
    return ProtoError(
        fmt::format("{}: unknown field {}", message_, base::Quote(key)));
  }
  Error NotObject(const JValue& j) const {
    return ProtoError(
        fmt::format("{}: unexpected token {}", message_, Brief(j)));
  }

 private:
  std::string_view message_;
  std::set<int> seen_;
};

Error OneofSet(std::string_view oneof) {
  return ProtoError(fmt::format("error parsing {}, oneof {} is already set",
                                base::Quote(oneof), oneof));
}

// One member of a BasicTypes object, by field number; shared by the tree
// and streaming readers.
Error SetBasicTypes(int number, std::string_view key, const JValue& v,
                    BasicTypes* b) {
  // The numbers are those chosen by ReadBasicTypes and StreamBasicTypes, which let through 1 to 6,
  // so the default case stands for "s". The value must not be null: both callers skip nulls first,
  // and the typed readers would reject one. On an error *b is left as it was.
  switch (number) {
    case 1: {
      QV_ASSIGN_OR_RETURN(int64_t x, ReadInteger<int64_t>(v, key));
      b->x = BasicTypes_I{x};
      return {};
    }
    case 2: {
      QV_ASSIGN_OR_RETURN(uint64_t x, ReadInteger<uint64_t>(v, key));
      b->x = BasicTypes_U{x};
      return {};
    }
    case 3: {
      QV_ASSIGN_OR_RETURN(double x, ReadDouble(v, key));
      b->x = BasicTypes_F{x};
      return {};
    }
    case 4: {
      QV_ASSIGN_OR_RETURN(bool x, ReadBool(v, key));
      b->x = BasicTypes_B{x};
      return {};
    }
    case 5: {
      QV_ASSIGN_OR_RETURN(std::string x, ReadBytes(v, key));
      b->x = BasicTypes_D{std::move(x)};
      return {};
    }
    default: {
      QV_ASSIGN_OR_RETURN(std::string x, ReadString(v, key));
      b->x = BasicTypes_S{std::move(x)};
      return {};
    }
  }
}

// Reads an object with at most one non-null value; {} or nulls alone give a BasicTypes without a
// value.
base::Result<BasicTypes> ReadBasicTypes(const JValue& j) {
  Members m("point.BasicTypes");
  if (!j.is_object()) return m.NotObject(j);
  BasicTypes b;
  bool set = false;
  for (const auto& [key, v] : j.object()) {
    int number = 0;
    if (key == "i") number = 1;
    if (key == "u") number = 2;
    if (key == "f") number = 3;
    if (key == "b") number = 4;
    if (key == "d") number = 5;
    if (key == "s") number = 6;
    if (number == 0) return m.Unknown(key);
    // A member is recorded before its null is skipped, so the two rules differ. {"i":null,"f":1}
    // is accepted as the double 1, because null does not set the oneof, while {"i":null,"i":1}
    // fails as a duplicate. {"i":1,"f":1} fails because a second value would be set.
    QV_RETURN_IF_ERROR(m.Seen(number, key));
    if (v.is_null()) continue;
    if (set) return OneofSet("point.BasicTypes.x");
    set = true;
    QV_RETURN_IF_ERROR(SetBasicTypes(number, key, v, &b));
  }
  return b;
}

// The reverse of WriteAny: finds "@type" wherever it stands in the object, reads the other members
// as the named message, and marshals that message back into the bytes of any.value.
base::Result<Any> ReadAny(const JValue& j) {
  Members m("google.protobuf.Any");
  if (!j.is_object()) return m.NotObject(j);
  Any any;
  // An object without members is an empty Any and needs no "@type"; any other object must have
  // one.
  if (j.empty()) return any;
  const JValue* type = j.Find("@type");
  if (type == nullptr)
    return ProtoError("google.protobuf.Any: missing \"@type\" field");
  QV_ASSIGN_OR_RETURN(any.type_url, ReadString(*type, "@type"));
  // The name is a view into any.type_url, which therefore has to stay unchanged while the name is
  // compared below.
  const std::string_view name = TypeURLName(any.type_url);
  if (name == Array::kFullName) {
    Array arr;
    Members am("point.Array");
    for (const auto& [key, v] : j.object()) {
      if (key == "@type") continue;
      if (key != "arr") return am.Unknown(key);
      if (v.is_null()) continue;
      if (!v.is_array()) return am.NotObject(v);
      for (const JValue& e : v.array()) {
        QV_ASSIGN_OR_RETURN(BasicTypes b, ReadBasicTypes(e));
        arr.arr.push_back(std::move(b));
      }
    }
    // The Any carries encoded bytes, not the message, so a failure to encode is a failure of the
    // read. A null or absent "arr" gives the encoding of an empty Array.
    QV_ASSIGN_OR_RETURN(any.value, arr.Marshal());
    return any;
  }
  if (name == Map::kFullName) {
    Map map;
    Members mm("point.Map");
    for (const auto& [key, v] : j.object()) {
      if (key == "@type") continue;
      if (key != "map") return mm.Unknown(key);
      if (v.is_null()) continue;
      if (!v.is_object()) return mm.NotObject(v);
      for (const auto& [k, e] : v.object()) {
        QV_ASSIGN_OR_RETURN(BasicTypes b, ReadBasicTypes(e));
        map.map.insert_or_assign(k, std::move(b));
      }
    }
    QV_ASSIGN_OR_RETURN(any.value, map.Marshal());
    return any;
  }
  if (name == AnyDemo::kFullName) {
    AnyDemo demo;
    Members dm("point.AnyDemo");
    for (const auto& [key, v] : j.object()) {
      if (key == "@type") continue;
      if (key != "demo") return dm.Unknown(key);
      if (v.is_null()) continue;
      QV_ASSIGN_OR_RETURN(demo.demo, ReadString(v, key));
    }
    QV_ASSIGN_OR_RETURN(any.value, demo.Marshal());
    return any;
  }
  return ProtoError(fmt::format("google.protobuf.Any: unable to resolve {}",
                                base::Quote(any.type_url)));
}

// One member of a Field object other than its Any value, by field number;
// shared by the tree and streaming readers.
Error SetField(int number, std::string_view key, const JValue& v, Field* f) {
  // Number 7, the Any value, is absent because it needs an object while this function is given
  // scalars by the streaming reader; both callers handle it before coming here. The rule of one
  // value per field is also theirs: a second call with another value number would simply replace
  // f->val.
  switch (number) {
    case 1: {
      QV_ASSIGN_OR_RETURN(f->key, ReadString(v, key));
      return {};
    }
    case 2: {
      QV_ASSIGN_OR_RETURN(int64_t x, ReadInteger<int64_t>(v, key));
      f->val = Field_I{x};
      return {};
    }
    case 3: {
      QV_ASSIGN_OR_RETURN(uint64_t x, ReadInteger<uint64_t>(v, key));
      f->val = Field_U{x};
      return {};
    }
    case 4: {
      QV_ASSIGN_OR_RETURN(double x, ReadDouble(v, key));
      f->val = Field_F{x};
      return {};
    }
    case 5: {
      QV_ASSIGN_OR_RETURN(bool x, ReadBool(v, key));
      f->val = Field_B{x};
      return {};
    }
    case 6: {
      QV_ASSIGN_OR_RETURN(std::string x, ReadBytes(v, key));
      f->val = Field_D{std::move(x)};
      return {};
    }
    case 8: {
      QV_ASSIGN_OR_RETURN(f->is_tag, ReadBool(v, key));
      return {};
    }
    case 9: {
      // The enum comes as a name or as a number. A name must be known, while a number need not be,
      // provided it fits int32_t, which matches what WritePBField writes for a number without a
      // name.
      if (v.is_string()) {
        const auto* e = MetricTypeEnum().FindValueByName(v.string_value());
        if (e == nullptr) {
          return ProtoError(
              fmt::format("invalid value for enum type: {}", Brief(v)));
        }
        f->type = static_cast<MetricType>(e->number);
      } else {
        QV_ASSIGN_OR_RETURN(int64_t x, ReadInteger<int64_t>(v, key));
        if (!v.is_number() || x < std::numeric_limits<int32_t>::min() ||
            x > std::numeric_limits<int32_t>::max()) {
          return ProtoError(
              fmt::format("invalid value for enum type: {}", Brief(v)));
        }
        f->type = static_cast<MetricType>(static_cast<int32_t>(x));
      }
      return {};
    }
    case 10: {
      QV_ASSIGN_OR_RETURN(f->unit, ReadString(v, key));
      return {};
    }
    case 11: {
      QV_ASSIGN_OR_RETURN(std::string x, ReadString(v, key));
      f->val = Field_S{std::move(x)};
      return {};
    }
    case 12: {
      QV_ASSIGN_OR_RETURN(f->description, ReadString(v, key));
      return {};
    }
    default:
      return Members("point.Field").Unknown(key);
  }
}

base::Result<Field> ReadPBField(const JValue& j) {
  Members m("point.Field");
  if (!j.is_object()) return m.NotObject(j);
  Field f;
  bool val_set = false;
  for (const auto& [key, v] : j.object()) {
    // A member may use the declared field name or its JSON name. Both lead to the same descriptor
    // and number, so giving a field once under each name is caught as a duplicate.
    const FieldDescriptor* fd = Field::Descriptor().FindFieldByName(key);
    if (fd == nullptr) {
      for (const FieldDescriptor& d : Field::Descriptor().fields) {
        if (d.json_name == key) fd = &d;
      }
    }
    if (fd == nullptr) return m.Unknown(key);
    QV_RETURN_IF_ERROR(m.Seen(fd->number, key));
    if (v.is_null()) continue;
    // Members of the oneof share a single flag: the first non-null one sets it and the next one
    // fails, even if both are of different types. Members outside the oneof, such as the key or
    // unit, do not touch it.
    if (!fd->oneof.empty()) {
      if (val_set) return OneofSet("point.Field.val");
      val_set = true;
    }
    if (fd->number == 7) {
      QV_ASSIGN_OR_RETURN(Any x, ReadAny(v));
      f.val = Field_A{std::move(x)};
      continue;
    }
    QV_RETURN_IF_ERROR(SetField(fd->number, key, v, &f));
  }
  return f;
}

// Reads a list member whose elements are objects.
template <typename Fn>
Error ReadObjects(const JValue& v, std::string_view message, Fn&& fn) {
  // Null never gets here, as ReadPB skips null members, so anything but an array is an error. The
  // first element that fails ends the reading.
  if (!v.is_array()) return Members(message).NotObject(v);
  for (const JValue& e : v.array()) QV_RETURN_IF_ERROR(fn(e));
  return {};
}

// Succeeds only if the whole document fits the protobuf form, since PointFromJSON takes a failure
// as the sign to try the plain form. A plain point fails at "measurement", at "tags", or at
// "fields" given as an object. An empty object passes and gives an empty PBPoint.
base::Result<PBPoint> ReadPB(const JValue& j) {
  Members m("point.PBPoint");
  if (!j.is_object()) return m.NotObject(j);
  PBPoint p;
  for (const auto& [key, v] : j.object()) {
    int number = 0;
    if (key == "name") number = 1;
    if (key == "fields") number = 2;
    if (key == "time") number = 3;
    if (key == "warns") number = 4;
    if (key == "debugs") number = 5;
    if (number == 0) return m.Unknown(key);
    QV_RETURN_IF_ERROR(m.Seen(number, key));
    if (v.is_null()) continue;
    switch (number) {
      case 1: {
        QV_ASSIGN_OR_RETURN(p.name, ReadString(v, key));
        break;
      }
      case 2:
        QV_RETURN_IF_ERROR(
            ReadObjects(v, "point.PBPoint", [&](const JValue& e) -> Error {
              QV_ASSIGN_OR_RETURN(Field f, ReadPBField(e));
              p.fields.push_back(std::move(f));
              return {};
            }));
        break;
      case 3: {
        QV_ASSIGN_OR_RETURN(p.time, ReadInteger<int64_t>(v, key));
        break;
      }
      case 4:
        QV_RETURN_IF_ERROR(
            ReadObjects(v, "point.PBPoint", [&](const JValue& e) -> Error {
              Members wm("point.Warn");
              if (!e.is_object()) return wm.NotObject(e);
              Warn w;
              for (const auto& [wk, wv] : e.object()) {
                int n = 0;
                if (wk == "type") n = 1;
                // Both spellings map to one number: the writer here uses "message", and "msg" is
                // accepted as well.
                if (wk == "msg" || wk == "message") n = 2;
                if (n == 0) return wm.Unknown(wk);
                QV_RETURN_IF_ERROR(wm.Seen(n, wk));
                if (wv.is_null()) continue;
                QV_ASSIGN_OR_RETURN(std::string s, ReadString(wv, wk));
                (n == 1 ? w.type : w.msg) = std::move(s);
              }
              p.warns.push_back(std::move(w));
              return {};
            }));
        break;
      default:
        QV_RETURN_IF_ERROR(
            ReadObjects(v, "point.PBPoint", [&](const JValue& e) -> Error {
              Members dm("point.Debug");
              if (!e.is_object()) return dm.NotObject(e);
              Debug d;
              for (const auto& [dk, dv] : e.object()) {
                if (dk != "info") return dm.Unknown(dk);
                if (dv.is_null()) continue;
                QV_ASSIGN_OR_RETURN(d.info, ReadString(dv, dk));
              }
              p.debugs.push_back(std::move(d));
              return {};
            }));
        break;
    }
  }
  return p;
}

// ---------------------------------------------------------------------------
// Plain form, reading: the rules of Go's encoding/json for the record
// (member names matched without regard to ASCII case, null leaves a member
// at its zero value, numbers read as doubles inside "fields").

Error PlainTypeError(std::string_view value, std::string_view field,
                     std::string_view type) {
  // Takes the value's kind, the record member and the Go type name that was expected, and words
  // the failure as Go's decoder does. Unlike the texts of the protobuf reader, this one can reach
  // callers.
  return Error::New(fmt::format(
      "json: cannot unmarshal {} into Go struct field JSONPoint.{} of type {}",
      value, field, type));
}

// Integers become doubles, so those beyond 2^53 may be rounded: 9007199254740993 is stored as
// 9007199254740992. Lists and dicts are converted element by element through recursion, and null
// becomes an empty Value at any depth.
Value PlainValue(const JValue& j) {
  switch (j.kind()) {
    case Kind::kString:
      return j.string_value();
    case Kind::kBool:
      return j.bool_value();
    case Kind::kInt64:
    case Kind::kUint64:
    case Kind::kDouble:
      return j.AsDouble();
    case Kind::kArray: {
      List list;
      list.reserve(j.size());
      for (const JValue& e : j.array()) list.push_back(PlainValue(e));
      return list;
    }
    case Kind::kObject: {
      Dict dict;
      for (const auto& [k, e] : j.object()) dict.emplace(k, PlainValue(e));
      return dict;
    }
    case Kind::kNull:
      break;
  }
  return Value();
}

base::Result<JSONPoint> ReadPlain(const JValue& j) {
  JSONPoint out;
  // A null document gives a zero record rather than an error, so UnmarshalJSON accepts it as a
  // point. UnmarshalJSONPoints refuses null elements itself before they come this far.
  if (j.is_null()) return out;
  if (!j.is_object()) {
    return Error::New(
        fmt::format("json: cannot unmarshal {} into Go value of type "
                    "point.JSONPoint",
                    base::json::KindName(j.kind())));
  }
  // Members are applied in the order the object yields them and add to the same record.
  // {"Tags":{"a":"1"},"tags":{"b":"2"}} therefore ends with both tags, because each spelling
  // matches and fills the same map. For a single-valued member such as measurement, the last
  // non-null one stays.
  for (const auto& [key, v] : j.object()) {
    if (base::json::EqualFoldASCII(key, "measurement")) {
      if (v.is_null()) continue;
      if (!v.is_string()) {
        return PlainTypeError(base::json::KindName(v.kind()), "measurement",
                              "string");
      }
      out.measurement = v.string_value();
    } else if (base::json::EqualFoldASCII(key, "tags")) {
      if (v.is_null()) continue;
      if (!v.is_object()) {
        return PlainTypeError(base::json::KindName(v.kind()), "tags",
                              "map[string]string");
      }
      for (const auto& [k, e] : v.object()) {
        if (e.is_null()) {
          // A null tag is kept with an empty string, whereas a null "tags" member as a whole is
          // passed over.
          out.tags.insert_or_assign(k, std::string());
          continue;
        }
        if (!e.is_string())
          return PlainTypeError(base::json::KindName(e.kind()), "tags",
                                "string");
        out.tags.insert_or_assign(k, e.string_value());
      }
    } else if (base::json::EqualFoldASCII(key, "fields")) {
      if (v.is_null()) continue;
      if (!v.is_object()) {
        return PlainTypeError(base::json::KindName(v.kind()), "fields",
                              "map[string]interface {}");
      }
      for (const auto& [k, e] : v.object()) {
        out.fields.insert_or_assign(k, PlainValue(e));
      }
    } else if (base::json::EqualFoldASCII(key, "time")) {
      if (v.is_null()) continue;
      if (!base::json::IntegerFits(v, &out.time)) {
        return PlainTypeError(base::json::KindText(v), "time", "int64");
      }
    }
    // Go's reader passes over members the record does not have.
  }
  return out;
}

Point FromJSONPoint(JSONPoint&& jp) {
  KVs kvs;
  kvs.reserve(jp.fields.size() + jp.tags.size());
  // Fields go in before tags so that a tag with the key of a field takes its place. FromPlainParts
  // has to give the same outcome, since which of the two runs depends only on how the document
  // could be read.
  for (auto& [k, v] : jp.fields) kvs.push_back(NewKV(k, std::move(v)));
  for (const auto& [k, v] : jp.tags) SetTag(kvs, k, v);
  return NewPoint(std::move(jp.measurement), std::move(kvs),
                  {WithTimestamp(jp.time)});
}

// ---------------------------------------------------------------------------
// Streaming reading of both forms, for the decoder's hot path. It gives the
// same points as the tree readers for the documents it takes, and refuses
// (the caller then reads the tree) wherever the outcome could depend on
// member order or where the tree readers would fail: repeated members,
// members matched only by case folding, an Any whose "@type" is not its
// first member, a point whose first member does not tell its form, and
// every error. Refusals are rare and never seen by callers.

using base::json::Reader;

// Callers treat every error except ErrDecodeMemoryBound as a refusal, so errors of the shared
// setters or of the reader can be returned as they are. This one is for the places that have no
// error of their own.
Error Refuse() { return Error::New("json: read as a tree"); }

// Field numbers seen in one object.
class SeenSet {
 public:
  // Returns false when the number was added before. Each number is one bit, so it must lie between
  // 0 and 63; the field numbers and the indexes from 0 used for plain members share this range.
  bool Add(int number) {
    const uint64_t bit = uint64_t{1} << number;
    if (bits_ & bit) return false;
    bits_ |= bit;
    return true;
  }

 private:
  uint64_t bits_ = 0;
};

// A scalar as a tree value, for the member readers shared with the tree.
base::Result<JValue> StreamScalar(Reader& r) {
  // Lists and objects are turned away by a peek, before ReadValue would build a whole subtree that
  // the setters reject anyway. Null passes through, and the caller decides what it means.
  QV_ASSIGN_OR_RETURN(Kind k, r.Peek());
  if (k == Kind::kArray || k == Kind::kObject) return Refuse();
  JValue v;
  QV_RETURN_IF_ERROR(r.ReadValue(&v));
  return v;
}

// Looks at the next value without consuming it, so the caller can go on to read it with the
// matching call.
Error ExpectKind(Reader& r, Kind want) {
  QV_ASSIGN_OR_RETURN(Kind k, r.Peek());
  return k == want ? Error() : Refuse();
}

// Follows the rules of ReadBasicTypes, but refuses where that one reports an error. The tables of
// names and numbers in both functions must agree, because SetBasicTypes is given the number.
base::Result<BasicTypes> StreamBasicTypes(Reader& r) {
  QV_RETURN_IF_ERROR(ExpectKind(r, Kind::kObject));
  BasicTypes b;
  bool set = false;
  SeenSet seen;
  QV_RETURN_IF_ERROR(r.ReadObject([&](std::string_view key) -> Error {
    int number = 0;
    if (key == "i") number = 1;
    if (key == "u") number = 2;
    if (key == "f") number = 3;
    if (key == "b") number = 4;
    if (key == "d") number = 5;
    if (key == "s") number = 6;
    if (number == 0 || !seen.Add(number)) return Refuse();
    QV_ASSIGN_OR_RETURN(JValue v, StreamScalar(r));
    if (v.is_null()) return {};
    if (set) return Refuse();
    set = true;
    return SetBasicTypes(number, key, v, &b);
  }));
  return b;
}

base::Result<Any> StreamAny(Reader& r) {
  QV_RETURN_IF_ERROR(ExpectKind(r, Kind::kObject));
  Any any;
  // Set once the first member is read, as a view into any.type_url. The URL must not be changed or
  // moved from until the last comparison after the object.
  std::string_view name;
  Array arr;
  Map map;
  AnyDemo demo;
  bool first = true;
  SeenSet seen;
  QV_RETURN_IF_ERROR(r.ReadObject([&](std::string_view key) -> Error {
    // The members can only be interpreted once the type is known, and a stream cannot look ahead
    // for it. An object that begins with anything but "@type" is therefore left to ReadAny, which
    // can search the whole object.
    if (first) {
      first = false;
      if (key != "@type") return Refuse();
      QV_RETURN_IF_ERROR(ExpectKind(r, Kind::kString));
      QV_RETURN_IF_ERROR(r.ReadString(&any.type_url));
      name = TypeURLName(any.type_url);
      if (name != Array::kFullName && name != Map::kFullName &&
          name != AnyDemo::kFullName) {
        return Refuse();
      }
      return {};
    }
    // Null is consumed here for every member, but the key is still checked and recorded
    // afterwards, so an unknown or repeated member is refused even when it is null.
    QV_ASSIGN_OR_RETURN(bool null, r.ReadNull());
    if (name == Array::kFullName) {
      if (key != "arr" || !seen.Add(1)) return Refuse();
      if (null) return {};
      return r.ReadArray([&]() -> Error {
        QV_ASSIGN_OR_RETURN(BasicTypes b, StreamBasicTypes(r));
        arr.arr.push_back(std::move(b));
        return {};
      });
    }
    if (name == Map::kFullName) {
      if (key != "map" || !seen.Add(1)) return Refuse();
      if (null) return {};
      QV_RETURN_IF_ERROR(ExpectKind(r, Kind::kObject));
      return r.ReadObject([&](std::string_view k) -> Error {
        QV_ASSIGN_OR_RETURN(BasicTypes b, StreamBasicTypes(r));
        map.map.insert_or_assign(std::string(k), std::move(b));
        return {};
      });
    }
    if (key != "demo" || !seen.Add(1)) return Refuse();
    if (null) return {};
    QV_RETURN_IF_ERROR(ExpectKind(r, Kind::kString));
    return r.ReadString(&demo.demo);
  }));
  // The flag is still set when the callback never ran, that is for an object without members,
  // which is an empty Any as in ReadAny.
  if (first) return any;  // {}
  if (name == Array::kFullName) {
    QV_ASSIGN_OR_RETURN(any.value, arr.Marshal());
  } else if (name == Map::kFullName) {
    QV_ASSIGN_OR_RETURN(any.value, map.Marshal());
  } else {
    QV_ASSIGN_OR_RETURN(any.value, demo.Marshal());
  }
  return any;
}

// The streaming twin of ReadPBField, with the same lookup by either name, the same rule of one
// non-null value, and the same SetField. The field is returned only if the whole object was read.
base::Result<Field> StreamPBField(Reader& r) {
  QV_RETURN_IF_ERROR(ExpectKind(r, Kind::kObject));
  Field f;
  bool val_set = false;
  SeenSet seen;
  QV_RETURN_IF_ERROR(r.ReadObject([&](std::string_view key) -> Error {
    const FieldDescriptor* fd = Field::Descriptor().FindFieldByName(key);
    if (fd == nullptr) {
      for (const FieldDescriptor& d : Field::Descriptor().fields) {
        if (d.json_name == key) fd = &d;
      }
    }
    if (fd == nullptr || !seen.Add(fd->number)) return Refuse();
    QV_ASSIGN_OR_RETURN(bool null, r.ReadNull());
    if (null) return {};
    if (!fd->oneof.empty()) {
      if (val_set) return Refuse();
      val_set = true;
    }
    // The Any value is an object, which StreamScalar would refuse, so it branches off before the
    // scalar is read.
    if (fd->number == 7) {
      QV_ASSIGN_OR_RETURN(Any x, StreamAny(r));
      f.val = Field_A{std::move(x)};
      return {};
    }
    QV_ASSIGN_OR_RETURN(JValue v, StreamScalar(r));
    return SetField(fd->number, key, v, &f);
  }));
  return f;
}

// Reads the elements of an array of objects; null is no elements.
template <typename Fn>
Error StreamObjects(Reader& r, Fn&& fn) {
  QV_ASSIGN_OR_RETURN(bool null, r.ReadNull());
  if (null) return {};
  QV_RETURN_IF_ERROR(ExpectKind(r, Kind::kArray));
  // Each element is checked to be an object before fn runs, so fn can read members at once. A null
  // element is refused here and then fails in the tree reader.
  return r.ReadArray([&]() -> Error {
    QV_RETURN_IF_ERROR(ExpectKind(r, Kind::kObject));
    return fn();
  });
}

// One member of a protobuf-JSON point.
Error StreamPBMember(Reader& r, std::string_view key, SeenSet& seen,
                     PBPoint* p) {
  // Reads the value that follows the key into *p. The numbers are recorded in the caller's set,
  // which must last for the whole point for repeated members to be noticed.
  int number = 0;
  if (key == "name") number = 1;
  if (key == "fields") number = 2;
  if (key == "time") number = 3;
  if (key == "warns") number = 4;
  if (key == "debugs") number = 5;
  if (number == 0 || !seen.Add(number)) return Refuse();
  switch (number) {
    case 1:
    case 3: {
      QV_ASSIGN_OR_RETURN(JValue v, StreamScalar(r));
      if (v.is_null()) return {};
      if (number == 1) {
        QV_ASSIGN_OR_RETURN(p->name, ReadString(v, key));
      } else {
        QV_ASSIGN_OR_RETURN(p->time, ReadInteger<int64_t>(v, key));
      }
      return {};
    }
    case 2:
      return StreamObjects(r, [&]() -> Error {
        QV_ASSIGN_OR_RETURN(Field f, StreamPBField(r));
        p->fields.push_back(std::move(f));
        return {};
      });
    case 4:
      return StreamObjects(r, [&]() -> Error {
        Warn w;
        SeenSet wseen;
        QV_RETURN_IF_ERROR(r.ReadObject([&](std::string_view wk) -> Error {
          int n = 0;
          if (wk == "type") n = 1;
          if (wk == "msg" || wk == "message") n = 2;
          if (n == 0 || !wseen.Add(n)) return Refuse();
          QV_ASSIGN_OR_RETURN(JValue v, StreamScalar(r));
          if (v.is_null()) return {};
          QV_ASSIGN_OR_RETURN(std::string text, ReadString(v, wk));
          (n == 1 ? w.type : w.msg) = std::move(text);
          return {};
        }));
        p->warns.push_back(std::move(w));
        return {};
      });
    default:
      return StreamObjects(r, [&]() -> Error {
        Debug d;
        SeenSet dseen;
        QV_RETURN_IF_ERROR(r.ReadObject([&](std::string_view dk) -> Error {
          if (dk != "info" || !dseen.Add(1)) return Refuse();
          QV_ASSIGN_OR_RETURN(JValue v, StreamScalar(r));
          if (v.is_null()) return {};
          QV_ASSIGN_OR_RETURN(d.info, ReadString(v, dk));
          return {};
        }));
        p->debugs.push_back(std::move(d));
        return {};
      });
  }
}

// A field value of the plain form: numbers as doubles.
base::Result<Value> StreamPlainValue(Reader& r) {
  // Must give the same Value as PlainValue does for the same text, numbers as doubles included,
  // since a document may take either path. Lists and dicts recurse, and strings are copied out of
  // the view the reader hands back.
  QV_ASSIGN_OR_RETURN(Kind k, r.Peek());
  switch (k) {
    case Kind::kString: {
      std::string_view s;
      QV_RETURN_IF_ERROR(r.ReadString(&s));
      return Value(std::string(s));
    }
    case Kind::kBool: {
      bool b = false;
      QV_RETURN_IF_ERROR(r.ReadBool(&b));
      return Value(b);
    }
    case Kind::kArray: {
      List list;
      QV_RETURN_IF_ERROR(r.ReadArray([&]() -> Error {
        QV_ASSIGN_OR_RETURN(Value e, StreamPlainValue(r));
        list.push_back(std::move(e));
        return {};
      }));
      return Value(std::move(list));
    }
    case Kind::kObject: {
      Dict dict;
      QV_RETURN_IF_ERROR(r.ReadObject([&](std::string_view key) -> Error {
        QV_ASSIGN_OR_RETURN(Value e, StreamPlainValue(r));
        dict.insert_or_assign(std::string(key), std::move(e));
        return {};
      }));
      return Value(std::move(dict));
    }
    case Kind::kNull:
      QV_RETURN_IF_ERROR(r.Skip());
      return Value();
    default: {
      base::json::Number n;
      QV_RETURN_IF_ERROR(r.ReadNumber(&n));
      return Value(n.AsDouble());
    }
  }
}

// A plain-form point as streamed: members in document order, put into the
// order the tree reader's maps give them once the point is read.
struct PlainParts {
  std::string measurement;
  std::vector<std::pair<std::string, std::string>> tags;
  // May hold repeated keys and be out of order until SortLastWins has run.
  KVs fields;  // NewKV of each member, in document order
  int64_t time = 0;
};

// Sorts by key and keeps the last of equal keys, as a map assigned in
// document order would. Writers sort their keys, so the sort is usually
// only checked.
template <typename T, typename Key>
void SortLastWins(std::vector<T>& v, Key key) {
  // Strictly increasing keys mean both sorted and free of duplicates, so equal neighbours also
  // lead to the slow path. Lists of no or one element count as sorted.
  bool sorted = true;
  for (size_t i = 1; i < v.size() && sorted; ++i) {
    sorted = key(v[i - 1]) < key(v[i]);
  }
  if (sorted) return;
  // The sort has to be stable: equal keys stay in document order, and the last of each run is the
  // one to keep. Keys b, a, b with values 1, 2, 3 sort to a2, b1, b3; the loop passes over b1
  // because its successor has the same key, moves b3 into its place, and the tail is erased,
  // leaving a2, b3.
  std::stable_sort(v.begin(), v.end(),
                   [&](const T& a, const T& b) { return key(a) < key(b); });
  auto out = v.begin();
  for (auto it = v.begin(); it != v.end(); ++it) {
    auto next = it + 1;
    if (next != v.end() && key(*next) == key(*it)) continue;
    // The test avoids moving an element onto itself, which happens as long as nothing has been
    // dropped.
    if (out != it) *out = std::move(*it);
    ++out;
  }
  v.erase(out, v.end());
}

// FromJSONPoint of the streamed parts; `cfg` is the lease the caller holds
// for the whole payload, its timestamp set per point.
Point FromPlainParts(PlainParts&& p, Cfg& cfg) {
  // Sorting comes first because the search for a tag's key below relies on ordered fields, and
  // because a map-built record would hold its members in key order without repeats.
  SortLastWins(p.fields,
               [](const Field& f) -> const std::string& { return f.key; });
  SortLastWins(p.tags,
               [](const auto& t) -> const std::string& { return t.first; });
  // The point gets a list of just the room it needs: the reader's list has
  // room for a typical point, which a point of one field would keep
  // several times over.
  const size_t n_fields = p.fields.size();
  KVs kvs;
  // Room for fields and tags together keeps the list from growing while the tags are added.
  kvs.reserve(n_fields + p.tags.size());
  for (Field& f : p.fields) kvs.push_back(std::move(f));
  for (auto& [k, v] : p.tags) {
    // SetTag without the detour through a Value and an option: a tag
    // replaces a field of its key, found by halving since the fields are
    // sorted; the tags' own keys are unique.
    auto end = kvs.begin() + static_cast<ptrdiff_t>(n_fields);
    // The search covers the first n_fields entries only, since the tags appended behind them are
    // not part of that order. With fields a, b and tags b, c, the first tag takes over the slot of
    // field b and the second is appended, giving a, b, c. A replaced slot gets the same key, so
    // the order holds for the next search.
    auto it = std::lower_bound(
        kvs.begin(), end, k,
        [](const Field& f, const std::string& key) { return f.key < key; });
    Field* tag = nullptr;
    if (it != end && it->key == k) {
      *it = Field();
      tag = &*it;
    } else {
      tag = &kvs.emplace_back();
    }
    tag->key = std::move(k);
    tag->val.emplace<Field_S>().s = std::move(v);
    tag->is_tag = true;
  }
  // The configuration is shared by the points of a payload, so the time is set for each point,
  // zero included; otherwise the time of the previous point would carry over.
  cfg.timestamp = p.time;
  return NewPointWithCfg(std::move(p.measurement), std::move(kvs), cfg);
}

// NewKV of a plain-form field value, written into `*out`: numbers as
// doubles, scalars straight into the field, lists and dicts through a Value
// as the tree reader does.
Error StreamPlainField(Reader& r, Field::Val* out) {
  base::json::Scalar v;
  QV_RETURN_IF_ERROR(r.ReadScalar(&v));
  switch (v.kind) {
    case Kind::kString:
      out->emplace<Field_S>().s.assign(v.s);
      return {};
    case Kind::kBool:
      out->emplace<Field_B>().b = v.b;
      return {};
    case Kind::kInt64:
      out->emplace<Field_F>().f = v.number.AsDouble();
      return {};
    case Kind::kNull:
      *out = std::monostate();
      return {};
    default: {
      // StreamPlainValue peeks at and reads the value itself, so the list or dict must still be
      // unread at this point.
      QV_ASSIGN_OR_RETURN(Value list_or_dict, StreamPlainValue(r));
      *out = NewVal(std::move(list_or_dict));
      return {};
    }
  }
}

// One member of a plain-form point.
Error StreamPlainMember(Reader& r, std::string_view key, SeenSet& seen,
                        PlainParts* out) {
  // The position in this table is the member's number and also its index in kWant and its case in
  // the switch below, so all three have to change together.
  static constexpr std::string_view kNames[] = {"measurement", "tags", "fields",
                                                "time"};
  int number = -1;
  for (int i = 0; i < 4; ++i) {
    if (key == kNames[i]) number = i;
  }
  if (number < 0) {
    // A name that differs from a known one only in case is one ReadPlain would accept, so it is
    // left to that reader. Other names are skipped, as ReadPlain does.
    for (std::string_view name : kNames) {
      if (base::json::EqualFoldASCII(key, name)) return Refuse();
    }
    return r.Skip();
  }
  if (!seen.Add(number)) return Refuse();
  QV_ASSIGN_OR_RETURN(Kind kind, r.Peek());
  // A null member leaves its part at the zero value, but it has been recorded already, so a second
  // one of the same name is still refused.
  if (kind == Kind::kNull) return r.Skip();
  static constexpr Kind kWant[] = {Kind::kString, Kind::kObject, Kind::kObject,
                                   Kind::kInt64};
  if (kind != kWant[number]) return Refuse();
  switch (number) {
    case 0:
      return r.ReadString(&out->measurement);
    case 1:
      return r.ReadObject([&](std::string_view k) -> Error {
        base::json::Scalar v;
        QV_RETURN_IF_ERROR(r.ReadScalar(&v));
        // A null tag is stored from the same text view as a string, so that view must be empty for
        // null to match the empty string ReadPlain stores.
        if (v.kind != Kind::kString && v.kind != Kind::kNull) return Refuse();
        out->tags.emplace_back(std::string(k), std::string(v.s));
        return {};
      });
    case 2:
      // Room for the fields and tags of a typical point in one allocation.
      out->fields.reserve(16);
      return r.ReadObject([&](std::string_view k) -> Error {
        // The reference stays valid while the value is read, because nested values go into lists
        // and dicts of their own and do not add to out->fields.
        Field& f = out->fields.emplace_back();
        f.key.assign(k);
        return StreamPlainField(r, &f.val);
      });
    default: {
      base::json::Number n;
      QV_RETURN_IF_ERROR(r.ReadNumber(&n));
      // A time that does not fit int64_t is refused, and the tree reader then produces the error
      // the caller sees.
      if (!base::json::IntegerFits(n, &out->time)) return Refuse();
      return {};
    }
  }
}

// One point object in either form.
base::Result<Point> StreamPoint(Reader& r, Cfg& cfg) {
  QV_RETURN_IF_ERROR(ExpectKind(r, Kind::kObject));
  enum class Form { kUnknown, kPB, kPlain } form = Form::kUnknown;
  PBPoint pb;
  PlainParts plain;
  // The two forms number their members differently, yet one set is enough, because the form is
  // settled at the first member and does not change within a point.
  SeenSet seen;
  QV_RETURN_IF_ERROR(r.ReadObject([&](std::string_view key) -> Error {
    if (form == Form::kUnknown) {
      // The first member tells the form: a member the protobuf-JSON form
      // does not have (or "fields" as an object) fails it for certain; a
      // member only it has, or "fields" as an array, makes it the one tried.
      if (key == "name" || key == "warns" || key == "debugs") {
        form = Form::kPB;
      } else if (key == "fields") {
        QV_ASSIGN_OR_RETURN(Kind k, r.Peek());
        if (k == Kind::kArray) {
          form = Form::kPB;
        } else if (k == Kind::kObject) {
          form = Form::kPlain;
        } else {
          return Refuse();
        }
      } else if (key == "time") {
        // Both forms have "time", so it decides nothing. {"time":1} alone is read by the tree as
        // protobuf-JSON, whereas {"time":1,"measurement":"cpu"} fails there and becomes a plain
        // point.
        return Refuse();
      } else {
        form = Form::kPlain;
      }
    }
    // A wrong first guess costs time but not correctness. {"name":"a","measurement":"cpu"} starts
    // as protobuf-JSON and is refused at "measurement"; the tree then reads it as a plain point
    // and passes over "name".
    if (form == Form::kPB) return StreamPBMember(r, key, seen, &pb);
    return StreamPlainMember(r, key, seen, &plain);
  }));
  switch (form) {
    case Form::kPB:
      return FromPB(std::move(pb));
    case Form::kPlain:
      return FromPlainParts(std::move(plain), cfg);
    case Form::kUnknown:
      break;
  }
  // An object without members ends here, as no member told its form; the tree path reads it as an
  // empty protobuf point.
  return Refuse();
}

// The decoder's and UnmarshalJSON's reader, kept per thread with its
// buffers.
Reader& ThreadReader() {
  // There is one reader for the whole thread, so a callback running inside a read must not start
  // another decode through UnmarshalJSON or UnmarshalJSONPoints, which would restart the reader in
  // use.
  thread_local Reader reader;
  return reader;
}

}  // namespace

// Unlike WritePlain, this writes tags even when empty and the time even when 0, so consumers find
// the same members in each object. The name of the time member is the caller's choice.
void WriteDisplayObject(base::JsonWriter& w, const Point& pt,
                        std::string_view time_key) {
  w.BeginObject();
  w.Key("fields");
  w.BeginObject();
  for (const auto& field : pt.InfluxFields()) {
    w.Key(field.first);
    WritePlainValue(w, field.second);
  }
  w.EndObject();
  w.StringMember("measurement", pt.Name());
  w.Key("tags");
  w.BeginObject();
  for (const auto& tag : pt.MapTags()) w.StringMember(tag.first, tag.second);
  w.EndObject();
  w.IntMember(time_key, pt.UnixNano());
  w.EndObject();
}

// Makes WriteValue, which is local to this file, available to other code.
void WritePlainValue(JsonWriter& w, const Value& v) { WriteValue(w, v); }

base::Result<Point> JSONPoint::ToPoint(std::span<const Option> opts) const {
  // The options are copied so that the record's time can be appended after the caller's own. A
  // zero time adds no option and leaves the timestamp to the options given.
  std::vector<Option> all(opts.begin(), opts.end());
  if (time != 0) all.push_back(WithTimestamp(time));
  return NewPointDeprecated(measurement, tags, fields, all);
}

// On an error the writer may hold an unfinished object, so its content should be dropped.
// WritePlain returns nothing, which is why the writer's own error state is returned at the end.
Error WriteJSON(JsonWriter& w, const Point& pt) {
  if (pt.HasFlag(kFlagProtobuf)) {
    QV_RETURN_IF_ERROR(WritePB(w, pt.PBPoint()));
  } else {
    WritePlain(w, pt);
  }
  return w.error();
}

base::Result<std::string> PBJson(const Point& pt) {
  JsonWriter w;
  QV_RETURN_IF_ERROR(WritePB(w, pt.PBPoint()));
  return w.Finish();
}

base::Result<std::string> PBJsonPretty(const Point& pt) {
  // Indents the finished compact text instead of writing a second way, so both functions emit the
  // same members and values.
  QV_ASSIGN_OR_RETURN(std::string compact, PBJson(pt));
  return base::IndentJson(compact, "  ");
}

base::Result<std::string> MarshalJSON(const Point& pt) {
  JsonWriter w;
  QV_RETURN_IF_ERROR(WriteJSON(w, pt));
  return w.Finish();
}

base::Result<Point> PointFromJSON(const JValue& j) {
  // The protobuf form is tried first because it is the strict one: ReadPlain passes over unknown
  // members and would accept many protobuf points as nearly empty records. If both fail, the error
  // returned is that of the plain reader.
  if (auto pb = ReadPB(j); pb.ok()) return FromPB(std::move(pb).value());
  QV_ASSIGN_OR_RETURN(JSONPoint jp, ReadPlain(j));
  return FromJSONPoint(std::move(jp));
}

Error UnmarshalJSON(std::string_view data, Point* pt) {
  Reader& r = ThreadReader();
  if (r.Start(data).ok()) {
    CfgLease cfg = GetCfg({});
    base::Result<Point> p = StreamPoint(r, *cfg);
    // Finish is part of the success test, so a good point alone is not enough if the reader
    // objects to the rest of the text. *pt is assigned on success only, here and after the tree
    // path, and keeps its old value on failure.
    if (p.ok() && r.Finish().ok()) {
      *pt = std::move(p).value();
      return {};
    }
  }
  // Starts again from the full text, since the stream may have stopped anywhere in it. Errors that
  // callers see come from this path.
  QV_ASSIGN_OR_RETURN(JValue j, ParseJSONText(data));
  QV_ASSIGN_OR_RETURN(Point p, PointFromJSON(j));
  *pt = std::move(p);
  return {};
}

Error UnmarshalJSONPoints(std::string_view data, std::vector<Point>* pts) {
  pts->clear();
  // Tiny points (`{}` is three bytes with its comma) cost far more memory
  // than text: a payload may not make the decoder build more than its bound.
  DecodeMemoryMeter meter(data.size());
  // Both paths add points through this function, so the memory bound applies equally to streamed
  // and tree-read points. The point is metered before it is stored.
  auto keep = [&](Point pt) -> Error {
    if (!meter.Add(pt, *pts)) return meter.Refusal("json");
    pts->push_back(std::move(pt));
    return {};
  };
  Reader& r = ThreadReader();
  if (r.Start(data).ok()) {
    CfgLease cfg = GetCfg({});
    Error err = r.ReadArray([&]() -> Error {
      QV_ASSIGN_OR_RETURN(Point pt, StreamPoint(r, *cfg));
      return keep(std::move(pt));
    });
    if (err.ok() && r.Finish().ok()) return {};
    // Points streamed before the failure are dropped, because the tree path reads the array from
    // its first element and would otherwise add them twice. The meter is replaced for the same
    // reason: it has already counted them.
    pts->clear();
    // Going over the bound is a final verdict, not a refusal to stream, so the payload is not read
    // a second time as a tree.
    if (base::Is(err, ErrDecodeMemoryBound)) return err;
    meter = DecodeMemoryMeter(data.size());
  }
  QV_ASSIGN_OR_RETURN(JValue j, ParseJSONText(data));
  if (!j.is_array()) {
    return Error::New(fmt::format(
        "json: cannot unmarshal {} into Go value of type []*point.Point",
        base::json::KindName(j.kind())));
  }
  pts->reserve(j.size());
  for (size_t i = 0; i < j.size(); ++i) {
    // A null element carries no point: refused rather than passed on.
    if (j.array()[i].is_null()) {
      pts->clear();
      return Error::Wrap(fmt::format("json: null point at index {}", i),
                         ErrNullPoint);
    }
    base::Result<Point> pt = PointFromJSON(j.array()[i]);
    // A failure to read and a failure to fit the bound are handled alike: the list is emptied, so
    // the caller gets either all points or none.
    Error err = pt.ok() ? keep(std::move(pt).value()) : pt.error();
    if (!err.ok()) {
      pts->clear();
      return err;
    }
  }
  return {};
}

base::Result<JValue> ParseJSONText(std::string_view text) {
  return base::json::Parse(text);
}

}  // namespace quorvane::point
