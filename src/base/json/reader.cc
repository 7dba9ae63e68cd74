/*
 * Reads JSON in one forward pass over simdjson's on-demand parser. Start copies the text into a
 * padded buffer and puts the top value on a stack of pending values; each read works on the value
 * at the back. Object and array reads push one child at a time, call the callback, and skip the
 * child if it is still pending, so skipped parts are checked as well. Finish then confirms that
 * the top value was taken and nothing follows it. After an error the stack may still hold values,
 * and the next Start clears it.
 */
#include "src/base/json/reader.h"

#include <fmt/format.h>
#include <simdjson.h>

#include <utility>
#include <vector>

namespace quorvane::base::json {

namespace od = simdjson::ondemand;

namespace {

// Buffers sized for one very large document are given back at the next
// document that fits in this much, so that a long-lived per-thread reader
// does not hold several times its largest input.
constexpr size_t kRetainBytes = size_t{16} << 20;

}  // namespace

// Holds the parser state kept between documents. The document and the pending values refer into
// `parser` and `buf`, so neither may be replaced or resized while values are still to be read.
struct Reader::Impl {
  explicit Impl(ReaderOptions o) : opts(o) {}

  Error Fail(simdjson::error_code code) const {
    return Error::New(fmt::format("json: {}", simdjson::error_message(code)));
  }

  // The next value to read, taken off the stack.
  Error Take(od::value* v) {
    // An empty stack means that the callback has already read its value, or that Start did not
    // succeed.
    if (pending.empty()) return Error::New("json: no value to read");
    *v = std::move(pending.back());
    // The value leaves the stack before it is converted, so a typed read that fails has still
    // consumed it.
    pending.pop_back();
    return Error();
  }

