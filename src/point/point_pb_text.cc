// Structural equality and the two text forms of the point messages.
//
// The compact text (`String`) is what key/value comparison and the point's
// printing rely on, so its layout is fixed: "&Type{Member:value,...}".

#include <cstdint>
#include <string>

#include "fmt/format.h"
#include "src/base/strconv.h"
#include "src/point/point_pb.h"

namespace quorvane::point {

namespace {

// ---------------------------------------------------------------------------
// Equality helpers.

// An absent buffer equals an empty one.
bool BytesEqual(const std::optional<std::string>& a,
                const std::optional<std::string>& b) {
  // Viewing an absent optional as empty text is what lets nullopt match ""; comparing the
  // optionals directly would tell the two apart.
  const std::string_view x = a ? std::string_view(*a) : std::string_view();
  const std::string_view y = b ? std::string_view(*b) : std::string_view();
  return x == y;
}

// The byte alternatives' macro calls `BytesEqual` without naming the holder type, so this overload
// has to keep the same rule as the one for optionals.
bool BytesEqual(const base::Box<std::string>& a,
                const base::Box<std::string>& b) {
  const std::string_view x = a ? std::string_view(*a) : std::string_view();
  const std::string_view y = b ? std::string_view(*b) : std::string_view();
  return x == y;
}

// Unlike `BytesEqual`, absence counts here: absent equals only absent, so a present message with
// default contents differs from a missing one.
template <class T>
bool OptionalEqual(const std::optional<T>& a, const std::optional<T>& b) {
  // Past this line both sides hold a value, which the dereferences below depend on.
  if (!a || !b) return !a && !b;
  return a->Equal(&*b);
}

// Compares the boxed messages by content, not by address, so two separate boxes with equal
// messages are equal.
template <class T>
bool OptionalEqual(const base::Box<T>& a, const base::Box<T>& b) {
  if (!a || !b) return !a && !b;
  return a->Equal(&*b);
}

// Order matters: the elements are compared position by position, so the same elements in another
// order make the lists unequal.
template <class T>
bool ListEqual(const std::vector<T>& a, const std::vector<T>& b) {
  // Must come before the loop, which is bounded by the size of `a` yet also indexes `b`.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (!a[i].Equal(&b[i])) return false;
  }
  return true;
}

// Both unset, or the same alternative with equal values.
template <class V>
bool OneofEqual(const V& a, const V& b) {
  // Equal indexes guarantee that `b` holds the alternative visited in `a`, so the `std::get` below
  // cannot throw. It also keeps kinds apart: an integer 1 and an unsigned 1 are unequal.
  if (a.index() != b.index()) return false;
  return std::visit(
      [&b](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return true;
        } else {
          return x.Equal(&std::get<T>(b));
        }
      },
      a);
}

// ---------------------------------------------------------------------------
// Compact text helpers.

// Decimal byte values between brackets, separated by blanks: "[1 2 255]".
void AppendByteList(std::string* out, std::string_view bytes) {
  out->push_back('[');
  for (size_t i = 0; i < bytes.size(); ++i) {
    // The separator goes before every element but the first, so no bytes at all give "[]".
    if (i > 0) out->push_back(' ');
    // The step through `uint8_t` matters where char is signed: the byte 0xff would otherwise widen
    // to 4294967295 instead of 255.
    fmt::format_to(std::back_inserter(*out), "{}",
                   static_cast<unsigned>(static_cast<uint8_t>(bytes[i])));
  }
  out->push_back(']');
}

void AppendBool(std::string* out, bool b) { out->append(b ? "true" : "false"); }

template <class V>
void AppendOneofString(std::string* out, const V& v) {
  std::visit(
      [out](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          // An unset oneof prints as "<nil>", while an absent message inside `Field_A` or `Map`
          // prints as "nil"; the compact layout depends on keeping both spellings.
          out->append("<nil>");
        } else {
          out->append(x.String());
        }
      },
      v);
}

