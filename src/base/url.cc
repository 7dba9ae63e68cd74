/*
 * Takes URLs apart, puts them together again, resolves references against a base, and handles
 * query strings and "host:port" texts. ParseURL cuts off the fragment, then Parse takes scheme,
 * query, authority and path from what is left, in that order, since each cut decides what the next
 * one sees. Escape and Unescape work under a Mode naming the URL part. A URL holds decoded path
 * and fragment, plus the raw spelling where escaping the decoded text would not give it back;
 * String and ResolveReference read the path through EscapedPath. Failures travel back as Error
 * values.
 */
#include "src/base/url.h"

#include <fmt/format.h>

#include "src/base/hex.h"
#include "src/base/strconv.h"

namespace quorvane::base {

namespace {

// Names the part of a URL a text belongs to, because the same byte can be data in one part and a
// separator in another: '/' stays bare under kPath but becomes "%2F" under kPathSegment.
enum class Mode {
  kPath,
  kPathSegment,
  kHost,
  kZone,
  kUserPassword,
  kQueryComponent,
  kFragment,
};

bool IsHex(char c) { return HexDigitValue(c) >= 0; }

// The byte that the two digits at `p` spell; both must be digits.
unsigned char HexByte(const char* p) {
  // For "4A" this is 4 << 4 | 10, that is 0x4A.
  return static_cast<unsigned char>(HexDigitValue(p[0]) << 4 |
                                    HexDigitValue(p[1]));
}

bool IsAlnum(unsigned char c) {
  return ('a' <= c && c <= 'z') || ('A' <= c && c <= 'Z') ||
         ('0' <= c && c <= '9');
}

// Tells whether a byte must be written as %XX in the given part. Letters and digits never are; the
// switches then let through what the mode allows, and whatever is left is escaped. Bytes from 0x80
// up match no case and so are escaped in each mode.
bool ShouldEscape(unsigned char c, Mode mode) {
  if (IsAlnum(c)) return false;
  if (mode == Mode::kHost || mode == Mode::kZone) {
    // Sub-delimiters of a reg-name, plus ':' and '[' ']' because the host
    // keeps its port and IPv6 brackets, plus '<' '>' '"', which parsing
    // would otherwise refuse.
    switch (c) {
      case '!':
      case '$':
      case '&':
      case '\'':
      case '(':
      case ')':
      case '*':
      case '+':
      case ',':
      case ';':
      case '=':
      case ':':
      case '[':
      case ']':
      case '<':
      case '>':
      case '"':
        return false;
      default:
        break;
    }
  }
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
      return false;
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '?':
    case '@':
      switch (mode) {
        case Mode::kPath:
          // A bare '?' would start the query; the other characters of this group may stand in a
          // path.
          return c == '?';
        case Mode::kPathSegment:
          return c == '/' || c == ';' || c == ',' || c == '?';
        case Mode::kUserPassword:
          // Each of these would end the user name or the whole userinfo when the text is parsed
          // again.
          return c == '@' || c == '/' || c == '?' || c == ':';
        case Mode::kQueryComponent:
          return true;
        case Mode::kFragment:
          return false;
        // Only kHost and kZone come here, with '/', '?' or '@', as the host switch has passed the
        // rest of the group. They fall through to be escaped.
        default:
          break;
      }
      break;
    default:
      break;
  }
  if (mode == Mode::kFragment) {
    switch (c) {
      case '!':
      case '(':
      case ')':
      case '*':
        return false;
      default:
        break;
    }
  }
  return true;
}

Error EscapeError(std::string_view s) {
  return Error::New("invalid URL escape " + Quote(s));
}

Error InvalidHostError(std::string_view s) {
  return Error::New("invalid character " + Quote(s) + " in host name");
}

// Decodes in two passes. The first checks each escape and counts them, so the second can read the
// two digits after a '%' without looking at the bounds. Nothing is returned from a text with a bad
// escape.
Result<std::string> Unescape(std::string_view s, Mode mode) {
  size_t n = 0;
  for (size_t i = 0; i < s.size();) {
    const char c = s[i];
    if (c == '%') {
      ++n;
      // Both digits must lie inside the text: in "a%2" the '%' is at 1 and 1 + 2 reaches the size
      // 3, so it fails. substr clamps, and the message quotes "%2".
      if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) {
        return EscapeError(s.substr(i, 3));
      }
      // A host may percent-encode only non-ASCII bytes, except "%25",
      // which introduces an IPv6 zone.
      if (mode == Mode::kHost && HexDigitValue(s[i + 1]) < 8 &&
          s.substr(i, 3) != "%25") {
        // A high digit below 8 means ASCII: "%41" is refused here, while "%C3" goes on.
        return EscapeError(s.substr(i, 3));
      }
      if (mode == Mode::kZone) {
        const unsigned char v = HexByte(&s[i + 1]);
        // A zone may escape what a host could carry bare, and also a space or '%'. So "%20"
        // passes, and "%2F" fails because '/' may not stand in a host.
        if (s.substr(i, 3) != "%25" && v != ' ' &&
            ShouldEscape(v, Mode::kHost)) {
          return EscapeError(s.substr(i, 3));
        }
      }
      i += 3;
      continue;
    }
    if ((mode == Mode::kHost || mode == Mode::kZone) &&
        static_cast<unsigned char>(c) < 0x80 &&
        ShouldEscape(static_cast<unsigned char>(c), mode)) {
      return InvalidHostError(s.substr(i, 1));
    }
    ++i;
  }
  std::string out;
  // Each escape shrinks from three bytes to one, so this is the exact size: "a%20b" has 5 bytes
  // and one escape, giving 3.
  out.reserve(s.size() - 2 * n);
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '%') {
      out.push_back(static_cast<char>(HexByte(&s[i + 1])));
      // Steps over the digits; the loop's own increment steps over the '%'.
      i += 2;
    } else if (c == '+' && mode == Mode::kQueryComponent) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string Escape(std::string_view s, Mode mode) {
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    // A space becomes '+' in a query, so ShouldEscape has a literal '+' written as "%2B" there.
    // Unescape can then tell the two apart.
    if (c == ' ' && mode == Mode::kQueryComponent) {
      out.push_back('+');
    } else if (ShouldEscape(c, mode)) {
      out.push_back('%');
      out.push_back(kUpperHexDigits[c >> 4]);
      out.push_back(kUpperHexDigits[c & 15]);
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

// RFC 3986 pchar plus '[' ']', which browsers leave alone.
bool ValidEncoded(std::string_view s, Mode mode) {
  // Answers whether a raw spelling may be written out as it stands. '%' passes without a look at
  // its digits, so callers run Unescape afterwards to check them.
  for (char ch : s) {
    switch (ch) {
      case '!':
      case '$':
      case '&':
      case '\'':
      case '(':
      case ')':
      case '*':
      case '+':
      case ',':
      case ';':
      case '=':
      case ':':
      case '@':
      case '[':
      case ']':
      case '%':
        break;
      default:
        if (ShouldEscape(static_cast<unsigned char>(ch), mode)) return false;
    }
  }
  return true;
}

bool ValidOptionalPort(std::string_view port) {
  // An empty text means no port, and a lone ":" passes as an empty one. Beyond the colon only
  // digits are accepted, and their value is not looked at.
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Works on the still escaped text, hence '%' is allowed. '@' is allowed too because ParseAuthority
// splits at the last one: "a@b@h" has the userinfo "a@b".
bool ValidUserinfo(std::string_view s) {
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (IsAlnum(c)) continue;
    switch (c) {
      case '-':
      case '.':
      case '_':
      case ':':
      case '~':
      case '!':
      case '$':
      case '&':
      case '\'':
      case '(':
      case ')':
      case '*':
      case '+':
      case ',':
      case ';':
      case '=':
      case '%':
      case '@':
        continue;
      default:
        return false;  // non-ASCII included
    }
  }
  return true;
}

bool ContainsCTLByte(std::string_view s) {
  for (char ch : s) {
    // Where char is signed, a byte from 0x80 up would be negative and count as below ' ' without
    // this cast.
    const auto c = static_cast<unsigned char>(ch);
    if (c < ' ' || c == 0x7f) return true;
  }
  return false;
}

std::string ToLowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if ('A' <= c && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Splits a leading "scheme:"; no scheme when the text does not start with
// one (the colon then belongs to a later part).
Error GetScheme(std::string_view raw, std::string_view* scheme,
                std::string_view* rest) {
  *scheme = {};
  *rest = raw;
  for (size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (('a' <= c && c <= 'z') || ('A' <= c && c <= 'Z')) continue;
    if (('0' <= c && c <= '9') || c == '+' || c == '-' || c == '.') {
      // A scheme must start with a letter. "1a:b" therefore has none, and Parse later refuses the
      // colon in its first segment.
      if (i == 0) return Error();
      continue;
    }
    if (c == ':') {
      if (i == 0) return Error::New("missing protocol scheme");
      *scheme = raw.substr(0, i);
      *rest = raw.substr(i + 1);
    }
    // Reached after the colon and also at the first byte that fits no scheme. In the second case
    // the outputs still say "no scheme": "/a:b" stops at '/'.
    return Error();
  }
  return Error();
}

// Checks the port and decodes the host. The result keeps the brackets and the port; URL::Hostname
// and URL::Port take them apart later.
Result<std::string> ParseHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    const size_t i = host.rfind(']');
    if (i == std::string_view::npos) {
      return Error::New("missing ']' in host");
    }
    const std::string_view colon_port = host.substr(i + 1);
    if (!ValidOptionalPort(colon_port)) {
      return Error::New(
          fmt::format("invalid port {} after host", Quote(colon_port)));
    }
    // "%25" starts an IPv6 zone, which may escape more than a host can.
    const size_t zone = host.substr(0, i).find("%25");
    // The text is decoded in three pieces, since the zone follows its own rules.
    // "[fe80::1%25en0]:80" splits into "[fe80::1", "%25en0" and "]:80" and comes back as
    // "[fe80::1%en0]:80".
    if (zone != std::string_view::npos) {
      QV_ASSIGN_OR_RETURN(std::string host1,
                          Unescape(host.substr(0, zone), Mode::kHost));
      QV_ASSIGN_OR_RETURN(std::string host2,
                          Unescape(host.substr(zone, i - zone), Mode::kZone));
      QV_ASSIGN_OR_RETURN(std::string host3,
                          Unescape(host.substr(i), Mode::kHost));
      return host1 + host2 + host3;
    }
  } else if (const size_t i = host.rfind(':'); i != std::string_view::npos) {
    const std::string_view colon_port = host.substr(i);
    if (!ValidOptionalPort(colon_port)) {
      return Error::New(
          fmt::format("invalid port {} after host", Quote(colon_port)));
    }
  }
  return Unescape(host, Mode::kHost);
}

Error ParseAuthority(std::string_view authority, URL* url) {
  const size_t at = authority.rfind('@');
  const std::string_view host_part =
      at == std::string_view::npos ? authority : authority.substr(at + 1);
  QV_ASSIGN_OR_RETURN(url->host, ParseHost(host_part));
  if (at == std::string_view::npos) return Error();
  const std::string_view userinfo = authority.substr(0, at);
  if (!ValidUserinfo(userinfo)) {
    return Error::New("net/url: invalid userinfo");
  }
  Userinfo user;
  // The first colon splits, so further ones belong to the password: "u:a:b" has the password
  // "a:b".
  const size_t colon = userinfo.find(':');
  if (colon == std::string_view::npos) {
    QV_ASSIGN_OR_RETURN(user.username, Unescape(userinfo, Mode::kUserPassword));
  } else {
    QV_ASSIGN_OR_RETURN(user.username, Unescape(userinfo.substr(0, colon),
                                                Mode::kUserPassword));
    QV_ASSIGN_OR_RETURN(user.password, Unescape(userinfo.substr(colon + 1),
                                                Mode::kUserPassword));
    // Keeps "u:" (an empty password) apart from "u" (none), so that Userinfo::String can write the
    // colon back.
    user.password_set = true;
  }
  url->user = std::move(user);
  return Error();
}

// Stores the decoded path, and the raw one only when it carries more. "/a%20b" is what Escape
// makes of "/a b", so raw_path stays empty; "/a%2Fb" decodes to "/a/b", which escapes differently,
// so the raw text is kept. `p` must not view url->path, which is overwritten before the
// comparison.
Error SetPath(std::string_view p, URL* url) {
  QV_ASSIGN_OR_RETURN(url->path, Unescape(p, Mode::kPath));
  if (Escape(url->path, Mode::kPath) == p) {
    url->raw_path.clear();
  } else {
    url->raw_path = std::string(p);
  }
  return Error();
}

// Works as SetPath does: "a%21" decodes to "a!", which a fragment leaves bare, so the raw spelling
// is kept.
Error SetFragment(std::string_view f, URL* url) {
  QV_ASSIGN_OR_RETURN(url->fragment, Unescape(f, Mode::kFragment));
  if (Escape(url->fragment, Mode::kFragment) == f) {
    url->raw_fragment.clear();
  } else {
    url->raw_fragment = std::string(f);
  }
  return Error();
}

Result<URL> Parse(std::string_view raw) {
  if (ContainsCTLByte(raw)) {
    return Error::New("net/url: invalid control character in URL");
  }
  URL url;
  // The lone "*" skips the path step, where Escape would give "%2A" and so fill raw_path.
  // URL::EscapedPath has the matching special case.
  if (raw == "*") {
    url.path = "*";
    return url;
  }
  std::string_view scheme;
  std::string_view rest;
  QV_RETURN_IF_ERROR(GetScheme(raw, &scheme, &rest));
  url.scheme = ToLowerASCII(scheme);

  // A single '?' at the very end leaves raw_query empty, so force_query records it and String can
  // write it back. "/a?b?" is not such a case: its query is "b?".
  if (!rest.empty() && rest.back() == '?' &&
      rest.find('?') == rest.size() - 1) {
    url.force_query = true;
    rest.remove_suffix(1);
  } else if (const size_t q = rest.find('?'); q != std::string_view::npos) {
    url.raw_query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }

  // The query is already off, so for "urn:a:b?x" the scheme is "urn", the opaque part "a:b" and
  // the query "x".
  if (rest.empty() || rest[0] != '/') {
    if (!url.scheme.empty()) {
      // A rootless path after a scheme is opaque.
      url.opaque = std::string(rest);
      return url;
    }
    // A relative reference whose first segment holds ':' would read as a
    // scheme; refuse it rather than guess.
    const std::string_view segment = rest.substr(0, rest.find('/'));
    if (segment.find(':') != std::string_view::npos) {
      return Error::New("first path segment in URL cannot contain colon");
    }
  }

  const bool has_authority = rest.substr(0, 2) == "//";
  if ((!url.scheme.empty() || rest.substr(0, 3) != "///") && has_authority) {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (const size_t slash = authority.find('/');
        slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    QV_RETURN_IF_ERROR(ParseAuthority(authority, &url));
  } else if (!url.scheme.empty() && !rest.empty() && rest[0] == '/') {
    url.omit_host = true;
  }
  QV_RETURN_IF_ERROR(SetPath(rest, &url));
  return url;
}

Error WrapParse(std::string_view raw, const Error& err) {
  return Error::Wrap(fmt::format("parse {}: {}", Quote(raw), err.message()),
                     err);
}

}  // namespace

std::string Userinfo::String() const {
  std::string out = Escape(username, Mode::kUserPassword);
  if (password_set) {
    out.push_back(':');
    out += Escape(password, Mode::kUserPassword);
  }
  return out;
}

// Finds the port by the last colon, if just digits follow. "[::1]:80" loses ":80" and then its
// brackets, giving "::1"; in "[::1]" the text after the last colon is "1]", so nothing is cut as a
// port.
std::string URL::Hostname() const {
  std::string_view h = host;
  const size_t colon = h.rfind(':');
  if (colon != std::string_view::npos && ValidOptionalPort(h.substr(colon))) {
    h = h.substr(0, colon);
  }
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') {
    h = h.substr(1, h.size() - 2);
  }
  return std::string(h);
}

