#pragma once

// Records read and written from one constant member table each:
//
//   inline constexpr auto kFlowJson = json::Record<Flow>(
//       "Flow", "model.Flow", json::Case::kFold,
//       json::Field("worker_ids", &Flow::worker_ids, json::kOmitEmpty),
//       json::Field("id", &Flow::id),
//       json::Field("queue_bytes", &Flow::queue_bytes));
//   constexpr const auto& JsonRecordOf(const Flow*) { return kFlowJson; }
//
// The table gives the members in declaration order (the order they are
// written in), their JSON names and flags; the member's C++ type chooses how
// it is read and written. `JsonRecordOf` is found by argument-dependent
// lookup, so it lives in the record's namespace.
//
// Reading follows Go's encoding/json: unknown members are passed over, JSON
// null leaves a scalar or record member as it is (and empties a list, map or
// byte string), a value of the wrong kind or an integer out of range fails
// with Go's text, e.g.
//   json: cannot unmarshal number 1e30 into Go struct field Flow.queue_bytes
//   of type int64
// Member names match exactly (Case::kExact), or, with Case::kFold, exactly
// or else without regard to ASCII case, an exact match preferred.
//
// Writing is Go's Marshal: members in table order, kOmitEmpty members left
// out when empty, absent optionals as null, kBytes strings as base64.
//
// The streaming form (ReadRecord on a Reader) gives the same records for
// the documents it accepts; it refuses, rather than guesses at, the cases
// where document order would change the outcome of the tree reader
// (repeated members, members matched only by case folding), so a caller
// reads a refused document again through the tree.
//
// Thread-safety: tables are constants; the functions are pure.

#include <array>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "src/base/error.h"
#include "src/base/json/reader.h"
#include "src/base/json/value.h"
#include "src/base/json_writer.h"
#include "src/base/result.h"

namespace quorvane::base::json {

// How member names are matched.
enum class Case : uint8_t {
  kExact,
  kFold,  // exact first, else ASCII case-insensitive
};

// Member flags.
inline constexpr unsigned kOmitEmpty = 1u << 0;  // Go's omitempty
inline constexpr unsigned kBytes = 1u << 1;      // a string of bytes, base64

template <typename S, typename T>
struct FieldDef {
  using Struct = S;
  using Type = T;
  std::string_view name;
  T S::*member;
  unsigned flags;
};

template <typename S, typename T>
constexpr FieldDef<S, T> Field(std::string_view name, T S::*member,
                               unsigned flags = 0) {
  return FieldDef<S, T>{name, member, flags};
}

template <typename S, typename... Fields>
struct RecordDef {
  using Struct = S;
  static constexpr size_t kSize = sizeof...(Fields);

  std::string_view name;  // Go struct name in errors: "Flow"
  std::string_view type;  // Go type name in errors: "model.Flow"
  Case match;
  std::tuple<Fields...> fields;
  std::array<std::string_view, sizeof...(Fields)> names;
  // Records that nest themselves refuse more than `max_nesting` levels while
  // reading ("json: <nesting_name> nested deeper than N levels"); 0: none.
  int max_nesting = 0;
  std::string_view nesting_name{};

  constexpr bool UniqueNames() const {
    for (size_t i = 0; i < kSize; ++i) {
      for (size_t j = i + 1; j < kSize; ++j) {
        if (names[i] == names[j]) return false;
      }
    }
    return true;
  }

