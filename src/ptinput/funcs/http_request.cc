/*
 * Filters, sends and redirects the HTTP requests of scripts. A caller first passes the URL to
 * FilterURL and hands the resulting addresses to SendHTTPRequest, which repeats the filter for
 * each redirect target before connecting to it. InitHTTPRequest has to run first, as it creates
 * the one client that all calls share; until then sending yields nothing. The settings and the
 * resolver sit in one locked state that FilterURL copies at the start of each check.
 */
#include "src/ptinput/funcs/http_request.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <utility>

#include "src/base/context.h"
#include "src/base/mutex.h"
#include "src/base/strings.h"
#include "src/base/url.h"
#include "src/pelidra/ast/conv.h"
#include "src/ptinput/funcs/funcs_log.h"

namespace quorvane::ptinput::funcs {
namespace {

using pelidra::ast::DType;

// Used twice: as the deadline for a whole call with its redirects, and as the client's own
// timeout.
constexpr auto kCallTimeout = std::chrono::seconds(10);
constexpr int kMaxRedirects = 10;

// An empty `resolver` selects SystemResolve.
struct State {
  base::Mutex mu;
  HTTPRequestSettings settings QV_GUARDED_BY(mu);
  HostResolver resolver QV_GUARDED_BY(mu);
};

// The state is created on first use and never destroyed, so calls during program exit still find
// it.
State& GetState() {
  static State* const state = new State();
  return *state;
}

base::Result<std::vector<base::IPAddr>> SystemResolve(std::string_view host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type, getaddrinfo may list the same address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  // getaddrinfo needs a terminated string, which a string_view does not promise.
  const std::string name(host);
  const int rc = getaddrinfo(name.c_str(), nullptr, &hints, &found);
  if (rc != 0) {
    return base::Error::New("lookup " + name + ": " + gai_strerror(rc));
  }
  std::vector<base::IPAddr> out;
  for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    base::IPAddr a;
    if (ai->ai_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
      // The address is already in network byte order, so bytes[0] is the first dotted part, as the
      // range checks in IsInternalAddress expect.
      std::memcpy(a.bytes.data(), &sin->sin_addr, 4);
      a.v4 = true;
    } else if (ai->ai_family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
      std::memcpy(a.bytes.data(), &sin6->sin6_addr, 16);
    } else {
      continue;
    }
    const bool seen = std::any_of(out.begin(), out.end(), [&](const auto& b) {
      return b.v4 == a.v4 && b.bytes == a.bytes;
    });
    if (!seen) out.push_back(std::move(a));
  }
  // `out` holds copies, so the list can be released here, ahead of both returns.
  freeaddrinfo(found);
  if (out.empty()) return base::Error::New("lookup " + name + ": no address");
  return out;
}

// An IPv4-mapped IPv6 address as the IPv4 address it carries.
base::IPAddr Unmap(base::IPAddr a) {
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0,
                                          0, 0, 0, 0, 0xff, 0xff};
  if (!a.v4 && std::memcmp(a.bytes.data(), kMapped, 12) == 0) {
    std::memmove(a.bytes.data(), a.bytes.data() + 12, 4);
    std::fill(a.bytes.begin() + 4, a.bytes.end(), 0);
    a.v4 = true;
    a.zone.clear();
  }
  return a;
}

std::string AddrText(const base::IPAddr& a) {
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(a.v4 ? AF_INET : AF_INET6, a.bytes.data(), buf, sizeof buf);
  return buf;
}

// Returns a reference so that InitHTTPRequest can fill the pointer in; it is null until then.
std::shared_ptr<transport::HttpClient>& Client() {
  static auto* const client = new std::shared_ptr<transport::HttpClient>();
  return *client;
}

// The part of the reference resolution of a redirect target that
// `base::URL` does not do: "." and ".." segments of a merged path.
std::string RemoveDotSegments(std::string_view path) {
  std::vector<std::string_view> out;
  size_t i = 0;
  const bool absolute = path.starts_with('/');
  if (absolute) i = 1;
  bool trailing = false;
  // The bound includes path.size() so that the empty segment after a final slash is visited: "/a/"
  // gives "a" and "", which join to "/a/" again.
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view seg = path.substr(i, j - i);
    trailing = false;
    if (seg == "..") {
      // A ".." at the root has nothing to remove and is dropped: "/../x" becomes "/x".
      if (!out.empty()) out.pop_back();
      trailing = true;
    } else if (seg == ".") {
      trailing = true;
    } else {
      out.push_back(seg);
    }
    i = j + 1;
  }
  std::string r = absolute ? "/" : "";
  for (size_t k = 0; k < out.size(); ++k) {
    if (k > 0) r += '/';
    r += out[k];
  }
  // A path that ends in a dot segment names a directory and keeps its slash: "/a/b/.." becomes
  // "/a/". The flag is reset for each segment, so only the last one counts.
  if (trailing && !r.ends_with('/')) r += '/';
  return r;
}