// A comma follows every element, the last included: two warnings give
// "[]*Warn{&Warn{...},&Warn{...},}" and an empty list gives "[]*Warn{}".
template <class T>
void AppendListString(std::string* out, std::string_view type_name,
                      const std::vector<T>& list) {
  out->append("[]*");
  out->append(type_name);
  out->push_back('{');
  for (const auto& e : list) {
    out->append(e.String());
    out->push_back(',');
  }
  out->push_back('}');
}

// ---------------------------------------------------------------------------
// Source-like text helpers.

void AppendByteLiteral(std::string* out, std::string_view bytes) {
  // Bytes are written in hexadecimal without padding, so the bytes 1 and 255 give "[]byte{0x1,
  // 0xff}".
  out->append("[]byte{");
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) out->append(", ");
    fmt::format_to(std::back_inserter(*out), "{:#x}",
                   static_cast<unsigned>(static_cast<uint8_t>(bytes[i])));
  }
  out->push_back('}');
}

// Returns the text instead of appending it, because the callers wrap it in a member name and a
// line end. Those callers test for an unset oneof first and leave the member out, so they do not
// reach the "nil" branch.
template <class V>
std::string OneofSource(const V& v) {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return "nil";
        } else {
          return x.SourceText();
        }
      },
      v);
}

template <class T>
void AppendListSource(std::string* out, std::string_view member,
                      std::string_view type_name, const std::vector<T>& list) {
  // An empty list leaves out the whole member, where `AppendListString` would still print an empty
  // pair of braces.
  if (list.empty()) return;
  out->append(member);
  out->append(": []*point.");
  out->append(type_name);
  out->push_back('{');
  for (size_t i = 0; i < list.size(); ++i) {
    // Commas only separate here; unlike in the compact list, none follows the last element.
    if (i > 0) out->append(", ");
    out->append(list[i].SourceText());
  }
  out->append("},\n");
}

// Writes one `Member: "text",` line. The text is quoted here, whereas the compact form copies it
// raw.
void AppendTextSource(std::string* out, std::string_view member,
                      std::string_view text) {
  out->append(member);
  out->append(": ");
  base::AppendQuote(out, text);
  out->append(",\n");
}

// Both text forms of the floating-point alternatives come through here, so a number reads the same
// in each.
std::string FloatText(double v) { return base::FormatFloat(v, 'g', -1); }

}  // namespace

// ---------------------------------------------------------------------------
// Any.

bool Any::Equal(const Any* that) const {
  // The payload is compared as packed bytes and never decoded, and the unknown bytes count too. A
  // null argument is simply unequal, a rule the other `Equal` methods share.
  return that != nullptr && type_url == that->type_url &&
         value == that->value && unknown == that->unknown;
}

// With type URL "t", the value bytes 1 and 2 and no unknown bytes this gives
// "&Any{TypeUrl:t,Value:[1 2],}". The Unknown member appears only when it has bytes, while Value
// is printed even when empty.
std::string Any::String() const {
  std::string out = "&Any{TypeUrl:" + type_url + ",Value:";
  AppendByteList(&out, value);
  out.push_back(',');
  if (!unknown.empty()) {
    out.append("Unknown:");
    AppendByteList(&out, unknown);
    out.push_back(',');
  }
  out.push_back('}');
  return out;
}

// Each member ends with a comma and a line break, and the closing brace follows on its own line.
// Value is written even when empty; Unknown is left out in that case.
std::string Any::SourceText() const {
  std::string out = "&point.Any{";
  AppendTextSource(&out, "TypeUrl", type_url);
  out.append("Value: ");
  AppendByteLiteral(&out, value);
  out.append(",\n");
  if (!unknown.empty()) {
    out.append("Unknown: ");
    AppendByteLiteral(&out, unknown);
    out.append(",\n");
  }
  out.push_back('}');
  return out;
}

// ---------------------------------------------------------------------------
// Oneof alternatives.

