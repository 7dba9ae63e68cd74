#pragma once

// JSON text byte for byte as Go's encoding/json.Marshal writes it: strings
// escaped with HTML safety (< > & as \u003c \u003e \u0026), U+2028/U+2029
// escaped, invalid UTF-8 replaced by \ufffd, floats in Go's shortest form,
// bytes as padded standard base64, no insignificant white space.
//
// Records are written member by member in declaration order; the caller
// decides omitempty (the Opt* helpers do it for the common member types):
//
//   JsonWriter w;
//   w.BeginObject();
//   w.Key("name");
//   w.String(flow.name);
//   w.OptInt("retries", flow.retries);  // `json:"retries,omitempty"`
//   w.EndObject();
//   QV_ASSIGN_OR_RETURN(std::string text, w.Finish());
//
// Thread-safety: a JsonWriter is used by one thread at a time.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "src/base/error.h"
#include "src/base/result.h"

namespace quorvane::base {

class JsonWriter {
 public:
  JsonWriter() = default;

  // Floats in exponent form keep a two-digit exponent ("1e-07", "1e+21")
  // instead of Go's shortest one ("1e-7"); for documents whose readers
  // expect that form. Off by default; kept across `Finish`.
  void set_pad_exponent(bool on) { pad_exponent_ = on; }

  // Containers and keys. Commas between members and elements are inserted
  // automatically. REQUIRES: calls form one well-nested JSON value; Key only
  // directly inside an object, followed by exactly one value.
  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  void Key(std::string_view key);

  // Scalar values.
  void String(std::string_view s);
  // Padded standard base64 of `data`, as Go writes a []byte.
  void Bytes(std::string_view data);
  void Int(int64_t v);
  void Uint(uint64_t v);
  // A non-finite value fails the whole document with Go's
  // "json: unsupported value: NaN" ("+Inf", "-Inf") and writes null.
  void Double(double v);
  void Float32(float v);
  void Bool(bool v);
  void Null();
  // An array of the texts, in order.
  void Strings(std::span<const std::string> list);
  // Appends already encoded JSON (for example a json.RawMessage) unchanged.
  // REQUIRES: `json` is one valid JSON value in Go's compact form.
  void Raw(std::string_view json);

  // Member shorthands: Key(key) then the value.
  void StringMember(std::string_view key, std::string_view v);
  void IntMember(std::string_view key, int64_t v);
  void UintMember(std::string_view key, uint64_t v);
  void DoubleMember(std::string_view key, double v);
  void BoolMember(std::string_view key, bool v);

  // Go's omitempty: the member is left out when the value is the zero value
  // ("" / 0 / false / empty bytes).
  void OptString(std::string_view key, std::string_view v);
  void OptBytes(std::string_view key, std::string_view data);
  void OptInt(std::string_view key, int64_t v);
  void OptUint(std::string_view key, uint64_t v);
  void OptDouble(std::string_view key, double v);
  void OptBool(std::string_view key, bool v);

  // The first error met (non-finite number); empty when all is well.
  const Error& error() const { return err_; }
  // The text so far, errors or not.
  const std::string& str() const { return out_; }
  // The finished document, or the first error. Leaves the writer empty.
  Result<std::string> Finish();

 private:
  void BeforeValue();
  void Fail(Error err);

  std::string out_;
  Error err_;
  // False right after an opening bracket or a key: the next value or key
  // needs no comma.
  bool need_comma_ = false;
  bool pad_exponent_ = false;
};

// Go's encoding/json string encoding with HTML escaping, quotes included.
void AppendJsonString(std::string* out, std::string_view s);

// Parsed values (json::Value) are written by json::WriteJson in
// src/base/json/value.h.

// Go's json.Indent with no prefix: one member or element per line,
// `indent` once per level, ": " after keys, empty objects and arrays kept
// as "{}" and "[]". REQUIRES: `compact` is valid JSON.
std::string IndentJson(std::string_view compact, std::string_view indent);

}  // namespace quorvane::base