// Uses the same test as Hostname, so the two agree on where the host ends. "h:" and "h" both give
// an empty port.
std::string URL::Port() const {
  std::string_view h = host;
  const size_t colon = h.rfind(':');
  if (colon != std::string_view::npos && ValidOptionalPort(h.substr(colon))) {
    return std::string(h.substr(colon + 1));
  }
  return "";
}

// raw_path counts as a hint: it is used only while it still decodes to `path`. After a change to
// `path` alone, the old spelling no longer matches and the new path is escaped afresh.
std::string URL::EscapedPath() const {
  if (!raw_path.empty() && ValidEncoded(raw_path, Mode::kPath)) {
    Result<std::string> p = Unescape(raw_path, Mode::kPath);
    if (p.ok() && *p == path) return raw_path;
  }
  if (path == "*") return "*";
  return Escape(path, Mode::kPath);
}

std::string URL::EscapedFragment() const {
  if (!raw_fragment.empty() && ValidEncoded(raw_fragment, Mode::kFragment)) {
    Result<std::string> f = Unescape(raw_fragment, Mode::kFragment);
    if (f.ok() && *f == fragment) return raw_fragment;
  }
  return Escape(fragment, Mode::kFragment);
}

std::string URL::String() const {
  std::string out;
  if (!scheme.empty()) {
    out += scheme;
    out.push_back(':');
  }
  if (!opaque.empty()) {
    out += opaque;
  } else {
    if (!scheme.empty() || !host.empty() || user) {
      if (!(omit_host && host.empty() && !user)) {
        if (!host.empty() || !path.empty() || user) out += "//";
        if (user) {
          out += user->String();
          out.push_back('@');
        }
        // ':' and the brackets stay bare, but the '%' before a zone becomes "%25" again, which is
        // the form ParseHost expects.
        if (!host.empty()) out += Escape(host, Mode::kHost);
      }
    }
    const std::string p = EscapedPath();
    // Without this slash the host "h" and the path "a" would run together as "ha".
    if (!p.empty() && p[0] != '/' && !host.empty()) out.push_back('/');
    if (out.empty()) {
      // A first segment with ':' must not read as a scheme.
      const std::string_view segment =
          std::string_view(p).substr(0, p.find('/'));
      if (segment.find(':') != std::string_view::npos) out += "./";
    }
    out += p;
  }
  if (force_query || !raw_query.empty()) {
    out.push_back('?');
    out += raw_query;
  }
  if (!fragment.empty()) {
    out.push_back('#');
    out += EscapedFragment();
  }
  return out;
}