// The absolute URL a Location value names from `base`.
base::Result<std::string> ResolveLocation(const base::URL& base,
                                          std::string_view location) {
  QV_ASSIGN_OR_RETURN(base::URL ref, base::ParseURL(location));
  base::URL out = ref;
  // A Location with a scheme keeps its own parts. One such as "//other/p" takes only the scheme
  // from `base`, because it brings a host.
  if (ref.scheme.empty()) {
    out.scheme = base.scheme;
    if (ref.host.empty() && !ref.user) {
      out.host = base.host;
      out.user = base.user;
      if (ref.path.empty() && ref.opaque.empty()) {
        out.path = base.path;
        out.raw_path = base.raw_path;
        // The old query survives only when the reference has neither path nor query; "?y=2" keeps
        // the path and replaces the query.
        if (ref.raw_query.empty() && !ref.force_query) {
          out.raw_query = base.raw_query;
        }
      } else if (!ref.path.starts_with('/')) {
        // A relative path replaces what follows the last slash: from "/a/b", the location "c"
        // gives "/a/" + "c" = "/a/c".
        const size_t slash = base.path.rfind('/');
        const std::string dir =
            slash == std::string::npos ? "/" : base.path.substr(0, slash + 1);
        out.path = dir + ref.path;
        out.raw_path.clear();
      }
    }
  }
  out.path = RemoveDotSegments(out.path);
  out.raw_path.clear();
  // Fragments are not part of what an HTTP request sends.
  out.fragment.clear();
  out.raw_fragment.clear();
  return out.String();
}

// Other 3xx statuses, such as 304, count as final answers and go back to the script.
bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 ||
         status == 308;
}

}  // namespace

void SetHTTPRequestSettings(HTTPRequestSettings settings) {
  State& s = GetState();
  base::MutexLock lock(&s.mu);
  s.settings = std::move(settings);
}

// Returns a copy, so the caller can read it after the lock is released.
HTTPRequestSettings GetHTTPRequestSettings() {
  State& s = GetState();
  base::MutexLock lock(&s.mu);
  return s.settings;
}

void SetHTTPResolverForTesting(HostResolver resolver) {
  State& s = GetState();
  base::MutexLock lock(&s.mu);
  s.resolver = std::move(resolver);
}

bool IsInternalAddress(const base::IPAddr& addr) {
  const base::IPAddr a = Unmap(addr);
  const auto& b = a.bytes;
  if (a.v4) {
    return b[0] == 127 ||                                  // loopback
           b[0] == 10 || (b[0] == 172 && (b[1] & 0xf0) == 16) ||
           (b[0] == 192 && b[1] == 168) ||                 // private
           (b[0] == 169 && b[1] == 254) ||                 // link-local
           (b[0] == 224 && b[1] == 0 && b[2] == 0) ||      // link-local mc
           (b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 0);  // unspecified
  }
  const bool zero15 =
      std::all_of(b.begin(), b.begin() + 15, [](uint8_t x) { return x == 0; });
  // The masks keep only the prefix bits: 0xfd & 0xfe is 0xfc, so fc00::/7 covers both fc and fd.
  // For multicast the low four bits hold the scope, so ff12:: matches as well as ff02::.
  return (zero15 && (b[15] == 1 || b[15] == 0)) ||  // loopback, unspecified
         (b[0] & 0xfe) == 0xfc ||                   // private
         (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) ||  // link-local unicast
         (b[0] == 0xff && (b[1] & 0x0f) == 0x02);    // link-local multicast
}

FilterVerdict FilterURL(std::string_view url) {
  HTTPRequestSettings settings;
  HostResolver resolve;
  {
    // Copying under the lock and releasing it at once keeps a slow name look-up from blocking
    // other calls.
    State& s = GetState();
    base::MutexLock lock(&s.mu);
    settings = s.settings;
    resolve = s.resolver;
  }
  if (!resolve) resolve = SystemResolve;

  FilterVerdict refused;
  base::Result<base::URL> u = base::ParseURL(url);
  if (!u.ok() || (u->scheme != "http" && u->scheme != "https")) return refused;
  const std::string host = u->Hostname();
  if (std::find(settings.allowed_hosts.begin(), settings.allowed_hosts.end(),
                host) != settings.allowed_hosts.end()) {
    return FilterVerdict{.allowed = true};
  }
  std::vector<base::IPAddr> addrs;
  // The look-up is skipped when neither a network list nor the internal block needs addresses.
  if (!settings.allowed_networks.empty() || settings.block_internal) {
    base::Result<std::vector<base::IPAddr>> r = resolve(host);
    if (!r.ok() || r->empty()) return refused;
    for (const base::IPAddr& a : *r) addrs.push_back(Unmap(a));
  }
  FilterVerdict allowed{.allowed = true};
  for (const base::IPAddr& a : addrs) allowed.addresses.push_back(AddrText(a));
  for (const std::string& cidr : settings.allowed_networks) {
    base::Result<base::IPPrefix> p = base::ParsePrefix(cidr);
    // An unreadable entry is skipped but still makes the list non-empty, so a list of nothing but
    // such entries refuses each host not allowed by name.
    if (!p.ok()) {
      BuiltinLog().Debugf("parse cidr {} failed: {}", cidr,
                          p.error().message());
      continue;
    }
    for (const base::IPAddr& a : addrs) {
      if (base::PrefixContains(*p, a)) return allowed;
    }
  }
  // Once either list has entries, a host that matched neither is refused, whatever
  // `block_internal` says.
  if (!settings.allowed_hosts.empty() || !settings.allowed_networks.empty()) {
    return refused;
  }
  if (!settings.block_internal) return allowed;
  // One internal address is enough to refuse the host, even if its other addresses are public.
  for (const base::IPAddr& a : addrs) {
    if (IsInternalAddress(a)) return refused;
  }
  return allowed;
}

