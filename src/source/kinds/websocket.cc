// The kind is its row so far: until its subscriber (the row's `run` hook)
// arrives in this file, its runner answers "没有运行适配器" from kind.cc.

#include "src/source/kinds/websocket.h"

#include <vector>

#include "src/kind/config.h"
#include "src/transport/websocket.h"

namespace quorvane::source::kinds {

void WebsocketProbe(const kind::ProbeCall& call) {
  const kind::Headers probe_headers =
      kind::SourceHeaders(call.config, kWebsocket.probe_token_scheme);
  std::vector<transport::HttpHeader> headers;
  for (const kind::Header& h : probe_headers.list()) {
    headers.push_back({h.name, h.value});
  }
  kind::ServiceOutcome(
      call.checks,
      transport::ProbeWebSocket(call.ctx, kind::String(call.config, "url"),
                                call.config, headers));
}

}  // namespace quorvane::source::kinds
