#include "src/model/json.h"

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "src/base/json_reader.h"
#include "src/base/strconv.h"
#include "src/base/utf8.h"

namespace quorvane::model {

namespace {

using json = nlohmann::json;

// The deepest nesting of arrays and objects a document may have; copies of
// a parsed tree recurse once per level, and must fit a thread's stack even
// in sanitizer builds.
constexpr size_t kMaxJsonDepth = 1000;

// ---------------------------------------------------------------------------
// Writing

void WriteConfig(base::JsonWriter& w, const ConfigMap& config) {
  base::WriteJson(w, config);
}

// An omitted-when-empty configuration map: left out when absent or empty.
void OptConfig(base::JsonWriter& w, std::string_view key,
               const ConfigMap& config) {
  if (config.is_null() || (config.is_object() && config.empty())) return;
  w.Key(key);
  WriteConfig(w, config);
}

void WriteStringList(base::JsonWriter& w, const std::vector<std::string>& v) {
  w.BeginArray();
  for (const std::string& s : v) w.String(s);
  w.EndArray();
}

void OptStringList(base::JsonWriter& w, std::string_view key,
                   const std::vector<std::string>& v) {
  if (v.empty()) return;
  w.Key(key);
  WriteStringList(w, v);
}

void WriteStringMap(base::JsonWriter& w,
                    const std::map<std::string, std::string>& m) {
  w.BeginObject();
  for (const auto& [k, v] : m) w.StringMember(k, v);
  w.EndObject();
}

void OptDestinationMap(base::JsonWriter& w, std::string_view key,
                       const std::map<std::string, Destination>& m) {
  if (m.empty()) return;
  w.Key(key);
  w.BeginObject();
  for (const auto& [id, d] : m) {
    w.Key(id);
    WriteJson(w, d);
  }
  w.EndObject();
}

// ---------------------------------------------------------------------------
// Reading

// Where the reader is, for error texts: the struct whose field is being
// read and the JSON names of the fields from the top.
struct Ctx {
  struct Frame {
    std::string_view struct_name;
    std::string_view field;
  };
  std::vector<Frame> stack;
  // Nesting of the condition tree being read.
  int condition_depth = 0;
};

// Condition trees deeper than this are refused while reading: a valid tree
// has at most kMaxConditionDepth group levels, and every operation on a tree
// recurses once per level.
constexpr int kMaxReadConditionDepth = 100;

base::Error TypeError(const Ctx& c, std::string_view value,
                      std::string_view type) {
  if (c.stack.empty()) {
    return base::Error::New(fmt::format(
        "json: cannot unmarshal {} into Go value of type {}", value, type));
  }
  std::string path;
  for (const Ctx::Frame& f : c.stack) {
    if (!path.empty()) path.push_back('.');
    path.append(f.field);
  }
  return base::Error::New(
      fmt::format("json: cannot unmarshal {} into Go struct field {}.{} of "
                  "type {}",
                  value, c.stack.back().struct_name, path, type));
}

template <size_t N>
int FindKey(const std::array<std::string_view, N>& keys, std::string_view k) {
  for (size_t i = 0; i < N; ++i) {
    if (keys[i] == k) return static_cast<int>(i);
  }
  for (size_t i = 0; i < N; ++i) {
    if (base::EqualFoldASCII(keys[i], k)) return static_cast<int>(i);
  }
  return -1;
}

// Reads the members of a JSON object that name one of `keys`, calling
// `set(index, value)` for each. Null leaves the record unchanged.
template <size_t N, typename Set>
base::Error ReadObject(Ctx& c, const json& v, std::string_view struct_name,
                       std::string_view type,
                       const std::array<std::string_view, N>& keys, Set&& set) {
  if (v.is_null()) return base::Error();
  if (!v.is_object()) return TypeError(c, base::JsonKindName(v), type);
  for (auto it = v.begin(); it != v.end(); ++it) {
    const int i = FindKey(keys, it.key());
    if (i < 0) continue;
    c.stack.push_back({struct_name, keys[static_cast<size_t>(i)]});
    base::Error err = set(i, *it);
    c.stack.pop_back();
    if (!err.ok()) return err;
  }
  return base::Error();
}

base::Error ReadString(Ctx& c, const json& v, std::string* out) {
  if (v.is_null()) return base::Error();
  if (!v.is_string()) return TypeError(c, base::JsonKindName(v), "string");
  *out = v.get_ref<const std::string&>();
  return base::Error();
}

base::Error ReadInt64(Ctx& c, const json& v, int64_t* out) {
  switch (v.type()) {
    case json::value_t::null:
      return base::Error();
    case json::value_t::number_integer:
      *out = v.get<int64_t>();
      return base::Error();
    case json::value_t::number_unsigned:
      if (v.get<uint64_t>() <=
          static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        *out = static_cast<int64_t>(v.get<uint64_t>());
        return base::Error();
      }
      return TypeError(c, "number " + v.dump(), "int64");
    case json::value_t::number_float:
      return TypeError(c, "number " + v.dump(), "int64");
    default:
      return TypeError(c, base::JsonKindName(v), "int64");
  }
}

base::Error ReadBool(Ctx& c, const json& v, bool* out) {
  if (v.is_null()) return base::Error();
  if (!v.is_boolean()) return TypeError(c, base::JsonKindName(v), "bool");
  *out = v.get<bool>();
  return base::Error();
}

// Bytes as padded standard base64.
base::Error ReadBytes(Ctx& c, const json& v, std::string* out) {
  if (v.is_null()) {
    out->clear();
    return base::Error();
  }
  if (!v.is_string()) return TypeError(c, base::JsonKindName(v), "[]uint8");
  QV_ASSIGN_OR_RETURN(*out,
                      base::Base64Decode(v.get_ref<const std::string&>()));
  return base::Error();
}

base::Error ReadBytes(Ctx& c, const json& v, std::optional<std::string>* out) {
  if (v.is_null()) {
    out->reset();
    return base::Error();
  }
  std::string bytes;
  QV_RETURN_IF_ERROR(ReadBytes(c, v, &bytes));
  *out = std::move(bytes);
  return base::Error();
}

base::Error ReadStringList(Ctx& c, const json& v,
                           std::vector<std::string>* out) {
  out->clear();
  if (v.is_null()) return base::Error();
  if (!v.is_array()) return TypeError(c, base::JsonKindName(v), "[]string");
  out->reserve(v.size());
  for (const json& e : v) {
    QV_RETURN_IF_ERROR(ReadString(c, e, &out->emplace_back()));
  }
  return base::Error();
}

base::Error ReadStringMap(Ctx& c, const json& v,
                          std::map<std::string, std::string>* out) {
  out->clear();
  if (v.is_null()) return base::Error();
  if (!v.is_object())
    return TypeError(c, base::JsonKindName(v), "map[string]string");
  for (auto it = v.begin(); it != v.end(); ++it) {
    QV_RETURN_IF_ERROR(ReadString(c, *it, &(*out)[it.key()]));
  }
  return base::Error();
}

base::Error ReadStringMap(
    Ctx& c, const json& v,
    std::optional<std::map<std::string, std::string>>* out) {
  if (v.is_null()) {
    out->reset();
    return base::Error();
  }
  return ReadStringMap(c, v, &out->emplace());
}

base::Error ReadConfig(Ctx& c, const json& v, ConfigMap* out) {
  if (!v.is_null() && !v.is_object()) {
    return TypeError(c, base::JsonKindName(v), "map[string]interface {}");
  }
  *out = v;
  return base::Error();
}

base::Error Read(Ctx& c, const json& v, Source* out);
base::Error Read(Ctx& c, const json& v, Destination* out);
base::Error Read(Ctx& c, const json& v, RouteCondition* out);
base::Error Read(Ctx& c, const json& v, RouteRule* out);
base::Error Read(Ctx& c, const json& v, Routing* out);
base::Error Read(Ctx& c, const json& v, Flow* out);

// A JSON array into a present list; null makes the list absent.
template <typename T>
base::Error ReadList(Ctx& c, const json& v, std::string_view type,
                     std::optional<std::vector<T>>* out) {
  if (v.is_null()) {
    out->reset();
    return base::Error();
  }
  if (!v.is_array()) return TypeError(c, base::JsonKindName(v), type);
  std::vector<T>& list = out->emplace();
  list.reserve(v.size());
  for (const json& e : v) QV_RETURN_IF_ERROR(Read(c, e, &list.emplace_back()));
  return base::Error();
}

// A JSON object into a present record; null makes it absent.
template <typename T>
base::Error ReadOptional(Ctx& c, const json& v, std::optional<T>* out) {
  if (v.is_null()) {
    out->reset();
    return base::Error();
  }
  return Read(c, v, &out->emplace());
}

base::Error ReadDestinationMap(Ctx& c, const json& v,
                               std::map<std::string, Destination>* out) {
  out->clear();
  if (v.is_null()) return base::Error();
  if (!v.is_object()) {
    return TypeError(c, base::JsonKindName(v), "map[string]model.Destination");
  }
  for (auto it = v.begin(); it != v.end(); ++it) {
    QV_RETURN_IF_ERROR(Read(c, *it, &(*out)[it.key()]));
  }
  return base::Error();
}

base::Error Read(Ctx& c, const json& v, Source* out) {
  static constexpr std::array<std::string_view, 2> kKeys = {"type", "config"};
  return ReadObject(c, v, "Source", "model.Source", kKeys,
                    [&](int i, const json& f) -> base::Error {
                      switch (i) {
                        case 0:
                          return ReadString(c, f, &out->type);
                        default:
                          return ReadConfig(c, f, &out->config);
                      }
                    });
}

base::Error Read(Ctx& c, const json& v, Destination* out) {
  static constexpr std::array<std::string_view, 6> kKeys = {
      "id", "name", "url", "token", "type", "config"};
  return ReadObject(c, v, "Destination", "model.Destination", kKeys,
                    [&](int i, const json& f) -> base::Error {
                      switch (i) {
                        case 0:
                          return ReadString(c, f, &out->id);
                        case 1:
                          return ReadString(c, f, &out->name);
                        case 2:
                          return ReadString(c, f, &out->url);
                        case 3:
                          return ReadString(c, f, &out->token);
                        case 4:
                          return ReadString(c, f, &out->type);
                        default:
                          return ReadConfig(c, f, &out->config);
                      }
                    });
}

base::Error Read(Ctx& c, const json& v, RouteCondition* out) {
  if (c.condition_depth >= kMaxReadConditionDepth) {
    return base::Error::New(
        fmt::format("json: condition tree nested deeper than {} levels",
                    kMaxReadConditionDepth));
  }
  ++c.condition_depth;
  static constexpr std::array<std::string_view, 5> kKeys = {
      "tag", "operator", "value", "match", "conditions"};
  base::Error err = ReadObject(
      c, v, "RouteCondition", "model.RouteCondition", kKeys,
      [&](int i, const json& f) -> base::Error {
        switch (i) {
          case 0:
            return ReadString(c, f, &out->tag);
          case 1:
            return ReadString(c, f, &out->op);
          case 2:
            return ReadString(c, f, &out->value);
          case 3:
            return ReadString(c, f, &out->match);
          default:
            return ReadList(c, f, "[]model.RouteCondition", &out->conditions);
        }
      });
  --c.condition_depth;
  return err;
}

base::Error Read(Ctx& c, const json& v, RouteRule* out) {
  static constexpr std::array<std::string_view, 4> kKeys = {
      "value", "destination_id", "destination_ids", "when"};
  return ReadObject(c, v, "RouteRule", "model.RouteRule", kKeys,
                    [&](int i, const json& f) -> base::Error {
                      switch (i) {
                        case 0:
                          return ReadString(c, f, &out->value);
                        case 1:
                          return ReadString(c, f, &out->destination_id);
                        case 2:
                          return ReadStringList(c, f, &out->destination_ids);
                        default:
                          return ReadOptional(c, f, &out->when);
                      }
                    });
}

base::Error Read(Ctx& c, const json& v, Routing* out) {
  static constexpr std::array<std::string_view, 2> kKeys = {"tag", "rules"};
  return ReadObject(c, v, "Routing", "model.Routing", kKeys,
                    [&](int i, const json& f) -> base::Error {
                      switch (i) {
                        case 0:
                          return ReadString(c, f, &out->tag);
                        default:
                          return ReadList(c, f, "[]model.RouteRule",
                                          &out->rules);
                      }
                    });
}

base::Error Read(Ctx& c, const json& v, Flow* out) {
  static constexpr std::array<std::string_view, 12> kKeys = {
      "worker_ids",     "ack_policy",      "id",
      "name",           "source",          "pipelines",
      "destination_id", "destination_ids", "routing",
      "queue_bytes",    "enabled",         "revision"};
  return ReadObject(c, v, "Flow", "model.Flow", kKeys,
                    [&](int i, const json& f) -> base::Error {
                      switch (i) {
                        case 0:
                          return ReadStringList(c, f, &out->worker_ids);
                        case 1:
                          return ReadString(c, f, &out->ack_policy);
                        case 2:
                          return ReadString(c, f, &out->id);
                        case 3:
                          return ReadString(c, f, &out->name);
                        case 4:
                          return Read(c, f, &out->source);
                        case 5:
                          return ReadStringMap(c, f, &out->pipelines);
                        case 6:
                          return ReadString(c, f, &out->destination_id);
                        case 7:
                          return ReadStringList(c, f, &out->destination_ids);
                        case 8:
                          return ReadOptional(c, f, &out->routing);
                        case 9:
                          return ReadInt64(c, f, &out->queue_bytes);
                        case 10:
                          return ReadBool(c, f, &out->enabled);
                        default:
                          return ReadInt64(c, f, &out->revision);
                      }
                    });
}

base::Error Read(Ctx& c, const json& v, Version* out) {
  static constexpr std::array<std::string_view, 4> kKeys = {
      "flow", "destination", "route_destinations", "destinations"};
  return ReadObject(c, v, "Version", "model.Version", kKeys,
                    [&](int i, const json& f) -> base::Error {
                      switch (i) {
                        case 0:
                          return Read(c, f, &out->flow);
                        case 1:
                          return Read(c, f, &out->destination);
                        case 2:
                          return ReadDestinationMap(c, f,
                                                    &out->route_destinations);
                        default:
                          return ReadDestinationMap(c, f, &out->destinations);
                      }
                    });
}

base::Error Read(Ctx& c, const json& v, Batch* out) {
  static constexpr std::array<std::string_view, 7> kKeys = {
      "cursor_key", "next_cursor", "format",     "category",
      "data",       "tags",        "received_at"};
  return ReadObject(c, v, "Batch", "model.Batch", kKeys,
                    [&](int i, const json& f) -> base::Error {
                      switch (i) {
                        case 0:
                          return ReadString(c, f, &out->cursor_key);
                        case 1:
                          return ReadString(c, f, &out->next_cursor);
                        case 2:
                          return ReadString(c, f, &out->format);
                        case 3:
                          return ReadString(c, f, &out->category);
                        case 4:
                          return ReadBytes(c, f, &out->data);
                        case 5:
                          return ReadStringMap(c, f, &out->tags);
                        default:
                          return ReadInt64(c, f, &out->received_at);
                      }
                    });
}

base::Error Read(Ctx& c, const json& v, Item* out) {
  static constexpr std::array<std::string_view, 13> kKeys = {
      "worker_id",  "receipt",    "cursor_key",    "id",      "flow_id",
      "version_id", "state",      "category",      "payload", "error",
      "attempts",   "created_at", "destination_id"};
  return ReadObject(c, v, "Item", "model.Item", kKeys,
                    [&](int i, const json& f) -> base::Error {
                      switch (i) {
                        case 0:
                          return ReadString(c, f, &out->worker_id);
                        case 1:
                          return ReadInt64(c, f, &out->receipt);
                        case 2:
                          return ReadString(c, f, &out->cursor_key);
                        case 3:
                          return ReadInt64(c, f, &out->id);
                        case 4:
                          return ReadString(c, f, &out->flow_id);
                        case 5:
                          return ReadInt64(c, f, &out->version_id);
                        case 6:
                          return ReadString(c, f, &out->state);
                        case 7:
                          return ReadString(c, f, &out->category);
                        case 8:
                          return ReadBytes(c, f, &out->payload);
                        case 9:
                          return ReadString(c, f, &out->error);
                        case 10:
                          return ReadInt64(c, f, &out->attempts);
                        case 11:
                          return ReadInt64(c, f, &out->created_at);
                        default:
                          return ReadString(c, f, &out->destination_id);
                      }
                    });
}

base::Error Read(Ctx& c, const json& v, Stats* out) {
  static constexpr std::array<std::string_view, 9> kKeys = {
      "id",   "pending", "failed",    "bytes",     "received",
      "sent", "dropped", "last_sent", "last_error"};
  return ReadObject(c, v, "Stats", "model.Stats", kKeys,
                    [&](int i, const json& f) -> base::Error {
                      switch (i) {
                        case 0:
                          return ReadString(c, f, &out->id);
                        case 1:
                          return ReadInt64(c, f, &out->pending);
                        case 2:
                          return ReadInt64(c, f, &out->failed);
                        case 3:
                          return ReadInt64(c, f, &out->bytes);
                        case 4:
                          return ReadInt64(c, f, &out->received);
                        case 5:
                          return ReadInt64(c, f, &out->sent);
                        case 6:
                          return ReadInt64(c, f, &out->dropped);
                        case 7:
                          return ReadInt64(c, f, &out->last_sent);
                        default:
                          return ReadString(c, f, &out->last_error);
                      }
                    });
}

base::Error Read(Ctx& c, const json& v, DestinationStats* out) {
  static constexpr std::array<std::string_view, 3> kKeys = {
      "destination_id", "sent", "last_sent"};
  return ReadObject(c, v, "DestinationStats", "model.DestinationStats", kKeys,
                    [&](int i, const json& f) -> base::Error {
                      switch (i) {
                        case 0:
                          return ReadString(c, f, &out->destination_id);
                        case 1:
                          return ReadInt64(c, f, &out->sent);
                        default:
                          return ReadInt64(c, f, &out->last_sent);
                      }
                    });
}

// Reads a batch in the compact form WriteJson produces (no white space,
// known keys spelled exactly, strings, integers and null where the form has
// them). Read returns false for anything else, and the caller falls back to
// the general reader, which accepts every valid document and words the
// errors; so this scanner never has to report one.
class FastBatchReader {
 public:
  explicit FastBatchReader(std::string_view text) : s_(text) {}

