#include "src/point/json.h"

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <type_traits>
#include <utility>
#include <vector>

#include "fmt/format.h"
#include "src/base/json_reader.h"
#include "src/base/strconv.h"
#include "src/point/lp.h"
#include "src/point/new_point.h"

namespace quorvane::point {
namespace {

using base::Error;
using base::JsonWriter;
using nlohmann::json;

// ---------------------------------------------------------------------------
// Plain form, writing.

template <typename T>
void WriteList(JsonWriter& w, const std::vector<T>& v) {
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

void WritePlainValue(JsonWriter& w, const Value& v) {
  std::visit(
      [&w](const auto& x) {
        using T = std::decay_t<decltype(x)>;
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
          for (const Value& e : x) WritePlainValue(w, e);
          w.EndArray();
        } else if constexpr (std::is_same_v<T, Dict>) {
          w.BeginObject();
          for (const auto& [k, e] : x) {
            w.Key(k);
            WritePlainValue(w, e);
          }
          w.EndObject();
        } else {
          WriteList(w, x);
        }
      },
      v.variant());
}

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
    WritePlainValue(w, v);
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

void WritePBDouble(JsonWriter& w, double f) {
  if (std::isnan(f)) {
    w.String("NaN");
  } else if (std::isinf(f)) {
    w.String(f > 0 ? "Infinity" : "-Infinity");
  } else {
    w.Double(f);
  }
}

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
  const size_t slash = url.rfind('/');
  return slash == std::string_view::npos ? url : url.substr(slash + 1);
}

Error WriteAny(JsonWriter& w, const Any& any) {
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
    if (Error err = arr.Unmarshal(any.value)) return unpack_error(err);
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
    if (Error err = map.Unmarshal(any.value)) return unpack_error(err);
    w.BeginObject();
    w.StringMember("@type", any.type_url);
    if (!map.map.empty()) {
      w.Key("map");
      w.BeginObject();
      for (const auto& [k, v] : map.map) {
        w.Key(k);
        WriteBasicTypes(w, v ? *v : BasicTypes());
      }
      w.EndObject();
    }
    w.EndObject();
    return {};
  }
  if (name == AnyDemo::kFullName) {
    AnyDemo demo;
    if (Error err = demo.Unmarshal(any.value)) return unpack_error(err);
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

const EnumDescriptor& MetricTypeEnum() {
  static const EnumDescriptor* e = FindEnumByName("point.MetricType");
  return *e;
}

Error WritePBField(JsonWriter& w, const Field& f) {
  w.BeginObject();
  w.OptString("key", f.key);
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
  if (err) return err;
  if (f.is_tag) w.BoolMember("is_tag", true);
  if (f.type != MetricType::UNSPECIFIED) {
    w.Key("type");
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
std::string Brief(const json& j) {
  if (j.is_object()) return "{...}";
  if (j.is_array()) return "[...]";
  if (j.is_string() && j.get_ref<const std::string&>().size() > 64) {
    return "string";
  }
  return j.dump();
}

// A JSON number in its literal grammar (no sign '+', no leading zeros, no
// white space), as a quoted 64-bit integer or float must be written.
bool IsJSONNumber(std::string_view s) {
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

bool IsIntegerLiteral(std::string_view s) {
  return s.find_first_of(".eE") == std::string_view::npos;
}

// A protobuf-JSON integer: a JSON number or a decimal string, an integral
// float (1e3) included, within the range of T.
template <typename T>
base::Result<T> ReadInteger(const json& j, std::string_view name) {
  constexpr bool kSigned = std::is_signed_v<T>;
  auto bad = [&] {
    return ProtoError(fmt::format("invalid value for {} field {}: {}",
                                  kSigned ? "int64" : "uint64", name,
                                  Brief(j)));
  };
  if (j.is_number_unsigned()) {
    const uint64_t u = j.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<T>::max())) {
      return bad();
    }
    return static_cast<T>(u);
  }
  if (j.is_number_integer()) {
    const int64_t i = j.get<int64_t>();
    if (!kSigned && i < 0) return bad();
    return static_cast<T>(i);
  }
  double d = 0;
  if (j.is_number_float()) {
    d = j.get<double>();
  } else if (j.is_string()) {
    const std::string& s = j.get_ref<const std::string&>();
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
  constexpr double kLow = kSigned ? -9223372036854775808.0 : 0.0;
  constexpr double kHigh =
      kSigned ? 9223372036854775808.0 : 18446744073709551616.0;
  if (!(d == std::trunc(d)) || d < kLow || d >= kHigh) return bad();
  return static_cast<T>(d);
}

base::Result<double> ReadDouble(const json& j, std::string_view name) {
  auto bad = [&] {
    return ProtoError(
        fmt::format("invalid value for double field {}: {}", name, Brief(j)));
  };
  if (j.is_number()) return j.get<double>();
  if (!j.is_string()) return bad();
  const std::string& s = j.get_ref<const std::string&>();
  if (s == "NaN") return std::numeric_limits<double>::quiet_NaN();
  if (s == "Infinity") return std::numeric_limits<double>::infinity();
  if (s == "-Infinity") return -std::numeric_limits<double>::infinity();
  if (!IsJSONNumber(s)) return bad();
  auto r = base::ParseFloat(s);
  if (!r.ok()) return bad();
  return *r;
}

base::Result<bool> ReadBool(const json& j, std::string_view name) {
  if (!j.is_boolean()) {
    return ProtoError(
        fmt::format("invalid value for bool field {}: {}", name, Brief(j)));
  }
  return j.get<bool>();
}

base::Result<std::string> ReadString(const json& j, std::string_view name) {
  if (!j.is_string()) {
    return ProtoError(
        fmt::format("invalid value for string field {}: {}", name, Brief(j)));
  }
  return j.get<std::string>();
}

// Standard or URL-safe base64, padded or not, as the runtime accepts.
base::Result<std::string> ReadBytes(const json& j, std::string_view name) {
  QV_ASSIGN_OR_RETURN(std::string s, ReadString(j, name));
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
  explicit Members(std::string_view message) : message_(message) {}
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
  Error NotObject(const json& j) const {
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

base::Result<BasicTypes> ReadBasicTypes(const json& j) {
  Members m("point.BasicTypes");
  if (!j.is_object()) return m.NotObject(j);
  BasicTypes b;
  bool set = false;
  for (const auto& [key, v] : j.items()) {
    int number = 0;
    if (key == "i") number = 1;
    if (key == "u") number = 2;
    if (key == "f") number = 3;
    if (key == "b") number = 4;
    if (key == "d") number = 5;
    if (key == "s") number = 6;
    if (number == 0) return m.Unknown(key);
    QV_RETURN_IF_ERROR(m.Seen(number, key));
    if (v.is_null()) continue;
    if (set) return OneofSet("point.BasicTypes.x");
    set = true;
    switch (number) {
      case 1: {
        QV_ASSIGN_OR_RETURN(int64_t x, ReadInteger<int64_t>(v, key));
        b.x = BasicTypes_I{x};
        break;
      }
      case 2: {
        QV_ASSIGN_OR_RETURN(uint64_t x, ReadInteger<uint64_t>(v, key));
        b.x = BasicTypes_U{x};
        break;
      }
      case 3: {
        QV_ASSIGN_OR_RETURN(double x, ReadDouble(v, key));
        b.x = BasicTypes_F{x};
        break;
      }
      case 4: {
        QV_ASSIGN_OR_RETURN(bool x, ReadBool(v, key));
        b.x = BasicTypes_B{x};
        break;
      }
      case 5: {
        QV_ASSIGN_OR_RETURN(std::string x, ReadBytes(v, key));
        b.x = BasicTypes_D{std::move(x)};
        break;
      }
      default: {
        QV_ASSIGN_OR_RETURN(std::string x, ReadString(v, key));
        b.x = BasicTypes_S{std::move(x)};
        break;
      }
    }
  }
  return b;
}

base::Result<Any> ReadAny(const json& j) {
  Members m("google.protobuf.Any");
  if (!j.is_object()) return m.NotObject(j);
  Any any;
  if (j.empty()) return any;
  auto type = j.find("@type");
  if (type == j.end())
    return ProtoError("google.protobuf.Any: missing \"@type\" field");
  QV_ASSIGN_OR_RETURN(any.type_url, ReadString(*type, "@type"));
  const std::string_view name = TypeURLName(any.type_url);
  if (name == Array::kFullName) {
    Array arr;
    Members am("point.Array");
    for (const auto& [key, v] : j.items()) {
      if (key == "@type") continue;
      if (key != "arr") return am.Unknown(key);
      if (v.is_null()) continue;
      if (!v.is_array()) return am.NotObject(v);
      for (const json& e : v) {
        QV_ASSIGN_OR_RETURN(BasicTypes b, ReadBasicTypes(e));
        arr.arr.push_back(std::move(b));
      }
    }
    QV_ASSIGN_OR_RETURN(any.value, arr.Marshal());
    return any;
  }
  if (name == Map::kFullName) {
    Map map;
    Members mm("point.Map");
    for (const auto& [key, v] : j.items()) {
      if (key == "@type") continue;
      if (key != "map") return mm.Unknown(key);
      if (v.is_null()) continue;
      if (!v.is_object()) return mm.NotObject(v);
      for (const auto& [k, e] : v.items()) {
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
    for (const auto& [key, v] : j.items()) {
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

base::Result<Field> ReadPBField(const json& j) {
  Members m("point.Field");
  if (!j.is_object()) return m.NotObject(j);
  Field f;
  bool val_set = false;
  for (const auto& [key, v] : j.items()) {
    const FieldDescriptor* fd = Field::Descriptor().FindFieldByName(key);
    if (fd == nullptr) {
      for (const FieldDescriptor& d : Field::Descriptor().fields) {
        if (d.json_name == key) fd = &d;
      }
    }
    if (fd == nullptr) return m.Unknown(key);
    QV_RETURN_IF_ERROR(m.Seen(fd->number, key));
    if (v.is_null()) continue;
    if (!fd->oneof.empty()) {
      if (val_set) return OneofSet("point.Field.val");
      val_set = true;
    }
    switch (fd->number) {
      case 1: {
        QV_ASSIGN_OR_RETURN(f.key, ReadString(v, key));
        break;
      }
      case 2: {
        QV_ASSIGN_OR_RETURN(int64_t x, ReadInteger<int64_t>(v, key));
        f.val = Field_I{x};
        break;
      }
      case 3: {
        QV_ASSIGN_OR_RETURN(uint64_t x, ReadInteger<uint64_t>(v, key));
        f.val = Field_U{x};
        break;
      }
      case 4: {
        QV_ASSIGN_OR_RETURN(double x, ReadDouble(v, key));
        f.val = Field_F{x};
        break;
      }
      case 5: {
        QV_ASSIGN_OR_RETURN(bool x, ReadBool(v, key));
        f.val = Field_B{x};
        break;
      }
      case 6: {
        QV_ASSIGN_OR_RETURN(std::string x, ReadBytes(v, key));
        f.val = Field_D{std::move(x)};
        break;
      }
      case 7: {
        QV_ASSIGN_OR_RETURN(Any x, ReadAny(v));
        f.val = Field_A{std::move(x)};
        break;
      }
      case 8: {
        QV_ASSIGN_OR_RETURN(f.is_tag, ReadBool(v, key));
        break;
      }
      case 9: {
        if (v.is_string()) {
          const auto* e =
              MetricTypeEnum().FindValueByName(v.get_ref<const std::string&>());
          if (e == nullptr) {
            return ProtoError(
                fmt::format("invalid value for enum type: {}", Brief(v)));
          }
          f.type = static_cast<MetricType>(e->number);
        } else {
          QV_ASSIGN_OR_RETURN(int64_t x, ReadInteger<int64_t>(v, key));
          if (!v.is_number() || x < std::numeric_limits<int32_t>::min() ||
              x > std::numeric_limits<int32_t>::max()) {
            return ProtoError(
                fmt::format("invalid value for enum type: {}", Brief(v)));
          }
          f.type = static_cast<MetricType>(static_cast<int32_t>(x));
        }
        break;
      }
      case 10: {
        QV_ASSIGN_OR_RETURN(f.unit, ReadString(v, key));
        break;
      }
      case 11: {
        QV_ASSIGN_OR_RETURN(std::string x, ReadString(v, key));
        f.val = Field_S{std::move(x)};
        break;
      }
      case 12: {
        QV_ASSIGN_OR_RETURN(f.description, ReadString(v, key));
        break;
      }
      default:
        return m.Unknown(key);
    }
  }
  return f;
}

// Reads a list member whose elements are objects.
template <typename Fn>
Error ReadObjects(const json& v, std::string_view message, Fn&& fn) {
  if (!v.is_array()) return Members(message).NotObject(v);
  for (const json& e : v) QV_RETURN_IF_ERROR(fn(e));
  return {};
}

base::Result<PBPoint> ReadPB(const json& j) {
  Members m("point.PBPoint");
  if (!j.is_object()) return m.NotObject(j);
  PBPoint p;
  for (const auto& [key, v] : j.items()) {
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
            ReadObjects(v, "point.PBPoint", [&](const json& e) -> Error {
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
            ReadObjects(v, "point.PBPoint", [&](const json& e) -> Error {
              Members wm("point.Warn");
              if (!e.is_object()) return wm.NotObject(e);
              Warn w;
              for (const auto& [wk, wv] : e.items()) {
                int n = 0;
                if (wk == "type") n = 1;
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
            ReadObjects(v, "point.PBPoint", [&](const json& e) -> Error {
              Members dm("point.Debug");
              if (!e.is_object()) return dm.NotObject(e);
              Debug d;
              for (const auto& [dk, dv] : e.items()) {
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
  return Error::New(fmt::format(
      "json: cannot unmarshal {} into Go struct field JSONPoint.{} of type {}",
      value, field, type));
}

Value PlainValue(const json& j) {
  switch (j.type()) {
    case json::value_t::string:
      return j.get<std::string>();
    case json::value_t::boolean:
      return j.get<bool>();
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float:
      return j.get<double>();
    case json::value_t::array: {
      List list;
      list.reserve(j.size());
      for (const json& e : j) list.push_back(PlainValue(e));
      return list;
    }
    case json::value_t::object: {
      Dict dict;
      for (const auto& [k, e] : j.items()) dict.emplace(k, PlainValue(e));
      return dict;
    }
    default:
      return Value();
  }
}

base::Result<JSONPoint> ReadPlain(const json& j) {
  JSONPoint out;
  if (j.is_null()) return out;
  if (!j.is_object()) {
    return Error::New(
        fmt::format("json: cannot unmarshal {} into Go value of type "
                    "point.JSONPoint",
                    base::JsonKindName(j)));
  }
  for (const auto& [key, v] : j.items()) {
    if (base::EqualFoldASCII(key, "measurement")) {
      if (v.is_null()) continue;
      if (!v.is_string()) {
        return PlainTypeError(base::JsonKindName(v), "measurement", "string");
      }
      out.measurement = v.get<std::string>();
    } else if (base::EqualFoldASCII(key, "tags")) {
      if (v.is_null()) continue;
      if (!v.is_object()) {
        return PlainTypeError(base::JsonKindName(v), "tags",
                              "map[string]string");
      }
      for (const auto& [k, e] : v.items()) {
        if (e.is_null()) {
          out.tags.insert_or_assign(k, std::string());
          continue;
        }
        if (!e.is_string())
          return PlainTypeError(base::JsonKindName(e), "tags", "string");
        out.tags.insert_or_assign(k, e.get<std::string>());
      }
    } else if (base::EqualFoldASCII(key, "fields")) {
      if (v.is_null()) continue;
      if (!v.is_object()) {
        return PlainTypeError(base::JsonKindName(v), "fields",
                              "map[string]interface {}");
      }
      for (const auto& [k, e] : v.items()) {
        out.fields.insert_or_assign(k, PlainValue(e));
      }
    } else if (base::EqualFoldASCII(key, "time")) {
      if (v.is_null()) continue;
      if (v.is_number_integer() && !v.is_number_unsigned()) {
        out.time = v.get<int64_t>();
      } else if (v.is_number_unsigned() &&
                 v.get<uint64_t>() <=
                     static_cast<uint64_t>(
                         std::numeric_limits<int64_t>::max())) {
        out.time = static_cast<int64_t>(v.get<uint64_t>());
      } else if (v.is_number()) {
        return PlainTypeError(fmt::format("number {}", v.dump()), "time",
                              "int64");
      } else {
        return PlainTypeError(base::JsonKindName(v), "time", "int64");
      }
    }
    // Go's reader passes over members the record does not have.
  }
  return out;
}

Point FromJSONPoint(JSONPoint&& jp) {
  KVs kvs;
  kvs.reserve(jp.fields.size() + jp.tags.size());
  for (auto& [k, v] : jp.fields) kvs.push_back(NewKV(k, std::move(v)));
  for (const auto& [k, v] : jp.tags) SetTag(kvs, k, v);
  return NewPoint(std::move(jp.measurement), std::move(kvs),
                  {WithTimestamp(jp.time)});
}

}  // namespace

base::Result<Point> JSONPoint::ToPoint(std::span<const Option> opts) const {
  std::vector<Option> all(opts.begin(), opts.end());
  if (time != 0) all.push_back(WithTimestamp(time));
  return NewPointDeprecated(measurement, tags, fields, all);
}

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
  QV_ASSIGN_OR_RETURN(std::string compact, PBJson(pt));
  return base::IndentJson(compact, "  ");
}

base::Result<std::string> MarshalJSON(const Point& pt) {
  JsonWriter w;
  QV_RETURN_IF_ERROR(WriteJSON(w, pt));
  return w.Finish();
}

base::Result<Point> PointFromJSON(const json& j) {
  if (auto pb = ReadPB(j); pb.ok()) return FromPB(std::move(pb).value());
  QV_ASSIGN_OR_RETURN(JSONPoint jp, ReadPlain(j));
  return FromJSONPoint(std::move(jp));
}

Error UnmarshalJSON(std::string_view data, Point* pt) {
  QV_ASSIGN_OR_RETURN(json j, ParseJSONText(data));
  QV_ASSIGN_OR_RETURN(Point p, PointFromJSON(j));
  *pt = std::move(p);
  return {};
}

base::Result<json> ParseJSONText(std::string_view text) {
  json j = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!j.is_discarded()) return j;
  try {
    json again = json::parse(text);
    (void)again;
  } catch (const json::parse_error& e) {
    std::string_view what = e.what();
    // Drop the library's "[json.exception.parse_error.101] " tag.
    if (const size_t close = what.find("] "); close != std::string_view::npos) {
      what.remove_prefix(close + 2);
    }
    return Error::New(fmt::format("json: {}", what));
  } catch (const std::exception& e) {
    return Error::New(fmt::format("json: {}", e.what()));
  }
  return Error::New("json: invalid document");
}

}  // namespace quorvane::point
