/*
 * Implements the parts of a point that read, edit, print and measure its record. Lookups take the
 * first KV of a key, and the typed getters then test which kind it holds. Bulk edits pass KVs one
 * at a time to the list functions, so each step sees the result of the one before. Two separate
 * estimates measure a point: one adds up the sizes of its contents, the other the heap blocks
 * behind them, by capacity.
 */
#include "src/point/point.h"

#include <fmt/format.h>

#include <algorithm>
#include <ctime>

namespace quorvane::point {
namespace {

// Gives a pointer into the list, or null when the key is missing or its first KV holds another
// kind. A later KV of the same key is not tried, even if its kind would fit.
template <typename Alt>
const Alt* FirstOf(const KVs& kvs, std::string_view key) {
  const Field* f = Get(kvs, key);
  return f ? std::get_if<Alt>(&f->val) : nullptr;
}

// "2006-01-02 15:04:05.999999999 -0700 MST" in the process's local zone.
std::string LocalTimeText(int64_t unix_nano) {
  // Floor division, so that times before the epoch get a positive fraction.
  int64_t sec = unix_nano / 1000000000;
  // Division truncates toward zero, so -1 ns first gives 0 s and -1 ns, which the branch below
  // turns into -1 s and 999999999 ns.
  int64_t nsec = unix_nano % 1000000000;
  if (nsec < 0) {
    nsec += 1000000000;
    --sec;
  }
  const time_t t = static_cast<time_t>(sec);
  struct tm tm {};
  // When the time cannot be broken down, the text is the plain nanosecond count.
  if (localtime_r(&t, &tm) == nullptr) return fmt::format("{}", unix_nano);
  std::string out = fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}",
                                tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (nsec != 0) {
    // Padding to nine digits keeps the leading zeros: 5000000 ns becomes "005000000" and, once
    // trailing zeros are cut, ".005". Whole seconds get no point at all.
    std::string frac = fmt::format("{:09d}", nsec);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  const long off_min = tm.tm_gmtoff / 60;
  // The sign is written separately, since both the quotient and the remainder of a negative number
  // would carry it. An offset of -12600 s is -210 min and prints as "-0330".
  const long abs_min = off_min < 0 ? -off_min : off_min;
  out +=
      fmt::format(" {}{:02d}{:02d} {}", off_min < 0 ? '-' : '+', abs_min / 60,
                  abs_min % 60, tm.tm_zone != nullptr ? tm.tm_zone : "");
  return out;
}

}  // namespace

Value Point::Get(std::string_view key, ValSettings s) const {
  // The qualifier is needed: inside the class, plain `Get` finds the member and hides the free
  // function.
  const Field* f = point::Get(pt_.fields, key);
  return f ? Raw(*f, s) : Value();
}

std::optional<int64_t> Point::GetI(std::string_view key) const {
  // No conversion between kinds: a value stored as unsigned gives nullopt here, even if it would
  // fit.
  const auto* a = FirstOf<Field_I>(pt_.fields, key);
  return a ? std::optional<int64_t>(a->i) : std::nullopt;
}

std::optional<uint64_t> Point::GetU(std::string_view key) const {
  const auto* a = FirstOf<Field_U>(pt_.fields, key);
  return a ? std::optional<uint64_t>(a->u) : std::nullopt;
}

std::optional<double> Point::GetF(std::string_view key) const {
  const auto* a = FirstOf<Field_F>(pt_.fields, key);
  return a ? std::optional<double>(a->f) : std::nullopt;
}

std::optional<bool> Point::GetB(std::string_view key) const {
  const auto* a = FirstOf<Field_B>(pt_.fields, key);
  return a ? std::optional<bool>(a->b) : std::nullopt;
}

std::optional<std::string_view> Point::GetS(std::string_view key) const {
  const auto* a = FirstOf<Field_S>(pt_.fields, key);
  // The view points into the KV's own text, so it must not outlive that KV or a change to it.
  return a ? std::optional<std::string_view>(a->s) : std::nullopt;
}

std::optional<std::string_view> Point::GetD(std::string_view key) const {
  const auto* a = FirstOf<Field_D>(pt_.fields, key);
  if (a == nullptr) return std::nullopt;
  // A bytes field without content gives an empty view, which callers can tell apart from the
  // nullopt of a missing key.
  return a->d ? std::string_view(*a->d) : std::string_view();
}

const Any* Point::GetA(std::string_view key) const {
  const auto* a = FirstOf<Field_A>(pt_.fields, key);
  // Null covers three cases: no such key, another kind, and an array or map field with no Any set.
  return (a && a->a) ? &*a->a : nullptr;
}

std::map<std::string, std::string, std::less<>> Point::MapTags() const {
  std::map<std::string, std::string, std::less<>> out;
  for (const Field& f : pt_.fields) {
    // The last tag of a repeated key wins here, while the lookups by key read the first.
    if (f.is_tag) out.insert_or_assign(f.key, std::string(TagText(f)));
  }
  return out;
}

std::map<std::string, Value, std::less<>> Point::KVMap(ValSettings s) const {
  std::map<std::string, Value, std::less<>> out;
  for (const Field& f : pt_.fields) out.insert_or_assign(f.key, Raw(f, s));
  return out;
}

point::Keys Point::Keys() const {
  point::Keys keys = KeysOf(pt_.fields);
  keys.Sort();
  return keys;
}

void Point::AddKVs(point::KVs kvs) {
  // The list was taken by value, so its KVs can be moved out instead of copied.
  for (Field& kv : kvs) AddKV(pt_.fields, std::move(kv));
}

void Point::MustAddKVs(point::KVs kvs) {
  // With a key repeated in `kvs`, the last value stays: k=1 then k=2 leaves 2, in the place the
  // first one took.
  for (Field& kv : kvs) SetKV(pt_.fields, std::move(kv));
}

void Point::CopyTags(const point::KVs& kvs) {
  // All KVs are turned into tags, whether or not they were tags in the source list.
  for (const Field& kv : kvs) AddTag(kv.key, std::string(TagText(kv)));
}

void Point::CopyField(const point::KVs& kvs, ValSettings s) {
  for (const Field& kv : kvs) Add(kv.key, Raw(kv, s), s);
}

void Point::Reset() {
  // Clearing the flags also drops the checked mark, so a reused point does not pass for one the
  // checker has seen.
  flags_ = 0;
  pt_.name.clear();
  pt_.time = 0;
  pt_.fields.clear();
  pt_.warns.clear();
  pt_.debugs.clear();
}

std::string Point::Pretty() const {
  std::string out = "\n\n";
  out += pt_.name;
  out += "\n-----------\n";
  out += point::Pretty(pt_.fields);
  out += "\n-----------\n";
  // The time appears twice, as local text and as raw nanoseconds; the latter does not depend on
  // the process's zone.
  out += fmt::format("{} | {}", LocalTimeText(pt_.time), pt_.time);
  if (!pt_.warns.empty()) {
    out += "\n-----------";
    for (const Warn& w : pt_.warns) {
      out += fmt::format("\n[W] {}: {}", w.type, w.msg);
    }
  }
  // Debug lines have no rule above them, so without warnings they follow the time line directly.
  for (const Debug& d : pt_.debugs) out += fmt::format("\n[D] {}", d.info);
  return out;
}

std::string Point::WarnsPretty() const {
  std::string out;
  for (size_t i = 0; i < pt_.warns.size(); ++i) {
    if (i > 0) out += '\n';
    out += pt_.warns[i].String();
  }
  return out;
}

size_t Point::Size() const {
  // Counts contents, with a flat 13 bytes per field. A point "m" with one integer field "k" and no
  // unit or description gives 1 + 1 + 13 + 8 = 23.
  size_t n = pt_.name.size();
  for (const Field& f : pt_.fields) {
    n += f.key.size() + f.unit.size() + f.description.size() + 13;
    n += std::visit(
        [](const auto& x) -> size_t {
          using T = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<T, Field_I> ||
                        std::is_same_v<T, Field_U> ||
                        std::is_same_v<T, Field_F>) {
            return 8;
          } else if constexpr (std::is_same_v<T, Field_B>) {
            return 1;
          } else if constexpr (std::is_same_v<T, Field_S>) {
            return x.s.size();
          } else if constexpr (std::is_same_v<T, Field_D>) {
            return x.d ? x.d->size() : 0;
          } else if constexpr (std::is_same_v<T, Field_A>) {
            return x.a ? x.a->type_url.size() + x.a->value.size() : 0;
          } else {
            return 0;
          }
        },
        f.val);
  }
  for (const Warn& w : pt_.warns) n += w.type.size() + w.msg.size();
  for (const Debug& d : pt_.debugs) n += d.info.size();
  return n;
}

