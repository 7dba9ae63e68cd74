#include "src/point/lp.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <type_traits>
#include <utility>

#include "fmt/format.h"
#include "src/base/clock.h"
#include "src/base/strconv.h"
#include "src/point/check.h"
#include "src/point/decode.h"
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

namespace {

// The line-protocol bridge, one line at a time: each line is converted as
// the parser passes it, so no line object, field map or tag list is kept.
class LPBridge {
 public:
  LPBridge(std::string_view payload, const Cfg& cfg,
           std::vector<bool>* has_time, bool decoder_check, bool bounded,
           base::ByteCharge* charge = nullptr)
      : payload_(payload),
        cfg_(cfg),
        has_time_(has_time),
        decoder_check_(decoder_check && cfg.precheck),
        bounded_(bounded),
        charge_(charge),
        meter_(payload.size(), charge),
        checker_(cfg),
        default_checker_(*default_cfg_),
        protobuf_flag_(default_cfg_->enc == Encoding::kProtobuf),
        same_rules_(Checker::SameRules(cfg, *default_cfg_)) {}

  base::Result<std::vector<Point>> Run() {
    const int64_t default_ns = cfg_.timestamp == 0
                                   ? base::UnixNanos(cfg_.clock->WallNow())
                                   : cfg_.timestamp;
    if (has_time_ != nullptr) has_time_->clear();
    Reserve();
    base::Error parse_err = models::ForEachParsedLine(
        payload_, models::Time::FromUnixNano(default_ns), "ns",
        [this](models::ParsedLine& line) { Line(line); });
    if (!parse_err.ok()) return InvalidLPError(parse_err.message(), payload_);
    if (!convert_err_.ok()) return convert_err_;
    if (over_bound_) return meter_.Refusal("line-protocol");
    return std::move(out_);
  }

 private:
  // Room for one point per line, unless that alone would take half of what
  // the bound gives the payload before any point earns its allowance (a
  // payload of blank lines or comments).
  void Reserve() {
    size_t lines = 1;
    for (const char *p = payload_.data(), *end = p + payload_.size();
         (p = static_cast<const char*>(std::memchr(p, '\n', end - p))) !=
         nullptr;
         ++p) {
      ++lines;
    }
    if (bounded_) {
      lines = std::min(lines,
                       DecodeMemoryBound(payload_.size()) / sizeof(Point) / 2);
    }
    // Nor more than half of what the charge may still draw: the slots are
    // drawn with the first point.
    if (charge_ != nullptr) {
      const size_t room = charge_->ceiling() > charge_->held()
                              ? charge_->ceiling() - charge_->held()
                              : 0;
      lines = std::min(lines, room / sizeof(Point) / 2);
    }
    out_.reserve(lines);
    if (has_time_ != nullptr) has_time_->reserve(lines);
  }

  void Line(models::ParsedLine& line) {
    const size_t index = parsed_++;
    if (!convert_err_.ok() || over_bound_) return;
    silent_ = false;
    std::optional<Point> pt = cfg_.extra_tags.empty()
                                  ? FromLine(line, index)
                                  : FromLineObject(line, index);
    if (!pt) return;
    if (cfg_.key_sorted) SortKVs(pt->KVs());
    pt->Warns().clear();
    // A point the default check would leave as it is and unwarned needs no
    // check under the same rules, neither the bridge's nor the decoder's.
    const bool skip = silent_ && same_rules_;
    // Keys are unique: fields by key, each tag replacing its key, and
    // repairs (the default check's included) never make a duplicate.
    if (!skip) checker_.Check(*pt, /*keys_unique=*/true);
    if (cfg_.key_sorted) SortKVs(pt->KVs());
    // The decoder checks every point again under the same settings; a
    // settled point would come out of that unchanged and unwarned.
    if (!skip && decoder_check_ && !checker_.settled()) {
      checker_.Check(*pt, true);
    }
    if (bounded_ && !meter_.Add(*pt, out_)) {
      over_bound_ = true;
      out_ = {};
      return;
    }
    out_.push_back(std::move(*pt));
    if (has_time_ != nullptr) has_time_->push_back(!line.ts.empty());
  }