  constexpr RecordDef WithMaxNesting(int n, std::string_view what) const {
    RecordDef r = *this;
    r.max_nesting = n;
    r.nesting_name = what;
    return r;
  }
};

template <typename S, typename... Fields>
constexpr RecordDef<S, Fields...> Record(std::string_view name,
                                         std::string_view type, Case match,
                                         Fields... fields) {
  return RecordDef<S, Fields...>{
      name, type, match, std::tuple<Fields...>(fields...), {fields.name...}};
}

// Where a reader is, for error texts: the struct whose member is being read
// and the JSON names of the members from the top.
struct Ctx {
  struct Frame {
    std::string_view struct_name;
    std::string_view field;
  };
  std::vector<Frame> stack;
  int nesting = 0;
  // Refuse members that the record does not have, as Go's decoder does with
  // DisallowUnknownFields: json: unknown field "x"
  bool disallow_unknown = false;
};

// "json: cannot unmarshal <value> into Go struct field S.a.b of type <type>"
// or, at the top, "... into Go value of type <type>".
Error TypeError(const Ctx& c, std::string_view value, std::string_view type);
// The <value> of a type error: the kind name, or "number <literal>" for a
// number that does not fit.
std::string KindText(const Value& v);

// An integer of type T from a JSON number, range-checked: the error names
// the number's literal and T's Go name.
template <typename T>
constexpr std::string_view IntegerTypeName() {
  static_assert(std::is_integral_v<T> && !std::is_same_v<T, bool>);
  if constexpr (std::is_signed_v<T>) {
    if constexpr (sizeof(T) == 8) return "int64";
    if constexpr (sizeof(T) == 4) return "int32";
    if constexpr (sizeof(T) == 2) return "int16";
    if constexpr (sizeof(T) == 1) return "int8";
  } else {
    if constexpr (sizeof(T) == 8) return "uint64";
    if constexpr (sizeof(T) == 4) return "uint32";
    if constexpr (sizeof(T) == 2) return "uint16";
    if constexpr (sizeof(T) == 1) return "uint8";
  }
}

// True and `*out` set when the number fits T.
template <typename T>
bool IntegerFits(const Value& v, T* out) {
  if (v.kind() == Kind::kInt64) {
    const int64_t i = v.int64_value();
    if constexpr (std::is_signed_v<T>) {
      if (i < std::numeric_limits<T>::min() ||
          i > std::numeric_limits<T>::max()) {
        return false;
      }
    } else {
      if (i < 0 || static_cast<uint64_t>(i) > std::numeric_limits<T>::max()) {
        return false;
      }
    }
    *out = static_cast<T>(i);
    return true;
  }
  if (v.kind() == Kind::kUint64) {
    const uint64_t u = v.uint64_value();
    if (u > static_cast<uint64_t>(std::numeric_limits<T>::max())) return false;
    *out = static_cast<T>(u);
    return true;
  }
  return false;
}

template <typename T>
bool IntegerFits(const Number& n, T* out) {
  if (n.kind == Kind::kInt64) return IntegerFits(Value(n.i), out);
  if (n.kind == Kind::kUint64) return IntegerFits(Value(n.u), out);
  return false;
}

// Reads an integer member: null leaves `*out` as it is.
template <typename T>
Error ReadInteger(const Ctx& c, const Value& v, T* out) {
  if (v.is_null()) return Error();
  if (IntegerFits(v, out)) return Error();
  return TypeError(c, KindText(v), IntegerTypeName<T>());
}

template <typename T>
concept HasRecord = requires {
  JsonRecordOf(static_cast<const T*>(nullptr));
};

// How one C++ member type is read and written; specialised below.
template <typename T>
struct Codec;

template <typename S>
Error ReadRecord(Ctx& c, const Value& v, S* out);
template <typename S>
Error ReadRecord(Ctx& c, Reader& r, S* out);
template <typename S>
void WriteRecord(JsonWriter& w, const S& v);

template <>
struct Codec<std::string> {
  static std::string TypeName(unsigned flags) {
    return flags & kBytes ? "[]uint8" : "string";
  }
  static bool IsEmpty(const std::string& v) { return v.empty(); }
  static Error Read(Ctx& c, const Value& v, std::string* out, unsigned flags);
  static Error Stream(Ctx& c, Reader& r, std::string* out, unsigned flags);
  static void Write(JsonWriter& w, const std::string& v, unsigned flags) {
    if (flags & kBytes) {
      w.Bytes(v);
    } else {
      w.String(v);
    }
  }
};

template <>
struct Codec<bool> {
  static std::string TypeName(unsigned) { return "bool"; }
  static bool IsEmpty(bool v) { return !v; }
  static Error Read(Ctx& c, const Value& v, bool* out, unsigned);
  static Error Stream(Ctx& c, Reader& r, bool* out, unsigned);
  static void Write(JsonWriter& w, bool v, unsigned) { w.Bool(v); }
};

template <typename T>
requires(std::is_integral_v<T> && !std::is_same_v<T, bool>) struct Codec<T> {
  static std::string TypeName(unsigned) {
    return std::string(IntegerTypeName<T>());
  }
  static bool IsEmpty(T v) { return v == 0; }
  static Error Read(Ctx& c, const Value& v, T* out, unsigned) {
    return ReadInteger(c, v, out);
  }
  static Error Stream(Ctx&, Reader& r, T* out, unsigned) {
    QV_ASSIGN_OR_RETURN(bool null, r.ReadNull());
    if (null) return Error();
    Number n;
    QV_RETURN_IF_ERROR(r.ReadNumber(&n));
    if (!IntegerFits(n, out)) return Error::New("json: integer out of range");
    return Error();
  }
  static void Write(JsonWriter& w, T v, unsigned) {
    if constexpr (std::is_signed_v<T>) {
      w.Int(v);
    } else {
      w.Uint(v);
    }
  }
};

// A free-form configuration map: null or a JSON object.
template <>
struct Codec<Value> {
  static std::string TypeName(unsigned) { return "map[string]interface {}"; }
  static bool IsEmpty(const Value& v) {
    return v.is_null() || (v.is_object() && v.empty());
  }
  static Error Read(Ctx& c, const Value& v, Value* out, unsigned);
  static Error Stream(Ctx& c, Reader& r, Value* out, unsigned);
  static void Write(JsonWriter& w, const Value& v, unsigned) {
    WriteJson(w, v);
  }
};

template <typename T>
struct Codec<std::vector<T>> {
  static std::string TypeName(unsigned flags) {
    return "[]" + Codec<T>::TypeName(flags);
  }
  static bool IsEmpty(const std::vector<T>& v) { return v.empty(); }
  static Error Read(Ctx& c, const Value& v, std::vector<T>* out,
                    unsigned flags) {
    out->clear();
    if (v.is_null()) return Error();
    if (!v.is_array()) return TypeError(c, KindName(v.kind()), TypeName(flags));
    out->reserve(v.size());
    for (const Value& e : v.array()) {
      QV_RETURN_IF_ERROR(Codec<T>::Read(c, e, &out->emplace_back(), flags));
    }
    return Error();
  }
  static Error Stream(Ctx& c, Reader& r, std::vector<T>* out, unsigned flags) {
    out->clear();
    QV_ASSIGN_OR_RETURN(bool null, r.ReadNull());
    if (null) return Error();
    return r.ReadArray([&]() -> Error {
      return Codec<T>::Stream(c, r, &out->emplace_back(), flags);
    });
  }
  static void Write(JsonWriter& w, const std::vector<T>& v, unsigned flags) {
    w.BeginArray();
    for (const T& e : v) Codec<T>::Write(w, e, flags);
    w.EndArray();
  }
};

template <typename T, typename Less>
struct Codec<std::map<std::string, T, Less>> {
  using Map = std::map<std::string, T, Less>;
  static std::string TypeName(unsigned flags) {
    return "map[string]" + Codec<T>::TypeName(flags);
  }
  static bool IsEmpty(const Map& v) { return v.empty(); }
  static Error Read(Ctx& c, const Value& v, Map* out, unsigned flags) {
    out->clear();
    if (v.is_null()) return Error();
    if (!v.is_object())
      return TypeError(c, KindName(v.kind()), TypeName(flags));
    for (const auto& [k, e] : v.object()) {
      QV_RETURN_IF_ERROR(Codec<T>::Read(c, e, &(*out)[k], flags));
    }
    return Error();
  }
  static Error Stream(Ctx& c, Reader& r, Map* out, unsigned flags) {
    out->clear();
    QV_ASSIGN_OR_RETURN(bool null, r.ReadNull());
    if (null) return Error();
    return r.ReadObject([&](std::string_view key) -> Error {
      // Each occurrence of a key starts afresh, as a tree keeps only the
      // last one.
      T e{};
      QV_RETURN_IF_ERROR(Codec<T>::Stream(c, r, &e, flags));
      out->insert_or_assign(std::string(key), std::move(e));
      return Error();
    });
  }
  static void Write(JsonWriter& w, const Map& v, unsigned flags) {
    w.BeginObject();
    for (const auto& [k, e] : v) {
      w.Key(k);
      Codec<T>::Write(w, e, flags);
    }
    w.EndObject();
  }
};

// Absent (null in JSON) or present. Present-but-empty lists count as empty
// for omitempty.
template <typename T>
struct Codec<std::optional<T>> {
  static std::string TypeName(unsigned flags) {
    return Codec<T>::TypeName(flags);
  }
  static bool IsEmpty(const std::optional<T>& v) {
    if constexpr (requires { v->empty(); }) {
      if constexpr (!std::is_same_v<T, std::string>) {
        return !v || v->empty();
      }
    }
    return !v.has_value();
  }
  static Error Read(Ctx& c, const Value& v, std::optional<T>* out,
                    unsigned flags) {
    if (v.is_null()) {
      out->reset();
      return Error();
    }
    return Codec<T>::Read(c, v, &out->emplace(), flags);
  }
  static Error Stream(Ctx& c, Reader& r, std::optional<T>* out,
                      unsigned flags) {
    QV_ASSIGN_OR_RETURN(bool null, r.ReadNull());
    if (null) {
      out->reset();
      return Error();
    }
    return Codec<T>::Stream(c, r, &out->emplace(), flags);
  }
  static void Write(JsonWriter& w, const std::optional<T>& v, unsigned flags) {
    if (v) {
      Codec<T>::Write(w, *v, flags);
    } else {
      w.Null();
    }
  }
};

template <typename S>
requires HasRecord<S>
struct Codec<S> {
  static std::string TypeName(unsigned) {
    return std::string(JsonRecordOf(static_cast<const S*>(nullptr)).type);
  }
  static bool IsEmpty(const S&) { return false; }
  static Error Read(Ctx& c, const Value& v, S* out, unsigned) {
    return ReadRecord(c, v, out);
  }
  static Error Stream(Ctx& c, Reader& r, S* out, unsigned) {
    return ReadRecord(c, r, out);
  }
  static void Write(JsonWriter& w, const S& v, unsigned) { WriteRecord(w, v); }
};

namespace internal {

template <typename Tuple, typename F, size_t... I>
Error VisitField(const Tuple& t, size_t i, F& f, std::index_sequence<I...>) {
  Error err;
  ((i == I ? (void)(err = f(std::get<I>(t))) : (void)0), ...);
  return err;
}

// The index of the member named `key`, or -1.
template <typename R>
int FindField(const R& rec, std::string_view key, bool* folded) {
  *folded = false;
  for (size_t i = 0; i < R::kSize; ++i) {
    if (rec.names[i] == key) return static_cast<int>(i);
  }
  if (rec.match == Case::kFold) {
    for (size_t i = 0; i < R::kSize; ++i) {
      if (EqualFoldASCII(rec.names[i], key)) {
        *folded = true;
        return static_cast<int>(i);
      }
    }
  }
  return -1;
}

Error NestingError(std::string_view what, int levels);
Error UnknownFieldError(std::string_view key);

// Counts one level of a self-nesting record for as long as it lives.
class NestingGuard {
 public:
  NestingGuard(Ctx& c, int max) : c_(c), active_(max > 0) {
    if (active_) ++c_.nesting;
  }
  ~NestingGuard() {
    if (active_) --c_.nesting;
  }
  NestingGuard(const NestingGuard&) = delete;
  NestingGuard& operator=(const NestingGuard&) = delete;