namespace {

// The merged and dot-segment-free path of RFC 3986 sections 5.2.3 and
// 5.2.4, on escaped paths; a ".." above the root stays at the root.
std::string ResolvePath(std::string_view base, std::string_view ref) {
  std::string full;
  if (ref.empty()) {
    full = std::string(base);
  } else if (ref.front() != '/') {
    const size_t slash = base.rfind('/');
    // A relative reference replaces what follows the last slash of the base: "/a/b" with "c" gives
    // "/a/c". A base without a slash adds nothing.
    full = std::string(base.substr(0, slash == std::string_view::npos
                                          ? 0
                                          : slash + 1));
    full += ref;
  } else {
    full = std::string(ref);
  }
  if (full.empty()) return std::string();

  // `dst` starts with a slash of its own, so a path that begins with '/' grows a doubled one,
  // removed at the end. "/a/b/../c" passes through "//a/b", "//a" and "//a/c" and returns "/a/c".
  std::string dst = "/";
  bool first = true;
  std::string_view remaining = full;
  std::string_view elem;
  bool found = true;
  while (found) {
    const size_t slash = remaining.find('/');
    found = slash != std::string_view::npos;
    elem = remaining.substr(0, slash);
    remaining = found ? remaining.substr(slash + 1) : std::string_view();
    if (elem == ".") {
      first = false;
      continue;
    }
    if (elem == "..") {
      const std::string rest = dst.substr(1);
      const size_t index = rest.rfind('/');
      dst = "/";
      if (index == std::string::npos) {
        // Nothing is left above the root, so the next element follows the leading slash directly:
        // "/../a" gives "/a".
        first = true;
      } else {
        dst += rest.substr(0, index);
      }
    } else {
      if (!first) dst.push_back('/');
      dst += elem;
      first = false;
    }
  }
  // A final dot segment names a directory, so the slash stays: "/a/b/.." gives "/a/".
  if (elem == "." || elem == "..") dst.push_back('/');
  if (dst.size() > 1 && dst[1] == '/') dst.erase(0, 1);
  return dst;
}

// Sets the path from an escaped text that ResolvePath built from escaped
// paths, so it unescapes.
void SetResolvedPath(std::string_view p, URL* url) {
  if (!SetPath(p, url).ok()) {
    url->path = std::string(p);
    url->raw_path.clear();
  }
}

}  // namespace

