/*
 * Checks how JSON bodies are read and how replies are written, calling the functions on hand-made
 * requests and responses without a server. The strict reader and the prefix reader are run over
 * tables of bodies, with two settings records as targets. A last test covers the JSON reply and
 * the status that each kind of error maps to.
 */
#include "src/server/body.h"

#include <gtest/gtest.h>

#include "src/server/settings.h"
#include "src/store/errors.h"

namespace quorvane::server {
namespace {

// The padded cases subtract 22 because `{"session_minutes":30}` is 22 characters long: 22 plus
// kMaxBodyBytes - 22 blanks lands exactly on the limit, and one blank more is refused.
TEST(ReadBodyTest, ExactlyOneKnownJsonValue) {
  struct Case {
    const char* label;
    std::string body;
    bool too_large_flag;
    int status;  // 0: accepted
    const char* reply;
    int64_t minutes;
  } cases[] = {
      {"accepted", R"({"session_minutes":30})", false, 0, "", 30},
      {"member names fold case", R"({"Session_Minutes":31})", false, 0, "", 31},
      {"white space after", "{\"session_minutes\":32} \n\t", false, 0, "", 32},
      {"null leaves the record", "null", false, 0, "", 0},
      {"two objects", R"({"session_minutes":30}{"session_minutes":31})", false,
       400, "请求只允许一个 JSON 对象\n", 0},
      {"trailing text", R"({"session_minutes":30} x)", false, 400,
       "请求只允许一个 JSON 对象\n", 0},
      {"extra key", R"({"session_minutes":30,"x":1})", false, 400,
       "请求格式不正确\n", 0},
      {"wrong type", R"({"session_minutes":"30"})", false, 400,
       "请求格式不正确\n", 0},
      {"fraction", R"({"session_minutes":30.5})", false, 400,
       "请求格式不正确\n", 0},
      {"oversized number", R"({"session_minutes":1e400})", false, 400,
       "请求格式不正确\n", 0},
      {"empty", "", false, 400, "请求格式不正确\n", 0},
      {"syntax error", R"({"session_minutes":})", false, 400,
       "请求格式不正确\n", 0},
      {"cut short", R"({"session_minutes":3)", false, 400, "请求格式不正确\n",
       0},
      {"2 MiB plus one byte",
       R"({"session_minutes":30})" + std::string(kMaxBodyBytes + 1 - 22, ' '),
       false, 400, "请求格式不正确\n", 0},
      {"exactly 2 MiB",
       R"({"session_minutes":30})" + std::string(kMaxBodyBytes - 22, ' '),
       false, 0, "", 30},
      {"over the listener's limit", "", true, 400, "请求格式不正确\n", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    http::Request r;
    r.body = c.body;
    // With the flag set and the body empty, the request looks the way TakeBody leaves it after a
    // body that was too long.
    r.body_too_large = c.too_large_flag;
    http::Response w;
    SecuritySettings s;
    const bool ok = ReadBody(r, w, &s);
    EXPECT_EQ(ok, c.status == 0);
    EXPECT_EQ(w.status(), c.status);
    EXPECT_EQ(w.body(), c.reply);
    // The record is compared only after success: with two objects, ReadBodyWith has already
    // decoded the first one before it refuses the rest.
    if (ok) {
      EXPECT_EQ(s.session_minutes, c.minutes);
    }
  }
}

// The limit here is 4096 bytes, so the case with 5000 letters is cut inside its string and fails
// as bad JSON, although the whole body would parse.
TEST(ReadBodyTest, PrefixReading) {
  struct Case {
    const char* label;
    std::string body;
    bool strict;
    bool ok;
  } cases[] = {
      {"text after the object is ignored", R"({"enabled":true} junk)", true,
       true},
      {"unknown member refused when strict", R"({"enabled":true,"x":1})", true,
       false},
      {"unknown member ignored otherwise", R"({"enabled":true,"x":1})", false,
       true},
      {"object ending beyond the limit",
       R"({"enabled":true,"x":")" + std::string(5000, 'a') + "\"}", false,
       false},
      {"not JSON", "enabled", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    http::Request r;
    r.body = c.body;
    McpSettings s;
    EXPECT_EQ(ReadBodyPrefix(r, 4096, c.strict, &s).ok(), c.ok);
  }
}

TEST(ReplyTest, JsonAndErrorsByKind) {
  http::Response w;
  w.WriteHeader(201);
  WriteJsonReply(w, R"({"a":"\u003c"})");
  EXPECT_EQ(w.status(), 201);
  EXPECT_EQ(w.headers().Get("Content-Type"), "application/json");
  EXPECT_EQ(w.body(), "{\"a\":\"\\u003c\"}\n");

  struct Case {
    const char* label;
    base::Error err;
    int status;
  } cases[] = {
      {"conflict", store::ErrConflict, 409},
      {"not found", store::ErrNotFound, 404},
      {"wrapped not found",
       store::WrapPrefix("Destination \"d\" 不可用：", store::ErrNotFound),
       404},
      {"wrapped conflict", store::WrapPrefix("x：", store::ErrConflict), 409},
      {"anything else", base::Error::New("名称不能为空"), 400},
  };
  // The wrapped cases show that Fail looks through a prefix to the error's kind, while the reply
  // keeps the full prefixed message.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    http::Response f;
    Fail(f, c.err);
    EXPECT_EQ(f.status(), c.status);
    EXPECT_EQ(f.body(), c.err.message() + "\n");
    EXPECT_EQ(f.headers().Get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(f.headers().Get("X-Content-Type-Options"), "nosniff");
  }
}

}  // namespace
}  // namespace quorvane::server
