#pragma once

// The router of our HTTP layer. Patterns are "[METHOD ]PATH":
//
//   "GET /api/v1/flows/{id}"   one method (GET also answers HEAD), wildcards
//   "/node/"                   every method; a trailing "/" matches the
//                              whole subtree below the path
//   "/"                        everything
//
// A request is served by the most specific pattern that matches both its
// path and its method: literal segments beat wildcards, a longer pattern
// beats its prefix, an exact pattern beats a subtree, and a pattern with a
// method beats one without. When patterns match the path but none the
// method, the reply is 405 with an "Allow" header naming their methods;
// when none matches the path, 404.
//
// Paths are matched decoded, segment by segment, and only in their clean
// form: a path with empty, "." or ".." segments is redirected (301) to its
// clean form first, so every handler behind a router, and every check made
// on the way, sees one spelling of each path.
//
// Thread-safety: register every route before serving; serving is then
// read-only and safe from any thread.

#include <string>
#include <string_view>
#include <vector>

#include "src/base/error.h"
#include "src/http/message.h"

namespace quorvane::http {

// Go's path cleaning for request paths: a leading "/", no empty, "." or
// ".." segments, and a trailing "/" kept when the path had one.
std::string CleanPath(std::string_view path);

class Router {
 public:
  // Registers `handler` for `pattern`. Refuses a malformed pattern and a
  // second registration of the same method and path.
  base::Error Handle(std::string_view pattern, Handler handler);

  // Serves one request.
  void Serve(Request& r, Response& w) const;

  // What Serve would do with a method and a clean path: the pattern that
  // serves it (empty for 404 or 405) and, for 405, the allowed methods.
  struct Match {
    std::string pattern;
    std::string allow;  // "GET, HEAD, PUT" for 405
  };
  Match Find(std::string_view method, std::string_view path) const;

 private:
  struct Segment {
    enum Kind { kLiteral, kWildcard } kind;
    std::string text;  // the literal, or the wildcard's name
  };
  struct Route {
    std::string pattern;
    std::string method;  // empty: every method
    std::vector<Segment> segments;
    bool subtree = false;
    Handler handler;
  };

  // Whether `route` matches `parts` (the path's segments; `dir`: the path
  // ends in "/"), filling `values` with its wildcards.
  static bool Matches(const Route& route,
                      const std::vector<std::string_view>& parts, bool dir,
                      std::vector<std::pair<std::string, std::string>>* values);
  static bool MoreSpecific(const Route& a, const Route& b);
  const Route* Select(std::string_view method, std::string_view path,
                      std::vector<std::pair<std::string, std::string>>* values,
                      std::string* allow) const;

  std::vector<Route> routes_;
};

}  // namespace quorvane::http