// Starts from a copy of `ref` and fills in from this URL what the reference lacks. The tests run
// in order of precedence: own scheme, host or user first, then opaque, then an empty path, and
// last the merging of both paths.
URL URL::ResolveReference(const URL& ref) const {
  URL url = ref;
  if (ref.scheme.empty()) url.scheme = scheme;
  if (!ref.scheme.empty() || !ref.host.empty() || ref.user) {
    // A reference that stands on its own takes no path from the base; the call only removes its
    // dot segments.
    SetResolvedPath(ResolvePath(ref.EscapedPath(), ""), &url);
    return url;
  }
  if (!ref.opaque.empty()) {
    url.user.reset();
    url.host.clear();
    url.path.clear();
    return url;
  }
  if (ref.path.empty() && !ref.force_query && ref.raw_query.empty()) {
    url.raw_query = raw_query;
    if (ref.fragment.empty()) {
      url.fragment = fragment;
      url.raw_fragment = raw_fragment;
    }
  }
  if (ref.path.empty() && !opaque.empty()) {
    url.opaque = opaque;
    url.user.reset();
    url.host.clear();
    url.path.clear();
    return url;
  }
  url.host = host;
  url.user = user;
  SetResolvedPath(ResolvePath(EscapedPath(), ref.EscapedPath()), &url);
  return url;
}

