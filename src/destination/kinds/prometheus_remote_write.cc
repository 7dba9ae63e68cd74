/*
 * Turns the numeric fields of points into a snappy-compressed Prometheus remote-write request and
 * posts it over the shared HTTP path. Send gives SendHTTP the Build callback, which gets the body
 * from RemoteWrite and adds the protocol headers. RemoteWrite first groups samples into series by
 * sorted label set, then orders each series by time; a label collision or a repeated millisecond
 * fails the whole batch, not one point. Check limits tenant_id to characters fit for a header, and
 * ProbeHeaders sends it as X-Scope-OrgID.
 */
#include "src/destination/kinds/prometheus_remote_write.h"

#include "src/kind/config.h"

#include <snappy.h>

#include <algorithm>
#include <map>
#include <utility>
#include <vector>

#include "prometheus/remote.pb.h"
#include "src/base/utf8.h"
#include "src/destination/http_family.h"
#include "src/point/kvs.h"
#include "src/point/text.h"

namespace quorvane::destination::kinds::prometheus_remote_write {
namespace {

constexpr std::string_view kLabelCollision = "Prometheus Tag 规范化后名称冲突";
constexpr std::string_view kNoSamples = "没有可写入的数值指标";
constexpr std::string_view kDuplicateMillis =
    "Prometheus 同一序列包含重复毫秒时间戳";

// Every character outside [A-Za-z0-9_] becomes one "_" (a multi-byte
// character counts once).
std::string Sanitize(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    const base::DecodedRune r = base::DecodeRune(s);
    const char32_t c = r.rune;
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                      (c >= '0' && c <= '9') || c == '_';
    // `keep` holds for ASCII alone, so the cast loses nothing. "温度.max" becomes "___max": one
    // underscore for each of the two characters and one for the dot.
    out.push_back(keep ? static_cast<char>(c) : '_');
    s.remove_prefix(r.width);
  }
  return out;
}

bool StartsWithDigit(std::string_view s) {
  return !s.empty() && s[0] >= '0' && s[0] <= '9';
}

// Rounds towards minus infinity, where plain division rounds towards zero. For -1 ns the quotient
// is 0 and the remainder -1, giving -1 ms; without the step down, times just before and just after
// the epoch would share millisecond 0.
int64_t FloorMillis(int64_t ns) {
  int64_t ms = ns / 1'000'000;
  if (ns % 1'000'000 < 0) --ms;
  return ms;
}

using Labels = std::vector<std::pair<std::string, std::string>>;

base::Error Build(const SendCall& call, HttpParts* parts) {
  QV_ASSIGN_OR_RETURN(parts->body, RemoteWrite(call.points));
  parts->content_type = "application/x-protobuf";
  parts->headers.push_back({"Content-Encoding", "snappy"});
  parts->headers.push_back({"X-Prometheus-Remote-Write-Version", "0.1.0"});
  return base::Error();
}

}  // namespace