namespace {

// A heap block as the allocator hands it out: the request and its header.
constexpr size_t kBlockOverhead = 16;

// Capacity counts rather than size, as a shortened text keeps its block. Capacity 15 costs
// nothing; capacity 30 costs 30 + 1 for the terminator + 16 = 47.
size_t TextHeap(const std::string& s) {
  // Short texts live inside the string object.
  return s.capacity() > 15 ? s.capacity() + 1 + kBlockOverhead : 0;
}

template <typename T>
size_t ListHeap(const std::vector<T>& v) {
  // Covers the element objects themselves, spare slots included, so callers add just the blocks
  // those elements point to.
  return v.capacity() == 0 ? 0 : v.capacity() * sizeof(T) + kBlockOverhead;
}

size_t BoxedHeap(const base::BoxedString& s) {
  // A non-empty boxed text costs a block for the string object and, when long, a second one for
  // its characters.
  return s.empty() ? 0 : sizeof(std::string) + kBlockOverhead + TextHeap(s);
}

}  // namespace

size_t Point::MemoryUsage() const {
  // After a Reset this sum still counts the lists' storage, because clearing a vector keeps its
  // capacity.
  size_t n = TextHeap(pt_.name) + ListHeap(pt_.fields) + ListHeap(pt_.warns) +
             ListHeap(pt_.debugs);
  for (const Field& f : pt_.fields) {
    n += TextHeap(f.key) + BoxedHeap(f.unit) + BoxedHeap(f.description);
    n += std::visit(
        [](const auto& x) -> size_t {
          using T = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<T, Field_S>) {
            return TextHeap(x.s);
          } else if constexpr (std::is_same_v<T, Field_D>) {
            return x.d ? sizeof(std::string) + kBlockOverhead + TextHeap(*x.d)
                       : 0;
          } else if constexpr (std::is_same_v<T, Field_A>) {
            // Counts `unknown` too, which Size leaves out.
            return x.a ? sizeof(Any) + kBlockOverhead +
                             TextHeap(x.a->type_url) + TextHeap(x.a->value) +
                             TextHeap(x.a->unknown)
                       : 0;
          } else {
            // Numbers and bools live inside the field object, which ListHeap has already counted.
            return 0;
          }
        },
        f.val);
  }
  for (const Warn& w : pt_.warns) n += TextHeap(w.type) + TextHeap(w.msg);
  for (const Debug& d : pt_.debugs) n += TextHeap(d.info);
  return n;
}

}  // namespace quorvane::point
