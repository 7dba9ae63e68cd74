/*
 * Runs HTTP requests on libcurl easy handles leased from a pool. Do checks the URL and headers,
 * works out the time limit, builds the header list and connect-to entries, and calls PerformRaw
 * for one target after another while connecting fails. PerformRaw leases a handle, resets and
 * configures it, runs the transfer and puts the handle back. Meanwhile curl's callbacks reach the
 * context and the response through a Transfer on Do's stack. Clients made by WithTimeout share the
 * pool, which a mutex guards, and so its live connections.
 */
#include "src/transport/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <mutex>
#include <thread>
#include <utility>

#include "src/base/mutex.h"
#include "src/base/strings.h"
#include "src/base/url.h"

namespace quorvane::transport {
namespace {

base::Error HttpError(std::string_view what) {
  return base::Error::New("http: " + std::string(what));
}

// curl_easy_strerror gives a fixed text for the code, so nothing of the request gets into the
// message.
base::Error CurlError(CURLcode code) {
  return HttpError(curl_easy_strerror(code));
}

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Folds ASCII letters only, whatever the locale: 'A' (65) + 32 is 'a' (97).
bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) {
             return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
           };
           return lower(x) == lower(y);
         });
}

// Header names are tokens; values hold no line breaks or NULs, so that no
// header can smuggle another one in.
base::Error CheckHeader(const HttpHeader& h) {
  if (!base::ValidHeaderName(h.name)) {
    return HttpError("invalid header field name");
  }
  // The explicit length 3 keeps the NUL in the searched set; a view built from the bare literal
  // would end before it.
  if (h.value.find_first_of(std::string_view("\r\n\0", 3)) !=
      std::string::npos) {
    return HttpError("invalid header field value");
  }
  return base::Error();
}

bool HasHeader(const std::vector<HttpHeader>& headers, std::string_view name) {
  return std::any_of(
      headers.begin(), headers.end(),
      [name](const HttpHeader& h) { return EqualFold(h.name, name); });
}

// A colon marks an IPv6 literal, which needs brackets before a port can follow: "::1" becomes
// "[::1]", while "node1" stays as it is.
std::string Bracketed(std::string_view host) {
  return host.find(':') != std::string_view::npos
             ? "[" + std::string(host) + "]"
             : std::string(host);
}

// Owns the header lines. Appending copies the line, so temporaries may be passed, but curl keeps
// only the list's pointer: the list has to live until the transfer is over.
struct HeaderList {
  curl_slist* list = nullptr;
  ~HeaderList() { curl_slist_free_all(list); }
  void Add(const std::string& line) {
    list = curl_slist_append(list, line.c_str());
  }
};

// State of one transfer, reached from curl's callbacks.
struct Transfer {
  const base::Context* ctx;
  size_t max_body;
  bool cut_body;  // a body past max_body is cut there, not refused
  // Set by OnBody when the body passes max_body. Curl itself reports only a write error then, so
  // Do needs this flag to tell an oversized or cut body from other failures.
  bool too_large = false;
  HttpResponse* response;
};

// Returning fewer bytes than were offered makes curl stop the transfer. With max_body 10 and 8
// bytes held, a block of 5 would make 13: cut_body keeps 2 more bytes, and either way the answer
// is 0. A body of exactly 10 bytes passes and ends normally.
size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  if (t->response->body.size() + len > t->max_body) {
    if (t->cut_body) {
      // The stored size never exceeds max_body, so this subtraction cannot wrap.
      t->response->body.append(data, t->max_body - t->response->body.size());
    }
    t->too_large = true;
    return 0;
  }
  t->response->body.append(data, len);
  return len;
}

