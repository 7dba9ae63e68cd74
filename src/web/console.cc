/*
 * Serves a tree of files over HTTP, with the console's own tree as one case. ServeFiles turns the
 * request path into a name in the tree and picks the outcome: a gzip twin, the plain file, a
 * redirect to the address with a slash, an index page, a listing or a 404. Files go out through
 * ServeFile, which first settles conditional requests and then byte ranges, with ParseRange
 * reading the range. AcceptsGzip decides whether the client may get a twin.
 */
#include "src/web/console.h"

#include <charconv>
#include <optional>
#include <string>

#include "src/base/strings.h"
#include "src/http/router.h"

namespace quorvane::web {
namespace {

using namespace std::string_view_literals;

// HTTP's optional white space around list entries and parameters.
std::string_view Trim(std::string_view s) { return base::Trim(s, " \t"); }

// A quality value as the client wrote it; anything that is not a decimal
// number from 0 to 1 makes the coding unacceptable.
double Quality(std::string_view v) {
  double q = 0;
  const char* end = v.data() + v.size();
  auto [p, ec] = std::from_chars(v.data(), end, q);
  // The whole text must be used up, so "0.5x" counts as 0. Writing the range test as a negation
  // also turns away NaN, which from_chars can parse and which fails every comparison.
  if (ec != std::errc() || p != end || v.empty() || !(q >= 0 && q <= 1)) {
    return 0;
  }
  return q;
}

std::string_view ContentType(std::string_view name) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".json", "application/json"},
      {".txt", "text/plain; charset=utf-8"},
      {".yaml", "application/yaml; charset=utf-8"},
      {".gz", "application/gzip"},
  };
  // Endings are matched with their dot and case-sensitively. A compressed file asked for by its
  // own name is sent as a gzip archive, without a content encoding.
  for (const auto& [ext, type] : kTypes) {
    if (name.ends_with(ext)) return type;
  }
  return "application/octet-stream";
}

// Quotes are escaped too, because the listing puts the result inside a quoted attribute as well as
// in plain text.
std::string HtmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

struct ByteRange {
  size_t first = 0, last = 0;  // inclusive
};

// One "bytes=" range of a file of `size` bytes. nullopt: the header cannot
// be honoured as one range (several ranges, another unit), so the whole
// file is sent; `unsatisfiable` when the one range lies outside the file.
std::optional<ByteRange> ParseRange(std::string_view header, size_t size,
                                    bool& unsatisfiable) {
  unsatisfiable = false;
  header = Trim(header);
  if (!header.starts_with("bytes=")) return std::nullopt;
  std::string_view spec = Trim(header.substr(6));
  if (spec.find(',') != std::string_view::npos) return std::nullopt;
  const size_t dash = spec.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  // The parse is unsigned and must use the whole text, so a sign, stray characters or a number too
  // large for 64 bits make the range unreadable, and the header is then ignored.
  auto number = [](std::string_view s, uint64_t& out) {
    s = Trim(s);
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return !s.empty() && ec == std::errc() && p == s.data() + s.size();
  };
  std::string_view a = Trim(spec.substr(0, dash));
  std::string_view b = Trim(spec.substr(dash + 1));
  uint64_t first = 0, last = 0;
  if (a.empty()) {  // the last b bytes
    if (!number(b, last)) return std::nullopt;
    if (last == 0 || size == 0) {
      unsatisfiable = true;
      return std::nullopt;
    }
    // A suffix longer than the file means all of it: "bytes=-500" on 200 bytes gives 0 to 199. The
    // size is not zero here, so size - 1 cannot wrap.
    const size_t n = last > size ? size : last;
    return ByteRange{size - n, size - 1};
  }
  if (!number(a, first)) return std::nullopt;
  if (b.empty()) {
    // An open end skips the order check below, so "bytes=200-" on 200 bytes counts as outside the
    // file rather than as malformed. An empty file ends up there too, since any first is at least
    // its size.
    last = size == 0 ? 0 : size - 1;
  } else if (!number(b, last) || last < first) {
    return std::nullopt;
  }
  if (first >= size) {
    unsatisfiable = true;
    return std::nullopt;
  }
  // An end past the file is cut back, not refused: "bytes=100-999" on 200 bytes gives 100 to 199.
  if (last >= size) last = size - 1;
  return ByteRange{first, last};
}

void NotFound(http::Response& w) {
  http::WriteError(w, "404 page not found", 404);
}

void Listing(const Tree& tree, std::string_view dir, const http::Request& r,
             http::Response& w) {
  std::string body =
      "<!doctype html>\n<meta name=\"viewport\" "
      "content=\"width=device-width\">\n<pre>\n";
  for (const std::string& entry : tree.List(dir)) {
    const std::string e = HtmlEscape(entry);
    body += "<a href=\"" + e + "\">" + e + "</a>\n";
  }
  body += "</pre>\n";
  w.headers().Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(200);
  if (r.method != "HEAD")
    w.Write(body);
  else
    w.headers().Set("Content-Length", std::to_string(body.size()));
}

