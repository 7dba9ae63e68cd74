#include "src/point/lp.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <type_traits>
#include <utility>

#include "fmt/format.h"
#include "src/base/strconv.h"
#include "src/point/check.h"
#include "src/point/new_point.h"

namespace quorvane::point {
namespace {

// Payloads reach 32 MiB: an error quotes at most this much of one, so a bad
// request cannot copy itself whole into every log line that reports it.
constexpr size_t kMaxQuotedPayload = 1024;
// The parser's own text names every failed line; beyond this it is cut,
// keeping its head and its closing summary line.
constexpr size_t kMaxParserText = 4096;

// The largest prefix of `s` of at most `limit` bytes that does not split a
// valid UTF-8 sequence.
std::string_view Utf8Prefix(std::string_view s, size_t limit) {
  if (s.size() <= limit) return s;
  size_t cut = limit;
  for (int i = 0; i < 3 && cut > 0; ++i) {
    if ((static_cast<unsigned char>(s[cut]) & 0xC0) != 0x80) break;
    --cut;
  }
  return s.substr(0, cut);
}

std::string QuotePayload(std::string_view payload) {
  if (payload.size() <= kMaxQuotedPayload) return base::Quote(payload);
  return fmt::format("{}... ({} bytes)",
                     base::Quote(Utf8Prefix(payload, kMaxQuotedPayload)),
                     payload.size());
}

std::string CapParserText(std::string_view text) {
  if (text.size() <= kMaxParserText) return std::string(text);
  std::string_view tail;
  if (size_t nl = text.rfind('\n'); nl != std::string_view::npos) {
    tail = text.substr(nl + 1);
    if (tail.size() > kMaxParserText / 2) tail = {};
  }
  std::string out(Utf8Prefix(text, kMaxParserText / 2));
  out +=
      fmt::format("\n... ({} bytes cut)",
                  text.size() - out.size() - (tail.empty() ? 0 : tail.size()));
  if (!tail.empty()) {
    out.push_back('\n');
    out.append(tail);
  }
  return out;
}

base::Error InvalidLPError(std::string_view detail, std::string_view payload) {
  return base::Error::Wrap(
      fmt::format("{}: {}. Origin data: {}", ErrInvalidLineProtocol.text,
                  CapParserText(detail), QuotePayload(payload)),
      ErrInvalidLineProtocol);
}

int64_t NowUnixNano() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A plain value as a line-protocol field value; false for values the line
// protocol has no form for (null, a raw Any).
bool ToModelsValue(const Value& v, models::FieldValue* out) {
  return std::visit(
      [out](const auto& x) -> bool {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate> ||
                      std::is_same_v<T, Any>) {
          return false;
        } else if constexpr (std::is_same_v<T, Bytes>) {
          *out = models::Bytes{x.data};
          return true;
        } else if constexpr (std::is_same_v<T, std::vector<Bytes>>) {
          std::vector<models::Bytes> bs;
          bs.reserve(x.size());
          for (const Bytes& b : x) bs.push_back(models::Bytes{b.data});
          *out = std::move(bs);
          return true;
        } else if constexpr (std::is_same_v<T, List>) {
          models::FieldList list;
          list.reserve(x.size());
          for (const Value& e : x) {
            models::FieldValue fv;
            ToModelsValue(e, &fv);  // an element without a form stays empty
            list.push_back(std::move(fv));
          }
          *out = std::move(list);
          return true;
        } else if constexpr (std::is_same_v<T, Dict>) {
          models::FieldMap map;
          for (const auto& [k, e] : x) {
            models::FieldValue fv;
            ToModelsValue(e, &fv);
            map.emplace(k, std::move(fv));
          }
          *out = std::move(map);  // refused by the writer, as it should be
          return true;
        } else {
          *out = x;
          return true;
        }
      },
      v.variant());
}

Value FromModelsValue(const models::FieldValue& v) {
  return std::visit(
      [](const auto& x) -> Value {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return Value();
        } else if constexpr (std::is_same_v<T, models::Bytes>) {
          return Bytes{x.data};
        } else if constexpr (std::is_same_v<T, std::vector<models::Bytes>>) {
          std::vector<Bytes> bs;
          bs.reserve(x.size());
          for (const models::Bytes& b : x) bs.push_back(Bytes{b.data});
          return bs;
        } else if constexpr (std::is_same_v<T, models::FieldList>) {
          List list;
          list.reserve(x.size());
          for (const models::FieldValue& e : x) {
            list.push_back(FromModelsValue(e));
          }
          return list;
        } else if constexpr (std::is_same_v<T, models::FieldMap>) {
          Dict dict;
          for (const auto& [k, e] : x) dict.emplace(k, FromModelsValue(e));
          return dict;
        } else if constexpr (std::is_same_v<T, std::vector<int8_t>> ||
                             std::is_same_v<T, std::vector<int16_t>> ||
                             std::is_same_v<T, std::vector<int32_t>>) {
          return std::vector<int64_t>(x.begin(), x.end());
        } else if constexpr (std::is_same_v<T, std::vector<uint16_t>> ||
                             std::is_same_v<T, std::vector<uint32_t>>) {
          return std::vector<uint64_t>(x.begin(), x.end());
        } else if constexpr (std::is_same_v<T, std::vector<float>>) {
          return std::vector<double>(x.begin(), x.end());
        } else {
          return x;
        }
      },
      v.variant());
}

