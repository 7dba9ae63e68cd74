#include "src/source/hec.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include "src/base/json/parse.h"
#include "src/base/json/text.h"
#include "src/base/json/value.h"
#include "src/base/json_writer.h"
#include "src/base/utf8.h"
#include "src/source/push.h"

namespace quorvane::source {
namespace {

using base::Error;
using base::json::Value;

// Envelope members that travel with each event.
constexpr std::string_view kHecEnvelope[] = {"host", "source", "sourcetype",
                                             "index", "time"};

bool JsonSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Far below the tree reader's limit, so whatever nests deeper is the tree
// reader's to accept or refuse.
constexpr int kFastMaxDepth = 64;

// Numbers up to 10^300 are well within the float range (about 1.8e308).
constexpr int64_t kFastMaxMagnitude = 300;

// One value of an envelope as it stands in the body.
struct Node {
  enum Type : uint8_t {
    kNull,
    kTrue,
    kFalse,
    kNumber,
    kString,
    kArray,
    kObject
  };
  Type type = kNull;
  bool escaped = false;   // a string whose content holds escapes
  std::string_view text;  // a number as written, a string's content
  std::string_view key;   // the member's name inside an object
  uint32_t first = 0;     // a container's first child; 0 for none
  uint32_t next = 0;      // the next sibling; 0 for none
};

// Reads one envelope after another into `nodes` (the envelope is node 0)
// and writes its record. Every method answers false for text it declines.
class FastReader {
 public:
  explicit FastReader(std::string_view body) : s_(body) {}

  std::optional<std::string> Run() {
    w_.BeginArray();
    for (;;) {
      while (pos_ < s_.size() && JsonSpace(s_[pos_])) ++pos_;
      if (pos_ == s_.size()) break;
      if (s_[pos_] != '{') return std::nullopt;
      nodes_.clear();
      uint32_t root = 0;
      if (!ReadValue(1, &root) || !WriteRecord()) return std::nullopt;
    }
    w_.EndArray();
    base::Result<std::string> out = w_.Finish();
    if (!out.ok()) return std::nullopt;
    return std::move(*out);
  }

 private:
  using Members = std::vector<std::pair<std::string_view, uint32_t>>;

  bool ReadValue(int depth, uint32_t* out) {
    if (pos_ >= s_.size()) return false;
    *out = static_cast<uint32_t>(nodes_.size());
    nodes_.emplace_back();
    switch (s_[pos_]) {
      case '{':
        return ReadContainer(depth, *out, Node::kObject, '}');
      case '[':
        return ReadContainer(depth, *out, Node::kArray, ']');
      case '"': {
        std::string_view text;
        bool escaped = false;
        if (!ReadString(&text, &escaped)) return false;
        nodes_[*out].type = Node::kString;
        nodes_[*out].text = text;
        nodes_[*out].escaped = escaped;
        return true;
      }
      case 't':
        nodes_[*out].type = Node::kTrue;
        return Literal("true");
      case 'f':
        nodes_[*out].type = Node::kFalse;
        return Literal("false");
      case 'n':
        nodes_[*out].type = Node::kNull;
        return Literal("null");
      default:
        nodes_[*out].type = Node::kNumber;
        return ReadNumber(&nodes_[*out].text);
    }
  }

  bool ReadContainer(int depth, uint32_t index, Node::Type type, char close) {
    if (depth > kFastMaxDepth) return false;
    nodes_[index].type = type;
    ++pos_;
    SkipSpace();
    if (pos_ < s_.size() && s_[pos_] == close) {
      ++pos_;
      return true;
    }
    uint32_t last = 0;
    for (;;) {
      std::string_view key;
      if (type == Node::kObject) {
        bool escaped = false;
        if (pos_ >= s_.size() || s_[pos_] != '"' ||
            !ReadString(&key, &escaped) || escaped) {
          return false;
        }
        SkipSpace();
        if (pos_ >= s_.size() || s_[pos_] != ':') return false;
        ++pos_;
        SkipSpace();
      }
      uint32_t child = 0;
      if (!ReadValue(depth + 1, &child)) return false;
      nodes_[child].key = key;
      if (last == 0) {
        nodes_[index].first = child;
      } else {
        nodes_[last].next = child;
      }
      last = child;
      SkipSpace();
      if (pos_ >= s_.size()) return false;
      if (s_[pos_] == ',') {
        ++pos_;
        SkipSpace();
        continue;
      }
      if (s_[pos_] != close) return false;
      ++pos_;
      return true;
    }
  }

