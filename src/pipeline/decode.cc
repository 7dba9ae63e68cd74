#include "src/pipeline/decode.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "src/base/clock.h"
#include "src/base/json/parse.h"
#include "src/base/json/reader.h"
#include "src/base/json/value.h"
#include "src/base/json_writer.h"
#include "src/base/strconv.h"
#include "src/base/strings.h"
#include "src/point/decode.h"
#include "src/point/json.h"
#include "src/point/kvs.h"
#include "src/point/new_point.h"
#include "src/point/option.h"

namespace quorvane::pipeline {

namespace {

using base::Error;
using base::json::Kind;
using base::json::Value;
using point::Point;

bool IsJsonSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// One JSON value that fills `text` but for white space.
base::Result<Value> ParseRecordText(std::string_view text) {
  size_t end = 0;
  QV_ASSIGN_OR_RETURN(Value v, base::json::ParseFirst(text, &end));
  for (size_t i = end; i < text.size(); ++i) {
    if (!IsJsonSpace(text[i])) return ErrTrailingData;
  }
  return v;
}

// Compact JSON with numbers as they were written and < > & escaped.
std::string CompactJson(const Value& v) {
  base::JsonWriter w;
  base::json::WriteJsonNumbersAsWritten(w, v);
  // Parsed values hold no non-finite number, the writer's only failure.
  return w.Finish().value_or(std::string());
}

// A JSON number as a field value: int64 when its text is a decimal integer
// that fits, else float64.
base::Result<point::Value> NumberValue(const Value& v) {
  switch (v.kind()) {
    case Kind::kInt64:
      return point::Value(v.int64_value());
    case Kind::kUint64:
      // Beyond int64: the nearest double, as a float parse of its text gives.
      return point::Value(static_cast<double>(v.uint64_value()));
    default: {
      const std::string text = v.NumberText();
      if (base::Result<int64_t> i = base::ParseInt(text); i.ok()) {
        return point::Value(*i);
      }
      QV_ASSIGN_OR_RETURN(double d, base::ParseFloat(text));
      return point::Value(d);
    }
  }
}

// A member of a record whose members are all scalars, as the streaming
// reader gives it: the texts stay valid until the reader's next document.
struct FlatMember {
  std::string_view key;
  base::json::Scalar value;
};

// Records are read on every transform, most of them objects of scalars
// (what the event-collector and log intakes write). Those are read
// straight from the text; anything else is left to the tree, which also
// words every error. A record is taken here only where both readers give
// the same point: texts with \u escapes (whose odd surrogates the two
// treat differently) and numbers that read as a zero or not at all as a
// double (a negative zero is an integer to the tree) are left to the tree.
class FlatReader {
 public:
  explicit FlatReader(std::string_view text)
      : text_(text),
        usable_(text.find("\\u") == std::string_view::npos &&
                reader().Start(text).ok()) {}

  bool usable() const { return usable_; }

  // Reads the next value as a record of scalars into `members`, sorted by
  // key with the last of equal keys kept, as the tree keeps them; false
  // when it is anything else.
  bool Record(std::vector<FlatMember>* members) {
    members->clear();
    bool flat = true;
    const Error err = reader().ReadObject([&](std::string_view key) -> Error {
      base::json::Scalar v;
      QV_RETURN_IF_ERROR(reader().ReadScalar(&v));
      if (v.kind == Kind::kArray || v.kind == Kind::kObject) {
        flat = false;
        return Error::New("not flat");
      }
      if (v.kind == Kind::kInt64 && v.number.kind == Kind::kDouble &&
          (v.number.d == 0 || !std::isfinite(v.number.d))) {
        flat = false;
        return Error::New("not flat");
      }
      members->push_back({key, v});
      return {};
    });
    if (!err.ok() || !flat) return false;
    std::stable_sort(
        members->begin(), members->end(),
        [](const FlatMember& x, const FlatMember& y) { return x.key < y.key; });
    auto out = members->begin();
    for (auto it = members->begin(); it != members->end(); ++it) {
      if (it + 1 != members->end() && (it + 1)->key == it->key) continue;
      if (out != it) *out = *it;
      ++out;
    }
    members->erase(out, members->end());
    return true;
  }

  // Reads the top array, calling `element()` for each element until one
  // returns false; false then, or when the top value is not an array.
  template <typename F>
  bool Elements(F&& element) {
    bool taken = true;
    const Error err = reader().ReadArray([&]() -> Error {
      if (!element()) {
        taken = false;
        return Error::New("not flat");
      }
      return {};
    });
    return err.ok() && taken;
  }

