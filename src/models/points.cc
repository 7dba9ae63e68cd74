/*
 * Keeps a data point as text and decodes it on demand. A Point's key and fields are views, either
 * into a buffer the caller keeps alive or into strings held by shared owners beside them. Readers
 * such as Name, Tags and Fields decode from those views and store the result in a lazily made
 * cache, so code that replaces the key must bring the cached name and tags in line. Field text is
 * decoded through FieldIterator and tags through WalkTags. NewPoint goes the other way and builds
 * owned text from separate values after checking them.
 */
#include "src/models/points.h"

#include <fmt/format.h>

#include <atomic>
#include <cmath>
#include <optional>

#include "src/base/hash.h"
#include "src/base/strconv.h"
#include "src/escape/bytes.h"
#include "src/models/scan.h"

namespace quorvane::models {
namespace {

// Length of v in decimal, minus sign included: -15 starts at 2 for the sign and first digit and
// ends at 3. Negating in unsigned arithmetic keeps the lowest int64 from overflowing.
size_t DecimalDigits(int64_t v) {
  uint64_t u = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  size_t n = v < 0 ? 2 : 1;
  while (u >= 10) {
    u /= 10;
    ++n;
  }
  return n;
}

// Writes the most significant byte first, so 261 becomes 00 00 01 05; ReadU32 relies on this
// order.
void AppendU32(std::string* out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) {
    out->push_back(static_cast<char>((v >> shift) & 0xff));
  }
}

// The caller must have checked that b holds four bytes. The cast to unsigned char keeps bytes
// above 0x7f from being sign-extended into the higher bits.
uint32_t ReadU32(std::string_view b) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(b[i]);
  return v;
}

// Calls `fn(key, value)` per tag of a series key (see ForEachTag).
template <typename Fn>
void WalkTags(std::string_view key, Fn&& fn) {
  // In "cpu,a=1,b=2" the first comma is at 3, so the walk starts at 4, finds '=' at 5 and the next
  // comma at 7, passes on a and 1, and goes on at 8. Nothing is reported when the key has no
  // measurement or no tags.
  if (key.empty()) return;
  size_t i = ScanTo(key, 0, ',');
  if (i == 0 || i >= key.size()) return;
  // Unescaping makes copies, so it is done only when the key contains a backslash. Those copies
  // last for one call, which means fn must copy whatever it wants to keep.
  bool has_escape = key.find('\\') != std::string_view::npos;
  size_t pos = i + 1;
  while (pos < key.size()) {
    size_t eq = ScanTo(key, pos, '=');
    // A tag without '=' ends the walk, whereas a tag with an empty value is only passed over.
    if (eq >= key.size()) return;
    size_t end = ScanTo(key, eq + 1, ',');
    std::string_view k = key.substr(pos, eq - pos);
    std::string_view v = key.substr(eq + 1, end - eq - 1);
    pos = end + 1;
    if (v.empty()) continue;
    if (has_escape) {
      std::string uk = UnescapeTag(k);
      std::string uv = UnescapeTag(v);
      // fn returns false to stop the walk early.
      if (!fn(std::string_view(uk), std::string_view(uv))) return;
    } else if (!fn(k, v)) {
      return;
    }
  }
}

}  // namespace

