#include "src/source/adapter.h"

#include <utility>
#include <vector>

#include "src/point/encode.h"
#include "src/point/encoding.h"
#include "src/source/config.h"
#include "src/source/kind.h"
#include "src/source/registry.h"

namespace quorvane::source {

base::Error Adapter::Run(const base::Context& ctx) {
  const Kind& kind = KindOf(flow.source.type);
  if (kind.run == nullptr) return NoRunAdapter(flow.source.type);
  return kind.run(*this, ctx);
}

model::Batch Adapter::RawBatch(std::string data,
                               std::map<std::string, std::string> tags) const {
  model::Batch batch;
  batch.format = std::string(TextValue(flow.source.config, "format", "json"));
  batch.data = std::move(data);
  batch.tags = std::move(tags);
  return batch;
}

base::Error Adapter::Raw(const base::Context& ctx, std::string data,
                         std::map<std::string, std::string> tags) {
  return emit(ctx, RawBatch(std::move(data), std::move(tags)));
}

base::Result<std::optional<model::Batch>> Adapter::PointsBatch(
    std::string_view category, std::span<const point::Point> points) const {
  if (points.empty()) return std::optional<model::Batch>();
  std::string data;
  {
    point::EncoderLease enc =
        point::GetEncoder({point::WithEncEncoding(point::Encoding::kProtobuf)});
    base::Result<std::vector<std::string>> payloads = enc->Encode(points);
    if (!payloads.ok()) return payloads.error();
    for (const std::string& p : *payloads) data += p;
  }
  model::Batch batch;
  batch.format = "protobuf";
  batch.category = std::string(category);
  batch.data = std::move(data);
  return std::optional<model::Batch>(std::move(batch));
}

base::Error Adapter::Points(const base::Context& ctx, std::string_view category,
                            std::span<const point::Point> points) {
  QV_ASSIGN_OR_RETURN(std::optional<model::Batch> batch,
                      PointsBatch(category, points));
  if (!batch) return base::Error();
  return emit(ctx, std::move(*batch));
}

base::Result<std::unique_ptr<HttpClient>> Adapter::Client() const {
  if (platform == nullptr || !platform->http_client) {
    return base::Error::New("no HTTP client on this node");
  }
  return platform->http_client(flow.source.config);
}

}  // namespace quorvane::source
