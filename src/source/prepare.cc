#include "src/source/prepare.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "src/base/url.h"
#include "src/source/config.h"
#include "src/source/kind.h"
#include "src/source/registry.h"

namespace quorvane::source {

namespace {

using base::Error;

constexpr base::ErrorSentinel ErrTcpBusy{"Worker TCP 监听端口不可用"};
constexpr base::ErrorSentinel ErrUdpBusy{"Worker UDP 监听端口不可用"};

// Closes a descriptor when it goes out of scope.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

enum class Bind { kOk, kFailed, kNoFamily };

Bind BindOne(const addrinfo& ai, bool udp) {
  Fd fd(::socket(ai.ai_family, (udp ? SOCK_DGRAM : SOCK_STREAM) | SOCK_CLOEXEC,
                 0));
  if (fd.get() < 0) {
    return errno == EAFNOSUPPORT ? Bind::kNoFamily : Bind::kFailed;
  }
  const int on = 1;
  if (!udp) {
    // As listeners are opened, so a port in TIME_WAIT is not "in use".
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  }
  if (ai.ai_family == AF_INET6) {
    // The wildcard takes IPv4 too, as a listener on ":port" does.
    const int off = 0;
    ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof(off));
  }
  if (::bind(fd.get(), ai.ai_addr, ai.ai_addrlen) != 0) return Bind::kFailed;
  if (!udp && ::listen(fd.get(), SOMAXCONN) != 0) return Bind::kFailed;
  return Bind::kOk;
}

// Opens a listener (or a UDP socket) on `address` and closes it again.
// Without a host: the dual-stack wildcard, or IPv4's where IPv6 is
// missing; with one: its first IPv4 address when it has one.
bool CanBind(std::string_view address, bool udp) {
  base::Result<base::HostPort> hp = base::SplitHostPort(address);
  if (!hp.ok()) return false;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = udp ? SOCK_DGRAM : SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  const std::string port = hp->port.empty() ? "0" : hp->port;
  addrinfo* res = nullptr;
  if (::getaddrinfo(hp->host.empty() ? nullptr : hp->host.c_str(), port.c_str(),
                    &hints, &res) != 0) {
    return false;
  }
  const int first = hp->host.empty() ? AF_INET6 : AF_INET;
  const int second = first == AF_INET6 ? AF_INET : AF_INET6;
  Bind result = Bind::kNoFamily;
  for (int family : {first, second}) {
    for (const addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
      if (ai->ai_family != family) continue;
      result = BindOne(*ai, udp);
      break;
    }
    if (result != Bind::kNoFamily) break;
  }
  ::freeaddrinfo(res);
  return result == Bind::kOk;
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
  if (!address.empty()) {
    const bool udp = TextValue(config, "transport", "tcp") == "udp";
    if (!CanBind(address, udp)) return udp ? ErrUdpBusy : ErrTcpBusy;
  }
  if (kind.prepare != nullptr) {
    QV_RETURN_IF_ERROR(kind.prepare(ctx, config, platform));
  }
  return ctx.Err();
}

}  // namespace quorvane::source
