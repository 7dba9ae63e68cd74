#include "src/http/listener.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <future>
#include <limits>
#include <map>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "src/base/json/value.h"
#include "src/base/log.h"
#include "src/base/mutex.h"

namespace quorvane::http {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace ssl = boost::asio::ssl;
using tcp = boost::asio::ip::tcp;
using SteadyClock = std::chrono::steady_clock;
using base::json::EqualFoldASCII;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

using PlainStream = beast::tcp_stream;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

// One connection, shared by its coroutine and the listener's registry so
// that shutdown can close it.
class ConnBase : public std::enable_shared_from_this<ConnBase> {
 public:
  virtual ~ConnBase() = default;
  // Closes the socket on the connection's strand; pending reads and writes
  // end with an error.
  virtual void Close() = 0;
};

template <typename Stream>
class Conn final : public ConnBase {
 public:
  template <typename... Args>
  explicit Conn(Args&&... args) : stream(std::forward<Args>(args)...) {}

  void Close() override {
    auto self = std::static_pointer_cast<Conn>(shared_from_this());
    asio::post(stream.get_executor(),
               [self] { beast::get_lowest_layer(self->stream).close(); });
  }

  Stream stream;
};

std::string EndpointText(const tcp::endpoint& ep) {
  const asio::ip::address a = ep.address();
  if (a.is_v6()) {
    return "[" + a.to_string() + "]:" + std::to_string(ep.port());
  }
  return a.to_string() + ":" + std::to_string(ep.port());
}

std::string LowerFirst(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z')
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

// Header values go out without line breaks, whatever a handler put there.
std::string HeaderSafe(std::string_view v) {
  std::string out(v);
  for (char& c : out) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  return out;
}

// Fills the target's parts; false for a target that is not a path (or "*"
// or an absolute URL).
bool ParseTarget(Request& r) {
  std::string_view target = r.target;
  if (target == "*") {
    r.path = "*";
    return true;
  }
  if (!target.empty() && target.front() == '/') {
    const size_t q = target.find('?');
    base::Result<std::string> path = base::PathUnescape(target.substr(0, q));
    if (!path.ok()) return false;
    r.path = std::move(*path);
    if (q != std::string_view::npos) r.raw_query = target.substr(q + 1);
    return true;
  }
  base::Result<base::URL> url = base::ParseURL(target);
  if (!url.ok() || url->scheme.empty() || url->host.empty()) return false;
  r.path = url->path.empty() ? "/" : url->path;
  r.raw_query = url->raw_query;
  r.host = url->host;
  return true;
}

// Beast stores each field in at most 64 KiB and throws past that, from
// inside the read operation where no coroutine can catch it: the
// connection would never be answered nor closed. This parser refuses such
// a field (header or trailer) as a header too large instead.
template <typename Body>
class Parser final : public bhttp::request_parser<Body> {
 public:
  Parser() = default;
  template <typename Other>
  explicit Parser(Parser<Other>&& other)
      : bhttp::request_parser<Body>(
            std::move(static_cast<bhttp::request_parser<Other>&>(other))) {}

 private:
  // Beast's own bound on a stored field (name or value, with its CRLF).
  static constexpr size_t kMaxField = std::numeric_limits<uint16_t>::max() - 2;

  void on_field_impl(bhttp::field name, beast::string_view name_string,
                     beast::string_view value, beast::error_code& ec) override {
    if (name_string.size() > kMaxField || value.size() > kMaxField) {
      ec = bhttp::error::header_limit;
      return;
    }
    this->get().insert(name, name_string, value);
  }
};

// Why a request cannot be framed, or "" when it can: a Transfer-Encoding
// other than exactly "chunked" (a proxy before us may read it otherwise,
// and take the body for the next request), or one beside Content-Length.
std::string_view FramingFault(const Headers& h, unsigned version) {
  const std::vector<std::string_view> te = h.Values("Transfer-Encoding");
  if (te.empty()) return {};
  if (version < 11) return "transfer-encoding in HTTP/1.0";
  if (te.size() != 1 || !EqualFoldASCII(te[0], "chunked")) {
    return "unsupported transfer-encoding";
  }
  if (h.Has("Content-Length")) return "transfer-encoding with content-length";
  return {};
}

// A body the handler reads while the connection delivers it. Reads and
// interrupts are carried out on the connection's strand; the handler's
// thread waits for each read. The stream, buffer and parser belong to the
// connection's coroutine, which is suspended while the handler runs and
// marks the body inactive (on the strand) before it goes on, so nothing
// posted later touches them.
template <typename Stream>
class StreamBody final
    : public BodyStream,
      public std::enable_shared_from_this<StreamBody<Stream>> {
 public:
  using BodyParser = Parser<bhttp::buffer_body>;

  StreamBody(Stream& stream, beast::flat_buffer& buffer,
             Parser<bhttp::empty_body>&& head, size_t limit,
             SteadyClock::time_point deadline, bool expect_continue,
             unsigned version)
      : stream_(stream),
        buffer_(buffer),
        parser_(std::move(head)),
        deadline_(deadline),
        expect_continue_(expect_continue),
        version_(version),
        limit_(limit) {
    // The header was parsed under the listener's own limits; this body's
    // limit is counted here, for sized and chunked bodies alike.
    parser_.body_limit(boost::none);
    const auto length = parser_.content_length();
    if (length && *length > limit_) error_ = TooLarge();
  }

  base::Result<size_t> Read(char* buf, size_t n) override {
    if (n == 0) return size_t{0};
    // The end of a body that arrived whole needs no trip to the strand;
    // an interrupt asked for since still fails the read there.
    if (complete_.load(std::memory_order_acquire) &&
        !interrupt_asked_.load(std::memory_order_acquire)) {
      return size_t{0};
    }
    std::promise<base::Result<size_t>> done;
    std::future<base::Result<size_t>> result = done.get_future();
    auto self = this->shared_from_this();
    asio::post(stream_.get_executor(), [self, buf, n, &done] {
      self->Start(buf, n, [&done](base::Result<size_t> r) {
        done.set_value(std::move(r));
      });
    });
    return result.get();
  }

  void Interrupt() override {
    interrupt_asked_.store(true, std::memory_order_release);
    auto self = this->shared_from_this();
    asio::post(stream_.get_executor(), [self] {
      self->interrupted_ = true;
      if (self->active_ && self->reading_) {
        beast::get_lowest_layer(self->stream_).socket().cancel();
      }
    });
  }

  // On the strand, once the handler has returned.
  void End() { active_ = false; }
  // Whether the connection can carry another request.
  bool Complete() const { return parser_.is_done() && !interrupted_; }

 private:
  using Done = std::function<void(base::Result<size_t>)>;

  static base::Error TooLarge() {
    return base::Error::New("http: request body too large");
  }
  static base::Error Interrupted() {
    return base::Error::New("http: request body read interrupted");
  }

  void Start(char* buf, size_t n, Done done) {
    if (!active_ || interrupted_) return done(Interrupted());
    if (!error_.ok()) return done(error_);
    if (parser_.is_done()) return done(size_t{0});
    if (expect_continue_) {
      expect_continue_ = false;
      auto cont = std::make_shared<bhttp::response<bhttp::empty_body>>(
          bhttp::status::continue_, version_);
      beast::get_lowest_layer(stream_).expires_at(deadline_);
      auto self = this->shared_from_this();
      bhttp::async_write(stream_, *cont,
                         [self, cont, buf, n, done = std::move(done)](
                             beast::error_code ec, size_t) mutable {
                           if (ec) return done(self->Fail(ec));
                           self->Start(buf, n, std::move(done));
                         });
      return;
    }
    ReadSome(buf, n, 0, std::move(done));
  }

  // Reads into buf[have, n). One step of the parser at a time, so a read
  // ends as soon as some of the body arrived rather than when the buffer is
  // full; but bytes already at hand (buffered or waiting on the socket) are
  // taken in the same read, so a body that arrived whole costs one trip
  // from the handler's thread rather than one per segment.
  void ReadSome(char* buf, size_t n, size_t have, Done done) {
    parser_.get().body().data = buf + have;
    parser_.get().body().size = n - have;
    parser_.get().body().more = true;
    reading_ = true;
    beast::get_lowest_layer(stream_).expires_at(deadline_);
    auto self = this->shared_from_this();
    bhttp::async_read_some(
        stream_, buffer_, parser_,
        [self, buf, n, have, done = std::move(done)](beast::error_code ec,
                                                     size_t) mutable {
          self->reading_ = false;
          if (ec == bhttp::error::need_buffer) ec = {};
          if (self->interrupted_) {
            base::Error err = self->Fail(asio::error::operation_aborted);
            // What was read before stays read; the next read fails.
            return have > 0 ? done(have) : done(err);
          }
          if (ec) {
            base::Error err = self->Fail(ec);
            return have > 0 ? done(have) : done(err);
          }
          const size_t got = (n - have) - self->parser_.get().body().size;
          if (got == 0 && !self->parser_.is_done()) {
            // Framing only (a chunk header): read on, unless there is data
            // to hand back already.
            if (have > 0) return done(have);
            return self->ReadSome(buf, n, have, std::move(done));
          }
          self->total_ += got;
          if (self->total_ > self->limit_) {
            self->error_ = TooLarge();
            return done(self->error_);
          }
          const size_t now = have + got;
          if (self->parser_.is_done()) {
            self->complete_.store(true, std::memory_order_release);
            return done(now);
          }
          if (now < n && self->AtHand()) {
            return self->ReadSome(buf, n, now, std::move(done));
          }
          done(now);
        });
  }

  // Whether a read would find bytes without waiting.
  bool AtHand() {
    if (buffer_.size() > 0) return true;
    beast::error_code ec;
    const size_t n = beast::get_lowest_layer(stream_).socket().available(ec);
    return !ec && n > 0;
  }

  base::Error Fail(beast::error_code ec) {
    if (interrupted_) {
      error_ = Interrupted();
    } else if (ec == bhttp::error::body_limit) {
      error_ = TooLarge();
    } else if (ec == beast::error::timeout) {
      error_ = base::Error::New("http: request body read timed out");
    } else if (ec == bhttp::error::partial_message || ec == asio::error::eof) {
      error_ = base::ErrUnexpectedEOF;
    } else {
      error_ = base::Error::New("http: read request body: " + ec.message());
    }
    return error_;
  }

  Stream& stream_;
  beast::flat_buffer& buffer_;
  BodyParser parser_;
  const SteadyClock::time_point deadline_;
  bool expect_continue_;
  const unsigned version_;
  const size_t limit_;
  // Strand-only state.
  size_t total_ = 0;
  bool active_ = true;
  bool reading_ = false;
  bool interrupted_ = false;
  base::Error error_;
  // Set on the strand once the whole body was read without error; read by
  // the handler's thread.
  std::atomic<bool> complete_{false};
  // Set by Interrupt on the asking thread, before it posts to the strand.
  std::atomic<bool> interrupt_asked_{false};
};

}  // namespace

struct IoPool::Impl {
  asio::io_context ioc;
  asio::executor_work_guard<asio::io_context::executor_type> work{
      ioc.get_executor()};
  std::vector<std::thread> threads;
};

IoPool::IoPool(int threads) : impl_(std::make_unique<Impl>()) {
  for (int i = 0; i < std::max(threads, 1); ++i) {
    impl_->threads.emplace_back([this] {
      for (;;) {
        try {
          impl_->ioc.run();
          return;
        } catch (const std::exception& e) {
          // A handler threw past its coroutine; keep serving the others.
          base::DefaultLogger().Error("http: I/O thread caught an exception",
                                      {{"error", std::string_view(e.what())}});
        }
      }
    });
  }
}

IoPool::~IoPool() {
  impl_->work.reset();
  impl_->ioc.stop();
  for (std::thread& t : impl_->threads) t.join();
}

struct Listener::State : std::enable_shared_from_this<Listener::State> {
  State(IoPool::Impl& pool, ListenerOptions o)
      : opts(std::move(o)),
        io(pool),
        acceptor(asio::make_strand(pool.ioc)),
        handlers(static_cast<size_t>(std::max(opts.handler_threads, 1))) {
    std::tie(ctx, cancel) = base::WithCancel(base::Context::Background());
  }

