/*
 * Runs the checks of a flow's source in a fixed order and returns at the first failure:
 * configuration, trial bind, the kind's own prepare hook, then the context. The kind table decides
 * which address is probed, if there is one.
 */
#include "src/source/prepare.h"

#include <string>

#include "src/source/config.h"
#include "src/source/kind.h"
#include "src/source/registry.h"
#include "src/transport/socket.h"

namespace quorvane::source {

namespace {

using base::Error;

constexpr base::ErrorSentinel ErrTcpBusy{"Worker TCP 监听端口不可用"};
constexpr base::ErrorSentinel ErrUdpBusy{"Worker UDP 监听端口不可用"};

// Opens a listener (or a UDP socket) on `address` the way the listener
// itself binds it, and closes it again.
bool CanBind(std::string_view address, bool udp) {
  return transport::Socket::Bind(address, udp).ok();
}

}  // namespace

base::Error Prepare(const base::Context& ctx, const model::Flow& flow,
                    const Platform& platform) {
  QV_RETURN_IF_ERROR(Validate(flow, platform.load_tls));
  const Kind& kind = KindOf(flow.source.type);
  const model::ConfigMap& config = flow.source.config;

  std::string_view address;
  if (kind.row.mode == kModeListen) {
    address = TextValue(config, "address");
  } else if (kind.bind_address != nullptr) {
    address = kind.bind_address(config);
  }
  // Kinds with no address to bind leave this empty and skip the probe.
  if (!address.empty()) {
    const bool udp = TextValue(config, "transport", "tcp") == "udp";
    if (!CanBind(address, udp)) return udp ? ErrUdpBusy : ErrTcpBusy;
  }
  if (kind.prepare != nullptr) {
    QV_RETURN_IF_ERROR(kind.prepare(ctx, config, platform));
  }
  // Read last, so a bind or credential failure is reported ahead of a cancelled context.
  return ctx.Err();
}

}  // namespace quorvane::source
