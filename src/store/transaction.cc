/*
 * Turns transactions and checkpoint snapshots into JSON text and back. Encoding walks the structs
 * with one JsonWriter in a fixed member order. Decoding first parses the whole text into a value
 * tree, then copies the known members into default-built structs, and the first error ends it, so
 * a caller gets either a full result or an error. Writer and reader must agree on each key: the
 * reader skips unknown members without an error, so a key renamed on one side alone would lose its
 * data silently.
 */
#include "src/store/transaction.h"

#include <fmt/format.h>

#include <limits>

#include "src/base/json/record.h"
#include "src/base/json/value.h"
#include "src/base/json_writer.h"
#include "src/base/strconv.h"
#include "src/model/json.h"

namespace quorvane::store {
namespace {

using base::Error;
using base::JsonWriter;
using JValue = base::json::Value;

// --- Reading, with encoding/json's leniency: absent members and null keep
// the zero value, unknown members are ignored, a wrong type is an error. ---

std::string_view KindName(const JValue& v) {
  return base::json::KindName(v.kind());
}

// Builds the shared message for a value of the wrong kind or range. A queue_sequence of
// 9223372036854775808 gives "json: cannot unmarshal number into Go value of type int64 (field
// queue_sequence)"; tests compare this text exactly, so its wording is part of the behaviour.
Error TypeError(const JValue& v, std::string_view field,
                std::string_view type) {
  return Error::New(
      fmt::format("json: cannot unmarshal {} into Go value of "
                  "type {} (field {})",
                  KindName(v), type, field));
}

// The member `key` of object `o`, or nullptr when absent or null.
const JValue* Member(const JValue& o, const char* key) {
  const JValue* v = o.Find(key);
  // Folding null into absent here lets the getters below treat both alike: they return success and
  // leave *out as it was.
  if (v == nullptr || v->is_null()) return nullptr;
  return v;
}

Error GetInt(const JValue& o, const char* key, int64_t* out) {
  const JValue* v = Member(o, key);
  if (v == nullptr) return {};
  // Tests the value and stores it in one call. A number out of range and a value that is no number
  // end in the same error.
  if (base::json::IntegerFits(*v, out)) return {};
  return TypeError(*v, key, "int64");
}

Error GetUint(const JValue& o, const char* key, uint64_t* out) {
  const JValue* v = Member(o, key);
  if (v == nullptr) return {};
  // The target type sets the range, so -1 is refused here although GetInt takes it.
  if (base::json::IntegerFits(*v, out)) return {};
  return TypeError(*v, key, "uint64");
}

Error GetString(const JValue& o, const char* key, std::string* out) {
  const JValue* v = Member(o, key);
  if (v == nullptr) return {};
  // Checked before the assignment, so a value of the wrong kind leaves *out unchanged.
  if (!v->is_string()) return TypeError(*v, key, "string");
  *out = v->string_value();
  return {};
}

Error GetBool(const JValue& o, const char* key, bool* out) {
  const JValue* v = Member(o, key);
  if (v == nullptr) return {};
  if (!v->is_bool()) return TypeError(*v, key, "bool");
  *out = v->bool_value();
  return {};
}

Error DecodeBytes(const JValue& v, std::string_view field, std::string* out) {
  // Needed although Member filters null already, because GetBytesMap hands over map values
  // directly.
  if (v.is_null()) return {};
  if (!v.is_string()) return TypeError(v, field, "[]uint8");
  // Bytes travel as base64 text: "AQI=" becomes the two bytes 1 and 2. Text that does not decode
  // returns its error from here.
  QV_ASSIGN_OR_RETURN(*out, base::Base64Decode(v.string_value()));
  return {};
}

Error GetBytes(const JValue& o, const char* key, std::string* out) {
  const JValue* v = Member(o, key);
  if (v == nullptr) return {};
  return DecodeBytes(*v, key, out);
}

// Calls `each` for every element of the array member `key`.
template <typename F>
Error ForEach(const JValue& o, const char* key, F each) {
  const JValue* v = Member(o, key);
  if (v == nullptr) return {};
  if (!v->is_array()) return TypeError(*v, key, "slice");
  for (const JValue& element : v->array()) {
    // Null elements are let through, so each callback has to handle null itself. Those in
    // ReadTransaction append a default record for it, so [null, {...}] gives two records and
    // positions are kept.
    if (!element.is_null() && !element.is_object()) {
      return TypeError(element, key, "struct");
    }
    QV_RETURN_IF_ERROR(each(element));
  }
  return {};
}

Error GetBytesMap(const JValue& o, const char* key,
                  std::map<std::string, std::string>* out) {
  const JValue* v = Member(o, key);
  if (v == nullptr) return {};
  if (!v->is_object()) return TypeError(*v, key, "map[string][]uint8");
  for (const auto& [k, value] : v->object()) {
    // Indexing creates the key before its value is decoded, so {"a":null} gives an entry "a" with
    // empty bytes and does not drop the key.
    QV_RETURN_IF_ERROR(DecodeBytes(value, key, &(*out)[k]));
  }
  return {};
}

// --- Records of the model, in the model's JSON forms. ---

template <typename T>
Error ReadModel(const JValue& v, std::string_view field, std::string_view type,
                T* out) {
  // Null is refused here too, so callers filter it out first, through Member or is_null.
  if (!v.is_object()) return TypeError(v, field, type);
  return model::ReadJson(v, out);
}

// --- The store's own records. ---

Error ReadAudit(const JValue& o, AuditRecord* r) {
  // The ID travels as a decimal string (",string" in the record's form).
  if (const JValue* id = Member(o, "id"); id != nullptr) {
    // A bare number is an error: "id":"7" is accepted, "id":7 is not. Text form keeps large 64-bit
    // IDs exact in JSON readers that hold numbers as doubles.
    if (!id->is_string()) return TypeError(*id, "id", "uint64");
    auto v = base::ParseUint(id->string_value());
    if (!v.ok()) {
      return Error::New(fmt::format(
          "json: invalid use of ,string struct tag, trying to unmarshal {} "
          "into uint64",
          base::Quote(id->string_value())));
    }
    r->id = *v;
  }
  // The remaining members are optional, and an absent one keeps its default. The order of the
  // calls decides which error is reported when several members are wrong.
  QV_RETURN_IF_ERROR(GetInt(o, "time", &r->time));
  QV_RETURN_IF_ERROR(GetInt(o, "duration_ms", &r->duration_ms));
  QV_RETURN_IF_ERROR(GetString(o, "action", &r->action));
  QV_RETURN_IF_ERROR(GetString(o, "resource", &r->resource));
  QV_RETURN_IF_ERROR(GetString(o, "object_id", &r->object_id));
  QV_RETURN_IF_ERROR(GetString(o, "object_name", &r->object_name));
  QV_RETURN_IF_ERROR(GetString(o, "actor_kind", &r->actor_kind));
  QV_RETURN_IF_ERROR(GetString(o, "actor_id", &r->actor_id));
  QV_RETURN_IF_ERROR(GetString(o, "actor_name", &r->actor_name));
  QV_RETURN_IF_ERROR(GetString(o, "ip", &r->ip));
  QV_RETURN_IF_ERROR(GetString(o, "outcome", &r->outcome));
  QV_RETURN_IF_ERROR(GetInt(o, "status", &r->status));
  QV_RETURN_IF_ERROR(GetString(o, "worker_id", &r->worker_id));
  QV_RETURN_IF_ERROR(GetString(o, "operation_id", &r->operation_id));
  return GetBool(o, "forced", &r->forced);
}

void WriteRef(JsonWriter& w, const PayloadRef& ref) {
  w.BeginObject();
  w.UintMember("segment", ref.segment);
  w.IntMember("offset", ref.offset);
  w.IntMember("size", ref.size);
  w.IntMember("length", ref.length);
  w.EndObject();
}

// The heap position and the delayed flag are left out, as they have meaning only in memory. A
// decoded entry starts with -1 and false and has to be placed in a heap anew.
void WriteEntry(JsonWriter& w, const Entry& e) {
  w.BeginObject();
  w.Key("item");
  // The payload never travels in the metadata.
  if (e.item.payload.empty()) {
    model::WriteJson(w, e.item);
  } else {
    // The item is copied only when there is a payload to strip, since the caller's entry is const
    // and must keep its own.
    model::Item copy = e.item;
    copy.payload.clear();
    model::WriteJson(w, copy);
  }
  w.IntMember("next_at", e.next_at);
  w.Key("ref");
  WriteRef(w, e.ref);
  w.OptBool("embedded", e.embedded);
  w.EndObject();
}

Error ReadEntry(const JValue& o, Entry* e) {
  if (const JValue* item = Member(o, "item"); item != nullptr) {
    QV_RETURN_IF_ERROR(ReadModel(*item, "item", "model.Item", &e->item));
    // Keeps the rule that an entry holds no payload, even if the text carried one.
    e->item.payload.clear();
  }
  QV_RETURN_IF_ERROR(GetInt(o, "next_at", &e->next_at));
  if (const JValue* ref = Member(o, "ref"); ref != nullptr) {
    // Member has turned null into absent, so what fails here is a value of another kind, such as a
    // number or an array.
    if (!ref->is_object()) return TypeError(*ref, "ref", "payloadRef");
    QV_RETURN_IF_ERROR(GetUint(*ref, "segment", &e->ref.segment));
    QV_RETURN_IF_ERROR(GetInt(*ref, "offset", &e->ref.offset));
    QV_RETURN_IF_ERROR(GetInt(*ref, "size", &e->ref.size));
    QV_RETURN_IF_ERROR(GetInt(*ref, "length", &e->ref.length));
  }
  return GetBool(o, "embedded", &e->embedded);
}

void WriteBytesMap(JsonWriter& w, std::string_view key,
                   const std::map<std::string, std::string>& m) {
  // An empty map writes nothing, key included. GetBytesMap reads an absent key as no entries, so
  // the round trip gives an empty map again.
  if (m.empty()) return;
  w.Key(key);
  w.BeginObject();
  // std::map orders keys by bytes, as encoding/json sorts map keys.
  for (const auto& [k, v] : m) {
    w.Key(k);
    w.Bytes(v);
  }
  w.EndObject();
}

template <typename T, typename F>
void WriteList(JsonWriter& w, std::string_view key, const std::vector<T>& list,
               F write) {
  // As with maps, an empty list leaves no key. `write` must emit exactly one value per element, or
  // the array no longer matches the list.
  if (list.empty()) return;
  w.Key(key);
  w.BeginArray();
  for (const T& element : list) write(element);
  w.EndArray();
}

void WriteTransaction(JsonWriter& w, const Transaction& tx) {
  w.BeginObject();
  WriteBytesMap(w, "settings", tx.settings);
  WriteBytesMap(w, "destinations", tx.destinations);
  WriteList(w, "flows", tx.flows, [&](const FlowRecord& f) {
    w.BeginObject();
    w.StringMember("id", f.id);
    w.Key("draft");
    w.Bytes(f.draft);
    w.IntMember("active", f.active);
    w.BoolMember("enabled", f.enabled);
    w.EndObject();
  });
  WriteList(w, "versions", tx.versions, [&](const VersionRecord& v) {
    w.BeginObject();
    w.IntMember("id", v.id);
    w.Key("body");
    w.Bytes(v.body);
    w.EndObject();
  });
  WriteList(w, "entries", tx.entries,
            [&](const Entry& e) { WriteEntry(w, e); });
  // The key is "delete" while the member is `remove`, as delete is a C++ keyword. ReadTransaction
  // looks for the same key.
  WriteList(w, "delete", tx.remove, [&](int64_t id) { w.Int(id); });
  w.OptString("delete_flow", tx.delete_flow);
  w.OptString("delete_destination", tx.delete_destination);
  WriteList(w, "counters", tx.counters,
            [&](const model::Stats& s) { model::WriteJson(w, s); });
  WriteList(w, "deliveries", tx.deliveries, [&](const DeliveryCounter& d) {
    w.BeginObject();
    w.StringMember("flow", d.flow);
    w.IntMember("version", d.version);
    w.Key("stats");
    model::WriteJson(w, d.stats);
    w.EndObject();
  });
  WriteList(w, "checkpoints", tx.checkpoints, [&](const CheckpointRecord& c) {
    w.BeginObject();
    w.StringMember("flow", c.flow);
    w.StringMember("key", c.key);
    w.StringMember("value", c.value);
    w.EndObject();
  });
  w.OptInt("queue_sequence", tx.queue_sequence);
  w.OptInt("version_sequence", tx.version_sequence);
  WriteList(w, "audits", tx.audits,
            [&](const AuditRecord& r) { WriteJson(w, r); });
  w.EndObject();
}

Error ReadTransaction(const JValue& o, Transaction* tx) {
  // A null state counts as an empty transaction, and other kinds that are not objects are errors.
  if (o.is_null()) return {};
  if (!o.is_object()) return TypeError(o, "state", "transaction");
  QV_RETURN_IF_ERROR(GetBytesMap(o, "settings", &tx->settings));
  QV_RETURN_IF_ERROR(GetBytesMap(o, "destinations", &tx->destinations));
  QV_RETURN_IF_ERROR(ForEach(o, "flows", [&](const JValue& v) -> Error {
    // Appended before the null check, so a null element still leaves a default record. The
    // reference stays valid because each call appends only once.
    FlowRecord& f = tx->flows.emplace_back();
    if (v.is_null()) return {};
    QV_RETURN_IF_ERROR(GetString(v, "id", &f.id));
    QV_RETURN_IF_ERROR(GetBytes(v, "draft", &f.draft));
    QV_RETURN_IF_ERROR(GetInt(v, "active", &f.active));
    return GetBool(v, "enabled", &f.enabled);
  }));
  QV_RETURN_IF_ERROR(ForEach(o, "versions", [&](const JValue& v) -> Error {
    VersionRecord& r = tx->versions.emplace_back();
    if (v.is_null()) return {};
    QV_RETURN_IF_ERROR(GetInt(v, "id", &r.id));
    return GetBytes(v, "body", &r.body);
  }));
  QV_RETURN_IF_ERROR(ForEach(o, "entries", [&](const JValue& v) -> Error {
    Entry& e = tx->entries.emplace_back();
    if (v.is_null()) return {};
    return ReadEntry(v, &e);
  }));
  if (const JValue* del = Member(o, "delete"); del != nullptr) {
    if (!del->is_array()) return TypeError(*del, "delete", "[]int64");
    for (const JValue& id : del->array()) {
      // Wrapping the element in a one-member object lets GetInt apply its usual rules to a bare
      // array value. [5,null] therefore gives the IDs 5 and 0, and an error names the field "id",
      // not "delete".
      JValue holder;
      holder.Set("id", id);
      int64_t value = 0;
      QV_RETURN_IF_ERROR(GetInt(holder, "id", &value));
      tx->remove.push_back(value);
    }
  }
  QV_RETURN_IF_ERROR(GetString(o, "delete_flow", &tx->delete_flow));
  QV_RETURN_IF_ERROR(
      GetString(o, "delete_destination", &tx->delete_destination));
  QV_RETURN_IF_ERROR(ForEach(o, "counters", [&](const JValue& v) -> Error {
    model::Stats& s = tx->counters.emplace_back();
    if (v.is_null()) return {};
    return ReadModel(v, "counters", "model.Stats", &s);
  }));
  QV_RETURN_IF_ERROR(ForEach(o, "deliveries", [&](const JValue& v) -> Error {
    DeliveryCounter& d = tx->deliveries.emplace_back();
    if (v.is_null()) return {};
    QV_RETURN_IF_ERROR(GetString(v, "flow", &d.flow));
    QV_RETURN_IF_ERROR(GetInt(v, "version", &d.version));
    const JValue* stats = Member(v, "stats");
    // Without stats the flow and version read so far are kept and the stats stay at their
    // defaults.
    if (stats == nullptr) return {};
    return ReadModel(*stats, "stats", "model.DestinationStats", &d.stats);
  }));
  QV_RETURN_IF_ERROR(ForEach(o, "checkpoints", [&](const JValue& v) -> Error {
    CheckpointRecord& c = tx->checkpoints.emplace_back();
    if (v.is_null()) return {};
    QV_RETURN_IF_ERROR(GetString(v, "flow", &c.flow));
    QV_RETURN_IF_ERROR(GetString(v, "key", &c.key));
    return GetString(v, "value", &c.value);
  }));
  QV_RETURN_IF_ERROR(GetInt(o, "queue_sequence", &tx->queue_sequence));
  QV_RETURN_IF_ERROR(GetInt(o, "version_sequence", &tx->version_sequence));
  return ForEach(o, "audits", [&](const JValue& v) -> Error {
    AuditRecord& r = tx->audits.emplace_back();
    if (v.is_null()) return {};
    return ReadAudit(v, &r);
  });
}

}  // namespace

base::Result<std::string> EncodeTransaction(const Transaction& tx) {
  JsonWriter w;
  WriteTransaction(w, tx);
  return w.Finish();
}

base::Result<Transaction> DecodeTransaction(std::string_view text) {
  // Syntax errors and too deep nesting end the decode here, before a member is read.
  QV_ASSIGN_OR_RETURN(JValue doc, model::ParseJson(text));
  Transaction tx;
  QV_RETURN_IF_ERROR(ReadTransaction(doc, &tx));
  return tx;
}

base::Result<std::string> EncodeSnapshot(const Snapshot& snapshot) {
  JsonWriter w;
  w.BeginObject();
  w.IntMember("format", snapshot.format);
  w.UintMember("sequence", snapshot.sequence);
  // The state is written even when the transaction is empty, and so are format and sequence when
  // they are 0.
  w.Key("state");
  WriteTransaction(w, snapshot.state);
  w.EndObject();
  return w.Finish();
}

base::Result<Snapshot> DecodeSnapshot(std::string_view text) {
  QV_ASSIGN_OR_RETURN(JValue doc, model::ParseJson(text));
  Snapshot snapshot;
  // A new Snapshot has format 1. Clearing it makes a text without "format" decode as 0, so the
  // caller can tell it from one that states 1. The value itself is not judged here.
  snapshot.format = 0;
  // Stricter than DecodeTransaction: a top-level null is an error here, while there it gives an
  // empty transaction.
  if (!doc.is_object()) return TypeError(doc, "snapshot", "snapshot");
  QV_RETURN_IF_ERROR(GetInt(doc, "format", &snapshot.format));
  QV_RETURN_IF_ERROR(GetUint(doc, "sequence", &snapshot.sequence));
  if (const JValue* state = Member(doc, "state"); state != nullptr) {
    QV_RETURN_IF_ERROR(ReadTransaction(*state, &snapshot.state));
  }
  return snapshot;
}

}  // namespace quorvane::store
