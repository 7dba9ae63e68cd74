/*
 * Builds compact JSON by appending to one string, and can lay such text out with indentation.
 * Callers of JsonWriter must follow the document's structure, with a Key before the value of each
 * member and an End for each Begin, because nesting is not tracked. Commas depend on a single
 * flag, need_comma_, which tells whether something already stands at the current level. The first
 * error is kept while writing goes on, and Finish returns either that error or the text.
 */
#include "src/base/json_writer.h"

#include <cmath>

#include "src/base/hex.h"
#include "src/base/strconv.h"
#include "src/base/utf8.h"

namespace quorvane::base {

namespace {

// Bytes below 0x80 that Go writes unescaped with HTML escaping on.
constexpr bool HtmlSafe(unsigned char b) {
  // The last three are legal in JSON but are escaped so that the text can be placed inside HTML.
  return b >= 0x20 && b != '"' && b != '\\' && b != '<' && b != '>' && b != '&';
}

}  // namespace

void AppendJsonString(std::string* out, std::string_view s) {
  out->reserve(out->size() + s.size() + 2);
  out->push_back('"');
  size_t start = 0;
  size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (HtmlSafe(b)) {
        ++i;
        continue;
      }
      out->append(s.data() + start, i - start);
      switch (b) {
        case '\\':
        case '"':
          out->push_back('\\');
          out->push_back(static_cast<char>(b));
          break;
        case '\b':
          out->append("\\b");
          break;
        case '\f':
          out->append("\\f");
          break;
        case '\n':
          out->append("\\n");
          break;
        case '\r':
          out->append("\\r");
          break;
        case '\t':
          out->append("\\t");
          break;
        default:
          out->append("\\u00");
          AppendHexByte(out, b);
          break;
      }
      start = ++i;
      continue;
    }
    const DecodedRune dr = DecodeRune(s.substr(i));
    // The width tells a bad byte from a real U+FFFD in the input, which is three bytes wide and is
    // copied unchanged. Only one byte is skipped, so a valid character right after it is still
    // decoded.
    if (dr.rune == kRuneError && dr.width == 1) {
      out->append(s.data() + start, i - start);
      out->append("\\ufffd");
      start = ++i;
      continue;
    }
    // Line and paragraph separators break JavaScript string literals.
    if (dr.rune == 0x2028 || dr.rune == 0x2029) {
      out->append(s.data() + start, i - start);
      out->append("\\u202");
      // The two code points differ only in the last hex digit: 0x2028 & 0xF gives 8 and 0x2029
      // gives 9.
      out->push_back(kLowerHexDigits[dr.rune & 0xF]);
      i += dr.width;
      start = i;
      continue;
    }
    i += dr.width;
  }
  out->append(s.data() + start, s.size() - start);
  out->push_back('"');
}

// After a Begin or a Key the flag is false and no comma is written. For [1,2], BeginArray clears
// it, the 1 goes in bare and sets it, and the 2 gets the comma.
void JsonWriter::BeforeValue() {
  if (need_comma_) out_.push_back(',');
  need_comma_ = true;
}

void JsonWriter::Fail(Error err) {
  // Later errors are dropped, so the caller learns of the first value that failed.
  if (err_.ok()) err_ = std::move(err);
}

void JsonWriter::BeginObject() {
  // The object is itself a value of its parent, so the parent's comma is settled before the flag
  // is cleared for the new level.
  BeforeValue();
  out_.push_back('{');
  need_comma_ = false;
}

void JsonWriter::EndObject() {
  out_.push_back('}');
  // Needed for an empty object: the flag is still false from BeginObject, and the next sibling
  // would lose its comma.
  need_comma_ = true;
}

void JsonWriter::BeginArray() {
  BeforeValue();
  out_.push_back('[');
  need_comma_ = false;
}

void JsonWriter::EndArray() {
  out_.push_back(']');
  need_comma_ = true;
}

void JsonWriter::Key(std::string_view key) {
  if (need_comma_) out_.push_back(',');
  AppendJsonString(&out_, key);
  out_.push_back(':');
  // The value must follow the colon directly, and BeforeValue would otherwise put a comma there.
  need_comma_ = false;
}

void JsonWriter::String(std::string_view s) {
  BeforeValue();
  AppendJsonString(&out_, s);
}

// Base64 output contains no character that JSON escapes, so plain quotes around it are enough.
void JsonWriter::Bytes(std::string_view data) {
  BeforeValue();
  out_.push_back('"');
  AppendBase64(&out_, data);
  out_.push_back('"');
}

void JsonWriter::Int(int64_t v) {
  BeforeValue();
  out_.append(FormatInt(v));
}

void JsonWriter::Uint(uint64_t v) {
  BeforeValue();
  out_.append(FormatUint(v));
}

