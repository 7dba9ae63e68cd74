/*
 * Implements lookup, editing, comparison and output for a JSON value held in a variant. Object
 * members sit in a vector sorted by key, so Find, Set and operator[] use the same binary search
 * and insertions go where it stops; SortMembers brings an unordered vector into that form. For
 * output, Marshal runs WriteJson over a JsonWriter, which gathers both the text and any error,
 * while FormatV appends a plain print form to a string. Accessors go through std::get, which
 * throws std::bad_variant_access when the kind does not match.
 */
#include "src/base/json/value.h"

#include <algorithm>

#include "src/base/strconv.h"

namespace quorvane::base::json {

std::string_view KindName(Kind kind) {
  switch (kind) {
    case Kind::kString:
      return "string";
    case Kind::kBool:
      return "bool";
    case Kind::kInt64:
    case Kind::kUint64:
    case Kind::kDouble:
      return "number";
    case Kind::kArray:
      return "array";
    case Kind::kObject:
      return "object";
    // Falls to the return after the switch. As there is no default label, the compiler can warn
    // when a new Kind has no case here.
    case Kind::kNull:
      break;
  }
  return "null";
}

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    // The range test matters: '[' and '{' also differ by 0x20, yet must stay distinct. Only 'A' to
    // 'Z' are shifted, so "Key" equals "kEY".
    if ('A' <= x && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if ('A' <= y && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Integers beyond 2^53 may be rounded: 9007199254740993 becomes 9007199254740992. A value that is
// not a number ends in the default case, where double_value() throws.
double Value::AsDouble() const {
  switch (kind()) {
    case Kind::kInt64:
      return static_cast<double>(int64_value());
    case Kind::kUint64:
      return static_cast<double>(uint64_value());
    default:
      return double_value();
  }
}

std::string Value::NumberText() const {
  switch (kind()) {
    case Kind::kInt64:
      return FormatInt(int64_value());
    case Kind::kUint64:
      return FormatUint(uint64_value());
    default: {
      const Float& f = std::get<Float>(v_);
      // A parsed double returns its own spelling, such as "-0.50". A computed one has an empty
      // literal and is formatted from its value.
      if (!f.literal.empty()) return f.literal;
      return FormatFloat(f.value, 'g', -1);
    }
  }
}

// Scalars give 0, so empty() is true even for a string that holds text.
size_t Value::size() const {
  if (is_array()) return array().size();
  if (is_object()) return object().size();
  return 0;
}

namespace {

// Members sorted by key bytes: std::string compares as unsigned char.
bool KeyLess(const Member& m, std::string_view key) { return m.first < key; }

}  // namespace

// The result points into the object's own vector, so inserting another member may leave it
// dangling.
const Value* Value::Find(std::string_view key) const {
  if (!is_object()) return nullptr;
  const Object& o = object();
  auto it = std::lower_bound(o.begin(), o.end(), key, KeyLess);
  // lower_bound stops at the first key not less than the wanted one, which may be the end or a
  // larger key; looking up "b" among "a" and "c" stops at "c". The end test has to come first, as
  // the end iterator must not be dereferenced.
  if (it == o.end() || it->first != key) return nullptr;
  return &it->second;
}

// Lets a default-constructed value be filled without naming its kind first. Any kind other than
// null or object makes std::get throw.
Object& Value::MutableObject() {
  if (is_null()) v_ = Object{};
  return std::get<Object>(v_);
}

// The returned reference lasts until the next insertion into this object, which may move the
// members.
Value& Value::Set(std::string key, Value v) {
  Object& o = MutableObject();
  auto it = std::lower_bound(o.begin(), o.end(), key, KeyLess);
  if (it != o.end() && it->first == key) {
    it->second = std::move(v);
    return it->second;
  }
  // Inserting where the search stopped keeps the order that later searches depend on. The members
  // behind that spot shift by one, so building a large object key by key in random order costs
  // quadratic time.
  return o.emplace(it, std::move(key), std::move(v))->second;
}

// Copies the key only when it has to insert. Merely reading an absent key adds a null member; use
// Find to look without changing the object. Since a null turns into an object on demand, chained
// subscripts create the levels between.
Value& Value::operator[](std::string_view key) {
  Object& o = MutableObject();
  auto it = std::lower_bound(o.begin(), o.end(), key, KeyLess);
  if (it != o.end() && it->first == key) return it->second;
  return o.emplace(it, std::string(key), Value())->second;
}

// The returned reference is good until a later Append makes the vector reallocate.
Value& Value::Append(Value v) {
  if (is_null()) v_ = Array{};
  Array& a = std::get<Array>(v_);
  a.push_back(std::move(v));
  return a.back();
}

bool operator==(const Value& a, const Value& b) {
  if (a.is_number() && b.is_number() && a.kind() != b.kind()) {
    // Mixed number kinds compare by value, as the previous value type did.
    if (a.kind() == Kind::kDouble || b.kind() == Kind::kDouble) {
      return a.AsDouble() == b.AsDouble();
    }
    // The kinds differ and neither is a double, so exactly one side is kInt64 and the other
    // kUint64.
    const Value& i = a.kind() == Kind::kInt64 ? a : b;
    const Value& u = a.kind() == Kind::kInt64 ? b : a;
    // The sign test must precede the cast: -1 would turn into 18446744073709551615 and equal that
    // unsigned value.
    return i.int64_value() >= 0 &&
           static_cast<uint64_t>(i.int64_value()) == u.uint64_value();
  }
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Kind::kNull:
      return true;
    case Kind::kBool:
      return a.bool_value() == b.bool_value();
    case Kind::kInt64:
      return a.int64_value() == b.int64_value();
    case Kind::kUint64:
      return a.uint64_value() == b.uint64_value();
    // The literal plays no part, so 1.0 and 1.00 are equal. As usual for doubles, a NaN is unequal
    // even to itself.
    case Kind::kDouble:
      return a.double_value() == b.double_value();
    case Kind::kString:
      return a.string_value() == b.string_value();
    case Kind::kArray:
      return a.array() == b.array();
    // Members are compared position by position, which is enough because both sides are sorted
    // with unique keys. Member values come back to this operator, so 1 and 1.0 also match deep
    // inside.
    case Kind::kObject:
      return a.object() == b.object();
  }
  return false;
}

void SortMembers(Object* members) {
  // Stable, so that of equal keys the later one ends last and is kept.
  std::stable_sort(
      members->begin(), members->end(),
      [](const Member& x, const Member& y) { return x.first < y.first; });
  // Marks the next slot to keep and never runs ahead of the read position, so members not yet read
  // are not overwritten.
  auto out = members->begin();
  for (auto it = members->begin(); it != members->end(); ++it) {
    auto next = it + 1;
    // Skips a member when the next has the same key, which leaves the last of each run.
    if (next != members->end() && next->first == it->first) continue;
    // Until the first duplicate both iterators are equal, and moving a member onto itself could
    // lose its contents.
    if (out != it) *out = std::move(*it);
    ++out;
  }
  members->erase(out, members->end());
}

void WriteJson(JsonWriter& w, const Value& value) {
  switch (value.kind()) {
    case Kind::kNull:
      w.Null();
      return;
    case Kind::kObject:
      w.BeginObject();
      // The stored order is already the sorted key order, so nothing is sorted while writing.
      for (const auto& [k, v] : value.object()) {
        w.Key(k);
        WriteJson(w, v);
      }
      w.EndObject();
      return;
    case Kind::kArray:
      w.BeginArray();
      for (const Value& v : value.array()) WriteJson(w, v);
      w.EndArray();
      return;
    case Kind::kString:
      w.String(value.string_value());
      return;
    case Kind::kBool:
      w.Bool(value.bool_value());
      return;
    case Kind::kInt64:
      w.Int(value.int64_value());
      return;
    case Kind::kUint64:
      w.Uint(value.uint64_value());
      return;
    // The literal is ignored here, so a parsed 1.50 is written as 1.5.
    case Kind::kDouble:
      w.Double(value.double_value());
      return;
  }
}

// WriteJson returns nothing: a non-finite double is noted inside the writer, and Finish then gives
// that error in place of the text.
Result<std::string> Marshal(const Value& value) {
  JsonWriter w;
  WriteJson(w, value);
  return w.Finish();
}

// Containers are walked here and not handed to WriteJson, whose own recursion would reformat the
// doubles inside them.
void WriteJsonNumbersAsWritten(JsonWriter& w, const Value& value) {
  switch (value.kind()) {
    case Kind::kObject:
      w.BeginObject();
      for (const Member& m : value.object()) {
        w.Key(m.first);
        WriteJsonNumbersAsWritten(w, m.second);
      }
      w.EndObject();
      return;
    case Kind::kArray:
      w.BeginArray();
      for (const Value& v : value.array()) WriteJsonNumbersAsWritten(w, v);
      w.EndArray();
      return;
    case Kind::kDouble:
      w.Raw(value.NumberText());
      return;
    default:
      WriteJson(w, value);
      return;
  }
}

namespace {

// Strings go in without quotes or escapes, so the result is meant for reading: the string "1" and
// the number 1 look the same.
void AppendV(std::string* out, const Value& value) {
  switch (value.kind()) {
    case Kind::kNull:
      out->append("<nil>");
      return;
    case Kind::kBool:
      out->append(value.bool_value() ? "true" : "false");
      return;
    case Kind::kInt64:
      out->append(FormatInt(value.int64_value()));
      return;
    case Kind::kUint64:
      out->append(FormatUint(value.uint64_value()));
      return;
    case Kind::kDouble:
      out->append(FormatFloatV(value.double_value()));
      return;
    case Kind::kString:
      out->append(value.string_value());
      return;
    case Kind::kArray: {
      out->push_back('[');
      bool first = true;
      for (const Value& v : value.array()) {
        if (!first) out->push_back(' ');
        first = false;
        AppendV(out, v);
      }
      out->push_back(']');
      return;
    }
    case Kind::kObject: {
      out->append("map[");
      bool first = true;
      for (const Member& m : value.object()) {
        if (!first) out->push_back(' ');
        first = false;
        out->append(m.first);
        out->push_back(':');
        AppendV(out, m.second);
      }
      out->push_back(']');
      return;
    }
  }
}

}  // namespace

std::string FormatV(const Value& value) {
  std::string out;
  AppendV(&out, value);
  return out;
}

}  // namespace quorvane::base::json
