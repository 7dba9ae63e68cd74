/*
 * Reads and writes the fields text of a line-protocol point. For reading, Next cuts out one key
 * and value at a time, or Set takes them already cut; both classify the value by its shape with
 * DetectValueType, and the typed getters parse the stored text only when called. The getters do
 * not look at the type, so a caller checks Type first and picks the matching one. For writing,
 * MarshalBinary runs AppendField on each map entry, which picks the written form from the type the
 * variant holds. Suffixes, quotes and brackets have to stay the same on both sides.
 */
#include "src/models/fields.h"

#include <fmt/format.h>

#include <cmath>
#include <type_traits>

#include "src/base/strconv.h"
#include "src/escape/bytes.h"
#include "src/models/scan.h"

namespace quorvane::models {
namespace {

// The exact spellings that count as boolean; a word in any other case, such as "tRUE", falls
// through to kFloat in DetectScalarType.
bool IsBooleanWord(std::string_view v) {
  return v == "t" || v == "T" || v == "true" || v == "True" || v == "TRUE" ||
         v == "f" || v == "F" || v == "false" || v == "False" || v == "FALSE";
}

// The kind of a single (non-array) value.
FieldType DetectScalarType(std::string_view v) {
  // A value opening with a digit is none of the words below: its last byte
  // tells the kind, without testing it against each word.
  if (!v.empty() && v.front() >= '0' && v.front() <= '9') {
    if (v.back() == 'i') return FieldType::kInteger;
    if (v.back() == 'u') return FieldType::kUnsigned;
    // Only the ends of the value are looked at, so "12x" is called a float too; it is the getter's
    // parse that decides whether it is a number.
    return FieldType::kFloat;
  }
  // The empty test has to come before any use of front or back below, which are undefined on an
  // empty view.
  if (v.empty() || v == "NaN" || v == "+Inf" || v == "-Inf") {
    return FieldType::kEmpty;
  }
  if (IsBooleanWord(v)) return FieldType::kBoolean;
  // Tested before the number suffixes, so that quoted text with a stray tail, such as "x"i, comes
  // out as kEmpty and not as an integer.
  if (v.front() == '"') {
    if (v.back() == '"') return FieldType::kString;
    if (v.back() == 'b') return FieldType::kBinary;
    return FieldType::kEmpty;
  }
  // Reached by signed numbers such as -3i and by those opening with a point, as in .5.
  if (v.back() == 'i') return FieldType::kInteger;
  if (v.back() == 'u') return FieldType::kUnsigned;
  return FieldType::kFloat;
}

// The size test keeps front and back off an empty view and lets callers subtract the two bracket
// bytes without wrapping.
bool IsArrayForm(std::string_view v) {
  return v.size() >= 2 && v.front() == '[' && v.back() == ']';
}

// The text between "[" and "]" cut at commas that are not preceded by an
// odd run of backslashes.
std::vector<std::string_view> ArrayElements(std::string_view array) {
  // The views returned point into `array`. There is at least one: "[]" gives a single empty
  // element, and "[1i,]" gives "1i" and an empty one, which the number getters refuse.
  std::string_view inner =
      array.size() < 2 ? std::string_view() : array.substr(1, array.size() - 2);
  std::vector<std::string_view> out;
  out.reserve(16);
  for (;;) {
    size_t comma = NextUnescapedChar(inner, ',');
    if (comma == std::string_view::npos) {
      out.push_back(inner);
      return out;
    }
    out.push_back(inner.substr(0, comma));
    inner.remove_prefix(comma + 1);
  }
}

// The contents of successive pairs of unescaped double quotes in the text
// between "[" and "]"; `skip` bytes after each closing quote are passed
// over before the next search.
std::vector<std::string_view> QuotedElements(std::string_view array,
                                             size_t skip) {
  // With skip 1, ["a,b","c"] opens at 0 and closes 3 bytes later, giving a,b; 4 bytes are then
  // dropped and the search goes on at the comma. Commas need no handling, as only quotes are
  // looked for.
  std::string_view inner =
      array.size() < 2 ? std::string_view() : array.substr(1, array.size() - 2);
  std::vector<std::string_view> out;
  out.reserve(16);
  while (!inner.empty()) {
    size_t open = NextUnescapedChar(inner, '"');
    if (open == std::string_view::npos) break;
    inner.remove_prefix(open + 1);
    size_t close = NextUnescapedChar(inner, '"');
    // A quote that never closes ends the walk; the elements found so far are still returned.
    if (close == std::string_view::npos) break;
    out.push_back(inner.substr(0, close));
    // With skip 2 the last closing quote may be the final byte, and remove_prefix past the end is
    // undefined, hence the min.
    inner.remove_prefix(std::min(inner.size(), close + skip));
  }
  return out;
}

// Wraps ErrSyntax, the same base error that FloatArrayValue gives for elements that are not
// finite.
base::Error MissingSuffix(std::string_view element, char suffix) {
  return base::Error::Wrap(fmt::format("element {} lacks the \"{}\" suffix",
                                       base::Quote(element), suffix),
                           base::ErrSyntax);
}

// Sorts the integer types by suffix, "i" or "u", whatever their width. bool is excluded by hand
// because std::is_unsigned_v holds for it.
template <typename T>
struct Signedness {
  static constexpr bool kSigned = std::is_integral_v<T> && std::is_signed_v<T>;
  static constexpr bool kUnsigned = std::is_integral_v<T> &&
                                    std::is_unsigned_v<T> &&
                                    !std::is_same_v<T, bool>;
};

// The three special spellings are the ones DetectScalarType maps to kEmpty, so such a value reads
// back as empty and not as a float.
void AppendFloatValue(std::string* dst, double v) {
  if (std::isnan(v)) {
    dst->append("NaN");
  } else if (std::isinf(v)) {
    dst->append(v > 0 ? "+Inf" : "-Inf");
  } else {
    base::AppendFloat(dst, v, 'f', -1);
  }
}

// Writes a scalar of a type the line protocol carries; false for any other.
template <typename T>
bool AppendScalar(std::string* dst, const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    dst->append(v ? "true" : "false");
  } else if constexpr (Signedness<T>::kSigned) {
    dst->append(base::FormatInt(v));
    dst->push_back('i');
  } else if constexpr (Signedness<T>::kUnsigned) {
    dst->append(base::FormatUint(v));
    dst->push_back('u');
  } else if constexpr (std::is_same_v<T, float> || std::is_same_v<T, double>) {
    // A float is widened first and so written as a double: 0.1f comes out slightly above 0.1.
    AppendFloatValue(dst, static_cast<double>(v));
  } else if constexpr (std::is_same_v<T, std::string>) {
    dst->push_back('"');
    AppendEscapedStringField(dst, v);
    dst->push_back('"');
  } else if constexpr (std::is_same_v<T, Bytes>) {
    // Base64 text holds no quote, comma or backslash, so it needs no escaping between the quotes.
    dst->push_back('"');
    base::AppendBase64(dst, v.data);
    dst->append("\"b");
  } else {
    return false;
  }
  return true;
}

template <typename T>
void AppendList(std::string* dst, const std::vector<T>& list) {
  dst->push_back('[');
  for (size_t i = 0; i < list.size(); ++i) {
    if (i > 0) dst->push_back(',');
    // The cast turns the proxy that std::vector<bool> yields into a real bool; without it no
    // branch of AppendScalar would match. The result can be ignored because the element types that
    // get here are all scalars.
    AppendScalar(dst, static_cast<T>(list[i]));
  }
  dst->push_back(']');
}

}  // namespace