  bool Read(Batch* b) {
    if (!Consume('{')) return false;
    if (Consume('}')) return AtEnd();
    do {
      std::string_view key;
      if (!Key(&key) || !Consume(':')) return false;
      bool ok = false;
      if (key == "cursor_key") {
        ok = StringOrNull(&b->cursor_key);
      } else if (key == "next_cursor") {
        ok = StringOrNull(&b->next_cursor);
      } else if (key == "format") {
        ok = StringOrNull(&b->format);
      } else if (key == "category") {
        ok = StringOrNull(&b->category);
      } else if (key == "data") {
        ok = Data(&b->data);
      } else if (key == "tags") {
        ok = Tags(&b->tags);
      } else if (key == "received_at") {
        ok = Null() || Int64(&b->received_at);
      }
      if (!ok) return false;
    } while (Consume(','));
    return Consume('}') && AtEnd();
  }

 private:
  bool AtEnd() const { return pos_ == s_.size(); }

  bool Consume(char c) {
    if (pos_ < s_.size() && s_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }

  bool Null() {
    if (s_.substr(pos_, 4) != "null") return false;
    pos_ += 4;
    return true;
  }

  // A key without escapes.
  bool Key(std::string_view* key) {
    if (!Consume('"')) return false;
    const size_t end = s_.find('"', pos_);
    if (end == std::string_view::npos) return false;
    *key = s_.substr(pos_, end - pos_);
    if (key->find('\\') != std::string_view::npos) return false;
    pos_ = end + 1;
    return true;
  }

  bool StringOrNull(std::string* out) {
    if (Null()) return true;
    return String(out);
  }

  bool String(std::string* out) {
    if (!Consume('"')) return false;
    out->clear();
    size_t start = pos_;
    while (pos_ < s_.size()) {
      const auto c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        out->append(s_.substr(start, pos_ - start));
        ++pos_;
        return true;
      }
      if (c == '\\') {
        out->append(s_.substr(start, pos_ - start));
        if (!Escape(out)) return false;
        start = pos_;
        continue;
      }
      if (c < 0x20) return false;
      if (c < 0x80) {
        ++pos_;
        continue;
      }
      const base::DecodedRune r = base::DecodeRune(s_.substr(pos_));
      if (r.rune == base::kRuneError && r.width == 1) return false;
      pos_ += r.width;
    }
    return false;
  }

