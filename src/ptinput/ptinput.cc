#include "src/ptinput/ptinput.h"

#include <cstdint>
#include <cstring>
#include <type_traits>
#include <utility>
#include <variant>

#include "src/pelidra/ast/conv.h"
#include "src/point/kvs.h"
#include "src/point/new_point.h"
#include "src/point/option.h"
#include "src/point/val.h"
#include "src/ptinput/utils/utils.h"

namespace quorvane::ptinput {
namespace {

using pelidra::ast::DType;
using pelidra::ast::List;
using pelidra::ast::ListRef;
using pelidra::ast::Map;
using pelidra::ast::MapRef;
using pelidra::ast::Value;
using pelidra::ast::ValueVariant;

const ValueVariant& Variant(const Value& v) { return v; }

// A scalar of the language as the point model's value, keeping its width
// and sign; nullopt for a list or map.
std::optional<point::Value> PointScalar(const Value& v) {
  return std::visit(
      [](const auto& x) -> std::optional<point::Value> {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, ListRef> || std::is_same_v<T, MapRef>) {
          return std::nullopt;
        } else if constexpr (std::is_same_v<T, pelidra::ast::Bytes>) {
          return point::Value(point::Bytes{x.data});
        } else {
          return point::Value(x);
        }
      },
      Variant(v));
}

// The elements of a list of scalars; nullopt when one is a list or map.
std::optional<point::List> PointList(const List& list) {
  point::List out;
  out.reserve(list.size());
  for (const Value& e : list) {
    auto s = PointScalar(e);
    if (!s) return std::nullopt;
    out.push_back(std::move(*s));
  }
  return out;
}

std::optional<point::Dict> PointDict(const Map& map) {
  point::Dict out;
  for (const auto& [k, e] : map) {
    auto s = PointScalar(e);
    if (!s) return std::nullopt;
    out.emplace(k, std::move(*s));
  }
  return out;
}

// A value of the point model as the language holds it: integers keep their
// width, bytes stay bytes.
Value LangScalar(const point::Value& v) {
  return std::visit(
      [](const auto& x) -> Value {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_arithmetic_v<T> ||
                      std::is_same_v<T, std::string>) {
          return Value(x);
        } else if constexpr (std::is_same_v<T, point::Bytes>) {
          return Value(pelidra::ast::Bytes{x.data});
        } else {
          return Value();
        }
      },
      v.variant());
}

// An unpacked array or dict as a list or map of the language. Typed lists
// are normalised: unsigned integers to the signed value of their bits,
// bytes to text. A mixed list keeps its elements as they are.
std::pair<Value, DType> LangComposite(point::Value v) {
  return std::visit(
      [](auto& x) -> std::pair<Value, DType> {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, point::Dict>) {
          auto map = std::make_shared<Map>();
          for (auto& [k, e] : x) map->emplace(k, LangScalar(e));
          return {Value(std::move(map)), DType::kMap};
        } else if constexpr (std::is_same_v<T, point::List>) {
          auto list = std::make_shared<List>();
          list->reserve(x.size());
          for (const auto& e : x) list->push_back(LangScalar(e));
          return {Value(std::move(list)), DType::kList};
        } else if constexpr (std::is_same_v<T, std::vector<int64_t>> ||
                             std::is_same_v<T, std::vector<uint64_t>>) {
          auto list = std::make_shared<List>();
          list->reserve(x.size());
          for (auto e : x) list->push_back(Value(static_cast<int64_t>(e)));
          return {Value(std::move(list)), DType::kList};
        } else if constexpr (std::is_same_v<T, std::vector<double>> ||
                             std::is_same_v<T, std::vector<bool>> ||
                             std::is_same_v<T, std::vector<std::string>>) {
          auto list = std::make_shared<List>();
          list->reserve(x.size());
          for (auto&& e : x) {
            list->push_back(Value(static_cast<typename T::value_type>(e)));
          }
          return {Value(std::move(list)), DType::kList};
        } else if constexpr (std::is_same_v<T, std::vector<point::Bytes>>) {
          auto list = std::make_shared<List>();
          list->reserve(x.size());
          for (auto& e : x) list->push_back(Value(std::move(e.data)));
          return {Value(std::move(list)), DType::kList};
        } else {
          return {Value(), DType::kNil};
        }
      },
      v.variant());
}