  bool Finish() { return reader().Finish().ok(); }

 private:
  static base::json::Reader& reader() {
    thread_local base::json::Reader r;
    return r;
  }

  std::string_view text_;
  bool usable_;
};

class RecordBuilder {
 public:
  RecordBuilder(std::string_view measurement, const model::Batch& batch,
                int64_t time)
      : name_(measurement.empty() ? kDefaultMeasurement : measurement),
        tags_(batch.tags),
        cfg_(point::GetCfg({point::WithTimestamp(time)})) {}

  // Appends the point of one record; counts it against the limit first.
  Error Add(const Value& record, std::vector<Point>* out) {
    QV_RETURN_IF_ERROR(Count(out));
    point::KVs kvs;
    if (record.is_string()) {
      kvs.push_back(point::NewKV("message", record.string_value()));
    } else if (record.is_object()) {
      kvs.reserve(record.size() + 1 + tags_.size());
      bool has_message = false;
      for (const auto& [key, v] : record.object()) {
        switch (v.kind()) {
          case Kind::kNull:
            continue;
          case Kind::kBool:
            kvs.push_back(point::NewKV(key, v.bool_value()));
            break;
          case Kind::kString:
            kvs.push_back(point::NewKV(key, v.string_value()));
            break;
          case Kind::kArray:
          case Kind::kObject:
            kvs.push_back(point::NewKV(key, CompactJson(v)));
            break;
          default: {
            QV_ASSIGN_OR_RETURN(point::Value n, NumberValue(v));
            kvs.push_back(point::NewKV(key, std::move(n)));
            break;
          }
        }
        if (key == "message") has_message = true;
      }
      if (!has_message) {
        kvs.push_back(point::NewKV("message", CompactJson(record)));
      }
    } else {
      return ErrRecordKind;
    }
    return Finish(std::move(kvs), out);
  }

  // Appends the point of a record of scalars read by FlatReader; false
  // (and nothing appended) when the record has no "message" to keep, whose
  // text the tree writes.
  base::Result<bool> AddFlat(std::span<const FlatMember> members,
                             std::vector<Point>* out) {
    bool has_message = false;
    for (const FlatMember& m : members) {
      if (m.key == "message" && m.value.kind != Kind::kNull) has_message = true;
    }
    if (!has_message) return false;
    QV_RETURN_IF_ERROR(Count(out));
    point::KVs kvs;
    kvs.reserve(members.size() + tags_.size());
    for (const FlatMember& m : members) {
      const base::json::Scalar& v = m.value;
      switch (v.kind) {
        case Kind::kNull:
          continue;
        case Kind::kBool:
          kvs.push_back(point::NewKV(std::string(m.key), point::Value(v.b)));
          break;
        case Kind::kString:
          kvs.push_back(
              point::NewKV(std::string(m.key), point::Value(std::string(v.s))));
          break;
        default:
          // As NumberValue reads the tree's numbers.
          switch (v.number.kind) {
            case Kind::kInt64:
              kvs.push_back(
                  point::NewKV(std::string(m.key), point::Value(v.number.i)));
              break;
            case Kind::kUint64:
              kvs.push_back(
                  point::NewKV(std::string(m.key),
                               point::Value(static_cast<double>(v.number.u))));
              break;
            default:
              kvs.push_back(
                  point::NewKV(std::string(m.key), point::Value(v.number.d)));
              break;
          }
          break;
      }
    }
    QV_RETURN_IF_ERROR(Finish(std::move(kvs), out));
    return true;
  }

  // Appends the point of one text line.
  Error AddText(std::string_view line, std::vector<Point>* out) {
    QV_RETURN_IF_ERROR(Count(out));
    point::KVs kvs;
    kvs.reserve(1 + tags_.size());
    kvs.push_back(point::NewKV("message", line));
    return Finish(std::move(kvs), out);
  }

 private:
  static Error Count(const std::vector<Point>* out) {
    if (out->size() >= kMaxRecords) return ErrTooManyRecords;
    return {};
  }

  Error Finish(point::KVs kvs, std::vector<Point>* out) {
    for (const auto& [k, v] : tags_) point::SetTag(kvs, k, v);
    out->push_back(
        point::NewPointWithCfg(std::string(name_), std::move(kvs), *cfg_));
    return {};
  }