  // The point of a line as `FromModelsLP` builds it, without the line
  // object: fields in key order (the last of a key wins), then each tag set
  // over them, then `NewPoint` under default settings, whose check is run
  // only when it would change something.
  std::optional<Point> FromLine(const models::ParsedLine& line, size_t index) {
    // Fields are read into the scratch list, whose records (and their
    // texts' storage) are reused line after line; each kept one is then
    // moved once into the point's list, in key order.
    size_t n = 0;
    const auto general = [this, &n](std::string_view key,
                                    models::FieldValue&& v) {
      if (n == scratch_.size()) scratch_.emplace_back();
      SetKV(scratch_[n++], key, std::move(v));
    };
    for (size_t k = 0; k < line.field_texts.size(); ++k) {
      const models::RawKV& raw = line.field_texts[k];
      field_it_.Set(raw.key, raw.value);
      if (ScalarInto(&n)) continue;
      // Arrays, byte strings and values that fail to read take the general
      // way, which also words the failure.
      if (base::Error err = models::ForEachFieldValue(
              line.field_texts.subspan(k, 1), general);
          !err.ok()) {
        ConvertError(line.key, line.fields, index, err);
        return std::nullopt;
      }
    }
    KeyOrderKeepLast(n);
    const bool unescaped =
        line.unescaped || line.key.find('\\') == std::string_view::npos;
    // Without escapes every comma of the key opens a tag.
    size_t tags = line.tag_texts.size();
    if (!unescaped) {
      tags = 0;
      for (char c : line.key) tags += c == ',';
    }
    PBPoint pb;
    pb.name = unescaped ? std::string(line.key.substr(0, line.key.find(',')))
                        : models::KeyMeasurement(line.key);
    // Room for the fields and every tag the key can hold.
    pb.fields.reserve(order_.size() + tags);
    for (uint32_t i : order_) pb.fields.push_back(std::move(scratch_[i]));
    KVs& kvs = pb.fields;
    if (unescaped) {
      // Without escapes the parser's tag split is the key's, as written:
      // its tags come in key order with unique keys, and the fields are in
      // key order too, so one walk over both finds the field a tag
      // replaces. The rest are added after the fields, in tag order.
      const size_t fields = kvs.size();
      size_t f = 0;
      for (const models::RawKV& tag : line.tag_texts) {
        while (f < fields && kvs[f].key < tag.key) ++f;
        Field* t = nullptr;
        if (f < fields && kvs[f].key == tag.key) {
          kvs[f] = Field();
          t = &kvs[f];
        } else {
          t = &kvs.emplace_back();
        }
        t->key.assign(tag.key);
        t->val.emplace<Field_S>().s.assign(tag.value);
        t->is_tag = true;
      }
    } else {
      SetKeyTags(line.key, kvs);
    }
    return Finish(std::move(pb), line);
  }

  // Each tag of a key with escapes set over `kvs` as `SetTag` does.
  static void SetKeyTags(std::string_view key_text, KVs& kvs) {
    const auto set_tag = [&kvs](std::string_view key, std::string_view value) {
      Field* same = nullptr;
      for (Field& f : kvs) {
        if (f.key == key) {
          same = &f;
          break;
        }
      }
      if (same == nullptr) {
        same = &kvs.emplace_back();
      } else {
        *same = Field();
      }
      same->key.assign(key);
      same->val.emplace<Field_S>().s.assign(value);
      same->is_tag = true;
      return true;
    };
    models::ForEachKeyTag(key_text, set_tag);
  }

  // The point of a converted record: the default check where it would
  // change something, the checked mark and the line's time.
  std::optional<Point> Finish(PBPoint&& pb, const models::ParsedLine& line) {
    Point pt(std::move(pb));
    if (protobuf_flag_) pt.SetFlag(kFlagProtobuf);
    // The keys are unique here (the fields by key, each tag replacing its
    // key), as LeavesUnchanged requires.
    silent_ = false;
    if (!default_checker_.LeavesUnchanged(pt, &silent_)) {
      default_checker_.Check(pt, true);
    }

    pt.SetFlag(kFlagChecked);
    const int64_t ns = line.time.IsZero() ? 0 : line.time.UnixNano();
    pt.PBPoint().time = ns >= 0 ? ns : base::UnixNanos(cfg_.clock->WallNow());
    return pt;
  }

