#include "src/engine/route.h"

#include <algorithm>
#include <optional>
#include <span>
#include <unordered_map>
#include <utility>

#include "src/base/json/record.h"
#include "src/base/json_writer.h"
#include "src/base/strconv.h"
#include "src/base/strings.h"
#include "src/point/encode.h"

namespace quorvane::engine {

namespace json = base::json;

static constexpr auto kPreparedJson = json::Record<Prepared>(
    "Prepared", "engine.Prepared", json::Case::kFold,
    json::Field("body", &Prepared::body, json::kBytes),
    json::Field("count", &Prepared::count),
    json::Field("routing_version", &Prepared::routing_version,
                json::kOmitEmpty),
    json::Field("destination_id", &Prepared::destination_id, json::kOmitEmpty));
static_assert(kPreparedJson.UniqueNames());
static constexpr const auto& JsonRecordOf(const Prepared*) {
  return kPreparedJson;
}

namespace {

using base::Error;
using point::Point;

// The first key/value of `key`, when it is a tag.
const point::Field* FirstTag(const point::KVs& kvs, std::string_view key) {
  const point::Field* f = point::Get(kvs, key);
  return f != nullptr && f->is_tag ? f : nullptr;
}

// Whether the destination takes points of `category`: its "signals"
// setting, a comma-separated list, names the category; a setting that is
// absent, not text or empty does not limit it.
bool Accepts(const model::Destination& d, std::string_view category) {
  const json::Value* signals = d.config.Find("signals");
  if (signals == nullptr || !signals->is_string() ||
      signals->string_value().empty()) {
    return true;
  }
  for (std::string_view entry : base::Split(signals->string_value(), ',')) {
    if (base::TrimSpace(entry) == category) return true;
  }
  return false;
}

// The destinations of `ids`, in order, that take `category`. An ID the
// version does not know is kept: its branch fails where it is delivered.
std::vector<std::string> Eligible(const std::vector<std::string>& ids,
                                  std::string_view category,
                                  const model::Version& version) {
  std::vector<std::string> out;
  out.reserve(ids.size());
  for (const std::string& id : ids) {
    base::Result<model::Destination> d = version.Target(id);
    if (!d.ok() || Accepts(*d, category)) out.push_back(id);
  }
  return out;
}

// The set of every point: an index into the rule sets, `n` for the default
// set.
std::vector<size_t> Assign(const std::vector<Point>& points,
                           const model::Routing& routing,
                           const std::vector<model::RouteRule>& rules) {
  const size_t n = rules.size();
  std::vector<size_t> assign(points.size(), n);
  const bool conditions =
      std::any_of(rules.begin(), rules.end(),
                  [](const model::RouteRule& r) { return r.when.has_value(); });
  if (conditions) {
    std::vector<model::RouteCondition> when(n);
    for (size_t k = 0; k < n; ++k) {
      if (rules[k].when) {
        when[k] = *rules[k].when;
      } else {
        when[k].tag = routing.tag;
        when[k].value = rules[k].value;
      }
    }
    for (size_t i = 0; i < points.size(); ++i) {
      for (size_t k = 0; k < n; ++k) {
        if (Matches(points[i].KVs(), when[k])) {
          assign[i] = k;
          break;
        }
      }
    }
    return assign;
  }
  // Value mode; of two rules with one value the later wins.
  std::unordered_map<std::string_view, size_t> by_value;
  for (size_t k = 0; k < n; ++k) by_value[rules[k].value] = k;
  for (size_t i = 0; i < points.size(); ++i) {
    const point::Field* tag = FirstTag(points[i].KVs(), routing.tag);
    if (tag == nullptr) continue;
    if (auto it = by_value.find(point::TagText(*tag)); it != by_value.end()) {
      assign[i] = it->second;
    }
  }
  return assign;
}

// Destinations that receive points from the same sets, encoded once.
struct Group {
  std::vector<bool> sets;  // the marked sets holding every destination here
  std::vector<std::string> destinations;
};

std::vector<Group> GroupDestinations(
    const std::vector<std::vector<std::string>>& sets,
    const std::vector<bool>& marked) {
  // Each destination's collection, destinations in order of first
  // appearance.
  std::vector<std::pair<std::string, std::vector<bool>>> dests;
  for (size_t k = 0; k < sets.size(); ++k) {
    if (!marked[k]) continue;
    for (const std::string& id : sets[k]) {
      auto it = std::find_if(dests.begin(), dests.end(),
                             [&](const auto& d) { return d.first == id; });
      if (it == dests.end()) {
        dests.emplace_back(id, std::vector<bool>(sets.size(), false));
        it = dests.end() - 1;
      }
      it->second[k] = true;
    }
  }
  std::vector<Group> groups;
  for (auto& dest : dests) {
    const std::vector<bool>& collection = dest.second;
    auto it = std::find_if(groups.begin(), groups.end(), [&](const Group& g) {
      return g.sets == collection;
    });
    if (it == groups.end()) {
      groups.push_back(Group{.sets = collection, .destinations = {}});
      it = groups.end() - 1;
    }
    it->destinations.push_back(std::move(dest.first));
  }
  return groups;
}

std::string QuoteJson(std::string_view s) {
  base::JsonWriter w;
  w.String(s);
  return w.str();
}

}  // namespace

base::Result<std::string> MarshalPrepared(const Prepared& p) {
  base::JsonWriter w;
  json::WriteRecord(w, p);
  return w.Finish();
}

namespace prepared_internal {
namespace {

// Consumes `prefix` from the front of `text`.
bool Take(std::string_view* text, std::string_view prefix) {
  if (!text->starts_with(prefix)) return false;
  text->remove_prefix(prefix.size());
  return true;
}

// A JSON integer of up to 18 digits without sign, so that it neither
// overflows nor reads differently from the general reader.
bool TakeCount(std::string_view* text, int64_t* out) {
  size_t n = 0;
  int64_t v = 0;
  while (n < text->size() && (*text)[n] >= '0' && (*text)[n] <= '9') {
    if (n == 18) return false;
    v = v * 10 + ((*text)[n] - '0');
    ++n;
  }
  if (n == 0 || (n > 1 && (*text)[0] == '0')) return false;
  text->remove_prefix(n);
  *out = v;
  return true;
}

// A string of printable ASCII without escapes, up to its closing quote.
bool TakePlainString(std::string_view* text, std::string* out) {
  size_t n = 0;
  while (n < text->size() && (*text)[n] != '"') {
    const char c = (*text)[n];
    if (c < 0x20 || c > 0x7E || c == '\\') return false;
    ++n;
  }
  if (n == text->size()) return false;
  out->assign(text->data(), n);
  text->remove_prefix(n + 1);
  return true;
}

}  // namespace

std::optional<Prepared> ReadFixedForm(std::string_view text) {
  Prepared p;
  if (!Take(&text, R"({"body":")")) return std::nullopt;
  // The members after the body are short, the body long: its end is looked
  // for from the back. A quote inside what this takes for the body fails
  // its decoding below.
  constexpr std::string_view kCount = R"(","count":)";
  const size_t body_end = text.rfind(kCount);
  if (body_end == std::string_view::npos) return std::nullopt;
  const std::string_view body = text.substr(0, body_end);
  text.remove_prefix(body_end + 2);
  if (!Take(&text, R"("count":)") || !TakeCount(&text, &p.count)) {
    return std::nullopt;
  }
  if (Take(&text, R"(,"routing_version":)") &&
      !TakeCount(&text, &p.routing_version)) {
    return std::nullopt;
  }
  if (Take(&text, R"(,"destination_id":")") &&
      !TakePlainString(&text, &p.destination_id)) {
    return std::nullopt;
  }
  if (text != "}") return std::nullopt;
  // The body is decoded last, once the rest is known to be of this form.
  // The decoder skips line breaks, which a JSON string cannot hold raw:
  // the decoded size tells whether any were skipped.
  if (body.size() % 4 != 0) return std::nullopt;
  base::Result<std::string> bytes = base::Base64Decode(body);
  if (!bytes.ok()) return std::nullopt;
  const size_t padding = body.ends_with("==") ? 2 : body.ends_with('=') ? 1 : 0;
  if (bytes->size() != body.size() / 4 * 3 - padding) return std::nullopt;
  p.body = std::move(bytes).value();
  return p;
}

base::Result<Prepared> ReadJson(std::string_view text) {
  return json::UnmarshalRecord<Prepared>(text);
}

}  // namespace prepared_internal

base::Result<Prepared> UnmarshalPrepared(std::string_view text) {
  // Branch payloads are read for every delivery and hold bodies of
  // hundreds of kilobytes: the form the engine writes is read straight,
  // any other through the general reader.
  if (std::optional<Prepared> p = prepared_internal::ReadFixedForm(text)) {
    return std::move(p).value();
  }
  return prepared_internal::ReadJson(text);
}

bool Matches(const point::KVs& kvs, const model::RouteCondition& c) {
  if (c.conditions && !c.conditions->empty()) {
    for (const model::RouteCondition& child : *c.conditions) {
      const bool holds = Matches(kvs, child);
      if (c.match == "any" && holds) return true;
      if (c.match == "all" && !holds) return false;
    }
    return c.match == "all";
  }
  const point::Field* tag = FirstTag(kvs, c.tag);
  if (c.op == "exists") return tag != nullptr;
  if (c.op == "not_exists") return tag == nullptr;
  if (tag == nullptr) return false;
  const bool equal = point::TagText(*tag) == c.value;
  return c.op == "neq" ? !equal : equal;
}

base::Result<std::vector<store::TransformOutput>> EncodeOutputs(
    std::string_view category, std::span<const Point> points,
    const std::vector<std::string>& destination_ids, int64_t routing_version) {
  std::vector<store::TransformOutput> out;
  if (destination_ids.empty()) return out;
  // Destination suffixes of the payload, the same for every body.
  std::vector<std::string> suffixes;
  suffixes.reserve(destination_ids.size());
  for (const std::string& id : destination_ids) {
    std::string suffix;
    if (routing_version != 0) {
      suffix += ",\"routing_version\":";
      suffix += base::FormatInt(routing_version);
    }
    if (!id.empty()) {
      suffix += ",\"destination_id\":";
      suffix += QuoteJson(id);
    }
    suffix += '}';
    suffixes.push_back(std::move(suffix));
  }

  size_t longest_suffix = 0;
  for (const std::string& s : suffixes) {
    longest_suffix = std::max(longest_suffix, s.size());
  }
  std::vector<int> counts;
  for (size_t start = 0; start < points.size(); start += kBodyPoints) {
    const std::span<const Point> chunk =
        points.subspan(start, std::min(kBodyPoints, points.size() - start));
    counts.clear();
    point::EncoderLease enc = point::GetEncoder(
        {point::WithEncEncoding(point::Encoding::kProtobuf),
         point::WithEncBatchBytes(kBodyBytes),
         point::WithEncFn([&counts](int n, std::string_view) -> Error {
           counts.push_back(n);
           return {};
         })});
    QV_ASSIGN_OR_RETURN(std::vector<std::string> bodies, enc->Encode(chunk));
    for (size_t b = 0; b < bodies.size(); ++b) {
      const std::string count = base::FormatInt(counts[b]);
      std::string head;
      // Bodies run to megabytes: sized once, so the text is never moved.
      head.reserve(32 + (bodies[b].size() + 2) / 3 * 4 + count.size() +
                   longest_suffix);
      head += "{\"body\":\"";
      base::AppendBase64(&head, bodies[b]);
      head += "\",\"count\":";
      head += count;
      for (size_t d = 0; d < destination_ids.size(); ++d) {
        std::string payload;
        if (d + 1 == destination_ids.size()) {
          payload = std::move(head);  // the last destination takes it
        } else {
          payload.reserve(head.size() + suffixes[d].size());
          payload = head;
        }
        payload += suffixes[d];
        out.push_back(
            store::TransformOutput{.category = std::string(category),
                                   .destination_id = destination_ids[d],
                                   .worker_id = {},
                                   .payload = std::move(payload)});
      }
    }
  }
  return out;
}

base::Result<std::vector<store::TransformOutput>> Prepare(
    std::string_view category, std::vector<Point>& points,
    int64_t routing_version, const model::Version& version) {
  if (points.empty()) return std::vector<store::TransformOutput>();
  std::vector<std::string> defaults =
      Eligible(version.Outputs(), category, version);
  const std::optional<model::Routing>& routing = version.flow.routing;
  if (!routing) {
    return EncodeOutputs(category, points, defaults, routing_version);
  }
  static const std::vector<model::RouteRule> kNoRules;
  const std::vector<model::RouteRule>& rules =
      routing->rules ? *routing->rules : kNoRules;
  const size_t n = rules.size();
  std::vector<std::vector<std::string>> sets;
  sets.reserve(n + 1);
  for (const model::RouteRule& rule : rules) {
    sets.push_back(Eligible(rule.Outputs(), category, version));
  }
  sets.push_back(std::move(defaults));

  const std::vector<size_t> assign = Assign(points, *routing, rules);
  std::vector<bool> marked(n + 1, false);
  for (size_t k : assign) marked[k] = true;
  const std::vector<Group> groups = GroupDestinations(sets, marked);

  // A set read by one group only gives its points away; a group reading
  // every point's set encodes the batch as it stands.
  std::vector<int> readers(n + 1, 0);
  for (const Group& g : groups) {
    for (size_t k = 0; k <= n; ++k) readers[k] += g.sets[k] ? 1 : 0;
  }
  std::vector<store::TransformOutput> out;
  for (const Group& g : groups) {
    bool all = true;
    for (size_t k = 0; k <= n; ++k) all = all && (!marked[k] || g.sets[k]);
    base::Result<std::vector<store::TransformOutput>> encoded =
        std::vector<store::TransformOutput>();
    if (all) {
      encoded =
          EncodeOutputs(category, points, g.destinations, routing_version);
    } else {
      std::vector<Point> subset;
      for (size_t i = 0; i < points.size(); ++i) {
        const size_t k = assign[i];
        if (!g.sets[k]) continue;
        subset.push_back(readers[k] == 1 ? std::move(points[i]) : points[i]);
      }
      encoded =
          EncodeOutputs(category, subset, g.destinations, routing_version);
    }
    if (!encoded.ok()) return encoded.error();
    std::move(encoded->begin(), encoded->end(), std::back_inserter(out));
  }
  return out;
}

}  // namespace quorvane::engine