#define QV_PB_SCALAR_ALT_(T, member, Member, compact, source) \
  bool T::Equal(const T* that) const {                        \
    return that != nullptr && member == that->member;         \
  }                                                           \
  std::string T::String() const {                             \
    return "&" #T "{" #Member ":" + (compact) + ",}";         \
  }                                                           \
  std::string T::SourceText() const {                         \
    return "&point." #T "{" #Member ":" + (source) + "}";     \
  }

// The last two macro arguments are expanded inside the member functions, so they can name the
// member directly. `Field_I` with 5 gives "&Field_I{I:5,}" in compact form and
// "&point.Field_I{I:5}" in source form. An unsigned 255 becomes 0xff in the source form only.
// Equality is the member's own ==, so a floating-point alternative holding NaN differs even from
// itself.
QV_PB_SCALAR_ALT_(Field_I, i, I, fmt::format("{}", i), fmt::format("{}", i))
QV_PB_SCALAR_ALT_(Field_U, u, U, fmt::format("{}", u), fmt::format("{:#x}", u))
QV_PB_SCALAR_ALT_(Field_F, f, F, FloatText(f), FloatText(f))
QV_PB_SCALAR_ALT_(Field_B, b, B, std::string(b ? "true" : "false"),
                  std::string(b ? "true" : "false"))
QV_PB_SCALAR_ALT_(Field_S, s, S, s, base::Quote(s))
QV_PB_SCALAR_ALT_(BasicTypes_I, i, I, fmt::format("{}", i),
                  fmt::format("{}", i))
QV_PB_SCALAR_ALT_(BasicTypes_U, u, U, fmt::format("{}", u),
                  fmt::format("{:#x}", u))
QV_PB_SCALAR_ALT_(BasicTypes_F, f, F, FloatText(f), FloatText(f))
QV_PB_SCALAR_ALT_(BasicTypes_B, b, B, std::string(b ? "true" : "false"),
                  std::string(b ? "true" : "false"))
QV_PB_SCALAR_ALT_(BasicTypes_S, s, S, s, base::Quote(s))

#undef QV_PB_SCALAR_ALT_

#define QV_PB_BYTES_ALT_(T)                                 \
  bool T::Equal(const T* that) const {                      \
    return that != nullptr && BytesEqual(d, that->d);       \
  }                                                         \
  std::string T::String() const {                           \
    std::string out = "&" #T "{D:";                         \
    AppendByteList(&out, d ? std::string_view(*d) : "");    \
    out.append(",}");                                       \
    return out;                                             \
  }                                                         \
  std::string T::SourceText() const {                       \
    std::string out = "&point." #T "{D:";                   \
    AppendByteLiteral(&out, d ? std::string_view(*d) : ""); \
    out.push_back('}');                                     \
    return out;                                             \
  }

QV_PB_BYTES_ALT_(Field_D)
QV_PB_BYTES_ALT_(BasicTypes_D)

#undef QV_PB_BYTES_ALT_

bool Field_A::Equal(const Field_A* that) const {
  // Two alternatives without a message are equal; one with and one without are not.
  return that != nullptr && OptionalEqual(a, that->a);
}
// The message is optional, so the pointer is tested before use and an absent one prints as "nil".
std::string Field_A::String() const {
  return "&Field_A{A:" + (a ? a->String() : std::string("nil")) + ",}";
}
// Follows the source layout of the scalar alternatives: everything on one line and no comma before
// the closing brace.
std::string Field_A::SourceText() const {
  return "&point.Field_A{A:" + (a ? a->SourceText() : std::string("nil")) + "}";
}

// ---------------------------------------------------------------------------
// Messages.

bool Debug::Equal(const Debug* that) const {
  return that != nullptr && info == that->info;
}
// The text goes in unescaped, as in the other compact forms; `SourceText` is the form that quotes
// it.
std::string Debug::String() const { return "&Debug{Info:" + info + ",}"; }
std::string Debug::SourceText() const {
  std::string out = "&point.Debug{";
  AppendTextSource(&out, "Info", info);
  out.push_back('}');
  return out;
}