  const base::Logger& log() const {
    return opts.logger != nullptr ? *opts.logger : base::DefaultLogger();
  }

  base::Error Bind();
  base::Error LoadTls();
  // Refuses a connection over the cap: a plain one hears 503 if its socket
  // takes the reply at once; either way it is closed before anything is
  // read from it.
  template <typename Stream>
  void Overflow(Stream& stream, const std::string& remote) {
    auto& socket = beast::get_lowest_layer(stream).socket();
    beast::error_code ec;
    if constexpr (std::is_same_v<Stream, PlainStream>) {
      static constexpr std::string_view kBusy =
          "HTTP/1.1 503 Service Unavailable\r\n"
          "Content-Type: text/plain; charset=utf-8\r\n"
          "Content-Length: 20\r\nConnection: close\r\n\r\n"
          "too many connections";
      socket.non_blocking(true, ec);
      if (!ec) socket.write_some(asio::buffer(kBusy), ec);
      socket.shutdown(tcp::socket::shutdown_send, ec);
    }
    socket.close(ec);
    if (std::optional<uint64_t> held = overflow_log.Admit("")) {
      log().Warn("http: connection refused: too many open connections",
                 {{"remote", remote},
                  {"limit", static_cast<uint64_t>(opts.max_connections)},
                  {"suppressed", *held}});
    }
  }
  void Spawn(tcp::socket socket);
  asio::awaitable<void> AcceptLoop();
  template <typename Stream>
  asio::awaitable<void> Session(std::shared_ptr<Conn<Stream>> conn, uint64_t id,
                                std::string remote);
  template <typename Stream>
  asio::awaitable<void> Serve(Stream& stream, uint64_t id,
                              const std::string& remote, bool verified);
  template <typename Stream>
  asio::awaitable<void> Close(Stream& stream);
  // Answers `status` with its text and "Connection: close"; false when the
  // reply could not be written.
  template <typename Stream>
  asio::awaitable<bool> Refuse(Stream& stream, int status, unsigned version);

