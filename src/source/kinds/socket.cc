#include "src/source/kinds/socket.h"

#include <map>
#include <string>

#include "src/source/adapter.h"
#include "src/source/listen.h"

namespace quorvane::source::kinds {
namespace {

// Every record, a datagram byte for byte, is one raw batch of the
// configured format.
base::Error SocketRecord(Adapter& adapter, const base::Context& ctx,
                         std::string_view record, const std::string& remote,
                         bool) {
  return adapter.Raw(ctx, std::string(record), {{"source_ip", remote}});
}

constexpr ListenSpec kSocketListen{.record = SocketRecord};

}  // namespace

base::Error RunSocket(Adapter& adapter, const base::Context& ctx) {
  return Listen(adapter, ctx, kSocketListen);
}

}  // namespace quorvane::source::kinds
