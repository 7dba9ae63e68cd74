#pragma once

// A streaming (pull) JSON reader for the hot paths: values are read in
// document order straight from the text, with no tree in between.
//
//   Reader r;
//   QV_RETURN_IF_ERROR(r.Start(text));
//   QV_RETURN_IF_ERROR(r.ReadObject([&](std::string_view key) -> Error {
//     if (key == "name") return r.ReadString(&name);
//     return r.Skip();
//   }));
//   QV_RETURN_IF_ERROR(r.Finish());
//
// Every value is read or skipped exactly once, in order; a value the
// callback leaves unread is skipped. Skipping checks the value fully (text,
// escapes, numbers, literals), so a document the reader accepts is valid
// JSON. Nesting deeper than `max_depth` fails with
// "json: invalid character '[' exceeded max depth", and nothing recurses
// further than that.
//
// Errors are for the caller to act on, not to show: callers that owe Go's
// exact texts read a failed document again with Parse.
//
// Strings returned stay valid until the next Start.
//
// Thread-safety: a Reader is used by one thread at a time; keep one per
// thread or per pooled object, since it holds its buffers between documents.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

#include "src/base/error.h"
#include "src/base/json/parse.h"
#include "src/base/json/value.h"

namespace quorvane::base::json {

struct ReaderOptions {
  int max_depth = kDefaultMaxDepth;
};

// A number as read: its kind is kInt64, kUint64 or kDouble.
struct Number {
  Kind kind = Kind::kInt64;
  int64_t i = 0;
  uint64_t u = 0;
  double d = 0;

  double AsDouble() const {
    return kind == Kind::kInt64    ? static_cast<double>(i)
           : kind == Kind::kUint64 ? static_cast<double>(u)
                                   : d;
  }
};

// A scalar as read in one step; for an array or object only `kind` is set.
struct Scalar {
  Kind kind = Kind::kNull;  // kInt64 stands for any number; see `number`
  bool b = false;
  Number number;
  std::string_view s;  // unescaped text, valid until the next Start
};

class Reader {
 public:
  explicit Reader(ReaderOptions opts = {});
  ~Reader();
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // Starts a document. Its top value must be an array or an object.
  Error Start(std::string_view text);
  // After the top value: fails unless only white space remains.
  Error Finish();

  // The kind of the next value, without reading it (kInt64 for any number).
  Result<Kind> Peek();

  // Reads the next value, which must be of the named kind.
  Error ReadBool(bool* out);
  Error ReadNumber(Number* out);
  // Unescaped text, valid until the next Start.
  Error ReadString(std::string_view* out);
  Error ReadString(std::string* out);
  // Reads the next value when it is a scalar; an array or object is left
  // unread with only `out->kind` set. One step where Peek and a typed read
  // would take two.
  Error ReadScalar(Scalar* out);
  // True (and consumed) when the next value is null.
  Result<bool> ReadNull();
  // Reads and checks the next value whatever it is, keeping nothing.
  Error Skip();
  // Reads the next value into a tree (nesting bounded as everywhere).
  Error ReadValue(Value* out);

  // Reads an object, calling `member(key)` once per member in document
  // order; the callback reads the member's value (or leaves it to be
  // skipped). Stops at the first error.
  template <typename F>
  Error ReadObject(F&& member) {
    using Fn = std::remove_reference_t<F>;
    return ReadObjectImpl(&member, [](void* f, std::string_view key) -> Error {
      return (*static_cast<Fn*>(f))(key);
    });
  }
  // Reads an array, calling `element()` once per element.
  template <typename F>
  Error ReadArray(F&& element) {
    using Fn = std::remove_reference_t<F>;
    return ReadArrayImpl(&element, [](void* f, std::string_view) -> Error {
      return (*static_cast<Fn*>(f))();
    });
  }

 private:
  struct Impl;
  using Callback = Error (*)(void*, std::string_view);
  Error ReadObjectImpl(void* ctx, Callback fn);
  Error ReadArrayImpl(void* ctx, Callback fn);

  std::unique_ptr<Impl> impl_;
};

}  // namespace quorvane::base::json