  bool Hex4(char32_t* v) {
    if (pos_ + 4 > s_.size()) return false;
    char32_t r = 0;
    for (size_t i = 0; i < 4; ++i) {
      const char c = s_[pos_ + i];
      r <<= 4;
      if ('0' <= c && c <= '9') {
        r |= static_cast<char32_t>(c - '0');
      } else if ('a' <= c && c <= 'f') {
        r |= static_cast<char32_t>(c - 'a' + 10);
      } else if ('A' <= c && c <= 'F') {
        r |= static_cast<char32_t>(c - 'A' + 10);
      } else {
        return false;
      }
    }
    pos_ += 4;
    *v = r;
    return true;
  }

  // One escape sequence at the backslash; lone surrogates are left to the
  // general reader.
  bool Escape(std::string* out) {
    if (pos_ + 1 >= s_.size()) return false;
    const char e = s_[pos_ + 1];
    pos_ += 2;
    switch (e) {
      case '"':
        out->push_back('"');
        return true;
      case '\\':
        out->push_back('\\');
        return true;
      case '/':
        out->push_back('/');
        return true;
      case 'b':
        out->push_back('\b');
        return true;
      case 'f':
        out->push_back('\f');
        return true;
      case 'n':
        out->push_back('\n');
        return true;
      case 'r':
        out->push_back('\r');
        return true;
      case 't':
        out->push_back('\t');
        return true;
      case 'u':
        break;
      default:
        return false;
    }
    char32_t r = 0;
    if (!Hex4(&r)) return false;
    if (r >= 0xDC00 && r <= 0xDFFF) return false;
    if (r >= 0xD800 && r <= 0xDBFF) {
      char32_t lo = 0;
      if (s_.substr(pos_, 2) != "\\u") return false;
      pos_ += 2;
      if (!Hex4(&lo) || lo < 0xDC00 || lo > 0xDFFF) return false;
      r = 0x10000 + ((r - 0xD800) << 10) + (lo - 0xDC00);
    }
    base::AppendRune(out, r);
    return true;
  }

