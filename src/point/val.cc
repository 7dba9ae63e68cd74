/*
 * Converts between plain values and the message forms that a point's field holds. On the way in,
 * `NewVal` puts scalars straight into a field alternative, while arrays become an `Array` of
 * elements that is marshalled and wrapped in an `Any` whose type URL names the message. On the way
 * out, `AnyRaw` chooses the decoder by that URL and rebuilds a typed vector, a list or a dict.
 * `ToElement` and `FromElement` convert single elements in the two directions, and the
 * `ValSettings` argument decides whether mixed arrays and dicts are accepted.
 */
#include "src/point/val.h"

#include <fmt/format.h>

#include "src/base/strconv.h"

namespace quorvane::point {
namespace {

// Both packing and `AnyRaw` use these names, so changing one would make values packed earlier
// unrecognisable.
constexpr std::string_view kArrayURLName = "point.Array";
constexpr std::string_view kMapURLName = "point.Map";
constexpr std::string_view kNilTypeName = "<nil>";

inline constexpr base::ErrorSentinel ErrNilValue{"nil value"};
inline constexpr base::ErrorSentinel ErrDictNotAllowed{
    "dict/map field value not allowed"};

bool IsTypeURL(std::string_view url, std::string_view name) {
  // The length test makes prefix and name cover the URL exactly, with no gap or overlap, and
  // avoids building a joined string.
  return url.size() == kAnyTypeURLPrefix.size() + name.size() &&
         url.starts_with(kAnyTypeURLPrefix) && url.ends_with(name);
}

// The element form of a scalar plain value; monostate when `v` is not one
// of the element kinds.
BasicTypes::X ToElement(const Value& v) {
  return std::visit(
      [](const auto& x) -> BasicTypes::X {
        using T = std::decay_t<decltype(x)>;
        // Bool must come before the integer branches: it is an integral type too, and would
        // otherwise be stored as an unsigned element.
        if constexpr (std::is_same_v<T, bool>) {
          return BasicTypes_B{x};
        } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
          // Narrow integers are widened to 64 bits, so an int8 and an int64 give the same element
          // kind. The braces reject a narrowing conversion at compile time.
          return BasicTypes_I{int64_t{x}};
        } else if constexpr (std::is_integral_v<T>) {
          return BasicTypes_U{uint64_t{x}};
        } else if constexpr (std::is_floating_point_v<T>) {
          return BasicTypes_F{static_cast<double>(x)};
        } else if constexpr (std::is_same_v<T, std::string>) {
          return BasicTypes_S{x};
        } else if constexpr (std::is_same_v<T, Bytes>) {
          return BasicTypes_D{x.data};
        } else {
          // Null, `Any`, typed vectors, lists and dicts end up here, so arrays and maps cannot
          // nest. Callers recognise the case by index 0.
          return std::monostate{};
        }
      },
      v.variant());
}

// The plain value of an element; null when it holds none.
Value FromElement(const BasicTypes& b) {
  return std::visit(
      [](const auto& x) -> Value {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, BasicTypes_I>) {
          return x.i;
        } else if constexpr (std::is_same_v<T, BasicTypes_U>) {
          return x.u;
        } else if constexpr (std::is_same_v<T, BasicTypes_F>) {
          return x.f;
        } else if constexpr (std::is_same_v<T, BasicTypes_B>) {
          return x.b;
        } else if constexpr (std::is_same_v<T, BasicTypes_D>) {
          // Absent bytes come back as an empty byte string, not as null.
          return Bytes{x.d.value_or(std::string())};
        } else if constexpr (std::is_same_v<T, BasicTypes_S>) {
          return x.s;
        } else {
          return Value();
        }
      },
      b.x);
}

// Applies `get` to every element without checking its kind, so the caller must already know that
// all elements hold the kind `get` reads.
template <typename T, typename Get>
Value TypedList(const Array& arr, Get get) {
  std::vector<T> out;
  out.reserve(arr.arr.size());
  for (const BasicTypes& b : arr.arr) out.push_back(get(b));
  return Value(std::move(out));
}

Any Pack(std::string_view name, std::string encoded) {
  Any any;
  any.type_url.reserve(kAnyTypeURLPrefix.size() + name.size());
  any.type_url.append(kAnyTypeURLPrefix).append(name);
  any.value = std::move(encoded);
  return any;
}

}  // namespace