// What a field write stores: a dict for a map of scalars, an array for a
// list of scalars when the point model accepts it, otherwise the scalar or
// the JSON text of a list or map; no value when nothing fits.
point::Value FieldValue(Value v) {
  if (auto* m = std::get_if<MapRef>(&v); m && *m) {
    if (auto dict = PointDict(**m)) {
      auto map = point::NewMap(*dict, point::ValSettings::CurrentWithDict());
      if (map.ok()) {
        auto any = point::NewAny(*map);
        if (any.ok()) return point::Value(std::move(*any));
      }
    }
  } else if (auto* l = std::get_if<ListRef>(&v); l && *l) {
    if (auto list = PointList(**l)) {
      auto any = point::NewAnyArray(*list);
      if (any.ok()) return point::Value(std::move(*any));
    }
  }
  return std::visit(
      [&v](auto& x) -> point::Value {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, ListRef> || std::is_same_v<T, MapRef>) {
          if (x == nullptr) return point::Value();
          auto text = JsonText(v);
          return text.ok() ? point::Value(std::move(*text)) : point::Value();
        } else if constexpr (std::is_same_v<T, bool> ||
                             std::is_same_v<T, double> ||
                             std::is_same_v<T, std::monostate>) {
          return point::Value(x);
        } else if constexpr (std::is_integral_v<T>) {
          return point::Value(static_cast<int64_t>(x));
        } else if constexpr (std::is_same_v<T, float>) {
          return point::Value(static_cast<double>(x));
        } else if constexpr (std::is_same_v<T, std::string>) {
          return point::Value(std::move(x));
        } else {
          static_assert(std::is_same_v<T, pelidra::ast::Bytes>);
          return point::Value(std::move(x.data));
        }
      },
      static_cast<ValueVariant&>(v));
}

// What a tag write stores: the value's text, or the empty text.
std::string TagValue(const Value& v) {
  if (std::holds_alternative<ListRef>(v) || std::holds_alternative<MapRef>(v)) {
    auto text = JsonText(v);
    return text.ok() ? std::move(*text) : std::string();
  }
  return PlainText(v);
}

// Index of the first key/value of `key`, or -1.
ptrdiff_t Find(const point::KVs& kvs, std::string_view key) {
  // Keys of one length are common (a grok's captures); their first bytes
  // mostly differ, which spares the call that compares the rest.
  for (size_t i = 0; i < kvs.size(); ++i) {
    const std::string& k = kvs[i].key;
    if (k.size() == key.size() && (key.empty() || k[0] == key[0]) &&
        memcmp(k.data(), key.data(), key.size()) == 0) {
      return static_cast<ptrdiff_t>(i);
    }
  }
  return -1;
}

}  // namespace

Pt::Pt(point::Category category, std::shared_ptr<point::Point> pt)
    : pt_(std::move(pt)), category_(category) {}

void Pt::AppendSubPoint(std::shared_ptr<PlInputPt> pt) {
  sub_plpt_.push_back(std::move(pt));
}

void Pt::Delete(std::string_view key) { point::Del(pt_->KVs(), key); }

std::map<std::string, point::Value, std::less<>> Pt::Fields() const {
  std::map<std::string, point::Value, std::less<>> out;
  for (const auto& f : pt_->KVs()) {
    if (f.is_tag) continue;
    out.insert_or_assign(f.key, point::Raw(f));
  }
  return out;
}

std::map<std::string, std::string, std::less<>> Pt::Tags() const {
  std::map<std::string, std::string, std::less<>> out;
  for (const auto& f : pt_->KVs()) {
    if (!f.is_tag) continue;
    if (const auto* s = std::get_if<point::Field_S>(&f.val)) {
      out.insert_or_assign(f.key, s->s);
    }
  }
  return out;
}

base::Error Pt::Get(std::string_view key, Value* value, DType* kind) {
  return GetValue(key, false, value, kind);
}

