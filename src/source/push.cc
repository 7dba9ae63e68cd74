#include "src/source/push.h"

#include <fmt/format.h>

#include <chrono>
#include <memory>
#include <utility>

#include "src/base/budget.h"
#include "src/base/clock.h"
#include "src/base/json/parse.h"
#include "src/base/json/value.h"
#include "src/base/json_writer.h"
#include "src/base/strconv.h"
#include "src/base/strings.h"
#include "src/model/model.h"
#include "src/source/adapter.h"
#include "src/source/hec.h"
#include "src/source/split.h"
#include "src/transport/decompress.h"

namespace quorvane::source {

using base::Error;
using base::json::Value;

std::string_view PushRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (base::json::EqualFoldASCII(k, name)) return v;
  }
  return {};
}

namespace {

bool GzipMagic(std::string_view d) {
  return d.size() >= 3 && static_cast<unsigned char>(d[0]) == 0x1f &&
         static_cast<unsigned char>(d[1]) == 0x8b;
}

// Octet-counted frames: "<length> <message>" one after another.
base::Result<std::string> LogplexMessages(std::string_view body) {
  std::string out;
  bool first = true;
  while (!body.empty()) {
    const size_t space = body.find(' ');
    if (space == std::string_view::npos || space == 0) {
      return ErrLogplexLengthMissing;
    }
    base::Result<int64_t> n = base::ParseInt(body.substr(0, space));
    body.remove_prefix(space + 1);
    if (!n.ok() || *n < 0 || static_cast<uint64_t>(*n) > body.size()) {
      return ErrLogplexLengthInvalid;
    }
    if (!first) out.push_back('\n');
    first = false;
    out.append(body.substr(0, static_cast<size_t>(*n)));
    body.remove_prefix(static_cast<size_t>(*n));
  }
  return out;
}

// A member as Go's decoder finds a struct field: the exact name first,
// then one that differs only in ASCII case.
const Value* Member(const Value& obj, std::string_view name) {
  if (const Value* v = obj.Find(name)) return v;
  for (const auto& [k, v] : obj.object()) {
    if (base::json::EqualFoldASCII(k, name)) return &v;
  }
  return nullptr;
}

// A string member or null; another type is the decoder's type error.
base::Result<std::string> StringMember(const Value& obj, std::string_view name,
                                       std::string_view field) {
  const Value* v = Member(obj, name);
  if (v == nullptr || v->is_null()) return std::string();
  if (!v->is_string()) {
    return Error::New(fmt::format(
        "json: cannot unmarshal {} into Go struct field {} of type string",
        base::json::KindName(v->kind()), field));
  }
  return v->string_value();
}

}  // namespace

base::Result<std::string> ReadBody(const PushRequest& r) {
  base::StringReader empty("");
  base::Reader* src = r.body != nullptr ? r.body : &empty;
  std::unique_ptr<base::Reader> gz;
  if (r.Header("Content-Encoding") == "gzip") {
    QV_ASSIGN_OR_RETURN(gz, transport::NewGzipReader(*src));
    src = gz.get();
  }
  QV_ASSIGN_OR_RETURN(std::string data,
                      base::ReadAtMost(*src, kMaxPushBytes + 1));
  gz.reset();
  if (data.size() > kMaxPushBytes) return ErrPushTooLarge;
  if (!GzipMagic(data)) return data;
  base::StringReader inner(data);
  QV_ASSIGN_OR_RETURN(std::unique_ptr<base::Reader> again,
                      transport::NewGzipReader(inner));
  QV_ASSIGN_OR_RETURN(std::string out,
                      base::ReadAtMost(*again, kMaxPushBytes + 1));
  if (out.size() > kMaxPushBytes) return ErrGzipTooLarge;
  return out;
}

PushResult Adapter::HTTP(PushRequest& r) {
  std::vector<model::Batch> batches;
  PushResult result = DecodePush(r, &batches);
  if (!result.error.ok()) return result;
  result.error = EmitRequest(r.ctx, std::move(batches));
  return result;
}

Error Adapter::Charge(size_t n) {
  return charge != nullptr ? charge->Take(n) : Error();
}

Error Adapter::EmitRequest(const base::Context& ctx,
                           std::vector<model::Batch> batches) {
  std::vector<model::Batch> out;
  out.reserve(batches.size());
  size_t bytes = 0;
  for (model::Batch& b : batches) {
    QV_ASSIGN_OR_RETURN(std::vector<model::Batch> pieces,
                        SplitRecords(std::move(b)));
    for (model::Batch& p : pieces) {
      bytes += p.data ? p.data->size() : 0;
      out.push_back(std::move(p));
    }
  }
  batches.clear();
  // The store holds each batch as JSON (its data in base64) and again
  // sealed in the journal record while it writes them.
  QV_RETURN_IF_ERROR(Charge(bytes / 3 * 8));
  if (out.empty()) return Error();
  if (emit_all) return emit_all(ctx, std::move(out));
  for (model::Batch& b : out) QV_RETURN_IF_ERROR(emit(ctx, std::move(b)));
  return Error();
}

