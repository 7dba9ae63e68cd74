#include "src/source/kinds/redis.h"

#include "src/base/json/value.h"
#include "src/base/strings.h"
#include "src/base/url.h"
#include "src/source/config.h"
#include "src/source/pull_config.h"
#include "src/kind/config.h"
#include "src/redis/probe.h"

namespace quorvane::source::kinds {
namespace {

using base::Error;

constexpr IntRange kStreamRanges[] = {
    {"batch_size", 100, 1, 1000},
    {"claim_idle_seconds", 60, 1, 86400},
};

}  // namespace

bool RedisSharedInput(const model::ConfigMap& config) {
  // A stream is read through a consumer group, which shares the stream
  // among its consumers; lists and channels cannot be shared.
  return TextValue(config, "mode", "list") == "stream";
}

Error RedisCheck(const model::ConfigMap& config) {
  if (!base::SplitHostPort(TextValue(config, "address")).ok()) {
    return Error::New("Redis 地址应为 host:port");
  }
  const std::string_view mode = TextValue(config, "mode", "list");
  if (mode != "list" && mode != "channel" && mode != "stream") {
    return Error::New("Redis mode 应为 list、channel 或 stream");
  }
  if (mode != "stream") return Error();
  if (base::TrimSpace(TextValue(config, "group_id")).empty()) {
    return Error::New("Redis Streams 须配置消费组 group_id");
  }
  if (const std::string_view offset = TextValue(config, "offset", "latest");
      offset != "latest" && offset != "earliest") {
    return Error::New("Redis Streams 起始位置应为 latest 或 earliest");
  }
  if (const base::json::Value* v = config.Find("create_group");
      v != nullptr && !v->is_bool()) {
    return Error::New("create_group 须为布尔值");
  }
  return IntegerRanges(config, kStreamRanges);
}

Error RedisNumbers(const model::ConfigMap& config) {
  return IntegerRanges(config, kStreamRanges);
}

void RedisProbe(const kind::ProbeCall& call) {
  kind::ProtocolOutcome(call.checks, redis::Probe(call.ctx, call.config));
}

std::optional<base::Result<model::Batch>> RedisNewest(
    const base::Context& ctx, const model::ConfigMap& config) {
  // A channel keeps nothing to read back: only the running source sees
  // its messages.
  if (kind::String(config, "mode", "list") == "channel") return std::nullopt;
  base::Result<redis::Newest> newest = redis::ReadNewest(ctx, config);
  if (!newest.ok()) return base::Result<model::Batch>(newest.error());
  model::Batch batch;
  batch.format = std::move(newest->format);
  batch.data = std::move(newest->data);
  return base::Result<model::Batch>(std::move(batch));
}

}  // namespace quorvane::source::kinds
