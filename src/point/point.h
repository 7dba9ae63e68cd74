#pragma once

// `Point`: one data point, a thin wrapper around its protobuf record
// `PBPoint` plus a flag word.
//
// Thread-safety: not synchronised; one thread works on a point at a time.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/point/key.h"
#include "src/point/kvs.h"
#include "src/point/point_pb.h"
#include "src/point/val.h"

namespace quorvane::point {

// Bit numbers of the flag word.
inline constexpr unsigned kFlagProtobuf = 2;  // value 4: protobuf-backed
inline constexpr unsigned kFlagChecked = 4;   // value 16: checker ran

// Nanoseconds since the Unix epoch.
using SysTime = std::chrono::sys_time<std::chrono::nanoseconds>;

// Options of a point comparison, applied in order to a fresh record.
struct EqOpt {
  bool with_measurement = true;
  std::vector<std::string> exclude_keys;  // "time" leaves out the times
};
using EqualOption = std::function<void(EqOpt&)>;

// The names are not compared.
EqualOption EqualWithoutMeasurement();
// These keys are left out of the comparison (and the count tests skipped).
EqualOption EqualWithExcludeKeys(std::vector<std::string> keys);

class Point {
 public:
  Point() = default;
  explicit Point(point::PBPoint pt) : pt_(std::move(pt)) {}

  // Flag bits 0..63; larger numbers test false and change nothing.
  bool HasFlag(unsigned n) const { return n < 64 && (flags_ >> n) & 1; }
  void SetFlag(unsigned n) {
    if (n < 64) flags_ |= uint64_t{1} << n;
  }
  void ClearFlag(unsigned n) {
    if (n < 64) flags_ &= ~(uint64_t{1} << n);
  }
  uint64_t flags() const { return flags_; }

  const std::string& Name() const { return pt_.name; }
  // The time; shown in the process's local zone by `Pretty`.
  SysTime Time() const { return SysTime(std::chrono::nanoseconds(pt_.time)); }
  int64_t UnixNano() const { return pt_.time; }

  // The point's own list, record and warnings: a change made through them is
  // a change of the point.
  point::KVs& KVs() { return pt_.fields; }
  const point::KVs& KVs() const { return pt_.fields; }
  point::PBPoint& PBPoint() { return pt_; }
  const point::PBPoint& PBPoint() const { return pt_; }
  std::vector<Warn>& Warns() { return pt_.warns; }
  const std::vector<Warn>& Warns() const { return pt_.warns; }

  // Copies of the tags or fields, in list order.
  point::KVs Tags() const { return point::Tags(pt_.fields); }
  point::KVs Fields() const { return point::Fields(pt_.fields); }

  // `Raw` of the first KV of the key; null when there is none.
  Value Get(std::string_view key, ValSettings s = ValSettings::Current()) const;
  // The value when the first KV of the key holds that kind, else nullopt.
  // GetS also reads tags. GetD views the point's own bytes.
  std::optional<int64_t> GetI(std::string_view key) const;
  std::optional<uint64_t> GetU(std::string_view key) const;
  std::optional<double> GetF(std::string_view key) const;
  std::optional<bool> GetB(std::string_view key) const;
  std::optional<std::string_view> GetS(std::string_view key) const;
  std::optional<std::string_view> GetD(std::string_view key) const;
  // The point's own Any, or nullptr.
  const Any* GetA(std::string_view key) const;
  std::string_view GetTag(std::string_view key) const {
    return point::GetTag(pt_.fields, key);
  }

  // Tag key to text (empty when not text); a later tag overwrites.
  std::map<std::string, std::string, std::less<>> MapTags() const;
  // Key to `Raw` of every KV, tags included; a later KV overwrites.
  std::map<std::string, Value, std::less<>> KVMap(
      ValSettings s = ValSettings::Current()) const;
  std::map<std::string, Value, std::less<>> InfluxFields(
      ValSettings s = ValSettings::Current()) const {
    return point::InfluxFields(pt_.fields, s);
  }
  // `KeysOf` the list, sorted by key.
  point::Keys Keys() const;

  // Editing; each works on the point's own list.
  void Add(std::string key, Value v, ValSettings s = ValSettings::Current()) {
    point::Add(pt_.fields, std::move(key), std::move(v), {}, s);
  }
  void Set(std::string key, Value v, ValSettings s = ValSettings::Current()) {
    point::Set(pt_.fields, std::move(key), std::move(v), {}, s);
  }
  void MustAdd(std::string key, Value v,
               ValSettings s = ValSettings::Current()) {
    Set(std::move(key), std::move(v), s);
  }
  void AddTag(std::string key, std::string text) {
    point::AddTag(pt_.fields, std::move(key), std::move(text));
  }
  void SetTag(std::string key, std::string text) {
    point::SetTag(pt_.fields, std::move(key), std::move(text));
  }
  void Del(std::string_view key) { point::Del(pt_.fields, key); }
  // Each KV is appended unless its key is present (earlier ones of the same
  // call included). SetKVs is the same: present keys stay.
  void AddKVs(point::KVs kvs);
  void SetKVs(point::KVs kvs) { AddKVs(std::move(kvs)); }
  // Each KV replaces the first of its key in place, or is appended.
  void MustAddKVs(point::KVs kvs);
  // AddTag of each KV's key and text (empty when not text).
  void CopyTags(const point::KVs& kvs);
  // Add of each KV's key and raw value, without unit, type or tag mark.
  void CopyField(const point::KVs& kvs, ValSettings s = ValSettings::Current());
  void AddDebug(Debug d) { pt_.debugs.push_back(std::move(d)); }
  void SetName(std::string name) { pt_.name = std::move(name); }
  void SetTime(SysTime t) { pt_.time = t.time_since_epoch().count(); }

  // Clears the flags, the name and the time, and empties the lists while
  // keeping their storage.
  void Reset();

  // Text forms for logs: see point.cc for the layout.
  std::string Pretty() const;
  std::string WarnsPretty() const;

  // Approximate size in bytes for batching, computed without encoding.
  size_t Size() const;
  // Approximate bytes of memory the point holds beyond `sizeof(Point)`:
  // the heap blocks of its lists and texts, with the allocator's overhead.
  // For bounding what a decoder builds; not exact.
  size_t MemoryUsage() const;
  // Exact length of the protobuf encoding of the record.
  size_t PBSize() const { return pt_.Size(); }

  // Comparison: (equal, reason for the first difference).
  std::pair<bool, std::string> EqualWithReason(
      const Point* other, std::initializer_list<EqualOption> opts = {}) const;
  bool Equal(const Point* other,
             std::initializer_list<EqualOption> opts = {}) const {
    return EqualWithReason(other, opts).first;
  }

  // The name followed by each tag's key and text in key order, no
  // separators.
  std::string IdentityText() const;
  // Lower-case hexadecimal digests of the identity text.
  std::string MD5() const;
  std::string Sha256() const;
  // One MD5 per field, in list order, of the identity text and the key.
  std::vector<std::string> TimeSeriesHash() const;

 private:
  uint64_t flags_ = 0;
  point::PBPoint pt_;
};

}  // namespace quorvane::point
