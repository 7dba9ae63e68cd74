#pragma once

// http_request(): an outbound HTTP request from a script, for hosts that
// keep the built-in, behind a request filter. The script side (arguments,
// result map) is in host.cc; the filter, the redirects and the transport
// are here.
//
// The filter decides on the URL's host before any connection: allowed by
// name (exact text), by the networks its addresses lie in, or, with both
// lists empty and the internal-address block on, unless an address is
// loopback, private, link-local (unicast or multicast) or unspecified. An
// IPv4 address written as IPv4-mapped IPv6 (::ffff:127.0.0.1) is judged as
// the IPv4 address it is.
//
// The addresses the filter resolved are the only ones the request connects
// to: the transport is handed them, so a name cannot pass the check with
// one address and connect to another. Redirects are followed here, not by
// the transport, each target through the filter again, at most 10, all
// within the call's 10 s.
//
// Thread-safety: the settings and the resolver are replaced under a lock
// and read once per call; the transport is shared by all calls.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/error.h"
#include "src/base/netaddr.h"
#include "src/base/result.h"
#include "src/pelidra/ast/value.h"
#include "src/transport/http_client.h"

namespace quorvane::ptinput::funcs {

struct HTTPRequestSettings {
  // Host names allowed without a look-up (exact, case-sensitive).
  std::vector<std::string> allowed_hosts{};
  // CIDR texts; a host with an address in one of them is allowed.
  std::vector<std::string> allowed_networks{};
  // With both lists empty: refuse hosts with an internal address.
  bool block_internal = true;
};

// The filter's settings for every later call; the host sets them before
// scripts run.
void SetHTTPRequestSettings(HTTPRequestSettings settings);
HTTPRequestSettings GetHTTPRequestSettings();

// Resolves a host name to its addresses.
using HostResolver =
    std::function<base::Result<std::vector<base::IPAddr>>(std::string_view)>;

// Replaces the system resolver of the filter; an empty function puts it
// back.
void SetHTTPResolverForTesting(HostResolver resolver);

// The filter's verdict on a URL: refused, or allowed with the addresses the
// connection must go to (empty: the host was allowed without a look-up, and
// the transport resolves it).
struct FilterVerdict {
  bool allowed = false;
  std::vector<std::string> addresses{};
};
// With the current settings and resolver.
FilterVerdict FilterURL(std::string_view url);

// True for the addresses the internal-address block refuses.
bool IsInternalAddress(const base::IPAddr& addr);

// The request body of a script value: ints, floats and bools as their text,
// str as it is, lists and maps as compact JSON; none for other kinds.
std::optional<std::string> BuildBody(const pelidra::ast::Value& value,
                                     pelidra::ast::DType kind);

struct HTTPAnswer {
  int status = 0;
  std::string body{};
};

// Sends the request to a URL that passed `FilterURL` (with its verdict's
// addresses) and follows redirects. None for a method that is not a token,
// a refused redirect target, an 11th redirect, a transport error or the
// 10 s passing. An empty method is GET.
std::optional<HTTPAnswer> SendHTTPRequest(
    std::string method, std::string url, std::vector<std::string> addresses,
    std::vector<transport::HttpHeader> headers, std::string body);

// Prepares the shared transport.
base::Error InitHTTPRequest();

}  // namespace quorvane::ptinput::funcs
