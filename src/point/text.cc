/*
 * Turns values and points into plain text and numbers. `AppendValueText` visits a value's variant
 * and appends to a single output string, calling itself for the elements of lists and dicts;
 * `ValueText` wraps it for callers that want a new string. `MessageText` and `NumericValue` scan a
 * point's KVs in order and let the first one with the wanted key decide.
 */
#include "src/point/text.h"

#include <type_traits>
#include <variant>

#include "src/base/json_writer.h"
#include "src/base/strconv.h"
#include "src/point/json.h"
#include "src/point/kvs.h"

namespace quorvane::point {
namespace {

void AppendBytes(std::string* out, std::string_view data) {
  out->push_back('[');
  for (size_t i = 0; i < data.size(); ++i) {
    if (i > 0) out->push_back(' ');
    // Going through unsigned char keeps bytes above 127 positive, so 0xff prints as 255.
    out->append(base::FormatUint(static_cast<unsigned char>(data[i])));
  }
  out->push_back(']');
}

template <typename T>
void AppendScalar(std::string* out, const T& v) {
  // Bool has to be tested first, or it would fall through to the unsigned branch and print as a
  // number. Float has its own branch because widening 0.1f to double would show digits such as
  // 0.10000000149011612.
  if constexpr (std::is_same_v<T, bool>) {
    out->append(v ? "true" : "false");
  } else if constexpr (std::is_same_v<T, float>) {
    out->append(base::FormatFloat32(v, 'g', -1));
  } else if constexpr (std::is_same_v<T, double>) {
    out->append(base::FormatFloatV(v));
  } else if constexpr (std::is_signed_v<T>) {
    out->append(base::FormatInt(v));
  } else {
    out->append(base::FormatUint(v));
  }
}

}  // namespace

void AppendValueText(std::string* out, const Value& v) {
  std::visit(
      [out](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          out->append("<nil>");
        } else if constexpr (std::is_same_v<T, std::string>) {
          out->append(x);
        } else if constexpr (std::is_same_v<T, Bytes>) {
          AppendBytes(out, x.data);
        } else if constexpr (std::is_same_v<T, Any>) {
          out->append(x.String());
        } else if constexpr (std::is_same_v<T, List>) {
          out->push_back('[');
          for (size_t i = 0; i < x.size(); ++i) {
            if (i > 0) out->push_back(' ');
            AppendValueText(out, x[i]);
          }
          out->push_back(']');
        } else if constexpr (std::is_same_v<T, Dict>) {
          out->append("map[");
          // A dict is walked without an index, so this flag keeps the separator away from the
          // first entry.
          bool first = true;
          for (const auto& [key, value] : x) {
            if (!first) out->push_back(' ');
            first = false;
            out->append(key);
            out->push_back(':');
            AppendValueText(out, value);
          }
          out->push_back(']');
        } else if constexpr (std::is_same_v<T, std::vector<Bytes>>) {
          out->push_back('[');
          for (size_t i = 0; i < x.size(); ++i) {
            if (i > 0) out->push_back(' ');
            AppendBytes(out, x[i].data);
          }
          out->push_back(']');
        } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
          out->push_back('[');
          for (size_t i = 0; i < x.size(); ++i) {
            if (i > 0) out->push_back(' ');
            out->append(x[i]);
          }
          out->push_back(']');
        } else if constexpr (std::is_same_v<T, std::vector<bool>> ||
                             std::is_same_v<T, std::vector<int64_t>> ||
                             std::is_same_v<T, std::vector<uint64_t>> ||
                             std::is_same_v<T, std::vector<double>>) {
          out->push_back('[');
          for (size_t i = 0; i < x.size(); ++i) {
            if (i > 0) out->push_back(' ');
            // `std::vector<bool>` may hand out a proxy object; the cast ensures that
            // `AppendScalar` sees a real bool.
            AppendScalar(out, static_cast<typename T::value_type>(x[i]));
          }
          out->push_back(']');
        } else {
          AppendScalar(out, x);
        }
      },
      v.variant());
}

std::string ValueText(const Value& v) {
  std::string out;
  AppendValueText(&out, v);
  return out;
}

std::string MessageText(const Point& pt) {
  for (const Field& f : pt.KVs()) {
    if (f.key != "message") continue;
    if (const auto* s = std::get_if<Field_S>(&f.val)) return s->s;
    // Only the first "message" KV is considered: if it holds no text, a later one is not tried and
    // the JSON form is used.
    break;
  }
  base::JsonWriter w;
  w.BeginObject();
  for (const auto& [key, value] : InfluxFields(pt.KVs())) {
    w.Key(key);
    WritePlainValue(w, value);
  }
  w.EndObject();
  base::Result<std::string> text = w.Finish();
  return text.ok() ? std::move(text).value() : std::string();
}

NumericField NumericValue(const Point& pt, std::string_view key) {
  for (const Field& f : pt.KVs()) {
    if (f.key != key) continue;
    // A tag ends the search, so a later field with the same key is not looked at.
    if (f.is_tag) return {};
    if (const auto* i = std::get_if<Field_I>(&f.val)) {
      // Integers beyond 2^53 may be rounded: 9007199254740993 becomes 9007199254740992.
      return {true, static_cast<double>(i->i)};
    }
    if (const auto* u = std::get_if<Field_U>(&f.val)) {
      return {true, static_cast<double>(u->u)};
    }
    if (const auto* d = std::get_if<Field_F>(&f.val)) return {true, d->f};
    // The first match decides here too: text, booleans, bytes and unset values report not found.
    return {};
  }
  return {};
}

}  // namespace quorvane::point
