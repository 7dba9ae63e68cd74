#pragma once

// The request and reply routines every management handler shares: reading
// a JSON body into a record (`ReadBody`), answering with JSON
// (`WriteJsonReply`) and answering an error by its kind (`Fail`).
//
// Thread-safety: all functions are safe from any thread.

#include <cstddef>
#include <string>
#include <string_view>

#include "src/base/error.h"
#include "src/base/json/parse.h"
#include "src/base/json/record.h"
#include "src/base/json/value.h"
#include "src/base/json_writer.h"
#include "src/http/message.h"

namespace quorvane::server {

// Largest management request body.
inline constexpr size_t kMaxBodyBytes = size_t{2} << 20;

inline constexpr std::string_view kBadRequestBody = "请求格式不正确";
inline constexpr std::string_view kOneJsonValue = "请求只允许一个 JSON 对象";

// The body's first JSON value (white space around it allowed), for bodies
// read under `limit` bytes. What follows the value is reported in `*rest`.
// Fails for a body over the limit, an empty body or bad JSON.
base::Result<base::json::Value> FirstBodyValue(const http::Request& r,
                                               size_t limit,
                                               std::string_view* rest);

// Reads a streamed body (`body_stream`) into `body`: up to `limit` bytes,
// a longer one marks `body_too_large` and leaves the rest unread. A body
// that cannot be read is answered 400 and false returned. Handlers behind
// a check call it once the check has passed, so that no unchecked request
// costs a body.
bool TakeBody(http::Request& r, http::Response& w, size_t limit);

// Whether `text` holds only JSON white space.
bool OnlyJsonSpace(std::string_view text);

// Go-shaped `read`: the body (at most 2 MiB) must be exactly one JSON value
// that decodes into `out`; member names match without regard to case and
// unknown members are refused. On failure the reply is written (400 with
// "请求格式不正确" or "请求只允许一个 JSON 对象") and false returned.
// `read(value, out)` decodes the value and refuses unknown members.
template <typename T, typename Reader>
bool ReadBodyWith(const http::Request& r, http::Response& w, T* out,
                  Reader read) {
  std::string_view rest;
  base::Result<base::json::Value> v = FirstBodyValue(r, kMaxBodyBytes, &rest);
  if (!v.ok() || !read(*v, out).ok()) {
    http::WriteError(w, kBadRequestBody, 400);
    return false;
  }
  if (!OnlyJsonSpace(rest)) {
    http::WriteError(w, kOneJsonValue, 400);
    return false;
  }
  return true;
}
// ReadBodyWith for records that have a member table here.
template <typename T>
bool ReadBody(const http::Request& r, http::Response& w, T* out) {
  return ReadBodyWith(r, w, out, [](const base::json::Value& v, T* o) {
    return base::json::ReadRecordStrict(v, o);
  });
}

// Reads a record from the first JSON value of the first `limit` bytes of
// the body; what follows it is ignored. Unknown members are refused when
// `strict`.
template <typename T>
base::Error ReadBodyPrefix(const http::Request& r, size_t limit, bool strict,
                           T* out) {
  std::string_view prefix(r.body);
  if (r.body_too_large) prefix = {};
  if (prefix.size() > limit) prefix = prefix.substr(0, limit);
  size_t end = 0;
  QV_ASSIGN_OR_RETURN(base::json::Value v,
                      base::json::ParseFirst(prefix, &end));
  return strict ? base::json::ReadRecordStrict(v, out)
                : base::json::ReadRecord(v, out);
}

// Answers with `json` (one compact JSON value) and a line feed, Content-Type
// "application/json", keeping a status the handler set (200 otherwise).
void WriteJsonReply(http::Response& w, std::string_view json);

// Answers with a record written by its member table.
template <typename T>
void WriteRecordReply(http::Response& w, const T& v) {
  base::JsonWriter jw;
  base::json::WriteRecord(jw, v);
  WriteJsonReply(w, jw.str());
}

// {"ok":true}
void WriteOk(http::Response& w);
// An object of one text member: {"<key>":"<value>"}.
void WriteTextMember(http::Response& w, std::string_view key,
                     std::string_view value);

// The error as plain text with a status by kind: 409 for the store's
// conflict error, 404 for its not-found error (also wrapped), else 400.
void Fail(http::Response& w, const base::Error& err);

}  // namespace quorvane::server