// `NewKV` of the value, with the scalars the parser gives (int64, uint64,
// double, bool, text) made directly.
Field ScalarKV(const std::string& key, const models::FieldValue& v) {
  const auto kv = [&key](Field::Val val) {
    Field f;
    f.key = key;
    f.val = std::move(val);
    return f;
  };
  if (const auto* i = std::get_if<int64_t>(&v.variant())) {
    return kv(Field_I{*i});
  } else if (const auto* d = std::get_if<double>(&v.variant())) {
    return kv(Field_F{*d});
  } else if (const auto* s = std::get_if<std::string>(&v.variant())) {
    return kv(Field_S{*s});
  } else if (const auto* b = std::get_if<bool>(&v.variant())) {
    return kv(Field_B{*b});
  } else if (const auto* u = std::get_if<uint64_t>(&v.variant())) {
    return kv(Field_U{*u});
  }
  return NewKV(key, FromModelsValue(v));
}

}  // namespace

std::string_view String(Precision p) {
  switch (p) {
    case Precision::kNanosecond:
      return "n";
    case Precision::kMicrosecond:
      return "u";
    case Precision::kMillisecond:
      return "ms";
    case Precision::kSecond:
      return "s";
    case Precision::kMinute:
      return "m";
    case Precision::kHour:
      return "h";
    case Precision::kDay:
      return "d";
    case Precision::kWeek:
      return "w";
    default:
      return "unknown";
  }
}

models::Tags InfluxTags(const KVs& kvs) {
  models::Tags tags;
  for (const Field& f : kvs) {
    if (!f.is_tag) continue;
    tags.push_back(models::Tag{f.key, std::string(TagText(f))});
  }
  tags.Sort();
  return tags;
}

base::Result<models::Point> LPPoint(const Point& pt) {
  models::Fields fields;
  for (auto& [key, value] : pt.InfluxFields()) {
    models::FieldValue fv;
    if (ToModelsValue(value, &fv)) fields.emplace(key, std::move(fv));
  }
  return models::NewPoint(pt.Name(), InfluxTags(pt), fields,
                          models::Time::FromUnixNano(pt.UnixNano()));
}

models::Point MustLPPoint(const Point& pt) {
  auto lp = LPPoint(pt);
  if (!lp.ok()) {
    std::fprintf(stderr, "MustLPPoint: %s\n", lp.error().message().c_str());
    std::abort();
  }
  return std::move(lp).value();
}

std::string LineProto(const Point& pt) {
  auto lp = LPPoint(pt);
  if (!lp.ok()) return "";
  return lp->String();
}