  ReaderOptions opts;
  od::parser parser;
  std::string buf;  // the text with the padding the parser reads ahead
  od::document doc;
  // Values announced but not read yet; the last one is next.
  std::vector<od::value> pending;
  // Counts the arrays and objects being iterated now; it goes up after a container opens and down
  // on every way out of its loop.
  int depth = 0;
  bool started = false;
};

Reader::Reader(ReaderOptions opts) : impl_(std::make_unique<Impl>(opts)) {}
// Defined here, where Impl is a complete type, because the unique_ptr must be able to delete it.
Reader::~Reader() = default;

Error Reader::Start(std::string_view text) {
  Impl& m = *impl_;
  // Resetting first lets a reader be used again after a failed or half-read document, and drops
  // values that refer to the old buffer before it changes.
  m.pending.clear();
  m.depth = 0;
  m.started = false;
  // After a 17 MiB document the parser's capacity is above the 16 MiB bound, so a following small
  // text gets a new parser and buffer. Another large text keeps them, as it would need the room
  // again.
  if (text.size() <= kRetainBytes && (m.parser.capacity() > kRetainBytes ||
                                      m.buf.capacity() > 2 * kRetainBytes)) {
    m.parser = od::parser();
    // Swapping with an empty string releases the memory; clear() would keep the capacity.
    std::string().swap(m.buf);
  }
  // Reserving the padding before the copy keeps `assign` within the capacity. The view passes that
  // capacity on, so the parser knows how far past the text it may read.
  m.buf.reserve(text.size() + simdjson::SIMDJSON_PADDING);
  m.buf.assign(text);
  const simdjson::padded_string_view view(m.buf.data(), m.buf.size(),
                                          m.buf.capacity());
  if (auto err = m.parser.iterate(view).get(m.doc)) return m.Fail(err);
  od::json_type type;
  if (auto err = m.doc.type().get(type)) return m.Fail(err);
  // simdjson does not hand out a scalar document as a value, and ReadNull also relies on the top
  // value being a container.
  if (type != od::json_type::array && type != od::json_type::object) {
    return Error::New("json: the streaming reader takes an array or object");
  }
  od::value root;
  if (auto err = m.doc.get_value().get(root)) return m.Fail(err);
  m.pending.push_back(std::move(root));
  // Set last, so that a failed Start also makes Finish fail.
  m.started = true;
  return Error();
}

Error Reader::Finish() {
  Impl& m = *impl_;
  if (!m.started || !m.pending.empty()) {
    return Error::New("json: document not read to its end");
  }
  // Past the top value the iterator is at the end, or at what follows.
  const char* at = nullptr;
  // OUT_OF_BOUNDS means no token is left. For "[1] 2" a location comes back instead, and the
  // document is refused.
  if (m.doc.current_location().get(at) != simdjson::OUT_OF_BOUNDS) {
    return Error::New("json: invalid character after top-level value");
  }
  return Error();
}

Result<Kind> Reader::Peek() {
  Impl& m = *impl_;
  if (m.pending.empty()) return Error::New("json: no value to read");
  od::json_type t;
  // The type is judged from the value's first character, so "nul" still peeks as null; the read
  // that follows checks the rest.
  if (auto err = m.pending.back().type().get(t)) return m.Fail(err);
  switch (t) {
    case od::json_type::array:
      return Kind::kArray;
    case od::json_type::object:
      return Kind::kObject;
    case od::json_type::number:
      return Kind::kInt64;
    case od::json_type::string:
      return Kind::kString;
    case od::json_type::boolean:
      return Kind::kBool;
    case od::json_type::null:
      break;
  }
  return Kind::kNull;
}

Error Reader::ReadBool(bool* out) {
  od::value v;
  QV_RETURN_IF_ERROR(impl_->Take(&v));
  if (auto err = v.get_bool().get(*out)) return impl_->Fail(err);
  return Error();
}

namespace {

// Sets `kind` and the one field that goes with it. The other two keep what they held, so a reused
// Number must be read through its kind.
void SetNumber(od::number& n, Number* out) {
  switch (n.get_number_type()) {
    case od::number_type::signed_integer:
      out->kind = Kind::kInt64;
      out->i = n.get_int64();
      break;
    case od::number_type::unsigned_integer:
      out->kind = Kind::kUint64;
      out->u = n.get_uint64();
      break;
    default:
      out->kind = Kind::kDouble;
      out->d = n.get_double();
      break;
  }
}

}  // namespace

Error Reader::ReadNumber(Number* out) {
  od::value v;
  QV_RETURN_IF_ERROR(impl_->Take(&v));
  od::number n;
  if (auto err = v.get_number().get(n)) return impl_->Fail(err);
  SetNumber(n, out);
  return Error();
}

// Works on the value in place and pops it after a successful scalar read. A container therefore
// stays pending for ReadArray, ReadObject or Skip.
Error Reader::ReadScalar(Scalar* out) {
  Impl& m = *impl_;
  if (m.pending.empty()) return Error::New("json: no value to read");
  od::value& v = m.pending.back();
  od::json_type t;
  if (auto err = v.type().get(t)) return m.Fail(err);
  switch (t) {
    case od::json_type::array:
      out->kind = Kind::kArray;
      return Error();
    case od::json_type::object:
      out->kind = Kind::kObject;
      return Error();
    case od::json_type::number: {
      // Stands for any number here; SetNumber puts the actual width in `number.kind`.
      out->kind = Kind::kInt64;
      od::number n;
      if (auto err = v.get_number().get(n)) return m.Fail(err);
      SetNumber(n, &out->number);
      break;
    }
    case od::json_type::string:
      out->kind = Kind::kString;
      if (auto err = v.get_string().get(out->s)) return m.Fail(err);
      break;
    case od::json_type::boolean:
      out->kind = Kind::kBool;
      if (auto err = v.get_bool().get(out->b)) return m.Fail(err);
      break;
    case od::json_type::null: {
      out->kind = Kind::kNull;
      bool null = false;
      if (auto err = v.is_null().get(null)) return m.Fail(err);
      if (!null) return Error::New("json: invalid literal");
      break;
    }
  }
  m.pending.pop_back();
  return Error();
}

Error Reader::ReadString(std::string_view* out) {
  od::value v;
  QV_RETURN_IF_ERROR(impl_->Take(&v));
  if (auto err = v.get_string().get(*out)) return impl_->Fail(err);
  return Error();
}

Error Reader::ReadString(std::string* out) {
  std::string_view s;
  QV_RETURN_IF_ERROR(ReadString(&s));
  // The copy outlives the next Start, which the view does not.
  out->assign(s);
  return Error();
}

Result<bool> Reader::ReadNull() {
  Impl& m = *impl_;
  if (m.pending.empty()) return Error::New("json: no value to read");
  // The top value is an array or an object (Start checks it).
  if (m.pending.size() == 1 && m.depth == 0) return false;
  bool null = false;
  if (auto err = m.pending.back().is_null().get(null)) return m.Fail(err);
  // A value that is not null stays pending, so the caller can go on with a typed read.
  if (null) m.pending.pop_back();
  return null;
}

// Reads the value with the same methods a caller would use and drops the result, so a bad escape
// or number fails here too. Recursion goes through ReadArray and ReadObject, whose depth check
// bounds it.
Error Reader::Skip() {
  QV_ASSIGN_OR_RETURN(Kind kind, Peek());
  switch (kind) {
    case Kind::kArray:
      return ReadArray([&]() { return Skip(); });
    case Kind::kObject:
      return ReadObject([&](std::string_view) { return Skip(); });
    case Kind::kString: {
      std::string_view s;
      return ReadString(&s);
    }
    case Kind::kBool: {
      bool b = false;
      return ReadBool(&b);
    }
    case Kind::kNull: {
      QV_ASSIGN_OR_RETURN(bool null, ReadNull());
      if (!null) return Error::New("json: invalid literal");
      return Error();
    }
    default: {
      Number n;
      return ReadNumber(&n);
    }
  }
}

Error Reader::ReadValue(Value* out) {
  QV_ASSIGN_OR_RETURN(Kind kind, Peek());
  switch (kind) {
    case Kind::kArray: {
      Array a;
      QV_RETURN_IF_ERROR(ReadArray([&]() -> Error {
        // The slot is added first and filled in place. The pointer to it is used only until this
        // nested read returns, before another element can move the storage.
        a.emplace_back();
        return ReadValue(&a.back());
      }));
      *out = Value(std::move(a));
      return Error();
    }
    case Kind::kObject: {
      Object o;
      QV_RETURN_IF_ERROR(ReadObject([&](std::string_view key) -> Error {
        o.emplace_back(std::string(key), Value());
        return ReadValue(&o.back().second);
      }));
      // The same ordering step as in Parse, so both ways of building a tree give members in the
      // same order.
      SortMembers(&o);
      *out = Value(std::move(o));
      return Error();
    }
    case Kind::kString: {
      std::string s;
      QV_RETURN_IF_ERROR(ReadString(&s));
      *out = Value(std::move(s));
      return Error();
    }
    case Kind::kBool: {
      bool b = false;
      QV_RETURN_IF_ERROR(ReadBool(&b));
      *out = Value(b);
      return Error();
    }
    case Kind::kNull:
      QV_RETURN_IF_ERROR(Skip());
      *out = Value();
      return Error();
    // Peek reports any number as kInt64, so the width is known only after the read. A double is
    // built from its value alone, whereas Parse also passes the number's source text.
    default: {
      Number n;
      QV_RETURN_IF_ERROR(ReadNumber(&n));
      *out = n.kind == Kind::kInt64    ? Value(n.i)
             : n.kind == Kind::kUint64 ? Value(n.u)
                                       : Value(n.d);
      return Error();
    }
  }
}

Error Reader::ReadObjectImpl(void* ctx, Callback fn) {
  Impl& m = *impl_;
  // Checked before the value is taken or opened. With a limit of 1000, the container met at depth
  // 999 is read and the one met at depth 1000 is refused.
  if (m.depth >= m.opts.max_depth) return DepthError('{');
  od::value v;
  QV_RETURN_IF_ERROR(m.Take(&v));
  od::object obj;
  if (auto err = v.get_object().get(obj)) return m.Fail(err);
  ++m.depth;
  for (auto field_result : obj) {
    od::field field;
    if (auto err = std::move(field_result).get(field)) {
      --m.depth;
      return m.Fail(err);
    }
    std::string_view key;
    if (auto err = field.unescaped_key().get(key)) {
      --m.depth;
      return m.Fail(err);
    }
    const size_t before = m.pending.size();
    m.pending.push_back(std::move(field).value());
    Error err = fn(ctx, key);
    // A callback that read the value has brought the stack back to `before`. If it is larger, the
    // member is still unread and must go through Skip, because the parser's own step to the next
    // field does not fully check what it passes over.
    if (err.ok() && m.pending.size() > before) err = Skip();
    if (!err.ok()) {
      --m.depth;
      return err;
    }
  }
  --m.depth;
  return Error();
}

// Follows the same steps as ReadObjectImpl, with an empty key that the wrapper in ReadArray
// ignores.
Error Reader::ReadArrayImpl(void* ctx, Callback fn) {
  Impl& m = *impl_;
  if (m.depth >= m.opts.max_depth) return DepthError('[');
  od::value v;
  QV_RETURN_IF_ERROR(m.Take(&v));
  od::array arr;
  if (auto err = v.get_array().get(arr)) return m.Fail(err);
  ++m.depth;
  for (auto element_result : arr) {
    od::value element;
    if (auto err = std::move(element_result).get(element)) {
      --m.depth;
      return m.Fail(err);
    }
    const size_t before = m.pending.size();
    m.pending.push_back(std::move(element));
    Error err = fn(ctx, {});
    if (err.ok() && m.pending.size() > before) err = Skip();
    if (!err.ok()) {
      --m.depth;
      return err;
    }
  }
  --m.depth;
  return Error();
}

}  // namespace quorvane::base::json