Result<URL> ParseURL(std::string_view raw) {
  // The fragment goes first, so a '?' or '/' behind the '#' is not taken for part of the query or
  // the path.
  const size_t hash = raw.find('#');
  const std::string_view before = raw.substr(0, hash);
  Result<URL> url = Parse(before);
  if (!url.ok()) return WrapParse(before, url.error());
  // A bare '#' at the end sets no fragment, so String does not write it back.
  if (hash == std::string_view::npos || hash + 1 == raw.size()) return url;
  if (Error err = SetFragment(raw.substr(hash + 1), &*url); !err.ok()) {
    return WrapParse(raw, err);
  }
  return url;
}

Result<std::string> QueryUnescape(std::string_view s) {
  // In this mode '+' means a space: "a+b%20c" gives "a b c".
  return Unescape(s, Mode::kQueryComponent);
}

Result<std::string> PathUnescape(std::string_view s) {
  // '+' stands for itself here: "a+b" comes back as it is.
  return Unescape(s, Mode::kPathSegment);
}

std::string QueryEscape(std::string_view s) {
  return Escape(s, Mode::kQueryComponent);
}

std::string PathEscape(std::string_view s) {
  // Makes the text fit a single segment: "a/b c" gives "a%2Fb%20c".
  return Escape(s, Mode::kPathSegment);
}