namespace {

// Decodes the field `it` stands on and hands it to `fn`: passed over when
// it has no key or an empty value.
base::Error DecodeCurrentField(
    const FieldIterator& it,
    const std::function<void(std::string_view, FieldValue&&)>& fn) {
  {
    std::string_view key = it.FieldKey();
    if (key.empty()) return {};
    // Adds the field key to the message and keeps the original error wrapped inside, so callers
    // can still match on it.
    auto fail = [&](const base::Error& err) {
      return base::Error::Wrap(
          fmt::format("unable to unmarshal field {}: {}", key, err.message()),
          err);
    };
    FieldValue value;
    // A new field type needs its own case here; without one, fn would receive a default-made
    // value.
    switch (it.Type()) {
      case FieldType::kEmpty:
        return {};
      case FieldType::kInteger: {
        auto r = it.IntegerValue();
        if (!r.ok()) return fail(r.error());
        value = *r;
        break;
      }
      case FieldType::kUnsigned: {
        auto r = it.UnsignedValue();
        if (!r.ok()) return fail(r.error());
        value = *r;
        break;
      }
      case FieldType::kFloat: {
        auto r = it.FloatValue();
        if (!r.ok()) return fail(r.error());
        value = *r;
        break;
      }
      case FieldType::kBoolean: {
        auto r = it.BooleanValue();
        if (!r.ok()) return fail(r.error());
        value = *r;
        break;
      }
      case FieldType::kString:
        value = it.StringValue();
        break;
      case FieldType::kIntegerArray: {
        auto r = it.IntegerArrayValue();
        if (!r.ok()) return fail(r.error());
        value = std::move(*r);
        break;
      }
      case FieldType::kUnsignedArray: {
        auto r = it.UnsignedArrayValue();
        if (!r.ok()) return fail(r.error());
        value = std::move(*r);
        break;
      }
      case FieldType::kFloatArray: {
        auto r = it.FloatArrayValue();
        if (!r.ok()) return fail(r.error());
        value = std::move(*r);
        break;
      }
      case FieldType::kBooleanArray: {
        auto r = it.BooleanArrayValue();
        if (!r.ok()) return fail(r.error());
        value = std::move(*r);
        break;
      }
      case FieldType::kStringArray:
        value = it.StringArrayValue();
        break;
      case FieldType::kBinary: {
        auto r = it.BinaryValue();
        if (!r.ok()) {
          return base::Error::Wrap(
              fmt::format("unable to unmarshal binary field {}: {}", key,
                          r.error().message()),
              r.error());
        }
        // The Bytes wrapper marks the decoded data as binary, apart from plain string values.
        value = Bytes{std::move(*r)};
        break;
      }
      case FieldType::kBinaryArray: {
        auto r = it.BinaryArrayValue();
        if (!r.ok()) {
          return base::Error::Wrap(
              fmt::format("unable to unmarshal binary array field {}: {}", key,
                          r.error().message()),
              r.error());
        }
        value = std::move(*r);
        break;
      }
    }
    fn(key, std::move(value));
  }
  return {};
}

}  // namespace

// Stops at the first field that fails to decode. Fields before it have already been handed to fn,
// so a caller that collects them must discard its partial result.
base::Error ForEachFieldValue(
    std::string_view text,
    const std::function<void(std::string_view, FieldValue&&)>& fn) {
  FieldIterator it(text);
  while (it.Next()) QV_RETURN_IF_ERROR(DecodeCurrentField(it, fn));
  return {};
}

base::Error ForEachFieldValue(
    std::span<const RawKV> fields,
    const std::function<void(std::string_view, FieldValue&&)>& fn) {
  // One iterator is reused for all pairs; Set points it at a key and value that were already
  // split, so no text is scanned for separators.
  FieldIterator it;
  for (const RawKV& f : fields) {
    it.Set(f.key, f.value);
    QV_RETURN_IF_ERROR(DecodeCurrentField(it, fn));
  }
  return {};
}

namespace {

base::Result<Fields> DecodeFields(std::string_view text) {
  Fields out;
  QV_RETURN_IF_ERROR(
      ForEachFieldValue(text, [&out](std::string_view key, FieldValue&& value) {
        // The key is copied because it is only a view. A repeated field keeps its last value:
        // "v=1,v=2" gives v=2.
        out.insert_or_assign(std::string(key), std::move(value));
      }));
  return out;
}

// Process-wide and off at the start. Relaxed ordering is enough because no other data is published
// through the flag.
std::atomic<bool> g_uint_support{false};

}  // namespace

std::string KeyMeasurement(std::string_view key) {
  return escape::Unescape(key.substr(0, ScanTo(key, 0, ',')));
}

void ForEachKeyTag(
    std::string_view key,
    const std::function<bool(std::string_view, std::string_view)>& fn) {
  WalkTags(key, fn);
}

void EnableUintSupport() {
  g_uint_support.store(true, std::memory_order_relaxed);
}
bool UintSupportEnabled() {
  return g_uint_support.load(std::memory_order_relaxed);
}

// Values decoded from a point's text, each filled on first use. They must match key_ and fields_,
// so a change to the key has to reset or replace name and tags.
struct Point::Cache {
  std::optional<models::Fields> fields;
  std::optional<std::string> name;
  std::optional<models::Tags> tags;
  models::FieldIterator it;
};