base::Error Pt::GetRaw(std::string_view key, Value* value, DType* kind) {
  return GetValue(key, true, value, kind);
}

base::Error Pt::GetValue(std::string_view key, bool raw, Value* value,
                         DType* kind) const {
  const point::KVs& kvs = pt_->KVs();
  const ptrdiff_t i = Find(kvs, key);
  if (i < 0) {
    *value = Value();
    *kind = DType::kNil;
    return ErrKeyNotExist;
  }
  const point::Field& f = kvs[static_cast<size_t>(i)];
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, point::Field_I>) {
          *value = x.i;
          *kind = DType::kInt;
        } else if constexpr (std::is_same_v<T, point::Field_U>) {
          *value = static_cast<int64_t>(x.u);
          *kind = DType::kInt;
        } else if constexpr (std::is_same_v<T, point::Field_F>) {
          *value = x.f;
          *kind = DType::kFloat;
        } else if constexpr (std::is_same_v<T, point::Field_B>) {
          *value = x.b;
          *kind = DType::kBool;
        } else if constexpr (std::is_same_v<T, point::Field_S>) {
          *value = x.s;
          *kind = DType::kStr;
        } else if constexpr (std::is_same_v<T, point::Field_D>) {
          *value = f.GetD();
          *kind = DType::kStr;
        } else if constexpr (std::is_same_v<T, point::Field_A>) {
          // Dicts unpack here whatever the process-wide switch says.
          auto raw_value =
              point::AnyRaw(f.GetA(), point::ValSettings::CurrentWithDict());
          std::pair<Value, DType> lang{Value(), DType::kNil};
          if (raw_value.ok()) lang = LangComposite(std::move(*raw_value));
          *value = std::move(lang.first);
          *kind = lang.second;
        } else {
          *value = Value();
          *kind = DType::kNil;
        }
      },
      f.val);
  if (!raw && (*kind == DType::kList || *kind == DType::kMap)) {
    // Without a JSON text (a NaN inside) the list or map itself.
    auto text = JsonText(*value);
    if (text.ok()) {
      *value = std::move(*text);
      *kind = DType::kStr;
    }
  }
  return base::Error();
}

bool Pt::Set(std::string_view key, Value value, DType) {
  SetValue(key, std::move(value), false);
  return true;
}

bool Pt::SetTag(std::string_view key, Value value, DType) {
  SetValue(key, std::move(value), true);
  return true;
}

namespace {

// The entry a write of `key` goes to, at `i` (-1: a new one at the end),
// left as a new key/value of that key would be apart from its value; its
// old value's storage stays for the write to reuse.
point::Field& WriteSlot(point::KVs& kvs, ptrdiff_t i, std::string_view key) {
  if (i < 0) {
    point::Field& f = kvs.emplace_back();
    f.key.assign(key);
    return f;
  }
  point::Field& f = kvs[static_cast<size_t>(i)];
  f.type = point::MetricType::UNSPECIFIED;
  f.unit = base::BoxedString();
  f.description = base::BoxedString();
  return f;
}

}  // namespace

void Pt::SetValue(std::string_view key, Value value, bool as_tag) {
  point::KVs& kvs = pt_->KVs();
  const ptrdiff_t i = Find(kvs, key);
  // A tag stays a tag.
  if (i >= 0 && kvs[static_cast<size_t>(i)].is_tag) as_tag = true;
  point::Field::Val val = point::NewVal(as_tag ? point::Value(TagValue(value))
                                               : FieldValue(std::move(value)));
  point::Field& f = WriteSlot(kvs, i, key);
  f.val = std::move(val);
  // Only text can be a tag.
  f.is_tag = as_tag && std::holds_alternative<point::Field_S>(f.val);
}

bool Pt::SetStr(std::string_view key, std::string_view text) {
  point::KVs& kvs = pt_->KVs();
  const ptrdiff_t i = Find(kvs, key);
  // A tag stays a tag, and holds the same text a field would.
  const bool as_tag = i >= 0 && kvs[static_cast<size_t>(i)].is_tag;
  point::Field& f = WriteSlot(kvs, i, key);
  if (auto* s = std::get_if<point::Field_S>(&f.val)) {
    s->s.assign(text);
  } else {
    f.val.emplace<point::Field_S>().s.assign(text);
  }
  f.is_tag = as_tag;
  return true;
}

