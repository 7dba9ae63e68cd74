/*
 * Reads string, bool and free-form map members and builds the error texts that the record
 * templates share. Each of these member types has two routes: Read takes a value from a parsed
 * tree and Stream pulls it from a Reader. Read reports a wrong kind through TypeError, which finds
 * the member path in the frames of the Ctx, while Stream ignores the Ctx and passes on the
 * reader's own errors or a text without a path.
 */
#include "src/base/json/record.h"

#include <fmt/format.h>

#include "src/base/strconv.h"

namespace quorvane::base::json {

Error TypeError(const Ctx& c, std::string_view value, std::string_view type) {
  if (c.stack.empty()) {
    return Error::New(fmt::format(
        "json: cannot unmarshal {} into Go value of type {}", value, type));
  }
  // The path takes the field of each frame, but the struct name comes from the innermost one.
  // Frames {Outer, inner} and {Inner, n} therefore give "Inner.inner.n".
  std::string path;
  for (const Ctx::Frame& f : c.stack) {
    if (!path.empty()) path.push_back('.');
    path.append(f.field);
  }
  return Error::New(
      fmt::format("json: cannot unmarshal {} into Go struct field {}.{} of "
                  "type {}",
                  value, c.stack.back().struct_name, path, type));
}

std::string KindText(const Value& v) {
  if (v.is_number()) return "number " + v.NumberText();
  return std::string(KindName(v.kind()));
}

namespace internal {

Error NestingError(std::string_view what, int levels) {
  return Error::New(
      fmt::format("json: {} nested deeper than {} levels", what, levels));
}

Error UnknownFieldError(std::string_view key) {
  return Error::New(fmt::format("json: unknown field {}", Quote(key)));
}

}  // namespace internal

Error Codec<std::string>::Read(Ctx& c, const Value& v, std::string* out,
                               unsigned flags) {
  // Null has to be handled before the kind check, which would otherwise report it as a type error.
  if (v.is_null()) {
    if (flags & kBytes) out->clear();
    return Error();
  }
  if (!v.is_string()) {
    return TypeError(c, KindName(v.kind()), TypeName(flags));
  }
  if (flags & kBytes) {
    QV_ASSIGN_OR_RETURN(*out, Base64Decode(v.string_value()));
    return Error();
  }
  *out = v.string_value();
  return Error();
}

Error Codec<std::string>::Stream(Ctx&, Reader& r, std::string* out,
                                 unsigned flags) {
  QV_ASSIGN_OR_RETURN(bool null, r.ReadNull());
  if (null) {
    if (flags & kBytes) out->clear();
    return Error();
  }
  std::string_view s;
  QV_RETURN_IF_ERROR(r.ReadString(&s));
  if (flags & kBytes) {
    QV_ASSIGN_OR_RETURN(*out, Base64Decode(s));
    return Error();
  }
  // `s` is only a view; assign copies the characters, so the record does not depend on the
  // reader's storage.
  out->assign(s);
  return Error();
}

Error Codec<bool>::Read(Ctx& c, const Value& v, bool* out, unsigned) {
  if (v.is_null()) return Error();
  if (!v.is_bool()) return TypeError(c, KindName(v.kind()), "bool");
  *out = v.bool_value();
  return Error();
}

Error Codec<bool>::Stream(Ctx&, Reader& r, bool* out, unsigned) {
  QV_ASSIGN_OR_RETURN(bool null, r.ReadNull());
  if (null) return Error();
  return r.ReadBool(out);
}

Error Codec<Value>::Read(Ctx& c, const Value& v, Value* out, unsigned) {
  if (!v.is_null() && !v.is_object()) {
    return TypeError(c, KindName(v.kind()), "map[string]interface {}");
  }
  *out = v;
  return Error();
}

Error Codec<Value>::Stream(Ctx&, Reader& r, Value* out, unsigned) {
  QV_RETURN_IF_ERROR(r.ReadValue(out));
  // The kind is checked after the value has been read into `*out`, so a caller must not use `*out`
  // after the error. UnmarshalRecord reads the tree into a separate record for this reason among
  // others.
  if (!out->is_null() && !out->is_object()) {
    return Error::New("json: configuration map is not an object");
  }
  return Error();
}

}  // namespace quorvane::base::json
