#pragma once

// What the three OTLP-to-point parsers share: attribute values as text or
// plain values, attribute maps and their merge into tags or fields, the
// text of trace and span identifiers, and the package's fixed tables (span
// kind names, public attribute aliases, process keys left out of metrics).
//
// Thread-safety: pure functions over their arguments and constant tables.

#include <initializer_list>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "opentelemetry/proto/common/v1/common.pb.h"
#include "src/base/json_writer.h"
#include "src/point/kvs.h"
#include "src/point/val.h"

namespace quorvane::otlp {

namespace otlp_common = ::opentelemetry::proto::common::v1;
using Attributes =
    ::google::protobuf::RepeatedPtrField<otlp_common::KeyValue>;

// Attribute key to its text; a later entry of a key replaces an earlier one.
using AttributeMap = std::map<std::string, std::string, std::less<>>;
using KeySet = std::set<std::string, std::less<>>;
using KeyMapper = std::string (*)(std::string_view key);

// The value as text: strings as they are, integers in decimal, doubles in
// plain decimal with the fewest digits that read back, booleans as
// true/false, bytes as their raw bytes, arrays and key-value lists as the
// protobuf JSON mapping of that message. False for no value.
std::pair<std::string, bool> AnyValueToString(
    const otlp_common::AnyValue* value);

// The same cases, keeping the value's kind (int64, bool, bytes, double,
// text); arrays and key-value lists as the JSON text above.
std::pair<point::Value, bool> AnyValueToInterface(
    const otlp_common::AnyValue* value);

// The attributes as a map: excluded keys (as received) skipped, keys
// through `mapper` when set, values that give no text skipped, texts cut to
// `limit` bytes when 0 < limit < length.
AttributeMap AttributesToStringMap(const Attributes& attributes,
                                   KeyMapper mapper = nullptr, int64_t limit = 0,
                                   const KeySet* excluded = nullptr);

// Every entry of the maps, in map order, under its key with "." as "_":
// as tags, or as text fields. The first value of a key stays.
point::KVs MergeStringMapsAsTags(std::initializer_list<const AttributeMap*> maps);
point::KVs MergeStringMapsAsFields(
    std::initializer_list<const AttributeMap*> maps);

// Whether the identifier is empty or all zero bytes.
bool IsZeroID(std::string_view id);
// "0" for a zero identifier, else two lower-case hex digits a byte.
std::string HexID(std::string_view id);

// The name of an OTLP span kind number; unknown numbers give "unspecified".
std::string_view SpanKindName(int kind);

// The key under which a trace point carries a well-known attribute, or
// empty when the key has no public alias.
std::string_view PublicAttributeAlias(std::string_view key);

// The process and SDK keys metrics leave out of their tags by default.
const KeySet& ExcludedProcessKeys();

// The protobuf JSON mapping of OTLP's common messages (lowerCamelCase
// members, 64-bit integers as strings, bytes in base64, default members
// left out), written straight from the message. Invalid UTF-8 in a text
// comes out as U+FFFD where the mapping would refuse the message.
void WriteMessageJson(base::JsonWriter& w, const otlp_common::AnyValue& v);
void WriteMessageJson(base::JsonWriter& w, const otlp_common::KeyValue& kv);
void WriteMessageJson(base::JsonWriter& w, const otlp_common::ArrayValue& a);
void WriteMessageJson(base::JsonWriter& w, const otlp_common::KeyValueList& l);
// The member `key` holding the list; nothing for an empty list.
void WriteKeyValuesJson(base::JsonWriter& w, std::string_view key,
                        const Attributes& list);
// A double as the mapping writes it ("NaN", "Infinity" as strings).
void WriteDoubleJson(base::JsonWriter& w, double v);

// Plain decimal with the fewest digits that read back to the same double.
std::string ShortestDecimal(double v);

}  // namespace quorvane::otlp
