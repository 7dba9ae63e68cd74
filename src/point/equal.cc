// Point comparison and identity digests.

#include <fmt/format.h>

#include <algorithm>

#include "src/base/crypto.h"
#include "src/base/strconv.h"
#include "src/point/point.h"

namespace quorvane::point {
namespace {

// The same key list serves tags, fields and, under the key "time", the timestamp.
bool Excluded(const EqOpt& opt, std::string_view key) {
  return std::find(opt.exclude_keys.begin(), opt.exclude_keys.end(), key) !=
         opt.exclude_keys.end();
}

// The reason for the first difference of list `a` (from this point) with
// list `b`; empty when none.
std::string DiffKVs(const KVs& a, const KVs& b, const EqOpt& opt) {
  // Any exclusion turns the count check off. The loop walks only `a`, so extra entries of `b` then
  // go unnoticed.
  if (opt.exclude_keys.empty() && a.size() != b.size()) {
    return fmt::format("count not equal({} <> {})", a.size(), b.size());
  }
  for (const Field& kv : a) {
    if (Excluded(opt, kv.key)) continue;
    const Field* other = Get(b, kv.key);
    if (other == nullptr) return fmt::format("{} not exists", kv.key);
    // Values are compared by their text, which includes the unit; NaN therefore equals NaN, while
    // 0.0 and -0.0 differ.
    std::string mine = kv.String();
    std::string theirs = other->String();
    if (mine != theirs) {
      return fmt::format("{} value not deep equal({} <> {})",
                         base::Quote(kv.key), mine, theirs);
    }
  }
  return {};
}

}  // namespace

EqualOption EqualWithoutMeasurement() {
  return [](EqOpt& o) { o.with_measurement = false; };
}

EqualOption EqualWithExcludeKeys(std::vector<std::string> keys) {
  return [keys = std::move(keys)](EqOpt& o) {
    // Appends, so several such options add up.
    o.exclude_keys.insert(o.exclude_keys.end(), keys.begin(), keys.end());
  };
}

std::pair<bool, std::string> Point::EqualWithReason(
    const Point* other, std::initializer_list<EqualOption> opts) const {
  if (other == nullptr) return {false, "empty point"};
  EqOpt opt;
  for (const EqualOption& o : opts) {
    // Calling an empty std::function would throw, so empty options are skipped.
    if (o) o(opt);
  }
  // Tags and fields are compared as separate lists, so a tag never matches a field with the same
  // key.
  const point::KVs my_tags = Tags(), my_fields = Fields();
  const point::KVs their_tags = other->Tags(), their_fields = other->Fields();

  if (!Excluded(opt, "time") && pt_.time != other->pt_.time) {
    return {false, fmt::format("timestamp not equal({} <> {})", pt_.time,
                               other->pt_.time)};
  }
  if (opt.with_measurement && pt_.name != other->pt_.name) {
    return {false, fmt::format("measurement not equla({} <> {})", pt_.name,
                               other->pt_.name)};
  }
  // Runs before the field check, so a differing tag count is reported ahead of any field
  // difference.
  if (opt.exclude_keys.empty() && my_tags.size() != their_tags.size()) {
    return {false, fmt::format("tag count not equal({} <> {})", my_tags.size(),
                               their_tags.size())};
  }
  if (std::string r = DiffKVs(my_fields, their_fields, opt); !r.empty()) {
    return {false, "field: " + r};
  }
  if (std::string r = DiffKVs(my_tags, their_tags, opt); !r.empty()) {
    return {false, "tag: " + r};
  }
  return {true, ""};
}

// Joins the name with each tag's key and text, sorted by key and without separators: cpu with
// host=a gives `cpuhosta`. Time and fields stay out, so points of one series share the text.
// Changing this form changes every digest below.
std::string Point::IdentityText() const {
  std::vector<const Field*> tags;
  size_t len = pt_.name.size();
  for (const Field& f : pt_.fields) {
    if (!f.is_tag) continue;
    tags.push_back(&f);
    len += f.key.size() + TagText(f).size();
  }
  // Sorts pointers, leaving the point's own order alone; stable, so tags with equal keys keep
  // their relative order.
  std::stable_sort(
      tags.begin(), tags.end(),
      [](const Field* a, const Field* b) { return a->key < b->key; });
  std::string out;
  out.reserve(len);
  out += pt_.name;
  for (const Field* f : tags) {
    out += f->key;
    out += TagText(*f);
  }
  return out;
}

std::string Point::MD5() const {
  return base::DigestHex(base::Digest::kMd5, IdentityText());
}

std::string Point::Sha256() const {
  return base::DigestHex(base::Digest::kSha256, IdentityText());
}

// Gives one MD5 per field, in list order, over the identity text followed by the field's key; a
// point without fields gives an empty list.
std::vector<std::string> Point::TimeSeriesHash() const {
  const std::string id = IdentityText();
  std::vector<std::string> out;
  std::string buf;
  for (const Field& f : pt_.fields) {
    if (f.is_tag) continue;
    // Starts again from the identity text, dropping the previous field's key but reusing the
    // buffer.
    buf.assign(id);
    buf += f.key;
    out.push_back(base::DigestHex(base::Digest::kMd5, buf));
  }
  return out;
}

}  // namespace quorvane::point