bool Value::operator==(const Value& o) const {
  // Values of different widths are never equal: an int32 3 differs from an int64 3. The check also
  // ensures that the `std::get` below finds the same alternative.
  if (index() != o.index()) return false;
  return std::visit(
      [&o](const auto& a) -> bool {
        using T = std::decay_t<decltype(a)>;
        const T& b = std::get<T>(o.variant());
        if constexpr (std::is_same_v<T, Any>) {
          return a.type_url == b.type_url && a.value == b.value &&
                 a.unknown == b.unknown;
        } else {
          return a == b;
        }
      },
      variant());
}

std::string_view TypeName(const Value& v) {
  // Indexed by the variant's position, so the entries must follow the order of `ValueVariant`. The
  // assertion below catches a wrong count but not a wrong order.
  static constexpr std::string_view kNames[] = {
      "nil",
      "int8",
      "int16",
      "int32",
      "int64",
      "uint8",
      "uint16",
      "uint32",
      "uint64",
      "float32",
      "float64",
      "bool",
      "string",
      "[]uint8",
      "Any",
      "[]int64",
      "[]uint64",
      "[]float64",
      "[]bool",
      "[]string",
      "[][]uint8",
      "[]value",
      "map[string]value",
  };
  static_assert(std::size(kNames) == std::variant_size_v<ValueVariant>);
  return kNames[v.index()];
}

std::string_view KindName(const BasicTypes& b) {
  // Follows the order of `BasicTypes::X`; the empty first entry stands for an element that holds
  // nothing.
  static constexpr std::string_view kNames[] = {
      "",
      "*point.BasicTypes_I",
      "*point.BasicTypes_U",
      "*point.BasicTypes_F",
      "*point.BasicTypes_B",
      "*point.BasicTypes_D",
      "*point.BasicTypes_S",
  };
  static_assert(std::size(kNames) == std::variant_size_v<BasicTypes::X>);
  return kNames[b.x.index()];
}

base::Error CheckMixTypedArray(const Array& arr, ValSettings s) {
  // Fewer than two elements cannot be mixed. A single unset element therefore passes, and `AnyRaw`
  // has to catch it itself.
  if (s.enable_mixed_array_field || arr.arr.size() < 2) return {};
  const BasicTypes& first = arr.arr[0];
  // Without this test an array of nothing but unset elements would count as uniform.
  if (first.x.index() == 0) {
    return base::Error::New(
        fmt::format("unknown type {} within array", base::Quote(kNilTypeName)));
  }
  for (size_t i = 1; i < arr.arr.size(); ++i) {
    const BasicTypes& b = arr.arr[i];
    if (b.x.index() == 0) {
      return base::Error::New(fmt::format("unknown type {} within array",
                                          base::Quote(kNilTypeName)));
    }
    // Each element is compared with element 0 only, which is enough to prove them all alike. An
    // integer followed by text reports "[0]: *point.BasicTypes_I <> [1]: *point.BasicTypes_S".
    if (b.x.index() != first.x.index()) {
      return base::Error::New(
          fmt::format("mixed type elements found in array([0]: {} <> [{}]: {})",
                      KindName(first), i, KindName(b)));
    }
  }
  return {};
}

namespace internal {

Any PackArray(const Array& arr) {
  // Writing our own messages never fails, so the packing error is only
  // passed on by the callers that report errors.
  auto bytes = arr.Marshal();
  return Pack(kArrayURLName, bytes.ok() ? std::move(bytes).value() : "");
}

}  // namespace internal

// Passes a marshalling error on to the caller, where `PackArray` falls back to an empty payload.
base::Result<Any> NewAny(const Array& arr) {
  QV_ASSIGN_OR_RETURN(std::string bytes, arr.Marshal());
  return Pack(kArrayURLName, std::move(bytes));
}

base::Result<Any> NewAny(const Map& map) {
  QV_ASSIGN_OR_RETURN(std::string bytes, map.Marshal());
  return Pack(kMapURLName, std::move(bytes));
}

