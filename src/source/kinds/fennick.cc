/*
 * Turns the body of one push request into points of a single category. Decode settles the category
 * from the path and the encoding from the headers first, and only then reads, bounds, charges and
 * decodes the body, so a bad path or header is refused before the body is touched. The first
 * failure ends the work, and FennickPush returns it in the result.
 */
#include "src/source/kinds/fennick.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "src/base/mediatype.h"
#include "src/base/strings.h"
#include "src/point/category.h"
#include "src/point/decode.h"
#include "src/point/option.h"
#include "src/source/adapter.h"
#include "src/source/kind.h"
#include "src/source/push.h"
#include "src/transport/decompress.h"

namespace quorvane::source::kinds {
namespace {

using base::Error;

inline constexpr base::ErrorSentinel ErrFennickPath{
    "不支持的 Fennick Point 上报路径"};
inline constexpr base::ErrorSentinel ErrFennickContentType{
    "Fennick Content-Type 无效"};
inline constexpr base::ErrorSentinel ErrFennickMediaType{
    "Fennick 上报需使用 Point Protobuf 或行协议"};
inline constexpr base::ErrorSentinel ErrFennickEncoding{
    "Fennick 压缩方式需为 gzip、zstd 或 identity"};
inline constexpr base::ErrorSentinel ErrFennickTooLarge{
    "Fennick 请求解压后超过 32 MiB"};

base::Result<point::Category> WriteCategory(std::string_view path) {
  // One leading slash is stripped and one put back, so a path with or without it looks up the same
  // key.
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  point::Category c = point::CatURL("/" + std::string(path));
  // The agent's second metric path is the same data as the first.
  if (c == point::Category::kMetrics) c = point::Category::kMetric;
  if (c == point::Category::kUnknown || c == point::Category::kDynamicVQ) {
    return ErrFennickPath;
  }
  return c;
}

base::Result<point::Encoding> BodyEncoding(std::string_view content_type) {
  std::string type;
  if (!content_type.empty()) {
    base::Result<base::MediaType> mt = base::ParseMediaType(content_type);
    if (!mt.ok()) return ErrFennickContentType;
    type = std::move(mt->type);
  }
  // A missing Content-Type counts as line protocol, while a malformed one was already refused
  // above and does not fall back to this default.
  if (type.empty() || type == "text/plain" ||
      type == "application/line-protocol") {
    return point::Encoding::kLineProtocol;
  }
  if (type == "application/protobuf" || type == "application/x-protobuf") {
    return point::Encoding::kProtobuf;
  }
  return ErrFennickMediaType;
}

base::Result<std::string> ReadZstd(const PushRequest& r) {
  // A request without a body is read as an empty stream. The decoder reads from src, which may be
  // this local, so the output must be read in full before returning.
  base::StringReader empty("");
  base::Reader* src = r.body != nullptr ? r.body : &empty;
  // The window bound keeps one request's decoder near 32 MiB however the
  // frame was made; the output read is bounded like every other body.
  QV_ASSIGN_OR_RETURN(
      std::unique_ptr<base::Reader> z,
      transport::NewZstdReader(*src, transport::kZstdMaxWindow));
  // The extra byte tells a full body from an oversized one: kMaxPushBytes passes, kMaxPushBytes +
  // 1 is refused by Decode.
  return base::ReadAtMost(*z, kMaxPushBytes + 1);
}

// At most one point batch per request, its category from the write path.
Error Decode(PushCall& call) {
  PushRequest& r = call.request;
  Adapter& a = call.adapter;
  QV_ASSIGN_OR_RETURN(point::Category category, WriteCategory(r.path));
  QV_ASSIGN_OR_RETURN(point::Encoding enc,
                      BodyEncoding(r.Header("Content-Type")));
  // Trimmed and lower-cased first, so GZIP with stray spaces is accepted too.
  const std::string coding =
      base::ToLower(base::TrimSpace(r.Header("Content-Encoding")));
  const bool zstd = coding == "zstd";
  if (!zstd && !coding.empty() && coding != "gzip" && coding != "identity") {
    return ErrFennickEncoding;
  }
  base::Result<std::string> body = zstd ? ReadZstd(r) : ReadBody(r);
  if (!body.ok()) {
    return Error::Wrap("Fennick 请求体解码失败: " + body.error().message(),
                       body.error());
  }
  if (body->size() > kMaxPushBytes) return ErrFennickTooLarge;
  // Charged by the size of the body as read, before any point is built from it, so a refused
  // charge stops the request here.
  QV_RETURN_IF_ERROR(a.Charge(body->size()));

  std::vector<point::Point> pts;
  {
    point::DecoderLease dec = point::GetDecoder(
        {point::WithDecEncoding(enc), point::WithDecCharge(a.charge)});
    // Times are nanoseconds whatever the query says; points without one
    // get the time of decoding.
    Error err = dec->Decode(
        *body, &pts, {point::WithPrecision(point::Precision::kNanosecond)});
    if (!err.ok()) {
      return Error::Wrap("Fennick Point 解码失败: " + err.message(), err);
    }
  }
  QV_ASSIGN_OR_RETURN(std::optional<model::Batch> batch,
                      a.PointsBatch(point::String(category), pts));
  // Having no batch is not an error: the request then succeeds and adds nothing to the output.
  if (batch) call.out.push_back(std::move(*batch));
  return Error();
}

}  // namespace

PushResult FennickPush(PushCall& call) {
  return PushResult{std::nullopt, Decode(call)};
}

}  // namespace quorvane::source::kinds