  bool SetIdle(uint64_t id, bool idle) QV_EXCLUDES(mu) {
    base::MutexLock l(&mu);
    if (idle && stopping) return false;
    auto it = conns.find(id);
    if (it != conns.end()) it->second.idle = idle;
    return true;
  }
  bool Stopping() QV_EXCLUDES(mu) {
    base::MutexLock l(&mu);
    return stopping;
  }
  void Unregister(uint64_t id) QV_EXCLUDES(mu) {
    base::MutexLock l(&mu);
    conns.erase(id);
    changed.SignalAll();
  }
  void AcceptEnded(base::Error err) QV_EXCLUDES(mu) {
    base::MutexLock l(&mu);
    accepting = false;
    if (!stopping && !err.ok()) accept_error = err;
    changed.SignalAll();
  }

  const ListenerOptions opts;
  base::LogThrottle overflow_log{std::chrono::seconds(10)};
  IoPool::Impl& io;
  tcp::acceptor acceptor;
  std::optional<ssl::context> tls;
  asio::thread_pool handlers;
  base::Context ctx;
  base::CancelFunc cancel;
  tcp::endpoint bound;

  struct Entry {
    std::shared_ptr<ConnBase> conn;
    bool idle = false;
  };
  base::Mutex mu;
  base::CondVar changed;
  bool stopping QV_GUARDED_BY(mu) = false;
  bool shut_down QV_GUARDED_BY(mu) = false;
  bool accepting QV_GUARDED_BY(mu) = true;
  bool finished QV_GUARDED_BY(mu) = false;
  base::Error accept_error QV_GUARDED_BY(mu);
  std::map<uint64_t, Entry> conns QV_GUARDED_BY(mu);
  uint64_t next_id QV_GUARDED_BY(mu) = 0;
};

base::Error Listener::State::Bind() {
  std::string_view address = opts.address;
  const size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) {
    return base::Error::New("listen tcp " + opts.address +
                            ": missing port in address");
  }
  std::string host(address.substr(0, colon));
  const std::string port(address.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  beast::error_code ec;
  tcp::resolver resolver(io.ioc);
  auto results = resolver.resolve(host.empty() ? "0.0.0.0" : host, port,
                                  tcp::resolver::passive, ec);
  if (ec || results.empty()) {
    return base::Error::New("listen tcp " + opts.address + ": " +
                            LowerFirst(ec ? ec.message() : "no address"));
  }
  const tcp::endpoint ep = results.begin()->endpoint();
  auto fail = [&](const char* step) {
    return base::Error::New("listen tcp " + opts.address + ": " + step + ": " +
                            LowerFirst(ec.message()));
  };
  acceptor.open(ep.protocol(), ec);
  if (ec) return fail("socket");
  acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (ec) return fail("setsockopt");
  acceptor.bind(ep, ec);
  if (ec) return fail("bind");
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen");
  bound = acceptor.local_endpoint(ec);
  return base::Error();
}

base::Error Listener::State::LoadTls() {
  const TlsOptions& t = *opts.tls;
  tls.emplace(ssl::context::tls_server);
  SSL_CTX* native = tls->native_handle();
  SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
  tls->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                   ssl::context::no_sslv3 | ssl::context::single_dh_use);
  beast::error_code ec;
  tls->use_certificate_chain_file(t.cert_file, ec);
  if (ec) {
    return base::Error::New("tls: certificate " + t.cert_file + ": " +
                            ec.message());
  }
  tls->use_private_key_file(t.key_file, ssl::context::pem, ec);
  if (ec) {
    return base::Error::New("tls: private key " + t.key_file + ": " +
                            ec.message());
  }
  if (!t.client_ca_file.empty()) {
    tls->load_verify_file(t.client_ca_file, ec);
    if (ec) {
      return base::Error::New("tls: client CA " + t.client_ca_file + ": " +
                              ec.message());
    }
    // Ask for a certificate and verify the one offered; a client that
    // offers none is still served.
    tls->set_verify_mode(ssl::verify_peer, ec);
    if (STACK_OF(X509_NAME)* names =
            SSL_load_client_CA_file(t.client_ca_file.c_str())) {
      SSL_CTX_set_client_CA_list(native, names);
    }
  }
  return base::Error();
}