// Curl passes one header line per call, status lines and the closing blank line included. Every
// path answers the full length, since anything else would abort the transfer.
size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
    line.remove_suffix(1);
  }
  if (line.starts_with("HTTP/")) {
    // A new response (after an interim one): its headers replace any seen.
    t->response->headers.clear();
    return len;
  }
  const size_t colon = line.find(':');
  // The blank line that ends the headers has no colon and is skipped here.
  if (colon == std::string_view::npos) return len;
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
    value.remove_prefix(1);
  }
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) {
    value.remove_suffix(1);
  }
  t->response->headers.push_back(
      HttpHeader{std::string(line.substr(0, colon)), std::string(value)});
  return len;
}

// A nonzero answer aborts the transfer, which is how cancelling the context reaches a running
// request. Curl calls this less often while no data moves, so the abort may lag the cancellation a
// little.
int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  return t->ctx->Done() ? 1 : 0;
}

// Runs while a new TLS connection is set up, before its handshake; if the settings cannot be
// applied, the error code stops the connection from being made.
CURLcode OnSslCtx(CURL*, void* ssl_ctx, void* user) {
  const auto* tls = static_cast<const TlsSettings*>(user);
  return tls->ApplyTo(static_cast<ssl_ctx_st*>(ssl_ctx)).ok()
             ? CURLE_OK
             : CURLE_SSL_CERTPROBLEM;
}

}  // namespace

// The view points into `headers`, so it must not outlive the response. A header with an empty
// value looks the same as a missing one.
std::string_view HttpResponse::Header(std::string_view name) const {
  for (const HttpHeader& h : headers) {
    if (EqualFold(h.name, name)) return h.value;
  }
  return {};
}

// The pool of idle handles. A leased handle is not listed here and belongs to its user until Put.
// max_idle bounds what is kept, not what is in use: with a bound of 16, 20 requests at once get 20
// handles, and at most 16 stay afterwards.
struct HttpClient::Handles {
  explicit Handles(size_t max) : max_idle(max) {}
  ~Handles() { CloseAll(); }
  Handles(const Handles&) = delete;
  Handles& operator=(const Handles&) = delete;

  struct Idle {
    CURL* handle;
    std::thread::id user;  // the thread that used it last
  };

  const size_t max_idle;
  base::Mutex mu;
  std::vector<Idle> idle QV_GUARDED_BY(mu);

  // The handle this thread used last when it is idle, else the one put back
  // last. Keeping a thread on its own handle (and so its connection, and
  // the peer's thread serving it) matters: handing handles around between
  // threads halved the throughput of four threads posting to one peer.
  CURL* Get() {
    const std::thread::id self = std::this_thread::get_id();
    {
      base::MutexLock lock(&mu);
      if (!idle.empty()) {
        size_t pick = idle.size() - 1;
        // Walks from the newest entry to the oldest, so a thread with several idle handles gets
        // the one it put back last. Three entries are visited as 2, 1, 0.
        for (size_t i = idle.size(); i-- > 0;) {
          if (idle[i].user == self) {
            pick = i;
            break;
          }
        }
        CURL* h = idle[pick].handle;
        // Erasing in place keeps the order of return, on which the choice of the last entry rests.
        idle.erase(idle.begin() + static_cast<ptrdiff_t>(pick));
        return h;
      }
    }
    // Created outside the lock; the result may be null, which PerformRaw checks.
    return curl_easy_init();
  }

  void Put(CURL* h) {
    {
      base::MutexLock lock(&mu);
      if (idle.size() < max_idle) {
        idle.push_back(Idle{h, std::this_thread::get_id()});
        return;
      }
    }
    // The pool is full. Closing a handle also closes its connections, so it happens after the lock
    // is released.
    curl_easy_cleanup(h);
  }

  void CloseAll() {
    std::vector<Idle> closing;
    {
      base::MutexLock lock(&mu);
      // Takes the idle handles out under the lock and closes them after it. Leased handles are
      // untouched and may come back to the pool later.
      closing.swap(idle);
    }
    for (const Idle& i : closing) curl_easy_cleanup(i.handle);
  }
};

