/*
 * Turns script values into text, either plain or as JSON. The requested kind decides which: scalar
 * kinds take the plain form, lists and maps the JSON form. The JSON encoder walks a value
 * recursively, and its writer, first error and path of open containers are shared by all levels of
 * that walk.
 */
#include "src/pelidra/ast/conv.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "src/base/json_writer.h"
#include "src/base/strconv.h"

namespace quorvane::pelidra::ast {
namespace {

// Writes one value; `path` holds the containers being written, outermost
// first, so that a container met again inside itself is told apart from a
// merely deep one when the depth limit is reached.
class JsonEncoder {
 public:
  explicit JsonEncoder(bool pad_exponent) { w_.set_pad_exponent(pad_exponent); }

  // Meant for one value per encoder, since neither the error nor the writer is reset. After a
  // failure the partly written output is dropped and only the error is returned.
  base::Result<std::string> Encode(const Value& v) {
    Write(v);
    if (!err_.ok()) return err_;
    return w_.Finish();
  }

 private:
  // Every call that returns true needs a matching `pop_back` on `path_`. The search for a cycle
  // runs only at the limit, so a list holding itself is first written kMaxJsonNesting levels deep
  // and then reported as a cycle. A container met twice side by side is no cycle, as it has left
  // the path by then.
  bool Enter(const void* container, std::string_view kind) {
    if (path_.size() >= static_cast<size_t>(kMaxJsonNesting)) {
      const bool cycle =
          std::find(path_.begin(), path_.end(), container) != path_.end();
      err_ = cycle ? base::Error::New(fmt::format(
                         "json: unsupported value: encountered a cycle via {}",
                         kind))
                   : base::Error::New(
                         fmt::format("json: unsupported value: nesting deeper "
                                     "than {} levels",
                                     kMaxJsonNesting));
      return false;
    }
    path_.push_back(container);
    return true;
  }

  void Write(const Value& v) {
    // Keeps the first error and stops the walk. The loops of the outer containers still run on,
    // and without this check a list holding itself twice would branch again at every level.
    if (!err_.ok()) return;
    std::visit(
        [this](const auto& x) {
          using T = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<T, std::monostate>) {
            w_.Null();
          } else if constexpr (std::is_same_v<T, bool>) {
            // Tested before the integer branches because bool is an integral type too and would
            // otherwise be written as an unsigned number.
            w_.Bool(x);
          } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
            w_.Int(x);
          } else if constexpr (std::is_integral_v<T>) {
            w_.Uint(x);
          } else if constexpr (std::is_same_v<T, float>) {
            w_.Float32(x);
          } else if constexpr (std::is_same_v<T, double>) {
            w_.Double(x);
          } else if constexpr (std::is_same_v<T, std::string>) {
            w_.String(x);
          } else if constexpr (std::is_same_v<T, pelidra::ast::Bytes>) {
            w_.Bytes(x.data);
          } else if constexpr (std::is_same_v<T, ListRef>) {
            // A null reference becomes JSON null and takes up no nesting level.
            if (x == nullptr) return w_.Null();
            if (!Enter(x.get(), "list")) return;
            w_.BeginArray();
            for (const Value& e : *x) Write(e);
            w_.EndArray();
            path_.pop_back();
          } else if constexpr (std::is_same_v<T, MapRef>) {
            if (x == nullptr) return w_.Null();
            if (!Enter(x.get(), "map")) return;
            w_.BeginObject();
            for (const auto& [k, e] : *x) {
              w_.Key(k);
              Write(e);
            }
            w_.EndObject();
            path_.pop_back();
          }
        },
        static_cast<const ValueVariant&>(v));
  }

  base::JsonWriter w_;
  base::Error err_;
  // Addresses for comparison only; they own nothing.
  std::vector<const void*> path_;
};

}  // namespace

std::string PlainText(const Value& v) {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, bool>) {
          return x ? "true" : "false";
        } else if constexpr (std::is_integral_v<T>) {
          // An unsigned 64-bit value reads as the int of its bits.
          return base::FormatInt(static_cast<int64_t>(x));
        } else if constexpr (std::is_floating_point_v<T>) {
          // A float is widened first, so it is formatted as a double, unlike in the JSON form,
          // which has its own float call.
          return base::FormatFloat(static_cast<double>(x), 'f', -1);
        } else if constexpr (std::is_same_v<T, std::string>) {
          return x;
        } else if constexpr (std::is_same_v<T, pelidra::ast::Bytes>) {
          return x.data;
        } else {
          // Nil, lists and maps have no plain form and give empty text, not an error.
          return std::string();
        }
      },
      static_cast<const ValueVariant&>(v));
}

base::Result<std::string> JsonText(const Value& v, bool pad_exponent) {
  return JsonEncoder(pad_exponent).Encode(v);
}

// The caller's `kind` picks the form, not the type `v` really holds: the int 5 gives "5" for kInt
// but empty text for kNil, and a list passed as kStr gives empty text as well.
base::Result<std::string> Conv2String(const Value& v, DType kind) {
  switch (kind) {
    case DType::kNil:
      return std::string();
    case DType::kBool:
    case DType::kInt:
    case DType::kFloat:
    case DType::kStr:
      return PlainText(v);
    case DType::kList:
    case DType::kMap:
      return JsonText(v);
    default:
      return base::Error::New(
          fmt::format("unsupported data type {}", static_cast<uint64_t>(kind)));
  }
}

}  // namespace quorvane::pelidra::ast