void Listener::State::Spawn(tcp::socket socket) {
  beast::error_code ec;
  const tcp::endpoint peer = socket.remote_endpoint(ec);
  std::string remote = ec ? std::string() : EndpointText(peer);
  auto ex = socket.get_executor();
  std::shared_ptr<ConnBase> base;
  auto start = [&](auto conn) {
    base = conn;
    uint64_t id = 0;
    {
      base::MutexLock l(&mu);
      if (stopping) return;
      if (opts.max_connections > 0 && conns.size() >= opts.max_connections) {
        return Overflow(conn->stream, remote);
      }
      id = ++next_id;
      conns[id] = Entry{base, false};
    }
    asio::co_spawn(ex, Session(conn, id, std::move(remote)), asio::detached);
  };
  if (tls) {
    start(std::make_shared<Conn<TlsStream>>(std::move(socket), *tls));
  } else {
    start(std::make_shared<Conn<PlainStream>>(std::move(socket)));
  }
}

asio::awaitable<void> Listener::State::AcceptLoop() {
  auto self = shared_from_this();
  base::Error err;
  for (;;) {
    auto [ec, socket] =
        co_await acceptor.async_accept(asio::make_strand(io.ioc), kTuple);
    if (ec) {
      if (ec == asio::error::operation_aborted || Stopping()) break;
      if (ec == asio::error::no_descriptors ||
          ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
          ec == asio::error::connection_aborted) {
        // Out of descriptors or memory for a moment: try again shortly.
        asio::steady_timer pause(acceptor.get_executor(),
                                 std::chrono::milliseconds(10));
        co_await pause.async_wait(kTuple);
        continue;
      }
      err = base::Error::New("accept: " + LowerFirst(ec.message()));
      break;
    }
    Spawn(tcp::socket(std::move(socket)));
  }
  AcceptEnded(err);
}