  // The base64 text of the data, which needs no escapes.
  bool Data(std::optional<std::string>* out) {
    if (Null()) {
      out->reset();
      return true;
    }
    if (!Consume('"')) return false;
    const size_t end = s_.find('"', pos_);
    if (end == std::string_view::npos) return false;
    const std::string_view text = s_.substr(pos_, end - pos_);
    for (char ch : text) {
      if (ch == '\\' || static_cast<unsigned char>(ch) < 0x20) return false;
    }
    base::Result<std::string> bytes = base::Base64Decode(text);
    if (!bytes.ok()) return false;
    *out = std::move(*bytes);
    pos_ = end + 1;
    return true;
  }

  bool Tags(std::map<std::string, std::string>* out) {
    out->clear();
    if (Null()) return true;
    if (!Consume('{')) return false;
    if (Consume('}')) return true;
    do {
      std::string k;
      std::string v;
      if (!String(&k) || !Consume(':') || !String(&v)) return false;
      (*out)[std::move(k)] = std::move(v);
    } while (Consume(','));
    return Consume('}');
  }

  // A JSON integer that fits int64; fractions, exponents and leading zeros
  // go to the general reader.
  bool Int64(int64_t* out) {
    const bool negative = Consume('-');
    const size_t start = pos_;
    uint64_t v = 0;
    while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') {
      const auto d = static_cast<uint64_t>(s_[pos_] - '0');
      if (v > (UINT64_MAX - d) / 10) return false;
      v = v * 10 + d;
      ++pos_;
    }
    const size_t n = pos_ - start;
    if (n == 0 || (n > 1 && s_[start] == '0')) return false;
    if (pos_ < s_.size() &&
        (s_[pos_] == '.' || s_[pos_] == 'e' || s_[pos_] == 'E')) {
      return false;
    }
    const uint64_t limit =
        static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) +
        (negative ? 1 : 0);
    if (v > limit) return false;
    *out = negative ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
    return true;
  }

