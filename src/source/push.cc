/*
 * Takes a pushed request from raw body to emitted batches. Adapter::HTTP has DecodePush run the
 * decoder of the source's kind, then gives the decoded batches to EmitRequest, which splits them
 * and passes them on. A decoder can fetch the body through PushCall::Body, which unpacks it within
 * the size limit and charges its size to the budget.
 */
#include "src/source/push.h"

#include <memory>
#include <utility>

#include "src/base/budget.h"
#include "src/base/json/value.h"
#include "src/model/model.h"
#include "src/source/adapter.h"
#include "src/source/kind.h"
#include "src/source/registry.h"
#include "src/source/split.h"
#include "src/transport/decompress.h"

namespace quorvane::source {

using base::Error;

// The first match wins. A missing header and an empty one look the same to the caller, and the
// view points into headers.
std::string_view PushRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (base::json::EqualFoldASCII(k, name)) return v;
  }
  return {};
}

namespace {

bool GzipMagic(std::string_view d) {
  // The casts matter where char is signed: 0x8b would otherwise compare as a negative number.
  return d.size() >= 3 && static_cast<unsigned char>(d[0]) == 0x1f &&
         static_cast<unsigned char>(d[1]) == 0x8b;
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
  // Reading one byte past the limit tells a body of exactly kMaxPushBytes, which is accepted, from
  // a longer one.
  QV_ASSIGN_OR_RETURN(std::string data,
                      base::ReadAtMost(*src, kMaxPushBytes + 1));
  gz.reset();
  if (data.size() > kMaxPushBytes) return ErrPushTooLarge;
  // Data that still starts like gzip, because no header announced it or it was packed twice, is
  // unpacked once more under the same limit.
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
  // A failed decode emits nothing, even if some batches were already filled in.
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
  // Base64 turns 3 bytes into 4 and two copies are held, hence 8 for every 3: 3000 bytes are
  // charged as 8000.
  size_t bytes = 0;
  for (model::Batch& b : batches) {
    // All batches are split before the first is emitted, so a split error leaves nothing half
    // sent.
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
  // Without emit_all the batches go one by one, and those sent before a failure stay sent.
  for (model::Batch& b : out) QV_RETURN_IF_ERROR(emit(ctx, std::move(b)));
  return Error();
}

PushResult Adapter::DecodePush(PushRequest& r, std::vector<model::Batch>* out) {
  PushCall call{*this, r, *out};
  const Kind& kind = KindOf(flow.source.type);
  if (kind.push != nullptr) return kind.push(call);
  // As a decoder would, the body is read before the refusal.
  base::Result<std::string> body = call.Body();
  if (!body.ok()) return PushResult{std::nullopt, body.error()};
  return PushResult{std::nullopt, NoPushDecoder(flow.source.type)};
}

base::Result<std::string> PushCall::Body() {
  QV_ASSIGN_OR_RETURN(std::string body, ReadBody(request));
  QV_RETURN_IF_ERROR(adapter.Charge(body.size()));
  return body;
}

}  // namespace quorvane::source
