/*
 * Keeps patterns as lists of literal and wildcard segments and picks one route for each request.
 * Handle parses and checks a pattern, then appends its route. Serve redirects a path that
 * CleanPath would change; otherwise Select scans the routes with Matches, keeps the best by
 * MoreSpecific, and Serve runs its handler or replies 405 or 404. Find uses the same Select step
 * without running a handler, and does not clean its path. Select returns a pointer into routes_,
 * so no route may be added while it is in use.
 */
#include "src/http/router.h"

#include <algorithm>
#include <set>

#include "src/base/url.h"

namespace quorvane::http {

namespace {

// Splits "/a/b/" into {"a", "b"} and says whether it ends in "/".
std::vector<std::string_view> Split(std::string_view path, bool* dir) {
  // The parts are views into path and live only as long as the caller's string. The path must
  // start with "/", since its first character is dropped without a look.
  std::vector<std::string_view> parts;
  *dir = path.size() > 1 && path.back() == '/';
  if (path.empty() || path == "/") {
    *dir = true;
    return parts;
  }
  path.remove_prefix(1);
  if (*dir) path.remove_suffix(1);
  size_t start = 0;
  while (true) {
    const size_t slash = path.find('/', start);
    // For the last part slash is npos, and substr clamps the huge count to the end of the string.
    parts.push_back(path.substr(start, slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return parts;
}

bool ValidMethod(std::string_view m) {
  if (m.empty()) return false;
  return std::all_of(m.begin(), m.end(),
                     [](char c) { return c >= 'A' && c <= 'Z'; });
}

}  // namespace

std::string CleanPath(std::string_view p) {
  if (p.empty()) return "/";
  // Lexical processing of Go's path.Clean, on a rooted path.
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < p.size()) {
    while (i < p.size() && p[i] == '/') ++i;
    const size_t start = i;
    while (i < p.size() && p[i] != '/') ++i;
    std::string_view seg = p.substr(start, i - start);
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      // At the root there is nothing to remove, so "/../../a" becomes "/a".
      if (!out.empty()) out.pop_back();
      continue;
    }
    out.push_back(seg);
  }
  std::string clean = "/";
  for (size_t k = 0; k < out.size(); ++k) {
    if (k > 0) clean.push_back('/');
    clean.append(out[k]);
  }
  // Only a slash at the very end counts: "/a/b/../" gives "/a/", but "/a/b/.." gives "/a". The
  // root already is a slash and gets no second one.
  if (p.back() == '/' && clean != "/") clean.push_back('/');
  return clean;
}

base::Error Router::Handle(std::string_view pattern, Handler handler) {
  Route route;
  route.pattern = std::string(pattern);
  route.handler = std::move(handler);
  std::string_view path = pattern;
  if (const size_t space = pattern.find(' '); space != std::string_view::npos) {
    route.method = std::string(pattern.substr(0, space));
    path = pattern.substr(space + 1);
    if (!ValidMethod(route.method)) {
      return base::Error::New("http: bad method in pattern " + route.pattern);
    }
  }
  // Serve redirects unclean paths before matching, so a pattern such as "/a//b" could never serve
  // a request.
  if (path.empty() || path.front() != '/' || CleanPath(path) != path) {
    return base::Error::New("http: bad path in pattern " + route.pattern);
  }
  bool dir = false;
  for (std::string_view part : Split(path, &dir)) {
    if (part.size() >= 2 && part.front() == '{' && part.back() == '}') {
      route.segments.push_back(
          {Segment::kWildcard, std::string(part.substr(1, part.size() - 2))});
    } else if (part.find_first_of("{}") != std::string_view::npos) {
      // A brace that does not enclose the whole segment, as in "{id" or "x{id}", is refused rather
      // than taken as literal text.
      return base::Error::New("http: bad wildcard in pattern " + route.pattern);
    } else {
      route.segments.push_back({Segment::kLiteral, std::string(part)});
    }
  }
  route.subtree = dir;
  for (const Route& other : routes_) {
    if (other.method != route.method || other.subtree != route.subtree ||
        other.segments.size() != route.segments.size()) {
      continue;
    }
    // Wildcard names do not count: "GET /a/{id}" and "GET /a/{other}" match the same paths and
    // conflict. A literal against a wildcard is no conflict, since MoreSpecific can rank the two.
    bool same = true;
    for (size_t i = 0; i < route.segments.size() && same; ++i) {
      const Segment& a = route.segments[i];
      const Segment& b = other.segments[i];
      same = a.kind == b.kind &&
             (a.kind == Segment::kWildcard || a.text == b.text);
    }
    if (same) {
      return base::Error::New("http: pattern " + route.pattern +
                              " conflicts with " + other.pattern);
    }
  }
  // Added only after every check, so a refused pattern leaves the routes unchanged.
  routes_.push_back(std::move(route));
  return base::Error();
}

bool Router::Matches(const Route& route,
                     const std::vector<std::string_view>& parts, bool dir,
                     std::vector<std::pair<std::string, std::string>>* values) {
  const size_t n = route.segments.size();
  if (route.subtree) {
    // "/a/" matches "/a/" and everything below it, not "/a".
    if (parts.size() < n || (parts.size() == n && !dir)) return false;
  } else if (parts.size() != n || (dir && n > 0)) {
    return false;
  }
  // A mismatch further on can leave values partly filled, so they count only when the result is
  // true. Select therefore passes a scratch list and copies it when a route becomes the best.
  values->clear();
  for (size_t i = 0; i < n; ++i) {
    const Segment& seg = route.segments[i];
    if (seg.kind == Segment::kLiteral) {
      if (parts[i] != seg.text) return false;
    } else {
      values->emplace_back(seg.text, std::string(parts[i]));
    }
  }
  return true;
}

// Expects two routes that match the same path; literals at the same position are then equal, and
// comparing kinds is enough. The first difference decides, so "/api/v1/workers/join-tokens" beats
// "/api/v1/workers/{id}" at the fourth segment. The method comes last: for GET on "/a/b", a
// method-less "/a/b" beats "GET /a/".
bool Router::MoreSpecific(const Route& a, const Route& b) {
  const size_t n = std::min(a.segments.size(), b.segments.size());
  for (size_t i = 0; i < n; ++i) {
    if (a.segments[i].kind != b.segments[i].kind) {
      return a.segments[i].kind == Segment::kLiteral;
    }
  }
  if (a.segments.size() != b.segments.size()) {
    return a.segments.size() > b.segments.size();
  }
  if (a.subtree != b.subtree) return !a.subtree;
  return !a.method.empty() && b.method.empty();
}

const Router::Route* Router::Select(
    std::string_view method, std::string_view path,
    std::vector<std::pair<std::string, std::string>>* values,
    std::string* allow) const {
  bool dir = false;
  const std::vector<std::string_view> parts = Split(path, &dir);
  const Route* best = nullptr;
  std::vector<std::pair<std::string, std::string>> scratch;
  std::set<std::string> methods;
  for (const Route& route : routes_) {
    if (!Matches(route, parts, dir, &scratch)) continue;
    const bool method_ok = route.method.empty() || route.method == method ||
                           (route.method == "GET" && method == "HEAD");
    if (!method_ok) {
      // Kept for a possible 405. The set sorts the names and drops duplicates, so a GET and a PUT
      // route give "GET, HEAD, PUT".
      methods.insert(route.method);
      if (route.method == "GET") methods.insert("HEAD");
      continue;
    }
    if (best == nullptr || MoreSpecific(route, *best)) {
      best = &route;
      *values = scratch;
    }
  }
  // Filled only when no matching route accepts the method. A method-less route that matches the
  // path, such as "/", therefore rules out a 405.
  if (best == nullptr && !methods.empty()) {
    allow->clear();
    for (const std::string& m : methods) {
      if (!allow->empty()) allow->append(", ");
      allow->append(m);
    }
  }
  return best;
}

Router::Match Router::Find(std::string_view method,
                           std::string_view path) const {
  Match m;
  std::vector<std::pair<std::string, std::string>> values;
  const Route* route = Select(method, path, &values, &m.allow);
  if (route != nullptr) m.pattern = route->pattern;
  return m;
}

void Router::Serve(Request& r, Response& w) const {
  const std::string clean = CleanPath(r.path);
  if (clean != r.path) {
    // The raw query is carried over, so "/flows//f1" with "a=1" is sent to "/flows/f1?a=1".
    base::URL target;
    target.path = clean;
    target.raw_query = r.raw_query;
    w.headers().Set("Location", target.String());
    w.WriteHeader(301);
    return;
  }
  std::vector<std::pair<std::string, std::string>> values;
  std::string allow;
  const Route* route = Select(r.method, r.path, &values, &allow);
  if (route == nullptr) {
    if (!allow.empty()) {
      w.headers().Set("Allow", allow);
      WriteError(w, StatusText(405), 405);
    } else {
      WriteError(w, "404 page not found", 404);
    }
    return;
  }
  for (auto& [name, value] : values) {
    r.SetPathValue(std::move(name), std::move(value));
  }
  route->handler(r, w);
}

}  // namespace quorvane::http