  std::string_view s_;
  size_t pos_ = 0;
};

// The offset of the first '[' or '{' that opens level kMaxJsonDepth + 1,
// or npos. Brackets inside strings do not count.
size_t ExcessiveNesting(std::string_view text) {
  size_t depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '[':
      case '{':
        if (++depth > kMaxJsonDepth) return i;
        break;
      case ']':
      case '}':
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return std::string_view::npos;
}

template <typename T>
base::Error ReadTop(const json& j, T* out) {
  Ctx c;
  return Read(c, j, out);
}

}  // namespace

void WriteJson(base::JsonWriter& w, const Source& v) {
  w.BeginObject();
  w.StringMember("type", v.type);
  w.Key("config");
  WriteConfig(w, v.config);
  w.EndObject();
}

void WriteJson(base::JsonWriter& w, const Destination& v) {
  w.BeginObject();
  w.StringMember("id", v.id);
  w.StringMember("name", v.name);
  w.StringMember("url", v.url);
  w.OptString("token", v.token);
  w.OptString("type", v.type);
  OptConfig(w, "config", v.config);
  w.EndObject();
}

void WriteJson(base::JsonWriter& w, const RouteCondition& v) {
  w.BeginObject();
  w.OptString("tag", v.tag);
  w.OptString("operator", v.op);
  w.OptString("value", v.value);
  w.OptString("match", v.match);
  if (v.conditions && !v.conditions->empty()) {
    w.Key("conditions");
    w.BeginArray();
    for (const RouteCondition& child : *v.conditions) WriteJson(w, child);
    w.EndArray();
  }
  w.EndObject();
}