base::Result<Array> NewArray(const List& list, ValSettings s) {
  Array arr;
  arr.arr.reserve(list.size());
  for (size_t i = 0; i < list.size(); ++i) {
    const Value& v = list[i];
    // `ToElement` would also give index 0 for null; testing it first yields a message of its own.
    if (v.is_null()) {
      return base::Error::New(
          fmt::format("got nil(index: {}) within array", i));
    }
    BasicTypes::X x = ToElement(v);
    if (x.index() == 0) {
      return base::Error::New(
          fmt::format("unknown element type {}(index: {}) within array",
                      base::Quote(TypeName(v)), i));
    }
    arr.arr.emplace_back().x = std::move(x);
  }
  // Runs once every element is converted, so an unsupported or null element is reported ahead of a
  // mixed-kind error. Widening has already happened, so int8 and int64 elements do not count as
  // mixed.
  QV_RETURN_IF_ERROR(CheckMixTypedArray(arr, s));
  return arr;
}

base::Result<Any> NewAnyArray(const List& list, ValSettings s) {
  QV_ASSIGN_OR_RETURN(Array arr, NewArray(list, s));
  return NewAny(arr);
}

// Takes the vector itself because `std::vector<bool>` packs its bits and cannot be viewed as a
// span of bool. With a single element kind, no mixed check is needed.
Any NewBoolArray(const std::vector<bool>& v) {
  Array arr;
  arr.arr.reserve(v.size());
  for (bool x : v)
    arr.arr.emplace_back().x.emplace<BasicTypes_B>(BasicTypes_B{x});
  return internal::PackArray(arr);
}

Any NewBytesArray(std::span<const Bytes> v) {
  Array arr;
  arr.arr.reserve(v.size());
  for (const Bytes& x : v)
    arr.arr.emplace_back().x.emplace<BasicTypes_D>(BasicTypes_D{x.data});
  return internal::PackArray(arr);
}

Any NewStringArray(std::span<const std::string> v) {
  Array arr;
  arr.arr.reserve(v.size());
  for (const std::string& x : v) {
    arr.arr.emplace_back().x.emplace<BasicTypes_S>(BasicTypes_S{x});
  }
  return internal::PackArray(arr);
}

base::Result<Map> NewMap(const Dict& dict, ValSettings s) {
  // Tested before the contents are looked at, so even an empty dict is refused while dicts are
  // off.
  if (!s.enable_dict_field) return ErrDictNotAllowed;
  Map m;
  for (const auto& [key, v] : dict) {
    // The slot is created before the null test, so a null value keeps its key with nothing under
    // it. `AnyRaw` returns an error for an entry without a value.
    std::optional<BasicTypes>& slot = m.map[key];
    if (v.is_null()) continue;
    BasicTypes::X x = ToElement(v);
    if (x.index() == 0) {
      return base::Error::New(
          fmt::format("unknown type {} within map", base::Quote(TypeName(v))));
    }
    slot.emplace().x = std::move(x);
  }
  return m;
}

base::Result<Value> AnyRaw(const Any* any, ValSettings s) {
  if (any == nullptr) return ErrNilValue;
  if (IsTypeURL(any->type_url, kMapURLName)) {
    // Checked before unmarshalling, so a map is refused without decoding its payload.
    if (!s.enable_dict_field) return ErrDictNotAllowed;
    Map m;
    QV_RETURN_IF_ERROR(m.Unmarshal(any->value));
    Dict out;
    for (const auto& [key, b] : m.map) {
      // A key with no element and one whose element is unset are both errors, and one such entry
      // fails the whole map.
      if (!b.has_value() || b->x.index() == 0) {
        return base::Error::New(fmt::format("unknown type {} within map",
                                            base::Quote(kNilTypeName)));
      }
      out.emplace(key, FromElement(*b));
    }
    return Value(std::move(out));
  }
  if (IsTypeURL(any->type_url, kArrayURLName)) {
    Array arr;
    QV_RETURN_IF_ERROR(arr.Unmarshal(any->value));
    QV_RETURN_IF_ERROR(CheckMixTypedArray(arr, s));
    // With mixed arrays on, the result is a `List` even when all elements share a kind: packed
    // integers 1 and 2 come back as a list of two values, not as a vector of int64.
    if (s.enable_mixed_array_field) {
      List out;
      out.reserve(arr.arr.size());
      for (const BasicTypes& b : arr.arr) {
        if (b.x.index() == 0) {
          return base::Error::New(fmt::format("unknown type {} within array",
                                              base::Quote(kNilTypeName)));
        }
        out.push_back(FromElement(b));
      }
      return Value(std::move(out));
    }
    // With no element there is no kind to choose a vector type by, so an empty array reads back as
    // null.
    if (arr.arr.empty()) return Value();
    // The mixed check passed, so every element has the kind of element 0.
    switch (arr.arr[0].x.index()) {
      // The case numbers are positions in `BasicTypes::X`, as in `KindName`; reordering the
      // alternatives means changing both.
      case 1:
        return TypedList<int64_t>(arr, [](const auto& b) { return b.GetI(); });
      case 2:
        return TypedList<uint64_t>(arr, [](const auto& b) { return b.GetU(); });
      case 3:
        return TypedList<double>(arr, [](const auto& b) { return b.GetF(); });
      case 4:
        return TypedList<bool>(arr, [](const auto& b) { return b.GetB(); });
      case 5:
        return TypedList<Bytes>(arr,
                                [](const auto& b) { return Bytes{b.GetD()}; });
      case 6:
        return TypedList<std::string>(arr,
                                      [](const auto& b) { return b.GetS(); });
      // Reached by a single unset element, which `CheckMixTypedArray` lets through.
      default:
        return base::Error::New(fmt::format("unknown type {} within array",
                                            base::Quote(kNilTypeName)));
    }
  }
  return base::Error::New(
      fmt::format("unknown type {}", base::Quote(any->type_url)));
}