// A bad pair is skipped and the rest still counts: "a=1&b=%zz&a=2" gives "a" the values "1" and
// "2" and reports the bad escape. Callers who need strict input must therefore look at the error,
// not at the values.
URLValues ParseQuery(std::string_view query, Error* first_error) {
  URLValues values;
  Error first;
  while (!query.empty()) {
    std::string_view pair = query;
    const size_t amp = query.find('&');
    if (amp == std::string_view::npos) {
      query = {};
    } else {
      pair = query.substr(0, amp);
      query = query.substr(amp + 1);
    }
    if (pair.find(';') != std::string_view::npos) {
      first = Error::New("invalid semicolon separator in query");
      continue;
    }
    if (pair.empty()) continue;
    const size_t eq = pair.find('=');
    // Without '=' the whole pair is the key and the value is empty, so "a" and "a=" read alike.
    std::string_view key = pair.substr(0, eq);
    std::string_view value =
        eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    Result<std::string> k = QueryUnescape(key);
    if (!k.ok()) {
      if (first.ok()) first = k.error();
      continue;
    }
    Result<std::string> v = QueryUnescape(value);
    if (!v.ok()) {
      if (first.ok()) first = v.error();
      continue;
    }
    values[std::move(*k)].push_back(std::move(*v));
  }
  // Written on success too, so an older error in the caller's variable does not survive.
  if (first_error != nullptr) *first_error = first;
  return values;
}