PushResult Adapter::DecodePush(PushRequest& r,
                               std::vector<model::Batch>* out) {
  const std::string& kind = flow.source.type;
  if (kind == "fennick") return PushResult{std::nullopt, Fennick(r, out)};
  base::Result<std::string> body = ReadBody(r);
  if (!body.ok()) return PushResult{std::nullopt, body.error()};
  if (Error err = Charge(body->size()); !err.ok()) {
    return PushResult{std::nullopt, err};
  }

  if (kind == "splunk_hec") {
    base::Result<std::string> records = HecRecords(*body);
    if (!records.ok()) return PushResult{std::nullopt, records.error()};
    model::Batch& b = out->emplace_back();
    b.format = "json";
    b.data = std::move(*records);
    return PushResult{R"({"text":"Success","code":0})", Error()};
  }
  if (kind == "heroku_logs") {
    base::Result<std::string> text = LogplexMessages(*body);
    if (!text.ok()) return PushResult{std::nullopt, text.error()};
    model::Batch& b = out->emplace_back();
    b.format = "text";
    b.data = std::move(*text);
    return PushResult{std::nullopt, Error()};
  }
  if (kind == "http_server") {
    out->push_back(RawBatch(std::move(*body)));
    return PushResult{std::nullopt, Error()};
  }
  if (kind == "cloudflare_logpush") {
    // The service's destination test posts this object and expects "ok".
    if (base::TrimSpace(*body) == R"({"content":"tests"})") {
      return PushResult{R"({"ok":true})", Error()};
    }
    model::Batch& b = out->emplace_back();
    b.format = "ndjson";
    b.data = std::move(*body);
    return PushResult{std::nullopt, Error()};
  }
  if (kind == "aws_kinesis_firehose") {
    base::Result<Value> doc = base::json::Parse(*body);
    if (!doc.ok()) return PushResult{std::nullopt, doc.error()};
    std::string request_id;
    if (!doc->is_null()) {
      if (!doc->is_object()) {
        return PushResult{std::nullopt,
                          NotObject(*doc, "source.firehoseRequest")};
      }
      base::Result<std::string> id =
          StringMember(*doc, "requestId", "firehoseRequest.requestId");
      if (!id.ok()) return PushResult{std::nullopt, id.error()};
      request_id = std::move(*id);
      const Value* records = Member(*doc, "records");
      if (records != nullptr && !records->is_null() && !records->is_array()) {
        return PushResult{
            std::nullopt,
            Error::New(fmt::format("json: cannot unmarshal {} into Go struct "
                                   "field firehoseRequest.records of type "
                                   "[]source.firehoseRecord",
                                   base::json::KindName(records->kind())))};
      }
      // The records go to the store together: all of them or none.
      std::vector<std::string> data;
      if (records != nullptr && records->is_array()) {
        for (const Value& rec : records->array()) {
          if (rec.is_null()) {
            data.emplace_back();
            continue;
          }
          if (!rec.is_object()) {
            return PushResult{std::nullopt,
                              NotObject(rec, "source.firehoseRecord")};
          }
          base::Result<std::string> d =
              StringMember(rec, "data", "firehoseRecord.records.data");
          if (!d.ok()) return PushResult{std::nullopt, d.error()};
          data.push_back(std::move(*d));
        }
      }
      for (const std::string& d : data) {
        base::Result<std::string> raw = base::Base64Decode(d);
        if (!raw.ok()) return PushResult{std::nullopt, raw.error()};
        out->push_back(RawBatch(std::move(*raw)));
      }
    }
    base::JsonWriter w;
    w.BeginObject();
    w.StringMember("requestId", request_id);
    const base::Clock& now = clock != nullptr ? *clock : base::SystemClock();
    w.IntMember("timestamp",
                std::chrono::duration_cast<std::chrono::milliseconds>(
                    now.WallNow().time_since_epoch())
                    .count());
    w.EndObject();
    base::Result<std::string> reply = w.Finish();
    if (!reply.ok()) return PushResult{std::nullopt, reply.error()};
    return PushResult{std::move(*reply), Error()};
  }
  if (kind == "datadog_agent" || kind == "prometheus_pushgateway" ||
      kind == "prometheus_remote_write" || kind == "opentelemetry") {
    return PushResult{std::nullopt, ErrPushKindPending};
  }
  return PushResult{std::nullopt,
                    Error::New(fmt::format("{} 不支持 HTTP 接入", kind))};
}

}  // namespace quorvane::source
