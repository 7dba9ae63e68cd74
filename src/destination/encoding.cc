/*
 * Turns a batch of points into one request body, and offers the pieces that senders need to build
 * their own: records, text lines, stream labels and timestamps. Encode chooses the path by name:
 * protobuf and line protocol go to the point encoder, text joins message lines, and the rest are
 * written as JSON records. FillRecord copies a point into an OutputRecord and Write serialises it;
 * Record exposes the first step alone. No state survives a call.
 */
#include "src/destination/encoding.h"

#include <utility>
#include <variant>
#include <vector>

#include "src/base/strings.h"
#include "src/base/timefmt.h"
#include "src/point/encode.h"
#include "src/point/encoding.h"
#include "src/point/json.h"
#include "src/point/kvs.h"
#include "src/point/text.h"

namespace quorvane::destination {
namespace {

void WriteFields(base::JsonWriter& w, const point::Dict& fields) {
  w.BeginObject();
  for (const auto& [key, value] : fields) {
    w.Key(key);
    point::WritePlainValue(w, value);
  }
  w.EndObject();
}

// Fills `rec` for one point, reusing its maps.
void FillRecord(const point::Point& pt, std::string_view category,
                OutputRecord* rec) {
  rec->measurement = pt.Name();
  // The record is reused between points, so tags left from the previous one would leak into this
  // one without the clear.
  rec->tags.clear();
  rec->fields.clear();
  for (const point::Field& f : pt.KVs()) {
    if (f.is_tag) {
      rec->tags.insert_or_assign(f.key, std::string(point::TagText(f)));
    }
  }
  rec->fields = point::InfluxFields(pt.KVs());
  rec->timestamp = pt.UnixNano();
  rec->category = std::string(category);
}

base::Result<EncodedBody> EncodePointFormat(
    std::span<const point::Point> points, point::Encoding encoding) {
  point::EncoderLease enc =
      point::GetEncoder({point::WithEncEncoding(encoding)});
  QV_ASSIGN_OR_RETURN(std::vector<std::string> payloads, enc->Encode(points));
  EncodedBody out{.body = {}, .content_type = point::HTTPContentType(encoding)};
  // The encoder may split the points into several payloads. They are joined in order with no
  // separator, and a lone payload is moved to avoid copying it.
  if (payloads.size() == 1) {
    out.body = std::move(payloads.front());
  } else {
    for (const std::string& p : payloads) out.body += p;
  }
  return out;
}

}  // namespace

void OutputRecord::Write(base::JsonWriter& w) const {
  w.BeginObject();
  w.StringMember("measurement", measurement);
  w.Key("tags");
  w.BeginObject();
  for (const auto& [key, value] : tags) w.StringMember(key, value);
  w.EndObject();
  w.Key("fields");
  WriteFields(w, fields);
  w.IntMember("timestamp", timestamp);
  w.StringMember("category", category);
  w.EndObject();
}

base::Result<EncodedBody> Encode(std::span<const point::Point> points,
                                 std::string_view category,
                                 std::string_view encoding) {
  if (encoding == "protobuf") {
    return EncodePointFormat(points, point::Encoding::kProtobuf);
  }
  if (encoding == "line_protocol") {
    return EncodePointFormat(points, point::Encoding::kLineProtocol);
  }
  if (encoding == "text") {
    EncodedBody out{.body = {}, .content_type = "text/plain"};
    for (const point::Point& pt : points) {
      out.body += Message(pt);
      out.body += '\n';
    }
    return out;
  }
  // Any name not matched above arrives here, and all but "json" are written as newline-delimited
  // records. For two points "json" gives "[", record, newline, ",", record, newline, "]". With no
  // points it gives "[]", while the other form gives an empty body.
  const bool array = encoding == "json";
  EncodedBody out{
      .body = {},
      .content_type = array ? "application/json" : "application/x-ndjson"};
  if (array) out.body += '[';
  // Record and writer are shared by the whole loop, which relies on Finish leaving the writer
  // ready for the next record.
  OutputRecord rec;
  base::JsonWriter w;
  bool first = true;
  for (const point::Point& pt : points) {
    FillRecord(pt, category, &rec);
    rec.Write(w);
    // A value JSON cannot hold surfaces here and returns at once, so one such point discards the
    // whole batch, including the records already appended.
    QV_ASSIGN_OR_RETURN(std::string text, w.Finish());
    if (array && !first) out.body += ',';
    first = false;
    out.body += text;
    out.body += '\n';
  }
  if (array) out.body += ']';
  return out;
}

OutputRecord Record(const point::Point& pt, std::string_view category) {
  OutputRecord rec;
  FillRecord(pt, category, &rec);
  return rec;
}

std::string Message(const point::Point& pt) { return point::MessageText(pt); }

MetricNumber MetricValue(const point::Point& pt, std::string_view key) {
  const point::NumericField n = point::NumericValue(pt, key);
  return {n.found, n.value};
}

std::map<std::string, std::string> StreamKey(const point::Point& pt,
                                             std::string_view label_keys) {
  std::map<std::string, std::string> labels;
  // With label_keys "host, service" and a point tagged only host=a, the result is host=a and
  // source=quorvane: the space is trimmed and the missing tag adds no empty label.
  for (std::string_view part : base::Split(label_keys, ',')) {
    const std::string_view name = base::TrimSpace(part);
    const std::string_view value = pt.GetTag(name);
    if (!value.empty()) labels[std::string(name)] = std::string(value);
  }
  // Set last, so it replaces a "source" label taken from the point's tags, and the result always
  // has at least one label.
  labels["source"] = "quorvane";
  return labels;
}

std::string Timestamp(const point::Point& pt) {
  return base::FormatRFC3339Nano(pt.UnixNano());
}

}  // namespace quorvane::destination
