#include "src/source/kinds/aws_sqs.h"

#include "src/source/config.h"
#include "src/source/platform.h"

namespace quorvane::source::kinds {
namespace {

constexpr base::ErrorSentinel ErrAwsKeys{"AWS 凭证不完整"};
constexpr base::ErrorSentinel ErrAwsChain{"AWS 环境凭证不可用"};

}  // namespace

base::Error PrepareAws(const base::Context& ctx, const model::ConfigMap& config,
                       const Platform& platform) {
  if (!TextValue(config, "access_key").empty()) {
    if (TextValue(config, "secret_key").empty()) return ErrAwsKeys;
  } else if (!platform.cloud.aws ||
             !platform.cloud.aws(ctx, TextValue(config, "region")).ok()) {
    return ErrAwsChain;
  }
  return base::Error();
}

}  // namespace quorvane::source::kinds