  // The field `field_it_` stands on, when it is a scalar the parser gives
  // (int64, uint64, double, bool, text) that reads, as the next scratch KV
  // the way `SetKV` makes it, or passed over as the general way passes it
  // (no key, no value); false leaves it to the general way.
  bool ScalarInto(size_t* n) {
    const models::FieldIterator& it = field_it_;
    const std::string_view key = it.FieldKey();
    if (key.empty()) return true;
    Field::Val val;
    bool read = true;
    switch (it.Type()) {
      case models::FieldType::kEmpty:
        return true;
      case models::FieldType::kInteger:
        read = Take<Field_I>(it.IntegerValue(), &val);
        break;
      case models::FieldType::kFloat:
        read = Take<Field_F>(it.FloatValue(), &val);
        break;
      case models::FieldType::kBoolean:
        read = Take<Field_B>(it.BooleanValue(), &val);
        break;
      case models::FieldType::kUnsigned:
        read = Take<Field_U>(it.UnsignedValue(), &val);
        break;
      case models::FieldType::kString:
        break;
      default:
        return false;
    }
    if (!read) return false;
    if (*n == scratch_.size()) scratch_.emplace_back();
    Field& kv = scratch_[(*n)++];
    if (it.Type() == models::FieldType::kString) {
      kv.val.emplace<Field_S>().s = it.StringValue();
    } else {
      kv.val = val;
    }
    kv.key.assign(key);
    kv.is_tag = false;
    kv.type = MetricType::UNSPECIFIED;
    kv.unit.clear();
    kv.description.clear();
    return true;
  }

  // `*val` becomes the value read, unless the read failed.
  template <typename F, typename T>
  static bool Take(const base::Result<T>& r, Field::Val* val) {
    if (!r.ok()) return false;
    *val = F{*r};
    return true;
  }

  // `kv` becomes the KV of a decoded field value as `NewKV` makes it, with
  // the scalars the parser gives made directly; every member is set.
  static void SetKV(Field& kv, std::string_view key, models::FieldValue&& v) {
    auto& x = static_cast<models::FieldVariant&>(v);
    if (auto* i = std::get_if<int64_t>(&x)) {
      kv.val.emplace<Field_I>().i = *i;
    } else if (auto* d = std::get_if<double>(&x)) {
      kv.val.emplace<Field_F>().f = *d;
    } else if (auto* t = std::get_if<std::string>(&x)) {
      kv.val.emplace<Field_S>().s = std::move(*t);
    } else if (auto* b = std::get_if<bool>(&x)) {
      kv.val.emplace<Field_B>().b = *b;
    } else if (auto* u = std::get_if<uint64_t>(&x)) {
      kv.val.emplace<Field_U>().u = *u;
    } else {
      kv = NewKV(std::string(key), FromModelsValue(v));
      return;
    }
    kv.key.assign(key);
    kv.is_tag = false;
    kv.type = MetricType::UNSPECIFIED;
    kv.unit.clear();
    kv.description.clear();
  }

  // `order_` becomes the positions of the first `n` scratch KVs in key
  // order, keeping the last of each key: the order and the winner that a
  // field map (insert or assign, key order) gives.
  void KeyOrderKeepLast(size_t n) {
    order_.resize(n);
    for (size_t i = 0; i < n; ++i) order_[i] = static_cast<uint32_t>(i);
    const auto less = [this](uint32_t a, uint32_t b) {
      return scratch_[a].key < scratch_[b].key;
    };
    if (n <= 16) {
      // Insertion sort: stable, and cheap for the usual handful.
      for (size_t k = 1; k < n; ++k) {
        const uint32_t v = order_[k];
        size_t j = k;
        for (; j > 0 && less(v, order_[j - 1]); --j) order_[j] = order_[j - 1];
        order_[j] = v;
      }
    } else {
      std::stable_sort(order_.begin(), order_.end(), less);
    }
    size_t out = 0;
    for (size_t i = 0; i < n; ++i) {
      if (i + 1 < n && scratch_[order_[i + 1]].key == scratch_[order_[i]].key) {
        continue;
      }
      order_[out++] = order_[i];
    }
    order_.resize(out);
  }