// Going through variant() picks the comparison of std::variant instead of calling this operator
// again. The held types must match as well, so an int32_t 1 and an int64_t 1 differ.
bool operator==(const FieldValue& a, const FieldValue& b) {
  return a.variant() == b.variant();
}

// An array takes its kind from its first element alone; later elements are checked only when a
// getter reads them.
FieldType DetectValueType(std::string_view v) {
  if (!IsArrayForm(v)) return DetectScalarType(v);
  std::string_view inner = v.substr(1, v.size() - 2);
  // A quoted first element runs to its closing quote, so a comma inside it
  // does not cut it (which would lose the whole array).
  size_t from = 0;
  if (!inner.empty() && inner.front() == '"') {
    size_t close = NextUnescapedChar(inner.substr(1), '"');
    // close counts from after the opening quote, so + 2 lands just past the closing one. For
    // ["a,b","c"] close is 3 and from is 5, where the separating comma stands, and the first
    // element is "a,b" with its quotes.
    if (close != std::string_view::npos) from = close + 2;
  }
  size_t comma = NextUnescapedChar(inner.substr(from), ',');
  std::string_view first =
      comma == std::string_view::npos ? inner : inner.substr(0, from + comma);
  // For [[1]] the first element is [1], which no array getter reads, so the whole value is kEmpty.
  if (IsArrayForm(first)) return FieldType::kEmpty;
  switch (DetectScalarType(first)) {
    case FieldType::kInteger:
      return FieldType::kIntegerArray;
    case FieldType::kFloat:
      return FieldType::kFloatArray;
    case FieldType::kBoolean:
      return FieldType::kBooleanArray;
    case FieldType::kString:
      return FieldType::kStringArray;
    case FieldType::kUnsigned:
      return FieldType::kUnsignedArray;
    case FieldType::kBinary:
      return FieldType::kBinaryArray;
    default:
      return FieldType::kEmpty;
  }
}