  std::string_view name_;
  const std::map<std::string, std::string>& tags_;
  point::CfgLease cfg_;
};

// Calls `line(text)` for every line that is not blank: lines end at a line
// feed, a carriage return before it is dropped.
template <typename F>
Error ForEachLine(std::string_view data, F&& line) {
  size_t pos = 0;
  while (pos < data.size()) {
    size_t nl = data.find('\n', pos);
    const bool terminated = nl != std::string_view::npos;
    if (!terminated) nl = data.size();
    // The line with its line end must fit the reader's buffer; a last line
    // without one must leave room for it too.
    if (nl - pos + 1 > kMaxLineBytes) return ErrLineTooLong;
    std::string_view text = data.substr(pos, nl - pos);
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    pos = terminated ? nl + 1 : nl;
    if (base::IsBlank(text)) continue;
    QV_RETURN_IF_ERROR(line(text));
  }
  return {};
}

// The points of a "json" batch whose records (one object, or an array of
// them) are all objects of scalars with a "message"; nothing when any is
// not, or when the batch fails, which the tree then words.
std::optional<std::vector<Point>> DecodeFlatJson(
    std::string_view data, RecordBuilder& records,
    std::vector<FlatMember>* members) {
  FlatReader r(data);
  if (!r.usable()) return std::nullopt;
  std::vector<Point> pts;
  auto one = [&]() -> bool {
    if (pts.size() >= kMaxRecords || !r.Record(members)) return false;
    base::Result<bool> added = records.AddFlat(*members, &pts);
    return added.ok() && *added;
  };
  const size_t first = data.find_first_not_of(" \t\r\n");
  const bool array = first != std::string_view::npos && data[first] == '[';
  const bool taken = array ? r.Elements(one) : one();
  if (!taken || !r.Finish()) return std::nullopt;
  return pts;
}

void SetBatchTags(const model::Batch& batch, std::vector<Point>* pts) {
  for (Point& pt : *pts) {
    for (const auto& [k, v] : batch.tags) pt.SetTag(k, v);
  }
}

base::Result<std::vector<Point>> DecodePoints(const model::Batch& batch,
                                              std::string_view data) {
  std::vector<Point> pts;
  if (batch.format == "points") {
    Error err = point::UnmarshalJSONPoints(data, &pts);
    if (base::Is(err, point::ErrNullPoint)) return ErrNullPoint;
    QV_RETURN_IF_ERROR(err);
  } else {
    point::DecoderLease dec =
        point::GetDecoder({point::WithDecEncoding(point::Encoding::kProtobuf)});
    QV_RETURN_IF_ERROR(dec->Decode(
        data, &pts, {point::WithPrecision(point::Precision::kNanosecond)}));
  }
  SetBatchTags(batch, &pts);
  return pts;
}

}  // namespace

base::Result<std::vector<Point>> Decode(std::string_view measurement,
                                        const model::Batch& batch,
                                        const base::Clock& clock) {
  const std::string_view format = batch.format;
  const std::string_view data =
      batch.data ? std::string_view(*batch.data) : std::string_view();
  if (format == "points" || format == "protobuf") {
    return DecodePoints(batch, data);
  }
  const bool json = format == "json";
  const bool ndjson = format == "ndjson";
  if (!json && !ndjson && format != "text" && !format.empty()) {
    return Error::New(fmt::format("不支持的解码器 {}", format));
  }

  int64_t time = batch.received_at;
  if (time == 0) {
    time = base::UnixNanos(clock.WallNow());
  }
  RecordBuilder records(measurement, batch, time);
  std::vector<Point> pts;
  std::vector<FlatMember> members;
  if (json) {
    if (std::optional<std::vector<Point>> fast =
            DecodeFlatJson(data, records, &members)) {
      return std::move(fast).value();
    }
    QV_ASSIGN_OR_RETURN(Value v, ParseRecordText(data));
    if (!v.is_array()) {
      QV_RETURN_IF_ERROR(records.Add(v, &pts));
      return pts;
    }
    if (v.size() > kMaxRecords) return ErrTooManyRecords;
    pts.reserve(v.size());
    for (const Value& record : v.array()) {
      QV_RETURN_IF_ERROR(records.Add(record, &pts));
    }
    return pts;
  }
  QV_RETURN_IF_ERROR(ForEachLine(data, [&](std::string_view line) -> Error {
    if (!ndjson) return records.AddText(line, &pts);
    if (FlatReader r(line); r.usable() && r.Record(&members) && r.Finish()) {
      QV_ASSIGN_OR_RETURN(bool added, records.AddFlat(members, &pts));
      if (added) return {};
    }
    QV_ASSIGN_OR_RETURN(Value v, ParseRecordText(line));
    return records.Add(v, &pts);
  }));
  return pts;
}

}  // namespace quorvane::pipeline