namespace {

// Has no way to report an error: null, a dict and a list that cannot be packed all come back as an
// unset value.
template <typename V>
Field::Val NewValImpl(V&& v, ValSettings s) {
  // A value handed over as an rvalue gives up its text instead of having it
  // copied.
  using Variant = std::conditional_t<std::is_lvalue_reference_v<V>,
                                     const ValueVariant&, ValueVariant&&>;
  return std::visit(
      [s](auto&& x) -> Field::Val {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, bool>) {
          return Field_B{x};
        } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
          return Field_I{int64_t{x}};
        } else if constexpr (std::is_integral_v<T>) {
          return Field_U{uint64_t{x}};
        } else if constexpr (std::is_floating_point_v<T>) {
          return Field_F{static_cast<double>(x)};
        } else if constexpr (std::is_same_v<T, std::string>) {
          // The forward moves the text only when the variant was passed as an rvalue; from a const
          // lvalue it copies.
          return Field_S{std::forward<decltype(x)>(x)};
        } else if constexpr (std::is_same_v<T, Bytes>) {
          return Field_D{std::forward<decltype(x)>(x).data};
        } else if constexpr (std::is_same_v<T, Any>) {
          return Field_A{std::forward<decltype(x)>(x)};
        } else if constexpr (std::is_same_v<T, std::vector<int64_t>>) {
          return Field_A{NewIntArray(std::span<const int64_t>(x))};
        } else if constexpr (std::is_same_v<T, std::vector<uint64_t>>) {
          return Field_A{NewUintArray(std::span<const uint64_t>(x))};
        } else if constexpr (std::is_same_v<T, std::vector<double>>) {
          return Field_A{NewFloatArray(std::span<const double>(x))};
        } else if constexpr (std::is_same_v<T, std::vector<bool>>) {
          return Field_A{NewBoolArray(x)};
        } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
          return Field_A{NewStringArray(x)};
        } else if constexpr (std::is_same_v<T, std::vector<Bytes>>) {
          return Field_A{NewBytesArray(x)};
        } else if constexpr (std::is_same_v<T, List>) {
          auto any = NewAnyArray(x, s);
          // The error is dropped here: with mixed arrays off, a list of 1 and "a" yields an unset
          // value. Callers that need the reason can use `NewAnyArray`.
          if (!any.ok()) return std::monostate{};
          return Field_A{std::move(any).value()};
        } else {
          // No value, or a dict: dicts reach fields only through NewMap.
          return std::monostate{};
        }
      },
      static_cast<Variant>(v.variant()));
}

}  // namespace

// `v` is an lvalue here, so the source value stays intact and its text is copied.
Field::Val NewVal(const Value& v, ValSettings s) { return NewValImpl(v, s); }
Field::Val NewVal(Value&& v, ValSettings s) {
  // A named rvalue reference is itself an lvalue, so without the move this overload would copy
  // like the other one.
  return NewValImpl(std::move(v), s);
}

}  // namespace quorvane::point