// keybuf_ is not cleared here: key_in_buf_ is false, so its old content cannot be seen, and its
// storage is reused.
void FieldIterator::Reset(std::string_view fields) {
  fields_ = fields;
  start_ = 0;
  end_ = 0;
  raw_key_ = {};
  key_in_buf_ = false;
  value_ = {};
  type_ = FieldType::kEmpty;
}

// For "a=1,b=2" the first call finds "=" at 1, ends the value at 3 and sets end_ to 4; the second
// starts at 4 and sets end_ to 8.
bool FieldIterator::Next() {
  start_ = end_;
  // Compares with >= because end_ lies one past the size after a last field with no comma behind
  // it.
  if (start_ >= fields_.size()) return false;
  size_t eq = ScanTo(fields_, start_, '=');
  raw_key_ = fields_.substr(start_, eq - start_);
  key_in_buf_ = escape::IsEscaped(raw_key_);
  if (key_in_buf_) {
    keybuf_.clear();
    escape::AppendUnescaped(&keybuf_, raw_key_);
  }
  // Without "=" the rest of the text is the key and the value is empty; end_ at the size makes the
  // next call return false.
  if (eq >= fields_.size()) {
    value_ = {};
    end_ = fields_.size();
  } else {
    size_t value_end = ScanFieldValue(fields_, eq + 1);
    value_ = fields_.substr(eq + 1, value_end - eq - 1);
    end_ = value_end + 1;
  }
  type_ = DetectValueType(value_);
  return true;
}

// Leaves fields_, start_ and end_ alone, so a later Next goes on from where the last Next stopped,
// not from this field.
void FieldIterator::Set(std::string_view raw_key, std::string_view value) {
  raw_key_ = raw_key;
  // Keys are a few bytes and seldom hold a backslash: a byte loop tells
  // that before the escape test proper.
  bool backslash = false;
  for (char c : raw_key_) backslash |= c == '\\';
  // The byte loop only rules escapes out; IsEscaped still decides, since a backslash before an
  // ordinary character need not be an escape.
  key_in_buf_ = backslash && escape::IsEscaped(raw_key_);
  if (key_in_buf_) {
    keybuf_.clear();
    escape::AppendUnescaped(&keybuf_, raw_key_);
  }
  value_ = value;
  type_ = DetectValueType(value_);
}

// Returns a view into keybuf_ for an escaped key, which the next such key overwrites, and a view
// into the caller's text otherwise.
std::string_view FieldIterator::FieldKey() const {
  return key_in_buf_ ? std::string_view(keybuf_) : raw_key_;
}

std::string FieldIterator::StringValue() const {
  // A lone quote counts as kString by its shape, and its size less 2 would wrap.
  if (value_.size() < 2) return {};
  return UnescapeStringField(value_.substr(1, value_.size() - 2));
}

// Drops the last byte unseen, as the type has already vouched for the "i": 100i is parsed as 100.
// Range errors come from ParseInt.
base::Result<int64_t> FieldIterator::IntegerValue() const {
  auto r =
      base::ParseInt(value_.substr(0, value_.empty() ? 0 : value_.size() - 1));
  if (!r.ok()) {
    return base::Error::New(fmt::format("unable to parse integer value {}: {}",
                                        base::Quote(value_),
                                        r.error().message()));
  }
  return *r;
}

base::Result<uint64_t> FieldIterator::UnsignedValue() const {
  auto r =
      base::ParseUint(value_.substr(0, value_.empty() ? 0 : value_.size() - 1));
  if (!r.ok()) {
    return base::Error::New(fmt::format("unable to parse unsigned value {}: {}",
                                        base::Quote(value_),
                                        r.error().message()));
  }
  return *r;
}