void WriteJson(base::JsonWriter& w, const RouteRule& v) {
  w.BeginObject();
  w.OptString("value", v.value);
  w.StringMember("destination_id", v.destination_id);
  OptStringList(w, "destination_ids", v.destination_ids);
  if (v.when) {
    w.Key("when");
    WriteJson(w, *v.when);
  }
  w.EndObject();
}

void WriteJson(base::JsonWriter& w, const Routing& v) {
  w.BeginObject();
  w.OptString("tag", v.tag);
  w.Key("rules");
  if (v.rules) {
    w.BeginArray();
    for (const RouteRule& rule : *v.rules) WriteJson(w, rule);
    w.EndArray();
  } else {
    w.Null();
  }
  w.EndObject();
}

void WriteJson(base::JsonWriter& w, const Flow& v) {
  w.BeginObject();
  OptStringList(w, "worker_ids", v.worker_ids);
  w.OptString("ack_policy", v.ack_policy);
  w.StringMember("id", v.id);
  w.StringMember("name", v.name);
  w.Key("source");
  WriteJson(w, v.source);
  w.Key("pipelines");
  if (v.pipelines) {
    WriteStringMap(w, *v.pipelines);
  } else {
    w.Null();
  }
  w.StringMember("destination_id", v.destination_id);
  OptStringList(w, "destination_ids", v.destination_ids);
  if (v.routing) {
    w.Key("routing");
    WriteJson(w, *v.routing);
  }
  w.IntMember("queue_bytes", v.queue_bytes);
  w.BoolMember("enabled", v.enabled);
  w.IntMember("revision", v.revision);
  w.EndObject();
}

