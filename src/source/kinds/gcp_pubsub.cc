#include "src/source/kinds/gcp_pubsub.h"

#include "src/source/config.h"
#include "src/source/platform.h"

namespace quorvane::source::kinds {
namespace {

constexpr base::ErrorSentinel ErrGcpChain{"GCP 环境凭证不可用"};

}  // namespace

base::Error GcpPubsubPrepare(const base::Context& ctx,
                             const model::ConfigMap& config,
                             const Platform& platform) {
  // The emulator needs no credentials.
  if (!platform.Getenv("PUBSUB_EMULATOR_HOST").empty()) return base::Error();
  if (!platform.cloud.gcp ||
      !platform.cloud.gcp(ctx, TextValue(config, "credentials_json")).ok()) {
    return ErrGcpChain;
  }
  return base::Error();
}

}  // namespace quorvane::source::kinds