template <typename Stream>
asio::awaitable<void> Listener::State::Session(
    std::shared_ptr<Conn<Stream>> conn, uint64_t id, std::string remote) {
  auto self = shared_from_this();
  try {
    bool verified = false;
    bool ok = true;
    if constexpr (std::is_same_v<Stream, TlsStream>) {
      beast::get_lowest_layer(conn->stream)
          .expires_after(opts.read_header_timeout);
      auto [ec] = co_await conn->stream.async_handshake(
          ssl::stream_base::server, kTuple);
      if (ec) {
        QV_LOG(log(), kDebug, "http: TLS handshake failed",
               {{"remote", remote}, {"error", ec.message()}});
        ok = false;
      } else {
        SSL* native = conn->stream.native_handle();
        X509* peer = SSL_get1_peer_certificate(native);
        verified =
            peer != nullptr && SSL_get_verify_result(native) == X509_V_OK;
        X509_free(peer);
      }
    }
    if (ok) co_await Serve(conn->stream, id, remote, verified);
  } catch (const std::exception& e) {
    QV_LOG(log(), kDebug, "http: connection failed",
           {{"remote", remote}, {"error", std::string_view(e.what())}});
  }
  beast::error_code ec;
  beast::get_lowest_layer(conn->stream).socket().close(ec);
  Unregister(id);
}