// options_ is declared before handles_ in the class, so it is already filled when max_idle is read
// from it.
HttpClient::HttpClient(HttpClientOptions options)
    : options_(std::move(options)),
      handles_(std::make_shared<Handles>(options_.max_idle)) {
  GlobalInit();
}

// Needs no GlobalInit: the handles come from a client whose construction ran it. The pool also
// keeps that client's max_idle.
HttpClient::HttpClient(HttpClientOptions options,
                       std::shared_ptr<Handles> handles)
    : options_(std::move(options)), handles_(std::move(handles)) {}

// The handles close with the last client that shares them.
HttpClient::~HttpClient() = default;

// Empties the pool for the other clients that share it too.
void HttpClient::CloseIdleConnections() { handles_->CloseAll(); }

std::shared_ptr<HttpClient> HttpClient::WithTimeout(
    std::chrono::milliseconds timeout) const {
  HttpClientOptions options = options_;
  options.timeout = timeout;
  // make_shared could not reach the private constructor.
  return std::shared_ptr<HttpClient>(
      new HttpClient(std::move(options), handles_));
}

const std::shared_ptr<HttpClient>& DefaultHttpClient() {
  // Leaked on purpose: senders may still close their connections while
  // static objects are destroyed.
  static const auto* client =
      new std::shared_ptr<HttpClient>(std::make_shared<HttpClient>());
  return *client;
}

