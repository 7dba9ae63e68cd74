#pragma once

// URL parsing and escaping with the results and error texts that stored
// configuration checks and peers rely on: RFC 3986 syntax, scheme lowered,
// authority split into user information and host (with port), percent
// escapes checked and decoded per component.
//
// Thread-safety: all functions are pure.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/error.h"
#include "src/base/result.h"

namespace quorvane::base {

struct Userinfo {
  std::string username{};
  std::string password{};
  bool password_set = false;

  bool operator==(const Userinfo&) const = default;

  // "user" or "user:password", escaped for the authority.
  std::string String() const;
};

struct URL {
  std::string scheme{};  // lower case
  std::string opaque{};  // rootless text after "scheme:" (e.g. "mailto:x")
  std::optional<Userinfo> user{};  // present for any "…@" authority
  std::string host{};              // "host" or "host:port", unescaped
  std::string path{};              // unescaped
  std::string raw_path{};          // the escaped path when not the default one
  bool omit_host = false;          // "scheme:/path" with no authority
  bool force_query = false;        // a bare "?" ended the URL
  std::string raw_query{};         // without the "?"
  std::string fragment{};          // unescaped, without the "#"
  std::string raw_fragment{};

  bool operator==(const URL&) const = default;

  // The host without port and without IPv6 brackets.
  std::string Hostname() const;
  // The port digits, or empty.
  std::string Port() const;
  std::string EscapedPath() const;
  std::string EscapedFragment() const;
  // The URL text reassembled from the parts.
  std::string String() const;

  // `ref` resolved against this URL as a base (RFC 3986, section 5.2):
  // dot segments removed, query and fragment taken as the reference gives
  // them; an absolute reference is returned with its path cleaned.
  URL ResolveReference(const URL& ref) const;
};

// Parses an absolute URL or a relative reference. Errors read
//   parse "http://a b": invalid character " " in host name
Result<URL> ParseURL(std::string_view raw);

// Percent decoding of a query component ('+' is a space) or a path
// segment; errors read: invalid URL escape "%zz".
Result<std::string> QueryUnescape(std::string_view s);
Result<std::string> PathUnescape(std::string_view s);
// Percent encoding of a query component (space as '+') or path segment.
std::string QueryEscape(std::string_view s);
std::string PathEscape(std::string_view s);

// Query parameters by key, values in order of appearance.
using URLValues = std::map<std::string, std::vector<std::string>>;

// Parses "a=1&b=2". Pairs that fail to decode or hold ';' are skipped; the
// error (a ';' one when any pair held ';', else the first decoding failure)
// is returned beside the values that did parse.
URLValues ParseQuery(std::string_view query, Error* first_error = nullptr);
// "a=1&b=2" with keys in ascending byte order.
std::string EncodeQuery(const URLValues& values);

struct HostPort {
  std::string host{};  // without IPv6 brackets; may be empty (":9000")
  std::string port{};  // may be empty ("h:")

  bool operator==(const HostPort&) const = default;
};

// Splits "host:port", "[ipv6]:port" or ":port" at the last colon. Errors
// name the address and what is wrong, e.g.
//   address 127.0.0.1: missing port in address
//   address ::1: too many colons in address
Result<HostPort> SplitHostPort(std::string_view hostport);

}  // namespace quorvane::base
