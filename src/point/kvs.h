#pragma once

// Key/value lists: the ordered tags and fields of a point.
//
// A `KVs` list holds its `Field` records by value. Reading operations that
// hand out a record (`Get`) give a pointer into the list, valid until the
// list changes; `Tags` and `Fields` give new lists of copies, so a change to
// the point goes through the point's own list (`Point::KVs`) or its editing
// operations.
//
// Adding operations keep the first KV of a key; replacing operations replace
// the first KV of the key in its place. Key comparison is exact, byte for
// byte; every search starts at the front.
//
// Thread-safety: not synchronised; one thread works on a list at a time.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/point/key.h"
#include "src/point/point_pb.h"
#include "src/point/val.h"

namespace quorvane::point {

using KVs = std::vector<Field>;

// An option of one new KV, applied after its value is set.
using KVOption = std::function<void(Field&)>;

// Marks the KV as a tag (or not), but only when its value is text.
KVOption WithKVTagSet(bool on);
KVOption WithKVUnit(std::string unit);
KVOption WithKVDesc(std::string desc);

// The field value as a plain value: I as int64, U as uint64, F as double,
// B as bool, D as Bytes, S as text, A as the list or dict `AnyRaw` unpacks.
// Null when the field has no value or the Any fails to unpack.
Value Raw(const Field& f, ValSettings s = ValSettings::Current());

// The tag's text; empty when the value is not text.
std::string_view TagText(const Field& f);

// A new KV: the key, the value in its field form (no value when it has
// none), then the options in order (empty ones passed over).
Field NewKV(std::string key, Value v, std::initializer_list<KVOption> opts = {},
            ValSettings s = ValSettings::Current());
// One KV per entry, in key order.
KVs NewKVs(const Dict& fields, ValSettings s = ValSettings::Current());
// One tag per entry, in key order.
KVs NewTags(const std::map<std::string, std::string, std::less<>>& tags);

// Sort order of a list: by key, byte-wise ascending (stable).
void SortKVs(KVs& kvs);

bool Has(const KVs& kvs, std::string_view key);
// The first KV of the key, or nullptr.
const Field* Get(const KVs& kvs, std::string_view key);
Field* Get(KVs& kvs, std::string_view key);
// The text of the first tag of the key; empty when none or not text.
std::string_view GetTag(const KVs& kvs, std::string_view key);
KVs Tags(const KVs& kvs);
KVs Fields(const KVs& kvs);
size_t TagCount(const KVs& kvs);
size_t FieldCount(const KVs& kvs);
// Key to plain value of every field with a value that unpacks; a later
// field of a key overwrites an earlier one.
std::map<std::string, Value, std::less<>> InfluxFields(
    const KVs& kvs, ValSettings s = ValSettings::Current());
// measurement (S) and time (I), then one key per KV with a value, with the
// kind of that value; not de-duplicated.
Keys KeysOf(const KVs& kvs);
// Text forms of the KVs, sorted as texts (Pretty, PrettySorted) or in list
// order (RawPretty), joined by "\n".
std::string Pretty(const KVs& kvs);
std::string PrettySorted(const KVs& kvs);
std::string RawPretty(const KVs& kvs);

// Appends a new KV unless the key is present (tag or field).
void Add(KVs& kvs, std::string key, Value v,
         std::initializer_list<KVOption> opts = {},
         ValSettings s = ValSettings::Current());
void AddTag(KVs& kvs, std::string key, std::string text);
void AddKV(KVs& kvs, Field kv);
// Replaces the first KV of the key in place, or appends.
void Set(KVs& kvs, std::string key, Value v,
         std::initializer_list<KVOption> opts = {},
         ValSettings s = ValSettings::Current());
void SetTag(KVs& kvs, std::string key, std::string text);
void SetKV(KVs& kvs, Field kv);
// Removes every KV of the key; the last live entry moves into each hole.
void Del(KVs& kvs, std::string_view key);
// Keeps every tag and the first n fields (unchanged when n >= size).
void TrimFields(KVs& kvs, size_t n);
// Keeps every field and the first n tags.
void TrimTags(KVs& kvs, size_t n);
// Clears every record in place (key, value, tag mark, type, unit, desc).
void ResetKVs(KVs& kvs);
// The same, but keeps each value's kind at its zero value.
void ResetFullKVs(KVs& kvs);

}  // namespace quorvane::point