bool AnyDemo::Equal(const AnyDemo* that) const {
  return that != nullptr && demo == that->demo;
}
std::string AnyDemo::String() const { return "&AnyDemo{Demo:" + demo + ",}"; }
std::string AnyDemo::SourceText() const {
  std::string out = "&point.AnyDemo{";
  AppendTextSource(&out, "Demo", demo);
  out.push_back('}');
  return out;
}

bool BasicTypes::Equal(const BasicTypes* that) const {
  return that != nullptr && OneofEqual(x, that->x);
}
// An element holding the integer 3 gives "&BasicTypes{X:&BasicTypes_I{I:3,},}", and an unset one
// gives "&BasicTypes{X:<nil>,}".
std::string BasicTypes::String() const {
  std::string out = "&BasicTypes{X:";
  AppendOneofString(&out, x);
  out.append(",}");
  return out;
}
std::string BasicTypes::SourceText() const {
  std::string out = "&point.BasicTypes{";
  // Index 0 is the unset state; the member is then dropped and the result is
  // "&point.BasicTypes{}".
  if (x.index() != 0) out.append("X: " + OneofSource(x) + ",\n");
  out.push_back('}');
  return out;
}

bool Array::Equal(const Array* that) const {
  return that != nullptr && ListEqual(arr, that->arr);
}
// An empty array still names its element type: "&Array{Arr:[]*BasicTypes{},}".
std::string Array::String() const {
  std::string out = "&Array{Arr:";
  AppendListString(&out, "BasicTypes", arr);
  out.append(",}");
  return out;
}
// An empty array gives just "&point.Array{}", because `AppendListSource` writes nothing for it.
std::string Array::SourceText() const {
  std::string out = "&point.Array{";
  AppendListSource(&out, "Arr", "BasicTypes", arr);
  out.push_back('}');
  return out;
}

// A key that the other map lacks makes the maps unequal, even when this
// map holds no value under it: {a: absent} and {b: absent} differ.
bool Map::Equal(const Map* that) const {
  // With equal sizes, finding every key of this map in the other proves that the key sets match,
  // so no second pass in the other direction is needed.
  if (that == nullptr || map.size() != that->map.size()) return false;
  for (const auto& [k, v] : map) {
    auto it = that->map.find(k);
    // `find` tells a missing key from a key whose value is absent, and `OptionalEqual` then
    // accepts two absent values as equal.
    if (it == that->map.end() || !OptionalEqual(v, it->second)) return false;
  }
  return true;
}
// A single key "a" without a value gives "&Map{Map:map[string]*BasicTypes{a: nil,},}". Since
// iteration follows key order, insertion order does not affect the text.
std::string Map::String() const {
  std::string out = "&Map{Map:map[string]*BasicTypes{";
  for (const auto& [k, v] : map) {  // std::map: ascending key order
    out.append(k);
    out.append(": ");
    out.append(v ? v->String() : "nil");
    out.push_back(',');
  }
  out.append("},}");
  return out;
}
std::string Map::SourceText() const {
  std::string out = "&point.Map{";
  // An empty map leaves out the member, as empty lists do in the source form.
  if (!map.empty()) {
    out.append("Map: map[string]*point.BasicTypes{");
    for (const auto& [k, v] : map) {
      // Keys are quoted here but raw in `String`. All pairs stay on one line, each followed by a
      // comma.
      base::AppendQuote(&out, k);
      out.append(": ");
      out.append(v ? v->SourceText() : "nil");
      out.push_back(',');
    }
    out.append("},\n");
  }
  out.push_back('}');
  return out;
}