  // The content between the quotes; declines control bytes, bytes that
  // are not UTF-8 and \u escapes, which the tree reader words or decodes.
  bool ReadString(std::string_view* out, bool* escaped) {
    const size_t start = ++pos_;
    while (pos_ < s_.size()) {
      const auto c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        *out = s_.substr(start, pos_ - start);
        ++pos_;
        return true;
      }
      if (c == '\\') {
        if (pos_ + 1 >= s_.size()) return false;
        switch (s_[pos_ + 1]) {
          case '"':
          case '\\':
          case '/':
          case 'b':
          case 'f':
          case 'n':
          case 'r':
          case 't':
            *escaped = true;
            pos_ += 2;
            continue;
          default:
            return false;
        }
      }
      if (c < 0x20) return false;
      if (c < 0x80) {
        ++pos_;
        continue;
      }
      const base::DecodedRune r = base::DecodeRune(s_.substr(pos_));
      if (r.rune == base::kRuneError && r.width <= 1) return false;
      pos_ += r.width;
    }
    return false;
  }

  // A number by the JSON grammar, kept as written. Declined: a negative
  // zero, the one integer the tree reader writes otherwise ("0"), and
  // numbers that may lie beyond the float range, which it refuses.
  bool ReadNumber(std::string_view* out) {
    const size_t start = pos_;
    auto digits = [&] {
      const size_t from = pos_;
      while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
      return pos_ - from;
    };
    if (pos_ < s_.size() && s_[pos_] == '-') ++pos_;
    if (pos_ >= s_.size()) return false;
    int64_t magnitude = 0;  // decimal digits before the point, exponent added
    if (s_[pos_] == '0') {
      ++pos_;
    } else if (s_[pos_] < '1' || s_[pos_] > '9') {
      return false;
    } else {
      magnitude = static_cast<int64_t>(digits());
    }
    bool integer = true;
    if (pos_ < s_.size() && s_[pos_] == '.') {
      ++pos_;
      if (digits() == 0) return false;
      integer = false;
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      ++pos_;
      bool negative = false;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) {
        negative = s_[pos_++] == '-';
      }
      const size_t from = pos_;
      const size_t n = digits();
      if (n == 0 || n > 6) return false;
      int64_t exponent = 0;
      for (size_t i = from; i < pos_; ++i)
        exponent = exponent * 10 + (s_[i] - '0');
      magnitude += negative ? -exponent : exponent;
      integer = false;
    }
    if (magnitude > kFastMaxMagnitude) return false;
    *out = s_.substr(start, pos_ - start);
    return !(integer && *out == "-0");
  }