void WriteJson(base::JsonWriter& w, const Version& v) {
  w.BeginObject();
  w.Key("flow");
  WriteJson(w, v.flow);
  w.Key("destination");
  WriteJson(w, v.destination);
  OptDestinationMap(w, "route_destinations", v.route_destinations);
  OptDestinationMap(w, "destinations", v.destinations);
  w.EndObject();
}

void WriteJson(base::JsonWriter& w, const Batch& v) {
  w.BeginObject();
  w.OptString("cursor_key", v.cursor_key);
  w.OptString("next_cursor", v.next_cursor);
  w.StringMember("format", v.format);
  w.StringMember("category", v.category);
  w.Key("data");
  if (v.data) {
    w.Bytes(*v.data);
  } else {
    w.Null();
  }
  if (!v.tags.empty()) {
    w.Key("tags");
    WriteStringMap(w, v.tags);
  }
  w.IntMember("received_at", v.received_at);
  w.EndObject();
}

void WriteJson(base::JsonWriter& w, const Item& v) {
  w.BeginObject();
  w.OptString("worker_id", v.worker_id);
  w.OptInt("receipt", v.receipt);
  w.OptString("cursor_key", v.cursor_key);
  w.IntMember("id", v.id);
  w.StringMember("flow_id", v.flow_id);
  w.IntMember("version_id", v.version_id);
  w.StringMember("state", v.state);
  w.StringMember("category", v.category);
  w.OptBytes("payload", v.payload);
  w.OptString("error", v.error);
  w.IntMember("attempts", v.attempts);
  w.IntMember("created_at", v.created_at);
  w.OptString("destination_id", v.destination_id);
  w.EndObject();
}