base::Result<double> FieldIterator::FloatValue() const {
  auto r = base::ParseFloat(value_);
  if (!r.ok()) {
    return base::Error::New(
        fmt::format("unable to parse floating point value {}: {}",
                    base::Quote(value_), r.error().message()));
  }
  return *r;
}

base::Result<bool> FieldIterator::BooleanValue() const {
  auto r = base::ParseBool(value_);
  if (!r.ok()) {
    return base::Error::New(fmt::format("unable to parse bool value {}: {}",
                                        base::Quote(value_),
                                        r.error().message()));
  }
  return *r;
}

// Anything up to 3 bytes is refused, ""b included, so the subtraction below cannot wrap.
base::Result<std::string> FieldIterator::BinaryValue() const {
  if (value_.size() <= 3) {
    return base::Error::New(
        fmt::format("invalid base64 string: {}", base::Quote(value_)));
  }
  // Cuts the opening quote and the closing quote with its b, 3 bytes in all: "AQ=="b has 7 bytes
  // and leaves the 4 of AQ==.
  std::string_view text = value_.substr(1, value_.size() - 3);
  auto r = base::Base64Decode(text);
  if (!r.ok()) {
    return base::Error::Wrap(
        fmt::format("base64: {}, b64 string: {}", r.error().message(), text),
        r.error());
  }
  return std::move(*r);
}

// All or nothing: the first bad element fails the call and the numbers read before it are dropped.
// Each element needs its own suffix, so [1i,2] fails on 2 although its kind is kIntegerArray.
base::Result<std::vector<int64_t>> FieldIterator::IntegerArrayValue() const {
  std::vector<int64_t> out;
  out.reserve(16);
  for (std::string_view e : ArrayElements(value_)) {
    base::Error err;
    if (e.empty() || e.back() != 'i') {
      err = MissingSuffix(e, 'i');
    } else if (auto r = base::ParseInt(e.substr(0, e.size() - 1)); r.ok()) {
      out.push_back(*r);
    } else {
      err = r.error();
    }
    if (!err.ok()) {
      return base::Error::Wrap(
          fmt::format("unable to parse integer array value {}: {}",
                      base::Quote(value_), err.message()),
          err);
    }
  }
  return out;
}

// Works as IntegerArrayValue does, with the suffix "u" and ParseUint.
base::Result<std::vector<uint64_t>> FieldIterator::UnsignedArrayValue() const {
  std::vector<uint64_t> out;
  out.reserve(16);
  for (std::string_view e : ArrayElements(value_)) {
    base::Error err;
    if (e.empty() || e.back() != 'u') {
      err = MissingSuffix(e, 'u');
    } else if (auto r = base::ParseUint(e.substr(0, e.size() - 1)); r.ok()) {
      out.push_back(*r);
    } else {
      err = r.error();
    }
    if (!err.ok()) {
      return base::Error::Wrap(
          fmt::format("unable to parse unsigned array value {}: {}",
                      base::Quote(value_), err.message()),
          err);
    }
  }
  return out;
}

base::Result<std::vector<double>> FieldIterator::FloatArrayValue() const {
  std::vector<double> out;
  out.reserve(16);
  for (std::string_view e : ArrayElements(value_)) {
    auto r = base::ParseFloat(e);
    base::Error err = r.error();
    // Single values can be neither NaN nor infinite; nor can elements,
    // or a first element "NaN" would make the whole array read as empty.
    if (r.ok() && !std::isfinite(*r)) {
      err = base::Error::Wrap(
          fmt::format("element {} is not a finite number", base::Quote(e)),
          base::ErrSyntax);
    }
    // Handles both failures, text that does not parse and a parsed value that is not finite, so
    // the element is stored only after both checks.
    if (!err.ok()) {
      return base::Error::Wrap(
          fmt::format("unable to parse float array value {}: {}",
                      base::Quote(value_), err.message()),
          err);
    }
    out.push_back(*r);
  }
  return out;
}

// Elements carry no suffix, so each goes to ParseBool whole; an empty one is handed over as it is.
base::Result<std::vector<bool>> FieldIterator::BooleanArrayValue() const {
  std::vector<bool> out;
  out.reserve(16);
  for (std::string_view e : ArrayElements(value_)) {
    auto r = base::ParseBool(e);
    if (!r.ok()) {
      return base::Error::Wrap(
          fmt::format("unable to parse bool array value {}: {}",
                      base::Quote(value_), r.error().message()),
          r.error());
    }
    out.push_back(*r);
  }
  return out;
}

