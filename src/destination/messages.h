#pragma once

// The frame the message family's kinds (brokers, sockets, syslog,
// WebSocket) share: TLS settings first, the connection opened on the first
// send and kept in the sender, every point encoded by itself.
//
// Thread-safety: called under the sender's mutex; no state of its own.

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "src/base/error.h"
#include "src/base/result.h"
#include "src/destination/kind.h"
#include "src/point/point.h"
#include "src/transport/tls.h"

namespace quorvane::destination {

// The permanent failure of a point that its encoding cannot hold.
inline constexpr std::string_view kMessageEncodeFailed = "消息编码失败";

// The destination's client TLS settings, whether or not the kind uses them.
base::Result<transport::TlsSettings> MessageTls(const SendCall& call);

// The "encoding" setting, "ndjson" when absent.
std::string_view MessageEncoding(const model::Destination& d);

// The encoded record of one point alone; the permanent
// kMessageEncodeFailed when the encoding cannot hold it. `content_type`
// non-null: receives the encoding's content type.
base::Result<std::string> EncodeMessage(
    const SendCall& call, const point::Point& pt,
    std::string_view* content_type = nullptr);

// The record's address when set, else the configuration's `key`.
std::string_view AddressOr(const model::Destination& d, std::string_view key);

// The record's token when set, else the configuration's `token`.
std::string_view TokenOr(const model::Destination& d);

// A boolean setting; absent or of another type: false.
bool BoolSetting(const model::Destination& d, std::string_view key);

// The kind's connection held in the sender, opened by `open` (which returns
// base::Result<std::unique_ptr<C>>) when the sender holds none yet. A
// failed open leaves the slot empty. Outside a sender the connection lives
// in `*scratch` for the one call.
template <typename C, typename Open>
base::Result<C*> Connected(const SendCall& call,
                           std::unique_ptr<Connection>* scratch, Open open) {
  std::unique_ptr<Connection>* slot =
      call.connection != nullptr ? call.connection : scratch;
  if (*slot != nullptr) return static_cast<C*>(slot->get());
  base::Result<std::unique_ptr<C>> opened = open();
  if (!opened.ok()) return opened.error();
  C* raw = opened.value().get();
  *slot = std::move(opened).value();
  return raw;
}

}  // namespace quorvane::destination