void WriteJson(base::JsonWriter& w, const Stats& v) {
  w.BeginObject();
  w.StringMember("id", v.id);
  w.IntMember("pending", v.pending);
  w.IntMember("failed", v.failed);
  w.IntMember("bytes", v.bytes);
  w.IntMember("received", v.received);
  w.IntMember("sent", v.sent);
  w.IntMember("dropped", v.dropped);
  w.IntMember("last_sent", v.last_sent);
  w.StringMember("last_error", v.last_error);
  w.EndObject();
}

void WriteJson(base::JsonWriter& w, const DestinationStats& v) {
  w.BeginObject();
  w.StringMember("destination_id", v.destination_id);
  w.IntMember("sent", v.sent);
  w.IntMember("last_sent", v.last_sent);
  w.EndObject();
}

base::Error ReadJson(const json& j, Source* out) { return ReadTop(j, out); }
base::Error ReadJson(const json& j, Destination* out) {
  return ReadTop(j, out);
}
base::Error ReadJson(const json& j, RouteCondition* out) {
  return ReadTop(j, out);
}
base::Error ReadJson(const json& j, RouteRule* out) { return ReadTop(j, out); }
base::Error ReadJson(const json& j, Routing* out) { return ReadTop(j, out); }
base::Error ReadJson(const json& j, Flow* out) { return ReadTop(j, out); }
base::Error ReadJson(const json& j, Version* out) { return ReadTop(j, out); }
base::Error ReadJson(const json& j, Batch* out) { return ReadTop(j, out); }
base::Error ReadJson(const json& j, Item* out) { return ReadTop(j, out); }
base::Error ReadJson(const json& j, Stats* out) { return ReadTop(j, out); }
base::Error ReadJson(const json& j, DestinationStats* out) {
  return ReadTop(j, out);
}

template <>
base::Result<Batch> UnmarshalJson<Batch>(std::string_view text) {
  Batch fast;
  if (FastBatchReader(text).Read(&fast)) return fast;
  QV_ASSIGN_OR_RETURN(json j, ParseJson(text));
  Batch out;
  QV_RETURN_IF_ERROR(ReadJson(j, &out));
  return out;
}

base::Result<json> ParseJson(std::string_view text) {
  // Copying, comparing and writing a parsed tree recurse once per level, so
  // nesting is bounded before the tree is built.
  if (const size_t at = ExcessiveNesting(text); at != std::string_view::npos) {
    return base::Error::New(fmt::format(
        "json: invalid character '{}' exceeded max depth", text[at]));
  }
  json j = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!j.is_discarded()) return j;
  // Parse again with exceptions for the position and reason.
  try {
    json again = json::parse(text);
    (void)again;
  } catch (const json::parse_error& e) {
    std::string_view what = e.what();
    // Drop the library's "[json.exception.parse_error.101] " tag.
    if (const size_t close = what.find("] "); close != std::string_view::npos) {
      what.remove_prefix(close + 2);
    }
    return base::Error::New(fmt::format("json: {}", what));
  } catch (const std::exception& e) {
    return base::Error::New(fmt::format("json: {}", e.what()));
  }
  return base::Error::New("json: invalid document");
}

}  // namespace quorvane::model