std::vector<std::string> FieldIterator::StringArrayValue() const {
  std::vector<std::string> out;
  if (value_.size() < 2) return out;
  // Skips 1 byte, the closing quote itself; escapes are undone per element, after the cut, since
  // an escaped quote must not end an element.
  for (std::string_view e : QuotedElements(value_, 1)) {
    out.push_back(UnescapeStringField(e));
  }
  return out;
}

base::Result<std::vector<Bytes>> FieldIterator::BinaryArrayValue() const {
  std::vector<Bytes> out;
  if (value_.size() < 2) return out;
  // Skips 2 bytes, the closing quote and the b after it.
  for (std::string_view e : QuotedElements(value_, 2)) {
    auto r = base::Base64Decode(e);
    if (!r.ok()) return r.error();
    out.push_back(Bytes{std::move(*r)});
  }
  return out;
}

// Sets only the value and type of a local iterator, which is all the array getters need, then runs
// the full conversion and keeps just its error.
base::Error FieldIterator::CheckArrayValue(std::string_view value) {
  FieldIterator it;
  it.value_ = value;
  it.type_ = DetectValueType(value);
  switch (it.type_) {
    case FieldType::kIntegerArray:
      return it.IntegerArrayValue().error();
    case FieldType::kUnsignedArray:
      return it.UnsignedArrayValue().error();
    case FieldType::kFloatArray:
      return it.FloatArrayValue().error();
    case FieldType::kBooleanArray:
      return it.BooleanArrayValue().error();
    case FieldType::kBinaryArray:
      return it.BinaryArrayValue().error();
    // StringArrayValue has no way to fail, so there is nothing to run.
    case FieldType::kStringArray:
      return {};
    default:
      // "[]" is classed as kEmpty for its empty first element, so it must be let through here by
      // its text.
      if (value == "[]") return {};
      return base::Error::New(
          fmt::format("invalid array value {}", base::Quote(value)));
  }
}

// The name and "=" are written before the value is looked at, so on an error `dst` is left with
// them at its end.
base::Error AppendField(std::string* dst, std::string_view name,
                        const FieldValue& value) {
  dst->append(escape::String(name));
  dst->push_back('=');
  return std::visit(
      [dst](const auto& v) -> base::Error {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return {};
        } else if constexpr (std::is_same_v<T, FieldMap>) {
          return base::Error::New("unknown type map[string]interface {}");
        } else if constexpr (std::is_same_v<T, FieldList>) {
          // Each written element is followed by a comma, and the last comma then becomes the
          // closing bracket: the int64_t values 1 and 2 give [1i,2i,, then [1i,2i]. Elements
          // without a value, and those that are lists or maps themselves, are left out.
          dst->push_back('[');
          bool any = false;
          for (const FieldValue& e : v) {
            bool written = std::visit(
                [dst](const auto& x) {
                  using X = std::decay_t<decltype(x)>;
                  if constexpr (std::is_same_v<X, std::monostate>) {
                    return false;
                  } else {
                    return AppendScalar(dst, x);
                  }
                },
                e.variant());
            if (written) {
              dst->push_back(',');
              any = true;
            }
          }
          if (any) {
            dst->back() = ']';
          } else {
            // With nothing written the last byte is the opening bracket, which must not be
            // overwritten; the result is [].
            dst->push_back(']');
          }
          return {};
        } else if constexpr (requires {
                               v.size();
                               typename T::value_type;
                             } &&
                             !std::is_same_v<T, std::string>) {
          // Takes the typed vectors. Strings have a size and a value_type as well and are excluded
          // by name; FieldMap and FieldList also fit the test and must be caught by the branches
          // above.
          AppendList(dst, v);
          return {};
        } else {
          AppendScalar(dst, v);
          return {};
        }
      },
      value.variant());
}

// An int64_t 1 under a and true under b give a=1i,b=true; an empty map gives an empty text.
base::Result<std::string> MarshalBinary(const Fields& fields) {
  std::string out;
  bool first = true;
  for (const auto& [name, value] : fields) {
    if (!first) out.push_back(',');
    first = false;
    // Returning here discards `out`, so a caller never sees the partly written text.
    if (base::Error err = AppendField(&out, name, value); !err.ok()) return err;
  }
  return out;
}

}  // namespace quorvane::models