// Yields none for nil and also when the conversion itself fails.
std::optional<std::string> BuildBody(const pelidra::ast::Value& value,
                                     DType kind) {
  switch (kind) {
    case DType::kBool:
    case DType::kInt:
    case DType::kFloat:
    case DType::kStr:
    case DType::kList:
    case DType::kMap: {
      base::Result<std::string> text = pelidra::ast::Conv2String(value, kind);
      if (!text.ok()) return std::nullopt;
      return *std::move(text);
    }
    default:
      return std::nullopt;
  }
}

std::optional<HTTPAnswer> SendHTTPRequest(
    std::string method, std::string url, std::vector<std::string> addresses,
    std::vector<transport::HttpHeader> headers, std::string body) {
  if (method.empty()) method = "GET";
  // HTTP gives methods and header names the same token syntax, so the header check serves here.
  if (!base::ValidHeaderName(method)) return std::nullopt;
  std::shared_ptr<transport::HttpClient> client = Client();
  if (client == nullptr) return std::nullopt;
  // The context is created once, outside the loop, so all redirects draw on the same time
  // allowance.
  auto [ctx, cancel] =
      base::WithTimeout(base::Context::Background(), kCallTimeout);
  for (int redirects = 0;; ++redirects) {
    transport::HttpRequest req;
    req.method = method;
    req.url = url;
    req.headers = headers;
    req.body = body;
    // Moved out, as the list is valid for this host only; the end of the loop refills it from the
    // next verdict.
    req.connect_addresses = std::move(addresses);
    base::Result<transport::HttpResponse> resp = client->Do(ctx, req);
    if (!resp.ok()) return std::nullopt;
    const std::string_view location = resp->Header("Location");
    if (!IsRedirect(resp->status) || location.empty()) {
      cancel();
      return HTTPAnswer{resp->status, std::move(resp->body)};
    }
    // Checked after the response, so requests 0 to 10 are sent, 11 in all, and only a further
    // redirect from the last one fails.
    if (redirects == kMaxRedirects) return std::nullopt;
    base::Result<base::URL> from = base::ParseURL(url);
    if (!from.ok()) return std::nullopt;
    base::Result<std::string> next = ResolveLocation(*from, location);
    if (!next.ok()) return std::nullopt;
    FilterVerdict verdict = FilterURL(*next);
    if (!verdict.allowed) return std::nullopt;
    base::Result<base::URL> to = base::ParseURL(*next);
    if (!to.ok()) return std::nullopt;
    // 301, 302 and 303 repeat a request that is not GET or HEAD as a GET
    // without body; 307 and 308 repeat it as it was.
    if (resp->status != 307 && resp->status != 308) {
      // HEAD stays HEAD, so a redirected HEAD does not turn into a download.
      if (method != "GET" && method != "HEAD") method = "GET";
      body.clear();
    }
    // Credentials go no further than the host they were given for.
    if (to->Hostname() != from->Hostname()) {
      // The headers are erased from the list that later rounds copy, so they stay gone even if a
      // further redirect leads back to the first host.
      std::erase_if(headers, [](const transport::HttpHeader& h) {
        const std::string name = base::ToLower(h.name);
        return name == "authorization" || name == "www-authenticate" ||
               name == "cookie" || name == "cookie2";
      });
    }
    url = *std::move(next);
    addresses = std::move(verdict.addresses);
  }
}

// Later calls leave the existing client in place and report success. The pointer is written
// without the lock, so this has to finish before a request is sent.
base::Error InitHTTPRequest() {
  static std::once_flag once;
  std::call_once(once, [] {
    transport::HttpClientOptions o;
    o.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(
        kCallTimeout);
    // Longer than the 10 s allowed for a call, so the call's limit is reached first.
    o.connect_timeout = std::chrono::seconds(30);
    o.keep_alive = std::chrono::seconds(30);
    // 20 handles of 5 connections: at most 100 idle connections in all.
    o.max_idle = 20;
    o.max_connects_per_handle = 5;
    o.idle_conn_timeout = std::chrono::seconds(90);
    o.expect_continue_timeout = std::chrono::seconds(1);
    // Through a proxy, the connection would go to the proxy instead of the addresses that the
    // filter approved.
    o.proxy_from_environment = false;
    o.http1_only = true;
    o.max_response_bytes = SIZE_MAX;
    Client() = std::make_shared<transport::HttpClient>(std::move(o));
  });
  return base::Error();
}

}  // namespace quorvane::ptinput::funcs