// Defaulted below Cache because destroying the cache needs its complete type.
Point::Point() = default;
Point::~Point() = default;
Point::Point(Point&&) noexcept = default;
Point& Point::operator=(Point&&) noexcept = default;

// The copy shares the owned strings, so its views stay valid without copying text. The cache is
// duplicated, which keeps later changes to one point out of the other. Views without an owner
// still depend on the caller's buffer.
Point::Point(const Point& other)
    : time_(other.time_),
      key_(other.key_),
      fields_(other.fields_),
      ts_(other.ts_),
      key_owner_(other.key_owner_),
      fields_owner_(other.fields_owner_),
      cache_(other.cache_ ? std::make_unique<Cache>(*other.cache_) : nullptr) {}

Point& Point::operator=(const Point& other) {
  if (this != &other) *this = Point(other);
  return *this;
}

// Takes views without copying. A null key_owner means the key lies in the caller's buffer; fields
// and ts get no owner here, so their memory must outlive the point unless the caller sets one, as
// Split does.
Point Point::FromParsed(std::string_view key,
                        std::shared_ptr<const std::string> key_owner,
                        std::string_view fields, std::string_view ts,
                        models::Time time) {
  Point p;
  p.key_ = key;
  p.key_owner_ = std::move(key_owner);
  p.fields_ = fields;
  p.ts_ = ts;
  p.time_ = time;
  return p;
}

Point Point::FromOwned(std::shared_ptr<const std::string> key,
                       std::shared_ptr<const std::string> fields,
                       models::Time time) {
  Point p;
  // Both views are taken before the owners are moved; after the moves, key and fields would be
  // null.
  p.key_ = *key;
  p.fields_ = *fields;
  p.key_owner_ = std::move(key);
  p.fields_owner_ = std::move(fields);
  p.time_ = time;
  return p;
}

// Called from const readers, yet it may create the cache. Threads sharing one Point therefore need
// their own locking even for reads.
Point::Cache& Point::cache() const {
  if (!cache_) cache_ = std::make_unique<Cache>();
  return *cache_;
}

// Leaves the cache alone; each caller must update the name or tags it has changed.
void Point::SetOwnedKey(std::string key) {
  key_owner_ = std::make_shared<const std::string>(std::move(key));
  key_ = *key_owner_;
}

const std::string& Point::Name() const {
  Cache& c = cache();
  if (!c.name) c.name = KeyMeasurement(key_);
  return *c.name;
}

void Point::SetName(std::string_view name) {
  models::Tags tags = Tags();
  SetOwnedKey(MakeKey(name, tags));
  // The tags are unchanged, so only the name is dropped. This comes after MakeKey has finished
  // with the name argument, which may refer to the cached string.
  cache().name.reset();
}

void Point::SetPrecision(std::string_view precision) {
  time_ = TruncateForPrecision(time_, precision);
}

const models::Tags& Point::Tags() const {
  Cache& c = cache();
  if (!c.tags) {
    models::Tags tags;
    size_t commas = 0;
    // An upper bound for the number of tags, since escaped commas are counted as well.
    for (char ch : key_) commas += ch == ',';
    tags.reserve(commas);
    WalkTags(key_, [&](std::string_view k, std::string_view v) {
      tags.push_back({std::string(k), std::string(v)});
      return true;
    });
    c.tags = std::move(tags);
  }
  return *c.tags;
}

void Point::ForEachTag(
    const std::function<bool(std::string_view, std::string_view)>& fn) const {
  WalkTags(key_, fn);
}

bool Point::HasTag(std::string_view key) const {
  if (key_.empty()) return false;
  bool found = false;
  WalkTags(key_, [&](std::string_view k, std::string_view) {
    found = k == key;
    // Ends the walk at the first match. A tag with an empty value is not found, because WalkTags
    // passes over it.
    return !found;
  });
  return found;
}

// The measurement stays, so the cached name remains valid and only the tags are replaced.
void Point::SetTags(const models::Tags& tags) {
  std::string key;
  AppendMakeKey(&key, Name(), tags);
  SetOwnedKey(std::move(key));
  cache().tags = tags;
}