  // The same through the line object, for extra tags: they are added to
  // the line the way the object adds them.
  std::optional<Point> FromLineObject(models::ParsedLine& line, size_t index) {
    models::Point lp = models::Point::FromParsed(
        line.key, std::move(line.key_owner), line.fields, line.ts, line.time);
    for (const Field& tag : cfg_.extra_tags) {
      if (!lp.HasTag(tag.key)) lp.AddTag(tag.key, TagText(tag));
    }
    auto pt = FromModelsLP(lp);
    if (!pt.ok()) {
      ConvertError(lp.Key(), lp.FieldsText(), index, pt.error());
      return std::nullopt;
    }
    return std::move(pt).value();
  }

  // The grammar passed but a value did not decode (an array element of
  // the wrong kind, bad base64): that line is as malformed as one that
  // fails to parse, so the payload is refused the same way rather than
  // losing the line without a word. A parse error of any line comes first.
  void ConvertError(std::string_view key, std::string_view fields, size_t index,
                    const base::Error& err) {
    std::string text = fmt::format("{} {}", key, fields);
    convert_err_ =
        InvalidLPError(fmt::format("unable to parse '{}'(point {}): {}",
                                   Utf8Prefix(text, kMaxQuotedPayload),
                                   index + 1, err.message()),
                       payload_);
    out_ = {};
  }

  const std::string_view payload_;
  const Cfg& cfg_;
  std::vector<bool>* const has_time_;
  const bool decoder_check_;
  const bool bounded_;
  base::ByteCharge* const charge_;
  DecodeMemoryMeter meter_;
  // Settings of `NewPoint` without options, which the object path uses.
  CfgLease default_cfg_ = GetCfg();
  Checker checker_;
  Checker default_checker_;
  const bool protobuf_flag_;
  const bool same_rules_;
  // The default check of the line being converted would do nothing.
  bool silent_ = false;
  KVs scratch_;
  models::FieldIterator field_it_;
  std::vector<uint32_t> order_;
  std::vector<Point> out_;
  size_t parsed_ = 0;
  bool over_bound_ = false;
  base::Error convert_err_;
};

}  // namespace

base::Result<std::vector<Point>> ParseLPPointsWithTimes(
    std::string_view payload, const Cfg* cfg, std::vector<bool>* has_time) {
  if (payload.empty()) return ErrEmptyData;
  CfgLease lease;
  if (cfg == nullptr) {
    lease = GetCfg();
    cfg = lease.get();
  }
  return LPBridge(payload, *cfg, has_time, false, false).Run();
}

base::Result<std::vector<Point>> DecodeLPPoints(std::string_view payload,
                                                const Cfg& cfg,
                                                std::vector<bool>* has_time,
                                                bool bounded,
                                                base::ByteCharge* charge) {
  if (payload.empty()) return ErrEmptyData;
  return LPBridge(payload, cfg, has_time, true, bounded, charge).Run();
}

base::Result<std::vector<Point>> ParseLPPoints(std::string_view payload,
                                               const Cfg* cfg) {
  return ParseLPPointsWithTimes(payload, cfg, nullptr);
}

base::Error SimplifyLPError(const base::Error& err) {
  if (err.ok()) return err;
  const std::string& text = err.message();
  const size_t first = text.find(": ");
  if (first == std::string::npos) return err;
  if (text.find(": ", first + 2) != std::string::npos) return err;
  return base::Error::New(
      fmt::format("lineproto parse error: {}", text.substr(first + 2)));
}

}  // namespace quorvane::point