base::Result<HttpResponse> HttpClient::Do(const base::Context& ctx,
                                          const HttpRequest& req) {
  if (ctx.Done()) return base::Error::Wrapf("http", ctx.Err());
  base::Result<base::URL> u = base::ParseURL(req.url);
  // The parser's own error is dropped, because error texts must not repeat the URL.
  if (!u.ok()) return HttpError("invalid request URL");
  if (u->scheme != "http" && u->scheme != "https") {
    return HttpError("unsupported protocol scheme");
  }
  if (u->host.empty()) return HttpError("no host in request URL");
  for (const HttpHeader& h : req.headers) QV_RETURN_IF_ERROR(CheckHeader(h));

  // The time limit: the context's deadline or the client's time-out,
  // whichever comes first.
  using std::chrono::milliseconds;
  std::optional<milliseconds> limit;
  bool limit_is_context = false;
  if (options_.timeout.count() > 0) limit = options_.timeout;
  if (std::optional<base::Context::TimePoint> deadline = ctx.Deadline()) {
    // Rounded up, so 0.4 ms left counts as 1 ms instead of an expired deadline.
    const auto left = std::chrono::ceil<milliseconds>(
        *deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      return base::Error::Wrapf("http", base::ErrDeadlineExceeded);
    }
    // With a time-out of 5000 ms and 3000 ms left on the context, the limit becomes 3000 ms and is
    // marked as the context's. A tie also goes to the context; the mark decides which error a
    // timed-out transfer gives.
    if (!limit || left <= *limit) {
      limit = left;
      limit_is_context = true;
    }
  }

  HeaderList headers;
  std::string url = req.url;
  std::string connect_to;
  const std::string hostname = u->Hostname();
  const std::string& server_name = options_.tls.server_name();
  if (u->scheme == "https" && !server_name.empty() && server_name != hostname) {
    // Ask for and verify the configured name, but connect to the URL's
    // host and tell the server which host the request is for.
    const std::string port = u->Port();
    // The empty host and port in front match whatever the URL asks for. For host node1, port 8443
    // and server name api, this gives "::node1:8443", while the URL is rewritten to name api:8443.
    connect_to = "::" + Bracketed(hostname) + ":" + port;
    // Without this line curl would take the Host header from the rewritten URL.
    if (!HasHeader(req.headers, "Host")) headers.Add("Host: " + u->host);
    base::URL rewritten = *u;
    rewritten.host = Bracketed(server_name) + (port.empty() ? "" : ":" + port);
    url = rewritten.String();
  }
  for (const HttpHeader& h : req.headers) {
    // Curl reads "Name:" as a request to drop a header; "Name;" is its form for sending one with
    // an empty value.
    headers.Add(h.value.empty() ? h.name + ";" : h.name + ": " + h.value);
  }
  // curl's own defaults that a request does not ask for.
  if (!HasHeader(req.headers, "Accept")) headers.Add("Accept:");
  // A name with a bare colon removes what curl would add: here the wait for 100-continue on larger
  // bodies, below the form content type on a POST.
  if (!HasHeader(req.headers, "Expect")) headers.Add("Expect:");
  if (!HasHeader(req.headers, "Content-Type")) headers.Add("Content-Type:");

  // Where the connection goes: the URL's host, or each pinned address in
  // turn.
  std::vector<std::string> connect_tos;
  // Pinned addresses replace the connect-to entry made above, but the rewritten URL stays, so TLS
  // still checks the configured name.
  if (!req.connect_addresses.empty()) {
    const std::string port = u->Port();
    for (const std::string& addr : req.connect_addresses) {
      connect_tos.push_back("::" + Bracketed(addr) + ":" + port);
    }
  } else {
    // May be an empty string, which PerformRaw takes as the URL's own host. The list thus has at
    // least one entry and the loop below runs at least once.
    connect_tos.push_back(connect_to);
  }

  HttpResponse response;
  const bool cut_body = req.read_body_bytes.has_value();
  Transfer transfer{
      &ctx, cut_body ? *req.read_body_bytes : options_.max_response_bytes,
      cut_body, false, &response};
  CURLcode code = CURLE_OK;
  for (size_t attempt = 0; attempt < connect_tos.size(); ++attempt) {
    // Assigned in place, so the pointer in `transfer` stays valid while leftovers of a failed
    // attempt go.
    response = HttpResponse();
    transfer.too_large = false;
    code = static_cast<CURLcode>(PerformRaw(ctx, req, url, headers.list,
                                            connect_tos[attempt], limit,
                                            &transfer));
    // Only a failed connection moves on to the next address: no request has been sent at that
    // point, so trying again cannot deliver it twice.
    if (code != CURLE_COULDNT_CONNECT || ctx.Done()) break;
  }

  if (code == CURLE_FAILED_INIT) return HttpError("cannot create a transfer");
  // A body cut at read_body_bytes ends with a curl error but counts as success. The context is
  // asked first after that, so a cancelled transfer reports the context's error and not curl's
  // abort code.
  if (code != CURLE_OK && !(cut_body && transfer.too_large)) {
    if (ctx.Done()) return base::Error::Wrapf("http", ctx.Err());
    if (transfer.too_large) {
      return HttpError("response body exceeds " +
                       std::to_string(options_.max_response_bytes) + " bytes");
    }
    if (code == CURLE_OPERATION_TIMEDOUT) {
      // Curl's timer may fire just before the context counts as done, so the deadline error is
      // given here as well.
      if (limit_is_context) {
        return base::Error::Wrapf("http", base::ErrDeadlineExceeded);
      }
      return HttpError("request timed out");
    }
    return CurlError(code);
  }
  return response;
}