template <typename Stream>
asio::awaitable<void> Listener::State::Close(Stream& stream) {
  auto& lowest = beast::get_lowest_layer(stream);
  if constexpr (std::is_same_v<Stream, TlsStream>) {
    lowest.expires_after(std::chrono::seconds(1));
    co_await stream.async_shutdown(kTuple);
  } else {
    // Half-close, then read what the client still sends for a moment, so
    // that a reply sent before its body was read is not lost to a reset.
    beast::error_code ec;
    lowest.socket().shutdown(tcp::socket::shutdown_send, ec);
    lowest.expires_after(std::chrono::milliseconds(500));
    char sink[4096];
    for (;;) {
      auto [rec, n] =
          co_await lowest.async_read_some(asio::buffer(sink), kTuple);
      if (rec) break;
    }
  }
}

template <typename Stream>
asio::awaitable<void> Listener::State::Serve(Stream& stream, uint64_t id,
                                             const std::string& remote,
                                             bool verified) {
  auto& lowest = beast::get_lowest_layer(stream);
  beast::flat_buffer buffer;
  bool graceful = false;
  for (;;) {
    if (!SetIdle(id, true)) break;
    if (buffer.size() == 0) {
      // Waiting for the next request: the idle time.
      lowest.expires_after(opts.read_timeout);
      auto [ec, n] =
          co_await stream.async_read_some(buffer.prepare(4096), kTuple);
      if (ec) break;
      buffer.commit(n);
    }
    SetIdle(id, false);
    const auto start = SteadyClock::now();

    Parser<bhttp::empty_body> head;
    head.header_limit(static_cast<uint32_t>(
        std::min<size_t>(opts.max_header_bytes, UINT32_MAX)));
    // Body sizes are judged below against `max_body_bytes`; the parser's
    // own default (1 MB) would refuse larger bodies at the header.
    head.body_limit(boost::none);
    lowest.expires_after(opts.read_header_timeout);
    auto [hec, hn] =
        co_await bhttp::async_read_header(stream, buffer, head, kTuple);
    (void)hn;
    if (hec) {
      // A header the parser refused is answered; a client that went away
      // or stalled is not.
      int status = 0;
      if (hec == bhttp::error::header_limit) {
        status = 431;
      } else if (hec.category() ==
                     bhttp::make_error_code(bhttp::error::bad_target)
                         .category() &&
                 hec != bhttp::error::end_of_stream &&
                 hec != bhttp::error::partial_message) {
        status = 400;
      }
      if (status != 0) graceful = co_await Refuse(stream, status, 11);
      break;
    }
    const auto header_end = SteadyClock::now();
    const auto& msg = head.get();

    Request req;
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    for (const auto& field : msg) {
      req.headers.Add(std::string(field.name_string()),
                      std::string(field.value()));
    }
    req.host = std::string(req.headers.Get("Host"));
    req.remote_addr = remote;
    req.tls = std::is_same_v<Stream, TlsStream>;
    req.peer_verified = verified;
    req.ctx = ctx;
    const unsigned version = msg.version();
    bool keep_alive = msg.keep_alive();
    if (!ParseTarget(req)) {
      graceful = co_await Refuse(stream, 400, version);
      break;
    }
    if (std::string_view fault = FramingFault(req.headers, version);
        !fault.empty()) {
      QV_LOG(log(), kDebug, "http: request refused",
             {{"remote", remote}, {"error", fault}});
      graceful = co_await Refuse(stream, 400, version);
      break;
    }

    const bool chunked = head.chunked();
    const auto length = head.content_length();
    std::shared_ptr<StreamBody<Stream>> streamed;
    // With streaming, what the listener reads before the handler runs.
    const size_t read_first = opts.stream_body && opts.read_body_first
                                  ? opts.read_body_first(req)
                                  : 0;
    const size_t body_limit = read_first > 0 ? read_first : opts.max_body_bytes;
    if (opts.stream_body && read_first == 0 &&
        (chunked || (length && *length > 0))) {
      streamed = std::make_shared<StreamBody<Stream>>(
          stream, buffer, std::move(head), opts.max_body_bytes,
          start + opts.read_timeout,
          EqualFoldASCII(req.headers.Get("Expect"), "100-continue"), version);
      req.body_stream = streamed;
    } else if (chunked || (length && *length > 0)) {
      const bool expects =
          EqualFoldASCII(req.headers.Get("Expect"), "100-continue");
      if (length && *length > body_limit) {
        req.body_too_large = true;
      } else if (expects && opts.may_continue && !opts.may_continue(req)) {
        // Neither granted nor read: whether the client sends it anyway
        // cannot be known, so the connection ends after the answer.
        keep_alive = false;
      } else {
        if (expects) {
          bhttp::response<bhttp::empty_body> cont{bhttp::status::continue_,
                                                  version};
          lowest.expires_after(opts.write_timeout);
          auto [cec, cn] = co_await bhttp::async_write(stream, cont, kTuple);
          if (cec) break;
        }
        Parser<bhttp::string_body> body(std::move(head));
        body.body_limit(body_limit);
        lowest.expires_at(start + opts.read_timeout);
        auto [bec, bn] =
            co_await bhttp::async_read(stream, buffer, body, kTuple);
        (void)bn;
        if (bec == bhttp::error::body_limit) {
          req.body_too_large = true;
        } else if (!bec) {
          req.body = std::move(body.get().body());
        } else if (bec == beast::error::timeout ||
                   bec == bhttp::error::partial_message ||
                   bec.category() !=
                       bhttp::make_error_code(bhttp::error::bad_chunk)
                           .category()) {
          break;  // the client stalled or went away
        } else if (bec) {
          // The body's framing (a chunk size, a trailer) is not HTTP.
          graceful = co_await Refuse(
              stream, bec == bhttp::error::header_limit ? 431 : 400, version);
          break;
        }
      }
      // The rest of a refused body is never read: the connection ends.
      if (req.body_too_large) keep_alive = false;
    }

    Response resp;
    auto serve = [&] {
      try {
        opts.handler(req, resp);
      } catch (const std::exception& e) {
        log().Error("http: handler threw",
                    {{"error", std::string_view(e.what())}});
        resp = Response();
        WriteError(resp, StatusText(500), 500);
      }
    };
    if (streamed == nullptr && req.body.empty() && opts.serve_inline &&
        opts.serve_inline(req)) {
      serve();
    } else {
      co_await asio::co_spawn(
          handlers,
          [&]() -> asio::awaitable<void> {
            serve();
            co_return;
          },
          asio::use_awaitable);
    }

    if (streamed != nullptr) {
      streamed->End();
      // An unread rest cannot be told apart from the next request.
      if (!streamed->Complete()) keep_alive = false;
      req.body_stream.reset();
    }

    bhttp::response<bhttp::string_body> res;
    res.version(version);
    res.result(static_cast<unsigned>(resp.status() == 0 ? 200 : resp.status()));
    for (const auto& [name, value] : resp.headers().entries()) {
      res.insert(HeaderSafe(name), HeaderSafe(value));
    }
    const unsigned code = res.result_int();
    const bool bodiless = code / 100 == 1 || code == 204 || code == 304;
    if (!bodiless) {
      if (req.method == "HEAD") {
        if (!resp.headers().Has("Content-Length")) {
          res.set(bhttp::field::content_length,
                  std::to_string(resp.body().size()));
        }
      } else {
        res.body() = resp.body();
        res.prepare_payload();
      }
    }
    const bool close = !keep_alive || resp.close() || Stopping();
    res.keep_alive(!close);
    lowest.expires_at(header_end + opts.write_timeout);
    auto [wec, wn] = co_await bhttp::async_write(stream, res, kTuple);
    (void)wn;
    if (wec) break;
    if (close) {
      graceful = true;
      break;
    }
  }
  if (graceful) co_await Close(stream);
}