base::Result<std::string> RemoteWrite(std::span<const point::Point> points) {
  prometheus::WriteRequest req;
  // Finds the series already added for a label set. The pointers stay valid while req grows,
  // because a repeated protobuf message field keeps its elements in place.
  std::map<Labels, prometheus::TimeSeries*> series;
  for (const point::Point& pt : points) {
    // A tag key that occurs twice keeps its last value.
    std::map<std::string_view, std::string_view> tags;
    for (const point::Field& f : pt.KVs()) {
      if (f.is_tag) tags[f.key] = point::TagText(f);
    }
    for (const point::Field& f : pt.KVs()) {
      if (f.is_tag) continue;
      // Fields without a numeric value are passed over, so a point with none adds no series.
      const point::NumericField n = point::NumericValue(pt, f.key);
      if (!n.found) continue;
      // For a point named cpu, the field "value" gives cpu and the field "n" gives cpu_n. A metric
      // name may not start with a digit, so 5xx_n becomes quorvane_5xx_n.
      std::string name =
          Sanitize(f.key == "value" ? pt.Name() : pt.Name() + "_" + f.key);
      if (name.empty() || StartsWithDigit(name)) name = "quorvane_" + name;
      Labels labels = {{"__name__", std::move(name)}};
      for (const auto& [key, value] : tags) {
        std::string label = Sanitize(key);
        // A tag that turns into __name__ is dropped here; otherwise it would meet the metric name
        // in the loop below and be reported as a collision.
        if (label.empty() || label == "__name__") continue;
        if (StartsWithDigit(label)) label = "tag_" + label;
        // Different keys can become equal once sanitized, as a.b and a-b both give a_b. A series
        // cannot carry a label twice, and choosing one would lose data.
        for (const auto& [have, unused] : labels) {
          if (have == label) {
            return base::Error::New(std::string(kLabelCollision));
          }
        }
        labels.emplace_back(std::move(label), std::string(value));
      }
      std::sort(labels.begin(), labels.end());
      // Sorting first makes equal label sets equal keys. The reference is to the map's slot, which
      // is null on first use and filled by the assignment below.
      prometheus::TimeSeries*& ts = series[labels];
      if (ts == nullptr) {
        ts = req.add_timeseries();
        for (const auto& [label, value] : labels) {
          prometheus::Label* l = ts->add_labels();
          l->set_name(label);
          l->set_value(value);
        }
      }
      prometheus::Sample* s = ts->add_samples();
      s->set_value(n.value);
      s->set_timestamp(FloorMillis(pt.UnixNano()));
    }
  }
  if (req.timeseries_size() == 0) {
    return base::Error::New(std::string(kNoSamples));
  }
  // Sorting puts equal timestamps side by side, so comparing neighbours finds every duplicate. Two
  // points of one series at 1,000,001 ns and 1,999,999 ns both fall on 1 ms and are refused.
  for (prometheus::TimeSeries& ts : *req.mutable_timeseries()) {
    auto* samples = ts.mutable_samples();
    std::stable_sort(
        samples->begin(), samples->end(),
        [](const prometheus::Sample& a, const prometheus::Sample& b) {
          return a.timestamp() < b.timestamp();
        });
    for (int i = 1; i < samples->size(); ++i) {
      if ((*samples)[i].timestamp() == (*samples)[i - 1].timestamp()) {
        return base::Error::New(std::string(kDuplicateMillis));
      }
    }
  }
  std::string raw;
  if (!req.SerializeToString(&raw)) {
    return base::Error::New("Remote Write 请求序列化失败");
  }
  std::string body;
  snappy::Compress(raw.data(), raw.size(), &body);
  return body;
}

// The tenant goes into a request header as it is.
base::Error Check(const model::Destination& d) {
  const base::json::Value* v = d.config.Find("tenant_id");
  if (v == nullptr) return base::Error();
  // size() counts bytes, which equals characters for the values that also pass the ASCII check
  // below.
  if (!v->is_string() || v->string_value().size() > 150) {
    return base::Error::New("Remote Write tenant_id 须为至多150字符的字符串");
  }
  std::string_view s = v->string_value();
  while (!s.empty()) {
    const base::DecodedRune r = base::DecodeRune(s);
    // 33 to 126 is printable ASCII without the space, which is 32. An empty tenant passes, and
    // ProbeHeaders then leaves the header out.
    if (r.rune < 33 || r.rune > 126) {
      return base::Error::New(
          "Remote Write tenant_id 须为无空格的可打印 ASCII");
    }
    s.remove_prefix(r.width);
  }
  return base::Error();
}

SendResult Send(const SendCall& call) {
  return SendHTTP(call, HttpKind{.build = &Build, .tenant = true});
}

kind::Headers ProbeHeaders(const base::json::Value& config) {
  kind::Headers headers = kind::DestinationHeaders(config);
  const std::string_view tenant = kind::String(config, "tenant_id");
  if (!tenant.empty()) headers.Set("X-Scope-OrgID", std::string(tenant));
  return headers;
}

}  // namespace quorvane::destination::kinds::prometheus_remote_write