// The list and the state come as void pointers, which keeps curl's types out of the header. The
// caller owns both, and they must last until this returns.
int HttpClient::PerformRaw(const base::Context& ctx, const HttpRequest& req,
                           const std::string& url, void* header_list,
                           const std::string& connect_to,
                           std::optional<std::chrono::milliseconds> limit,
                           void* transfer_state) {
  auto* transfer = static_cast<Transfer*>(transfer_state);
  auto* headers = static_cast<curl_slist*>(header_list);
  (void)ctx;
  curl_slist* connect_list = nullptr;
  if (!connect_to.empty()) {
    connect_list = curl_slist_append(nullptr, connect_to.c_str());
  }
  CURL* h = handles_->Get();
  if (h == nullptr) {
    curl_slist_free_all(connect_list);
    return CURLE_FAILED_INIT;
  }
  // Reset keeps the handle's live connections for reuse.
  curl_easy_reset(h);
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  // Sends the path as written: "/a/../b" is not shortened to "/b".
  curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
  // Keeps curl from using signals for time-outs, which would not suit several threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  if (connect_list != nullptr) {
    curl_easy_setopt(h, CURLOPT_CONNECT_TO, connect_list);
  }
  SetConnectionOptions(h);
  // A GET with a body falls through to the last branch and goes out as a POST renamed by
  // CURLOPT_CUSTOMREQUEST, as PUT or DELETE do. HEAD must use NOBODY, or curl would wait for a
  // body that never comes.
  if (req.method == "GET" && req.body.empty()) {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    // The explicit size lets the body hold NULs. Curl does not copy the data, so req.body must
    // stay unchanged during the transfer.
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(req.body.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body.data());
    if (req.method != "POST") {
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    }
  }
  if (limit) {
    // Kept at 1 or more, because curl reads 0 as no limit.
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS,
                     static_cast<long>(std::max<int64_t>(1, limit->count())));
  }
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, transfer);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, transfer);
  // Curl calls the progress function only with this turned off; without it, cancelling would go
  // unnoticed.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, transfer);
  // TLS: never without verification of the chain and the name.
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  // This sets the lowest version; a newer one may still be negotiated.
  curl_easy_setopt(h, CURLOPT_SSLVERSION, long{CURL_SSLVERSION_TLSv1_2});
  // The trust store is replaced per context when a CA is configured; a
  // store cached across transfers would not see that.
  curl_easy_setopt(h, CURLOPT_CA_CACHE_TIMEOUT, 0L);
  curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, OnSslCtx);
  // Points into this client, which may be gone while the handle sits idle; the reset at the next
  // lease drops the pointer before another transfer.
  curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, &options_.tls);

  const CURLcode code = curl_easy_perform(h);
  // Stays 0 when no response arrived.
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  transfer->response->status = static_cast<int>(status);
  // Nothing of this request may linger on the handle: the header and
  // connect-to lists die with the caller.
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(h, CURLOPT_CONNECT_TO, nullptr);
  handles_->Put(h);
  // Freed only after the handle has let go of it. The header list stays with Do, which may need it
  // for another address.
  curl_slist_free_all(connect_list);
  return code;
}

// Expects a freshly reset handle: a zero option is skipped here, which leaves curl's default in
// force instead of a value from an earlier request.
void HttpClient::SetConnectionOptions(void* handle) const {
  CURL* h = handle;
  const HttpClientOptions& o = options_;
  if (o.max_connects_per_handle > 0) {
    curl_easy_setopt(h, CURLOPT_MAXCONNECTS,
                     static_cast<long>(o.max_connects_per_handle));
  }
  if (o.connect_timeout.count() > 0) {
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(o.connect_timeout.count()));
  }
  if (o.keep_alive.count() > 0) {
    // PerformRaw has already turned keep-alive on; this only tunes it. Curl takes these two values
    // in seconds, unlike the _MS options.
    curl_easy_setopt(h, CURLOPT_TCP_KEEPIDLE,
                     static_cast<long>(o.keep_alive.count()));
    curl_easy_setopt(h, CURLOPT_TCP_KEEPINTVL,
                     static_cast<long>(o.keep_alive.count()));
  }
  if (o.idle_conn_timeout.count() > 0) {
    curl_easy_setopt(h, CURLOPT_MAXAGE_CONN,
                     static_cast<long>(o.idle_conn_timeout.count()));
  }
  if (o.expect_continue_timeout.count() > 0) {
    curl_easy_setopt(h, CURLOPT_EXPECT_100_TIMEOUT_MS,
                     static_cast<long>(o.expect_continue_timeout.count()));
  }
  // An empty proxy turns the environment's proxy variables off.
  if (!o.proxy_from_environment) curl_easy_setopt(h, CURLOPT_PROXY, "");
  if (o.http1_only) {
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, long{CURL_HTTP_VERSION_1_1});
  }
}

}  // namespace quorvane::transport