// Pairs come out in the iteration order of `values`, and a key with an empty list writes nothing.
std::string EncodeQuery(const URLValues& values) {
  std::string out;
  for (const auto& [key, list] : values) {
    const std::string key_escaped = QueryEscape(key);
    for (const std::string& v : list) {
      // Testing `out` is enough to spot the first pair, since a pair writes at least its '='.
      if (!out.empty()) out.push_back('&');
      out += key_escaped;
      out.push_back('=');
      out += QueryEscape(v);
    }
  }
  return out;
}

namespace {

Error AddrError(std::string_view addr, std::string_view why) {
  if (addr.empty()) return Error::New(std::string(why));
  return Error::New(fmt::format("address {}: {}", addr, why));
}

}  // namespace

Result<HostPort> SplitHostPort(std::string_view hostport) {
  constexpr std::string_view kMissingPort = "missing port in address";
  constexpr std::string_view kTooManyColons = "too many colons in address";
  const size_t colon = hostport.rfind(':');
  if (colon == std::string_view::npos) {
    return AddrError(hostport, kMissingPort);
  }
  HostPort out;
  // Where a '[' or a ']' may no longer appear.
  size_t no_open_from = 0;
  size_t no_close_from = 0;
  // front() is valid here because the colon found above proves the text is not empty.
  if (hostport.front() == '[') {
    const size_t end = hostport.find(']');
    if (end == std::string_view::npos) {
      return AddrError(hostport, "missing ']' in address");
    }
    if (end + 1 == hostport.size()) return AddrError(hostport, kMissingPort);
    // In "[::1]:80" the ']' is at 4 and the last colon at 5, so this is passed. "[::1]:80:90" has
    // its last colon at 8 and fails.
    if (end + 1 != colon) {
      // Either ']' is not followed by a colon, or by one that is not the
      // last.
      if (hostport[end + 1] == ':') return AddrError(hostport, kTooManyColons);
      return AddrError(hostport, kMissingPort);
    }
    out.host = std::string(hostport.substr(1, end - 1));
    no_open_from = 1;
    no_close_from = end + 1;
  } else {
    out.host = std::string(hostport.substr(0, colon));
    // An IPv6 address needs brackets: "::1:80" would leave "::1" as its host, so it is refused.
    if (out.host.find(':') != std::string::npos) {
      return AddrError(hostport, kTooManyColons);
    }
  }
  // The search starts behind the brackets already accepted, so a second one is found wherever it
  // stands, in the port as well.
  if (hostport.find('[', no_open_from) != std::string_view::npos) {
    return AddrError(hostport, "unexpected '[' in address");
  }
  if (hostport.find(']', no_close_from) != std::string_view::npos) {
    return AddrError(hostport, "unexpected ']' in address");
  }
  // The port is passed on unchecked: "h:" gives an empty one and "h:http" gives "http".
  out.port = std::string(hostport.substr(colon + 1));
  return out;
}

}  // namespace quorvane::base