 private:
  Ctx& c_;
  bool active_;
};

}  // namespace internal

template <typename S>
Error ReadRecord(Ctx& c, const Value& v, S* out) {
  const auto& rec = JsonRecordOf(static_cast<const S*>(nullptr));
  using R = std::remove_cvref_t<decltype(rec)>;
  if (rec.max_nesting > 0 && c.nesting >= rec.max_nesting) {
    return internal::NestingError(rec.nesting_name, rec.max_nesting);
  }
  internal::NestingGuard guard(c, rec.max_nesting);
  if (v.is_null()) return Error();
  if (!v.is_object()) return TypeError(c, KindName(v.kind()), rec.type);
  for (const auto& entry : v.object()) {
    // Named, not bound: clang 14 cannot capture structured bindings.
    const auto& key = entry.first;
    const auto& member = entry.second;
    bool folded = false;
    const int i = internal::FindField(rec, key, &folded);
    if (i < 0) {
      if (c.disallow_unknown) return internal::UnknownFieldError(key);
      continue;
    }
    c.stack.push_back({rec.name, rec.names[static_cast<size_t>(i)]});
    auto read = [&](const auto& f) -> Error {
      using T = typename std::remove_cvref_t<decltype(f)>::Type;
      return Codec<T>::Read(c, member, &(out->*f.member), f.flags);
    };
    Error err = internal::VisitField(rec.fields, static_cast<size_t>(i), read,
                                     std::make_index_sequence<R::kSize>{});
    c.stack.pop_back();
    if (!err.ok()) return err;
  }
  return Error();
}

template <typename S>
Error ReadRecord(Ctx& c, Reader& r, S* out) {
  const auto& rec = JsonRecordOf(static_cast<const S*>(nullptr));
  using R = std::remove_cvref_t<decltype(rec)>;
  static_assert(R::kSize <= 64, "seen members are kept in 64 bits");
  if (rec.max_nesting > 0 && c.nesting >= rec.max_nesting) {
    return internal::NestingError(rec.nesting_name, rec.max_nesting);
  }
  internal::NestingGuard guard(c, rec.max_nesting);
  QV_ASSIGN_OR_RETURN(bool null, r.ReadNull());
  if (null) return Error();
  uint64_t seen = 0;
  return r.ReadObject([&](std::string_view key) -> Error {
    bool folded = false;
    const int i = internal::FindField(rec, key, &folded);
    if (i < 0) {
      if (c.disallow_unknown) return internal::UnknownFieldError(key);
      return r.Skip();
    }
    const uint64_t bit = uint64_t{1} << i;
    if (folded || (seen & bit) != 0) {
      return Error::New("json: member order matters; read as a tree");
    }
    seen |= bit;
    auto read = [&](const auto& f) -> Error {
      using T = typename std::remove_cvref_t<decltype(f)>::Type;
      return Codec<T>::Stream(c, r, &(out->*f.member), f.flags);
    };
    return internal::VisitField(rec.fields, static_cast<size_t>(i), read,
                                std::make_index_sequence<R::kSize>{});
  });
}

template <typename S>
void WriteRecord(JsonWriter& w, const S& v) {
  const auto& rec = JsonRecordOf(static_cast<const S*>(nullptr));
  w.BeginObject();
  std::apply(
      [&](const auto&... f) {
        auto one = [&](const auto& field) {
          using T = typename std::remove_cvref_t<decltype(field)>::Type;
          const T& member = v.*field.member;
          if ((field.flags & kOmitEmpty) && Codec<T>::IsEmpty(member)) return;
          w.Key(field.name);
          Codec<T>::Write(w, member, field.flags);
        };
        (one(f), ...);
      },
      rec.fields);
  w.EndObject();
}

// A record from a parsed tree, at the top of a document.
template <typename S>
Error ReadRecord(const Value& v, S* out) {
  Ctx c;
  return ReadRecord(c, v, out);
}

// The same, refusing members that a record (at any level) does not have.
template <typename S>
Error ReadRecordStrict(const Value& v, S* out) {
  Ctx c;
  c.disallow_unknown = true;
  return ReadRecord(c, v, out);
}

// A record from JSON text: through the streaming reader (one per thread
// and record type, keeping its buffers between documents), and through the
// tree, which decides with Go's texts, when the stream refuses the
// document.
template <typename S>
Result<S> UnmarshalRecord(std::string_view text) {
  thread_local Reader reader;
  S fast;
  if (reader.Start(text).ok()) {
    Ctx c;
    if (ReadRecord(c, reader, &fast).ok() && reader.Finish().ok()) {
      return fast;
    }
  }
  QV_ASSIGN_OR_RETURN(Value j, Parse(text));
  S out;
  QV_RETURN_IF_ERROR(ReadRecord(j, &out));
  return out;
}

}  // namespace quorvane::base::json