  bool Literal(std::string_view word) {
    if (s_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  void SkipSpace() {
    while (pos_ < s_.size() && JsonSpace(s_[pos_])) ++pos_;
  }

  // Stable, so that of equal names the later member ends last and wins.
  static void SortMembers(Members* m) {
    auto by_key = [](const auto& a, const auto& b) {
      return a.first < b.first;
    };
    if (m->size() > 32) return std::stable_sort(m->begin(), m->end(), by_key);
    for (size_t i = 1; i < m->size(); ++i) {
      for (size_t j = i; j > 0 && by_key((*m)[j], (*m)[j - 1]); --j) {
        std::swap((*m)[j], (*m)[j - 1]);
      }
    }
  }

  // Writes sorted members, the last of equal names only.
  void WriteMembers(Members* m) {
    SortMembers(m);
    w_.BeginObject();
    for (size_t i = 0; i < m->size(); ++i) {
      if (i + 1 < m->size() && (*m)[i + 1].first == (*m)[i].first) continue;
      w_.Key((*m)[i].first);
      Write((*m)[i].second);
    }
    w_.EndObject();
  }

  void Write(uint32_t index) {
    const Node& n = nodes_[index];
    switch (n.type) {
      case Node::kNull:
        return w_.Null();
      case Node::kTrue:
        return w_.Bool(true);
      case Node::kFalse:
        return w_.Bool(false);
      case Node::kNumber:
        return w_.Raw(n.text);
      case Node::kString: {
        if (!n.escaped) return w_.String(n.text);
        std::string text;
        base::json::AppendUnescaped(&text, n.text);
        return w_.String(text);
      }
      case Node::kArray:
        w_.BeginArray();
        for (uint32_t c = n.first; c != 0; c = nodes_[c].next) Write(c);
        return w_.EndArray();
      case Node::kObject: {
        Members m;
        for (uint32_t c = n.first; c != 0; c = nodes_[c].next) {
          m.emplace_back(nodes_[c].key, c);
        }
        return WriteMembers(&m);
      }
    }
  }

  // The record of the envelope in node 0; declines an envelope without an
  // event, which the tree reader refuses with its own error.
  bool WriteRecord() {
    uint32_t event = 0;
    uint32_t envelope[std::size(kHecEnvelope)] = {};
    for (uint32_t c = nodes_[0].first; c != 0; c = nodes_[c].next) {
      const std::string_view key = nodes_[c].key;
      if (key == "event") event = c;
      for (size_t i = 0; i < std::size(kHecEnvelope); ++i) {
        if (key == kHecEnvelope[i]) envelope[i] = c;
      }
    }
    if (event == 0) return false;
    record_.clear();
    record_.emplace_back("message", event);
    for (size_t i = 0; i < std::size(kHecEnvelope); ++i) {
      if (envelope[i] != 0) record_.emplace_back(kHecEnvelope[i], envelope[i]);
    }
    if (nodes_[event].type == Node::kObject) {
      for (uint32_t c = nodes_[event].first; c != 0; c = nodes_[c].next) {
        record_.emplace_back(nodes_[c].key, c);
      }
    }
    WriteMembers(&record_);
    return true;
  }

  std::string_view s_;
  size_t pos_ = 0;
  std::vector<Node> nodes_;
  Members record_;
  base::JsonWriter w_;
};

}  // namespace

Error NotObject(const Value& v, std::string_view into) {
  return Error::New(
      fmt::format("json: cannot unmarshal {} into Go value of "
                  "type {}",
                  base::json::KindName(v.kind()), into));
}

std::optional<std::string> HecRecordsFast(std::string_view body) {
  return FastReader(body).Run();
}

base::Result<std::string> HecRecordsTree(std::string_view body) {
  base::JsonWriter w;
  w.BeginArray();
  size_t pos = 0;
  for (;;) {
    while (pos < body.size() && JsonSpace(body[pos])) ++pos;
    if (pos == body.size()) break;
    size_t end = 0;
    base::Result<Value> v = base::json::ParseFirst(body.substr(pos), &end);
    if (!v.ok()) return v.error();
    pos += end;
    if (!v->is_null() && !v->is_object()) {
      return NotObject(*v, "map[string]interface {}");
    }
    const Value* event = v->Find("event");
    if (event == nullptr) return ErrHecEventMissing;
    Value record = Value::MakeObject();
    record.Set("message", *event);
    for (std::string_view key : kHecEnvelope) {
      if (const Value* m = v->Find(key)) record.Set(std::string(key), *m);
    }
    if (event->is_object()) {
      for (const auto& [k, m] : event->object()) record.Set(k, m);
    }
    base::json::WriteJsonNumbersAsWritten(w, record);
  }
  w.EndArray();
  return w.Finish();
}

base::Result<std::string> HecRecords(std::string_view body) {
  if (std::optional<std::string> fast = HecRecordsFast(body)) {
    return std::move(*fast);
  }
  return HecRecordsTree(body);
}

}  // namespace quorvane::source