void Point::AddTag(std::string_view key, std::string_view value) {
  models::Tags tags = Tags();
  tags.push_back({std::string(key), std::string(value)});
  // Sorted before the key is rebuilt, so the key text and the cached tags agree on the order.
  tags.Sort();
  SetOwnedKey(MakeKey(Name(), tags));
  cache().tags = std::move(tags);
}

// A failed decode is not stored, so the next call decodes again and returns the error again. On
// success the pointer refers to the cache and is good only as long as the point keeps it.
base::Result<const models::Fields*> Point::Fields() const {
  Cache& c = cache();
  if (!c.fields) {
    auto r = DecodeFields(fields_);
    if (!r.ok()) return r.error();
    c.fields = std::move(*r);
  }
  return &*c.fields;
}

// Each point has a single iterator, and every call rewinds it, so two walks over the same point
// cannot be nested.
models::FieldIterator& Point::FieldIterator() {
  models::FieldIterator& it = cache().it;
  it.Reset(fields_);
  return it;
}

std::string Point::String() const {
  std::string out;
  AppendString(&out);
  return out;
}

void Point::AppendString(std::string* dst) const {
  dst->reserve(dst->size() + StringSize());
  dst->append(key_);
  dst->push_back(' ');
  dst->append(fields_);
  // Prints the nanosecond time, not the timestamp text that was parsed: "cpu v=1 1" read in
  // seconds comes out as "cpu v=1 1000000000".
  if (!time_.IsZero()) {
    dst->push_back(' ');
    dst->append(base::FormatInt(time_.UnixNano()));
  }
}

// Must count exactly what AppendString writes, since Split compares it with its limit. For "cpu
// v=1 1000" that is 3 + 3 + 1, then 1 + 4, giving 12.
size_t Point::StringSize() const {
  size_t n = key_.size() + fields_.size() + 1;
  if (!time_.IsZero()) n += 1 + DecimalDigits(time_.UnixNano());
  return n;
}

std::string Point::PrecisionString(std::string_view precision) const {
  if (time_.IsZero()) return fmt::format("{} {}", key_, fields_);
  // Integer division drops the remainder: with a multiplier of 1000000000, 1999999999 prints as 1.
  return fmt::format("{} {} {}", key_, fields_,
                     time_.UnixNano() / PrecisionMultiplier(precision));
}

// Rounds the time to d but still prints it in nanoseconds, unlike PrecisionString.
std::string Point::RoundedString(std::chrono::nanoseconds d) const {
  if (time_.IsZero()) return fmt::format("{} {}", key_, fields_);
  return fmt::format("{} {} {}", key_, fields_, time_.Round(d).UnixNano());
}

// Layout is key length, key, fields length, fields, then the time, with both lengths written by
// AppendU32. For "cpu" and "v=1" the time starts at byte 14. The original timestamp text is not
// stored.
base::Result<std::string> Point::MarshalBinary() const {
  if (fields_.empty()) return ErrPointWithoutFields;
  std::string out;
  out.reserve(8 + key_.size() + fields_.size() + 13);
  AppendU32(&out, static_cast<uint32_t>(key_.size()));
  out.append(key_);
  AppendU32(&out, static_cast<uint32_t>(fields_.size()));
  out.append(fields_);
  time_.AppendBinary(&out);
  return out;
}

// Each length is checked against the remaining bytes before it is used. The point ends up viewing
// b, so that memory must outlive it. The field text is not decoded here; errors in it surface in
// Fields.
base::Error Point::UnmarshalBinary(std::string_view b) {
  if (b.size() < 4) return ErrShortBuffer;
  size_t n = ReadU32(b);
  b.remove_prefix(4);
  if (b.size() < n) return ErrShortBuffer;
  std::string_view key = b.substr(0, n);
  b.remove_prefix(n);
  if (b.size() < 4) return ErrShortBuffer;
  n = ReadU32(b);
  b.remove_prefix(4);
  if (b.size() < n) return ErrShortBuffer;
  std::string_view fields = b.substr(0, n);
  b.remove_prefix(n);
  // The point is replaced only after the time has been read, so a failure leaves it unchanged. The
  // replacement has no cache, which also discards values decoded from the old text.
  QV_ASSIGN_OR_RETURN(models::Time t, models::Time::FromBinary(b));
  *this = FromParsed(key, nullptr, fields, {}, t);
  return {};
}

