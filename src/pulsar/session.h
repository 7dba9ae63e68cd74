#pragma once

// One client connection to the broker that owns a topic, shared by the
// producer and the consumer: dials the service URL (pulsar://, or
// pulsar+ssl:// checking the broker's host name), authenticates by token,
// looks the topic up (following redirects to the owning broker), then
// carries frames. Pings are answered while a read waits.
//
// Thread-safety: one session belongs to one thread at a time; it starts
// no thread.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "src/base/context.h"
#include "src/base/error.h"
#include "src/pulsar/frame.h"
#include "src/transport/conn.h"
#include "src/transport/tls.h"

namespace quorvane::pulsar {

// The protocol version this client speaks.
inline constexpr int32_t kProtocolVersion = 13;

struct Options {
  std::string service_url{};  // pulsar://host:port or pulsar+ssl://host:port
  std::string token{};        // empty: no authentication
  // Used for TLS service URLs; must outlive the client.
  const transport::TlsSettings* tls = nullptr;
  std::chrono::milliseconds connect_timeout{10000};
  std::chrono::milliseconds operation_timeout{20000};
  std::chrono::milliseconds send_timeout{20000};
};

// "pulsar: command <n> while waiting for <what>".
base::Error Unexpected(const Frame& f, std::string_view waiting_for);

class Session {
 public:
  explicit Session(Options options) : options_(std::move(options)) {}
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  const Options& options() const { return options_; }
  bool open() const { return conn_ != nullptr; }

  // Connects within the connect time-out, then looks `topic` up within the
  // operation time-out, both within `ctx`.
  base::Error Open(const base::Context& ctx, std::string_view topic);

  uint64_t NextRequestId() { return next_request_++; }
  base::Error Write(const base::Context& ctx, std::string_view wire);
  // The next frame that is not a ping (pings are answered here).
  base::Error Next(const base::Context& ctx, Frame* frame);
  // Reads until the answer to request `id` arrives; an ERROR for it is the
  // error.
  base::Error AwaitRequest(const base::Context& ctx, uint64_t id, Frame* frame);
  // Sends `close` (a CLOSE_PRODUCER or CLOSE_CONSUMER; its request ID is
  // set here), waits at most a second for its answer, then closes the
  // connection. Nothing when the connection is gone.
  void CloseWith(Command close);
  void Close();

 private:
  // Dials `url` and exchanges CONNECT for CONNECTED; `proxy_to` asks the
  // service to forward to that broker.
  base::Error Connect(const base::Context& ctx, std::string_view url,
                      std::string_view proxy_to);
  base::Error Lookup(const base::Context& ctx, std::string_view topic);

  Options options_;
  std::unique_ptr<transport::Conn> conn_;
  std::string buffer_;
  uint64_t next_request_ = 0;
};

}  // namespace quorvane::pulsar
