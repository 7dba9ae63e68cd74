/*
 * Moves a request body from its stream into memory, parses the first JSON value out of it and
 * writes the replies. For a streamed request TakeBody has to run before FirstBodyValue, which
 * looks at nothing but the stored body and the too-large flag. Successful answers meet in
 * WriteJsonReply, while errors go out through http::WriteError.
 */
#include "src/server/body.h"

#include "src/base/io.h"
#include "src/store/errors.h"

namespace quorvane::server {

bool TakeBody(http::Request& r, http::Response& w, size_t limit) {
  if (r.body_stream == nullptr) return true;
  // One byte past the limit is asked for, to tell a full body from a longer one: with a limit of
  // 10, a size of 11 means too large.
  base::Result<std::string> body = base::ReadAtMost(*r.body_stream, limit + 1);
  if (!body.ok()) {
    http::WriteError(w, kBadRequestBody, 400);
    return false;
  }
  if (body->size() > limit) {
    r.body_too_large = true;
  } else {
    r.body = std::move(*body);
  }
  return true;
}

bool OnlyJsonSpace(std::string_view text) {
  for (char c : text) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return false;
  }
  return true;
}

base::Result<base::json::Value> FirstBodyValue(const http::Request& r,
                                               size_t limit,
                                               std::string_view* rest) {
  // The flag counts as well as the size, because TakeBody does not store a body that was too long.
  if (r.body_too_large || r.body.size() > limit) {
    return base::Error::New("http: request body too large");
  }
  size_t end = 0;
  QV_ASSIGN_OR_RETURN(base::json::Value v,
                      base::json::ParseFirst(r.body, &end));
  *rest = std::string_view(r.body).substr(end);
  return v;
}

void WriteJsonReply(http::Response& w, std::string_view json) {
  w.headers().Set("Content-Type", "application/json");
  std::string body(json);
  body.push_back('\n');
  w.Write(body);
}

void WriteOk(http::Response& w) { WriteJsonReply(w, R"({"ok":true})"); }

void WriteTextMember(http::Response& w, std::string_view key,
                     std::string_view value) {
  base::JsonWriter jw;
  jw.BeginObject();
  jw.StringMember(key, value);
  jw.EndObject();
  WriteJsonReply(w, jw.str());
}

void Fail(http::Response& w, const base::Error& err) {
  int status = 400;
  if (err.Is(store::ErrConflict)) {
    status = 409;
  } else if (err.Is(store::ErrNotFound)) {
    status = 404;
  }
  http::WriteError(w, err.message(), status);
}

}  // namespace quorvane::server