// Only the key is hashed, so points that differ just in fields or time share an ID.
uint64_t Point::HashID() const { return base::Fnv1a64(key_); }

std::vector<Point> Point::Split(size_t size) const {
  if (time_.IsZero() || StringSize() <= size) return {*this};
  // Room for field text after the key, the time and two spaces. It is signed because a long key
  // can push it below zero, in which case each field gets its own piece.
  int64_t budget = static_cast<int64_t>(size) -
                   static_cast<int64_t>(key_.size()) -
                   static_cast<int64_t>(DecimalDigits(time_.UnixNano())) - 2;
  std::vector<Point> out;
  auto piece = [&](size_t from, size_t to) {
    Point p = FromParsed(key_, key_owner_, fields_.substr(from, to - from), {},
                         time_);
    // Shares ownership of the field text; without it the pieces could outlive the string they
    // view.
    p.fields_owner_ = fields_owner_;
    out.push_back(std::move(p));
  };
  size_t group = 0;
  size_t pos = 0;
  while (pos < fields_.size()) {
    size_t eq = ScanTo(fields_, pos, '=');
    if (eq + 1 >= fields_.size()) break;
    size_t end = ScanFieldValue(fields_, eq + 1);
    // With key "cpu", fields "a=1,b=2,c=3", time 1000 and size 16 the budget is 7: "a=1,b=2" just
    // fits, and "c=3" opens a new piece. The first test keeps a field larger than the budget
    // whole, so its piece may exceed size.
    if (pos != group && static_cast<int64_t>(end - group) > budget) {
      // Ends one before pos to leave out the comma between the two pieces.
      piece(group, pos - 1);
      group = pos;
    }
    pos = end + 1;
  }
  piece(group, fields_.size());
  return out;
}

std::string MakeKey(std::string_view name, const Tags& tags) {
  std::string out;
  AppendMakeKey(&out, name, tags);
  return out;
}

void AppendMakeKey(std::string* dst, std::string_view name, const Tags& tags) {
  // Unescaping first keeps a name that is already escaped from being escaped twice.
  dst->append(EscapeMeasurement(UnescapeMeasurement(name)));
  tags.AppendHashKey(dst);
}

base::Result<Point> NewPoint(std::string_view measurement, const Tags& tags,
                             const Fields& fields, Time time) {
  if (fields.empty()) return ErrPointWithoutFields;
  // A zero time means no timestamp and skips the range check.
  if (!time.IsZero()) QV_RETURN_IF_ERROR(CheckTime(time));
  for (const auto& [name, value] : fields) {
    double f = 0;
    bool is_float = false;
    if (const double* d = std::get_if<double>(&value.variant())) {
      f = *d;
      is_float = true;
    } else if (const float* g = std::get_if<float>(&value.variant())) {
      f = *g;
      is_float = true;
    }
    if (is_float && std::isinf(f)) {
      return base::Error::New(
          fmt::format("+/-Inf is an unsupported value for field {}", name));
    }
    if (is_float && std::isnan(f)) {
      return base::Error::New(
          fmt::format("NaN is an unsupported value for field {}", name));
    }
    if (name.empty()) return ErrEmptyFieldName;
  }
  std::string key = MakeKey(measurement, tags);
  for (const auto& [name, value] : fields) {
    // The same sum the parser limits: a key of 65530 bytes with a two-byte field name gives 65536,
    // one over the maximum.
    size_t n = key.size() + 4 + name.size();
    if (n > kMaxKeyLength) {
      return base::Error::New(
          fmt::format("max key length exceeded: {} > {}", n, kMaxKeyLength));
    }
  }
  QV_ASSIGN_OR_RETURN(std::string text, MarshalBinary(fields));
  // Both texts go into shared strings, so the new point does not depend on the arguments staying
  // alive.
  auto key_owner = std::make_shared<const std::string>(std::move(key));
  auto fields_owner = std::make_shared<const std::string>(std::move(text));
  return Point::FromOwned(std::move(key_owner), std::move(fields_owner), time);
}

}  // namespace quorvane::models