template <typename Stream>
asio::awaitable<bool> Listener::State::Refuse(Stream& stream, int status,
                                              unsigned version) {
  bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(status),
                                          version};
  res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
  res.keep_alive(false);
  res.body() = std::to_string(status) + " " + std::string(StatusText(status));
  res.prepare_payload();
  beast::get_lowest_layer(stream).expires_after(opts.write_timeout);
  auto [ec, n] = co_await bhttp::async_write(stream, res, kTuple);
  (void)n;
  co_return !ec;
}

Listener::Listener(std::shared_ptr<State> state) : state_(std::move(state)) {}

base::Result<std::unique_ptr<Listener>> Listener::Start(
    IoPool& io, ListenerOptions options) {
  auto state = std::make_shared<State>(io.impl(), std::move(options));
  if (state->opts.tls) QV_RETURN_IF_ERROR(state->LoadTls());
  QV_RETURN_IF_ERROR(state->Bind());
  asio::co_spawn(state->acceptor.get_executor(), state->AcceptLoop(),
                 asio::detached);
  return std::unique_ptr<Listener>(new Listener(std::move(state)));
}

Listener::~Listener() { Shutdown(std::chrono::nanoseconds(0)); }

std::string Listener::address() const { return EndpointText(state_->bound); }

int Listener::port() const { return state_->bound.port(); }