bool Field::Equal(const Field* that) const {
  // The metadata counts as much as the value: fields with the same key and value but different
  // units are unequal.
  return that != nullptr && key == that->key && OneofEqual(val, that->val) &&
         is_tag == that->is_tag && type == that->type && unit == that->unit &&
         description == that->description;
}
// Every member is printed, even when unset or empty, so the member names and their order are the
// same for every field.
std::string Field::String() const {
  std::string out = "&Field{Key:";
  out.append(key);
  out.append(",Val:");
  AppendOneofString(&out, val);
  out.append(",IsTag:");
  AppendBool(&out, is_tag);
  out.append(",Type:");
  // The qualification is needed: inside this class a plain `String` would find the member function
  // and hide the namespace one.
  out.append(point::String(type));
  out.append(",Unit:");
  out.append(unit.str());
  out.append(",Description:");
  out.append(description.str());
  out.append(",}");
  return out;
}
std::string Field::SourceText() const {
  std::string out = "&point.Field{";
  AppendTextSource(&out, "Key", key);
  // Only the value may be left out; the tag flag, type, unit and description are written even when
  // false or empty.
  if (val.index() != 0) out.append("Val: " + OneofSource(val) + ",\n");
  out.append(is_tag ? "IsTag: true,\n" : "IsTag: false,\n");
  // The cast makes the source form show the enumerator's number, where the compact form prints the
  // text from `point::String`.
  fmt::format_to(std::back_inserter(out), "Type: {},\n",
                 static_cast<int32_t>(type));
  AppendTextSource(&out, "Unit", unit.str());
  AppendTextSource(&out, "Description", description.str());
  out.push_back('}');
  return out;
}

bool Warn::Equal(const Warn* that) const {
  return that != nullptr && type == that->type && msg == that->msg;
}
std::string Warn::String() const {
  return "&Warn{Type:" + type + ",Msg:" + msg + ",}";
}
std::string Warn::SourceText() const {
  std::string out = "&point.Warn{";
  AppendTextSource(&out, "Type", type);
  AppendTextSource(&out, "Msg", msg);
  out.push_back('}');
  return out;
}

// Fields, warnings and debugs are compared in order, so points carrying the same fields in a
// different order are unequal.
bool PBPoint::Equal(const PBPoint* that) const {
  return that != nullptr && name == that->name &&
         ListEqual(fields, that->fields) && time == that->time &&
         ListEqual(warns, that->warns) && ListEqual(debugs, that->debugs);
}
// A point named "m" with time 1 and nothing else gives
// "&PBPoint{Name:m,Fields:[]*Field{},Time:1,Warns:[]*Warn{},Debugs:[]*Debug{},}".
std::string PBPoint::String() const {
  std::string out = "&PBPoint{Name:";
  out.append(name);
  out.append(",Fields:");
  AppendListString(&out, "Field", fields);
  fmt::format_to(std::back_inserter(out), ",Time:{},Warns:", time);
  AppendListString(&out, "Warn", warns);
  out.append(",Debugs:");
  AppendListString(&out, "Debug", debugs);
  out.append(",}");
  return out;
}
// Name and Time are always written, while the three lists vanish when empty, so a point without
// fields has just those two lines between its braces.
std::string PBPoint::SourceText() const {
  std::string out = "&point.PBPoint{";
  AppendTextSource(&out, "Name", name);
  AppendListSource(&out, "Fields", "Field", fields);
  fmt::format_to(std::back_inserter(out), "Time: {},\n", time);
  AppendListSource(&out, "Warns", "Warn", warns);
  AppendListSource(&out, "Debugs", "Debug", debugs);
  out.push_back('}');
  return out;
}

bool PBPoints::Equal(const PBPoints* that) const {
  return that != nullptr && ListEqual(arr, that->arr);
}
// The nested texts are built from the inside out: each point formats its fields, and each field
// its value, before being appended here.
std::string PBPoints::String() const {
  std::string out = "&PBPoints{Arr:";
  AppendListString(&out, "PBPoint", arr);
  out.append(",}");
  return out;
}
std::string PBPoints::SourceText() const {
  std::string out = "&point.PBPoints{";
  AppendListSource(&out, "Arr", "PBPoint", arr);
  out.push_back('}');
  return out;
}

}  // namespace quorvane::point