std::string LineProto(const Point& pt, Precision p) {
  auto lp = LPPoint(pt);
  if (!lp.ok()) return "";
  return lp->PrecisionString(String(p));
}

size_t LPSize(const Point& pt) {
  auto lp = LPPoint(pt);
  if (!lp.ok()) return 0;
  return lp->StringSize();
}

base::Result<Point> FromModelsLP(const models::Point& lp) {
  QV_ASSIGN_OR_RETURN(const models::Fields* fields, lp.Fields());
  KVs kvs;
  kvs.reserve(fields->size() + lp.Tags().size());
  for (const auto& [key, value] : *fields) {
    kvs.push_back(ScalarKV(key, value));
  }
  for (const models::Tag& tag : lp.Tags()) SetTag(kvs, tag.key, tag.value);
  const models::Time t = lp.Time();
  return NewPoint(lp.Name(), std::move(kvs),
                  {WithTimestamp(t.IsZero() ? 0 : t.UnixNano())});
}

Point FromPB(PBPoint&& pb) {
  Point pt = NewPoint(std::move(pb.name), std::move(pb.fields),
                      {WithTimestamp(pb.time)});
  if (!pb.warns.empty()) pt.Warns() = std::move(pb.warns);
  if (!pb.debugs.empty()) pt.PBPoint().debugs = std::move(pb.debugs);
  pt.SetFlag(kFlagProtobuf);
  return pt;
}

base::Result<std::vector<Point>> ParseLPPointsWithTimes(
    std::string_view payload, const Cfg* cfg, std::vector<bool>* has_time) {
  if (payload.empty()) return ErrEmptyData;
  CfgLease lease;
  if (cfg == nullptr) {
    lease = GetCfg();
    cfg = lease.get();
  }

  const int64_t default_ns =
      cfg->timestamp == 0 ? NowUnixNano() : cfg->timestamp;
  models::ParsedPoints parsed = models::ParsePointsWithPrecision(
      payload, models::Time::FromUnixNano(default_ns), "ns");
  if (parsed.error) return InvalidLPError(parsed.error.message(), payload);

  std::vector<Point> out;
  out.reserve(parsed.points.size());
  if (has_time != nullptr) {
    has_time->clear();
    has_time->reserve(parsed.points.size());
  }
  Checker checker(*cfg);
  for (size_t i = 0; i < parsed.points.size(); ++i) {
    models::Point& lp = parsed.points[i];
    for (const Field& tag : cfg->extra_tags) {
      if (!lp.HasTag(tag.key)) lp.AddTag(tag.key, TagText(tag));
    }
    auto pt = FromModelsLP(lp);
    if (!pt.ok()) {
      // The grammar passed but a value did not decode (an array element of
      // the wrong kind, bad base64): that line is as malformed as one that
      // fails to parse, so the payload is refused the same way rather than
      // losing the line without a word.
      std::string line = fmt::format("{} {}", lp.Key(), lp.FieldsText());
      return InvalidLPError(fmt::format("unable to parse '{}'(point {}): {}",
                                        Utf8Prefix(line, kMaxQuotedPayload),
                                        i + 1, pt.error().message()),
                            payload);
    }
    if (cfg->key_sorted) SortKVs(pt->KVs());
    pt->Warns().clear();
    checker.Check(*pt);
    if (cfg->key_sorted) SortKVs(pt->KVs());
    out.push_back(std::move(pt).value());
    if (has_time != nullptr) has_time->push_back(!lp.TimestampText().empty());
  }
  return out;
}

base::Result<std::vector<Point>> ParseLPPoints(std::string_view payload,
                                               const Cfg* cfg) {
  return ParseLPPointsWithTimes(payload, cfg, nullptr);
}

base::Error SimplifyLPError(const base::Error& err) {
  if (!err) return err;
  const std::string& text = err.message();
  const size_t first = text.find(": ");
  if (first == std::string::npos) return err;
  if (text.find(": ", first + 2) != std::string::npos) return err;
  return base::Error::New(
      fmt::format("lineproto parse error: {}", text.substr(first + 2)));
}

}  // namespace quorvane::point