base::Error Pt::RenameKey(std::string_view from, std::string_view to) {
  if (from == to) return base::Error();
  point::KVs& kvs = pt_->KVs();
  ptrdiff_t from_i = -1;
  ptrdiff_t to_i = -1;
  for (size_t i = 0; i < kvs.size(); ++i) {
    if (kvs[i].key == from) {
      from_i = static_cast<ptrdiff_t>(i);
    } else if (kvs[i].key == to) {
      to_i = static_cast<ptrdiff_t>(i);
    }
  }
  if (from_i < 0) return base::Error();
  kvs[static_cast<size_t>(from_i)].key = std::string(to);
  if (to_i >= 0) {
    if (static_cast<size_t>(to_i) != kvs.size() - 1) {
      kvs[static_cast<size_t>(to_i)] = std::move(kvs.back());
    }
    kvs.pop_back();
  }
  return base::Error();
}

void Pt::KeyTime2Time() {
  Value v;
  DType kind;
  if (!Get("time", &v, &kind).ok()) return;
  if (kind == DType::kInt) {
    const int64_t ns = std::get<int64_t>(v);
    if (ns != 0) pt_->SetTime(point::SysTime(std::chrono::nanoseconds(ns)));
  }
  Delete("time");
}

void Pt::PtWinRegister(int before, int after, std::vector<std::string> names,
                       std::vector<std::string> values) {
  if (names.size() != values.size() || names.empty() || !pt_window_pool_ ||
      pt_window_registered_) {
    return;
  }
  pt_window_registered_ = true;
  pt_window_pool_->Register(before, after, names, values);
  win_keys_ = std::move(names);
  win_vals_ = std::move(values);
}

std::shared_ptr<ptwindow::PtWindow> Pt::Window() const {
  if (!pt_window_pool_ || !pt_window_registered_ || win_keys_.empty() ||
      win_keys_.size() != win_vals_.size()) {
    return nullptr;
  }
  return pt_window_pool_->Get(win_keys_, win_vals_);
}

void Pt::PtWinHit() {
  if (auto w = Window()) w->Hit();
}

std::vector<point::Point> Pt::CallbackPtWinMove() {
  auto w = Window();
  if (!w) return {};
  return w->Move(drop_ ? pt_.get() : nullptr);
}

std::shared_ptr<PlInputPt> PtWrap(point::Category category,
                                  std::shared_ptr<point::Point> pt) {
  return std::make_shared<Pt>(category, std::move(pt));
}

std::shared_ptr<PlInputPt> PtWrap(point::Category category, point::Point* pt) {
  // Borrowed: an owner-less handle to the caller's point.
  return std::make_shared<Pt>(
      category, std::shared_ptr<point::Point>(std::shared_ptr<void>(), pt));
}

std::shared_ptr<PlInputPt> NewPlPt(
    point::Category category, std::string name,
    const std::map<std::string, std::string, std::less<>>& tags,
    const Map& fields, std::optional<point::SysTime> time) {
  point::KVs kvs;
  kvs.reserve(fields.size() + tags.size());
  for (const auto& [k, v] : fields) {
    point::Value pv;
    if (auto s = PointScalar(v)) {
      pv = std::move(*s);
    } else if (const auto* l = std::get_if<ListRef>(&v); l && *l) {
      // A list of scalars becomes an array; anything deeper no value.
      if (auto list = PointList(**l)) pv = std::move(*list);
    }
    kvs.push_back(point::NewKV(k, std::move(pv)));
  }
  for (const auto& [k, v] : tags) point::SetTag(kvs, k, v);
  std::vector<point::Option> opts = utils::PtCatOption(category);
  if (time) opts.push_back(point::WithTime(*time));
  auto pt = std::make_shared<point::Point>(
      point::NewPoint(std::move(name), std::move(kvs), opts));
  return std::make_shared<Pt>(category, std::move(pt));
}

}  // namespace quorvane::ptinput