void JsonWriter::Double(double v) {
  BeforeValue();
  if (!std::isfinite(v)) {
    Fail(Error::New("json: unsupported value: " + FormatFloat(v, 'g', -1)));
    // Keeps the text well formed while the caller goes on writing. Finish throws it away together
    // with the rest once an error is set.
    out_.append("null");
    return;
  }
  AppendFloatJSON(&out_, v, pad_exponent_);
}

// Kept apart from Double because a widened float shows digits it never had: 0.1f as a double is
// 0.10000000149011612.
void JsonWriter::Float32(float v) {
  BeforeValue();
  if (!std::isfinite(v)) {
    Fail(Error::New("json: unsupported value: " + FormatFloat32(v, 'g', -1)));
    out_.append("null");
    return;
  }
  AppendFloat32JSON(&out_, v, pad_exponent_);
}

void JsonWriter::Bool(bool v) {
  BeforeValue();
  out_.append(v ? "true" : "false");
}

void JsonWriter::Strings(std::span<const std::string> list) {
  BeginArray();
  for (const std::string& s : list) String(s);
  EndArray();
}

void JsonWriter::Null() {
  BeforeValue();
  out_.append("null");
}

// Nothing is checked or escaped, so the caller must pass exactly one complete JSON value.
void JsonWriter::Raw(std::string_view json) {
  BeforeValue();
  out_.append(json);
}

void JsonWriter::StringMember(std::string_view key, std::string_view v) {
  Key(key);
  String(v);
}
void JsonWriter::IntMember(std::string_view key, int64_t v) {
  Key(key);
  Int(v);
}
void JsonWriter::UintMember(std::string_view key, uint64_t v) {
  Key(key);
  Uint(v);
}
void JsonWriter::DoubleMember(std::string_view key, double v) {
  Key(key);
  Double(v);
}
void JsonWriter::BoolMember(std::string_view key, bool v) {
  Key(key);
  Bool(v);
}

// The test comes before the key is written, so an omitted member leaves no trace, neither a key
// nor a comma. The other Opt methods work the same way with their own zero value.
void JsonWriter::OptString(std::string_view key, std::string_view v) {
  if (!v.empty()) StringMember(key, v);
}
void JsonWriter::OptBytes(std::string_view key, std::string_view data) {
  if (data.empty()) return;
  Key(key);
  Bytes(data);
}
void JsonWriter::OptInt(std::string_view key, int64_t v) {
  if (v != 0) IntMember(key, v);
}
void JsonWriter::OptUint(std::string_view key, uint64_t v) {
  if (v != 0) UintMember(key, v);
}
void JsonWriter::OptDouble(std::string_view key, double v) {
  // -0 is a zero value too; NaN is not, and fails as Go's Marshal does.
  if (v != 0) DoubleMember(key, v);
}
void JsonWriter::OptBool(std::string_view key, bool v) {
  if (v) BoolMember(key, v);
}

Result<std::string> JsonWriter::Finish() {
  need_comma_ = false;
  if (!err_.ok()) {
    Error err = std::move(err_);
    // Resetting the error and clearing the text lets the writer be used again after a failure.
    err_ = Error();
    out_.clear();
    return err;
  }
  return std::move(out_);
}

// Works byte by byte on text that must already be valid JSON, with quotes and brackets matched.
// With a two-space indent, {"a":[]} becomes a brace, a line holding "a": [] and a closing brace.
std::string IndentJson(std::string_view compact, std::string_view indent) {
  std::string out;
  out.reserve(compact.size() * 2);
  int depth = 0;
  bool in_string = false;
  auto newline = [&] {
    out.push_back('\n');
    for (int i = 0; i < depth; ++i) out.append(indent);
  };
  for (size_t i = 0; i < compact.size(); ++i) {
    const char c = compact[i];
    if (in_string) {
      out.push_back(c);
      // Copies the escaped byte together with its backslash, so that an escaped quote does not end
      // the string.
      if (c == '\\' && i + 1 < compact.size()) {
        out.push_back(compact[++i]);
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        out.push_back(c);
        break;
      case '{':
      case '[':
        out.push_back(c);
        // An empty object or array stays on one line.
        if (i + 1 < compact.size() &&
            (compact[i + 1] == '}' || compact[i + 1] == ']')) {
          // Takes both brackets in one step, which leaves depth as it was.
          out.push_back(compact[++i]);
          break;
        }
        ++depth;
        newline();
        break;
      case '}':
      case ']':
        // Lowered before the line break, so the closing bracket lines up with the line that opened
        // it.
        --depth;
        newline();
        out.push_back(c);
        break;
      case ',':
        out.push_back(c);
        newline();
        break;
      case ':':
        out.append(": ");
        break;
      // Space between tokens is dropped because the layout is made anew; inside strings the branch
      // above has already kept it.
      case ' ':
      case '\t':
      case '\n':
      case '\r':
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

}  // namespace quorvane::base