void Listener::Shutdown(std::chrono::nanoseconds grace) {
  State& st = *state_;
  std::vector<std::shared_ptr<ConnBase>> idle;
  {
    base::MutexLock l(&st.mu);
    if (st.shut_down) return;
    st.shut_down = true;
    st.stopping = true;
    for (auto& [id, entry] : st.conns) {
      if (entry.idle) idle.push_back(entry.conn);
    }
  }
  auto state = state_;
  asio::post(st.acceptor.get_executor(), [state] {
    beast::error_code ec;
    state->acceptor.close(ec);
  });
  for (auto& c : idle) c->Close();

  const auto deadline = SteadyClock::now() + grace;
  std::vector<std::shared_ptr<ConnBase>> rest;
  {
    base::MutexLock l(&st.mu);
    const bool done = st.changed.WaitUntil(
        &st.mu, deadline,
        [&]() QV_REQUIRES(st.mu) { return st.conns.empty() && !st.accepting; });
    if (!done) {
      for (auto& [id, entry] : st.conns) rest.push_back(entry.conn);
    }
  }
  if (!rest.empty()) {
    // Out of time: tell the handlers, and end every connection.
    st.cancel();
    for (auto& c : rest) c->Close();
  }
  {
    base::MutexLock l(&st.mu);
    st.changed.Wait(&st.mu, [&]() QV_REQUIRES(st.mu) {
      return st.conns.empty() && !st.accepting;
    });
  }
  st.handlers.join();
  st.cancel();
  base::MutexLock l(&st.mu);
  st.finished = true;
  st.changed.SignalAll();
}

base::Error Listener::Wait() {
  State& st = *state_;
  base::MutexLock l(&st.mu);
  st.changed.Wait(&st.mu, [&]() QV_REQUIRES(st.mu) {
    return st.finished || (!st.accepting && !st.accept_error.ok());
  });
  if (!st.accept_error.ok()) return st.accept_error;
  return ErrServerClosed;
}

}  // namespace quorvane::http