// The plain file server: conditional requests by entity tag, one byte
// range, HEAD without a body.
void ServeFile(const File& f, std::string_view type, const http::Request& r,
               http::Response& w) {
  w.headers().Set("Content-Type", std::string(type));
  w.headers().Set("ETag", std::string(f.etag));
  w.headers().Set("Accept-Ranges", "bytes");
  const bool head = r.method == "HEAD";

  // This comes before the range, so a client that already holds the current file gets a 304 even
  // if it asked for a part.
  const std::string_view inm = r.headers.Get("If-None-Match");
  if (!inm.empty()) {
    for (std::string_view tag : base::Split(inm, ',')) {
      tag = Trim(tag);
      // The weak mark is ignored for this comparison, so W/ before the current tag still matches.
      if (tag.starts_with("W/")) tag.remove_prefix(2);
      if (tag == "*" || tag == f.etag) {
        w.headers().Del("Content-Type");
        w.WriteHeader(304);
        return;
      }
    }
  }

  std::string_view range = r.headers.Get("Range");
  const std::string_view if_range = r.headers.Get("If-Range");
  // The part is only useful to a client whose copy has the same tag; otherwise the range is
  // dropped and the whole file is sent. Unlike above, a W/ mark is not stripped here.
  if (!if_range.empty() && Trim(if_range) != f.etag) range = {};
  if (!range.empty()) {
    bool unsatisfiable = false;
    std::optional<ByteRange> br =
        ParseRange(range, f.data.size(), unsatisfiable);
    if (unsatisfiable) {
      w.headers().Set("Content-Range",
                      "bytes */" + std::to_string(f.data.size()));
      http::WriteError(w, "invalid range: failed to overlap", 416);
      return;
    }
    if (br) {
      // Both ends are inclusive, hence the one: 100 to 199 is 100 bytes.
      const size_t n = br->last - br->first + 1;
      w.headers().Set("Content-Range", "bytes " + std::to_string(br->first) +
                                           "-" + std::to_string(br->last) +
                                           "/" + std::to_string(f.data.size()));
      w.WriteHeader(206);
      if (head) {
        w.headers().Set("Content-Length", std::to_string(n));
      } else {
        w.Write(f.data.substr(br->first, n));
      }
      return;
    }
  }
  w.WriteHeader(200);
  if (head) {
    w.headers().Set("Content-Length", std::to_string(f.data.size()));
  } else {
    w.Write(f.data);
  }
}

}  // namespace

// An entry for gzip decides at once, wherever it stands, while "*" is only remembered for the case
// that gzip is not named. So "*, gzip;q=0" is refused and "*;q=0.5" accepted; an empty header
// gives false.
bool AcceptsGzip(std::string_view accept_encoding) {
  bool star = false;
  for (std::string_view entry : base::Split(accept_encoding, ',')) {
    std::vector<std::string_view> parts = base::Split(Trim(entry), ';');
    // A coding without a q parameter has full weight; other parameters are passed over.
    double q = 1;
    for (size_t i = 1; i < parts.size(); ++i) {
      std::string_view p = Trim(parts[i]);
      const size_t eq = p.find('=');
      if (eq == std::string_view::npos) continue;
      if (base::ToLower(p.substr(0, eq)) == "q") q = Quality(p.substr(eq + 1));
    }
    std::string_view coding = parts.empty() ? ""sv : Trim(parts[0]);
    if (base::ToLower(coding) == "gzip") return q > 0;
    if (coding == "*") star = q > 0;
  }
  return star;
}

void ServeFiles(const Tree& tree, const http::Request& r, http::Response& w) {
  // Cleaning a rooted path can never climb above the root, so the name
  // always lies inside the tree.
  const std::string clean = http::CleanPath("/" + r.path);
  // The leading slash goes because names in the tree have none; the root becomes the empty name.
  std::string_view name = std::string_view(clean).substr(1);
  const bool trailing_slash = name.ends_with('/');
  if (trailing_slash) name.remove_suffix(1);

  // Only reads are offered the twin; any other method gets what the plain
  // file server gives it.
  const bool is_read = r.method == "GET" || r.method == "HEAD";
  const std::string twin_name = std::string(name) + ".gz";
  if (const File* twin = !is_read || name.empty() || trailing_slash
                             ? nullptr
                             : tree.Find(twin_name)) {
    // Set as soon as a twin exists, even if the plain file is sent in the end, because a cache
    // must know that the answer depends on this header.
    w.headers().Add("Vary", "Accept-Encoding");
    // A request with a range gets the plain file, so that its offsets count the bytes of the
    // uncompressed content.
    if (!r.headers.Has("Range") &&
        AcceptsGzip(r.headers.Get("Accept-Encoding"))) {
      w.headers().Set("Content-Encoding", "gzip");
      ServeFile(*twin,
                name.ends_with(".js") ? "text/javascript; charset=utf-8"
                                      : "text/css; charset=utf-8",
                r, w);
      return;
    }
  }

  if (const File* f = name.empty() ? nullptr : tree.Find(name)) {
    if (trailing_slash) {  // a file asked for as a directory
      NotFound(w);
      return;
    }
    ServeFile(*f, ContentType(name), r, w);
    return;
  }
  if (!tree.IsDir(name)) {
    NotFound(w);
    return;
  }
  if (!name.empty() && !trailing_slash) {
    // Relative links of the page or listing resolve below the directory
    // only when its address ends in "/".
    const size_t slash = r.path.rfind('/');
    // Only the last path segment is repeated: "/a/docs" redirects to "./docs/", which the client
    // resolves against "/a/". Without a slash in the path, npos + 1 wraps to 0 and the whole path
    // is taken. The query is carried over.
    w.headers().Set("Location",
                    "./" + r.path.substr(slash + 1) + "/" +
                        (r.raw_query.empty() ? "" : "?" + r.raw_query));
    w.WriteHeader(301);
    return;
  }
  // By now the name is a directory, either the root or one asked for with its slash, so relative
  // links in the index page or the listing resolve inside it.
  const std::string index =
      name.empty() ? "index.html" : std::string(name) + "/index.html";
  if (const File* f = tree.Find(index)) {
    ServeFile(*f, ContentType(index), r, w);
    return;
  }
  Listing(tree, name, r, w);
}

void ServeConsole(const http::Request& r, http::Response& w) {
  ServeFiles(Dist(), r, w);
}

}  // namespace quorvane::web
