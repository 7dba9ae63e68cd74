/*
 * Exercises login, sessions, logout and password change mostly through the server's routes, with a
 * fake clock in place of waiting. The fixture's server and clock are shared by the steps of a
 * test, so attempts from one client must be spaced by advancing the clock or the limiter answers
 * 429. The limiter, the hashing slots and the cookie parser are also tested directly, without the
 * fixture's routes.
 */
#include "src/server/auth.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "src/server/server_test_util.h"

namespace quorvane::server {
namespace {

using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;

// Starts the server before each test, so test bodies can send requests at once.
class AuthTest : public ServerFixture {
 protected:
  void SetUp() override {
    ServerFixture::SetUp();
    Start();
  }
  // Returns the reply unchecked, so refusals can be tested with it too.
  http::Response LoginWith(std::string body, bool tls = false) {
    http::Request r = MakeRequest("POST", "/api/v1/login", std::move(body));
    r.tls = tls;
    return Do(std::move(r));
  }
  // The password is inserted without JSON escaping; one with a quote or backslash would give a
  // different or broken body.
  static std::string Json(std::string_view password) {
    return R"({"password":")" + std::string(password) + "\"}";
  }
};

TEST_F(AuthTest, LoginSetsTheSessionCookie) {
  struct Case {
    const char* label;
    bool tls;
    const char* cookie;
  } cases[] = {
      {"plain HTTP", false,
       "; Path=/; Max-Age=28800; HttpOnly; SameSite=Strict"},
      {"TLS", true,
       "; Path=/; Max-Age=28800; HttpOnly; Secure; SameSite=Strict"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Both rows log in from the same address, so the second would be refused by the limiter
    // without this step.
    clock_.Advance(seconds(2));
    http::Response w = LoginWith(Json(kTestPassword), c.tls);
    ASSERT_EQ(w.status(), 200) << w.body();
    const std::string cookie(w.headers().Get("Set-Cookie"));
    ASSERT_EQ(cookie.rfind("quorvane_session=", 0), 0u);
    // 17 is the length of "quorvane_session=" and 32 that of the session id; what remains are the
    // attributes. Max-Age 28800 is 480 minutes in seconds.
    EXPECT_EQ(cookie.substr(17 + 32), c.cookie);
    EXPECT_EQ(w.headers().Get("Content-Type"), "application/json");
    // 11 characters of empty JSON, a 32-character token and a final newline make 44.
    ASSERT_EQ(w.body().size(), std::string(R"({"csrf":""})").size() + 32 + 1);
    EXPECT_EQ(w.body().rfind(R"({"csrf":")", 0), 0u);
  }
}

// Anything wrong with the body must look like a wrong password. The last row is accepted: reading
// stops at the end of the object, and member names ignore case. In the row before it, the password
// lies beyond the 4096 bytes that are read.
TEST_F(AuthTest, LoginRefusals) {
  struct Case {
    const char* label;
    std::string body;
    int status;
    const char* reply;
  } cases[] = {
      {"wrong password", Json("wrong password!"), 401, "密码错误\n"},
      {"not JSON", "password", 401, "密码错误\n"},
      {"not an object", R"(["x"])", 401, "密码错误\n"},
      {"object not ending within 4096 bytes",
       R"({"x":")" + std::string(4096, 'a') + R"(","password":")" +
           kTestPassword + "\"}",
       401, "密码错误\n"},
      {"other members and trailing text are ignored",
       R"({"user":"x","PASSWORD":")" + std::string(kTestPassword) +
           R"("} trailing)",
       200, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    clock_.Advance(seconds(2));
    http::Response w = LoginWith(c.body);
    EXPECT_EQ(w.status(), c.status);
    // The accepted row leaves the reply empty because its body holds a random token.
    if (*c.reply != 0) {
      EXPECT_EQ(w.body(), c.reply);
    }
  }
}

// Measured from the first login, attempts come at 0, 0.5, 1.2 and 2.2 seconds. Those at 0.5 and
// 1.2 are refused; the last passes because exactly one second after the previous attempt is
// enough.
TEST_F(AuthTest, AttemptsAreLimitedPerClientAndPurpose) {
  clock_.Advance(seconds(2));
  EXPECT_EQ(LoginWith(Json(kTestPassword)).status(), 200);
  clock_.Advance(milliseconds(500));
  http::Response second = LoginWith(Json(kTestPassword));
  EXPECT_EQ(second.status(), 429);
  EXPECT_EQ(second.body(), "请稍后重试\n");
  // The refused attempt counts: 0.7 s after it is too soon again.
  clock_.Advance(milliseconds(700));
  EXPECT_EQ(LoginWith(Json(kTestPassword)).status(), 429);
  clock_.Advance(seconds(1));
  EXPECT_EQ(LoginWith(Json(kTestPassword)).status(), 200);

  // Another client address is not held back.
  http::Request other =
      MakeRequest("POST", "/api/v1/login", Json(kTestPassword));
  // The address is part of the limiter key, so this login passes although the clock has not moved.
  other.remote_addr = "10.0.0.9:1234";
  EXPECT_EQ(Do(other).status(), 200);
}

// The clock stands still until the last step, so "login:a" can only pass again because the map was
// emptied.
TEST(AttemptLimiterTest, ForgetsEverythingPastTheKeyLimit) {
  testing::FakeClock clock;
  Auth auth("", 480, clock, SecureRandom);
  EXPECT_TRUE(auth.AllowAttempt("login:a"));
  EXPECT_FALSE(auth.AllowAttempt("login:a"));
  EXPECT_TRUE(auth.AllowAttempt("password:a"));
  // Two keys exist already, so the 4095th new one makes 4097, one over the limit, and empties the
  // map. The last round then adds a single key.
  for (size_t i = 0; i < kMaxAttemptKeys; ++i) {
    (void)auth.AllowAttempt("login:" + std::to_string(i));
  }
  // The map overflowed and was emptied: "login:a" is new again.
  EXPECT_TRUE(auth.AllowAttempt("login:a"));
  // Exactly one second is enough for the same key to pass again.
  clock.Advance(seconds(1));
  EXPECT_TRUE(auth.AllowAttempt("login:a"));
}

TEST_F(AuthTest, SessionsExpireAndAreBounded) {
  Session s = Login();
  auto session_get = [&](const Session& who) {
    return Do(AsSession(who, MakeRequest("GET", "/api/v1/session")));
  };
  http::Response current = session_get(s);
  EXPECT_EQ(current.status(), 200);
  EXPECT_EQ(current.body(), R"({"csrf":")" + s.csrf + "\"}\n");

  // Valid at the very instant of its expiry, refused a second later.
  clock_.Advance(minutes(480));
  // Pins the inclusive end of the lifetime: a request at exactly 480 minutes is still served.
  EXPECT_EQ(session_get(s).status(), 200);
  clock_.Advance(seconds(1));
  http::Response late = session_get(s);
  EXPECT_EQ(late.status(), 401);
  EXPECT_EQ(late.body(), "会话已过期\n");

  // 128 live sessions: the next login ends them all.
  std::vector<Session> sessions;
  // The first of these logins sweeps out the expired session above, so the loop ends with exactly
  // 128 live ones, the number at which the next login clears the map.
  for (size_t i = 0; i < kMaxSessions; ++i) sessions.push_back(Login());
  for (const Session& x : {sessions.front(), sessions.back()}) {
    EXPECT_EQ(session_get(x).status(), 200);
  }
  Session fresh = Login();
  EXPECT_EQ(session_get(fresh).status(), 200);
  // The newest session is gone along with the oldest, which shows that the whole map is dropped
  // rather than the oldest entry evicted.
  for (const Session& x : {sessions.front(), sessions.back()}) {
    EXPECT_EQ(session_get(x).status(), 401);
  }
}

TEST_F(AuthTest, NewLifetimeAppliesToNewSessionsOnly) {
  Session old_session = Login();
  http::Response put =
      Do(AsSession(old_session, MakeRequest("PUT", "/api/v1/settings/security",
                                            R"({"session_minutes":15})")));
  ASSERT_EQ(put.status(), 200) << put.body();
  Session short_session = Login();
  // After 16 minutes the 15-minute session is over, while the older one still runs on the 480
  // minutes fixed at its login.
  clock_.Advance(minutes(16));
  EXPECT_EQ(Do(AsSession(short_session, MakeRequest("GET", "/api/v1/session")))
                .status(),
            401);
  EXPECT_EQ(Do(AsSession(old_session, MakeRequest("GET", "/api/v1/session")))
                .status(),
            200);
}

// Besides expiring the cookie, logout must end the session on the server: the same cookie sent
// again is refused.
TEST_F(AuthTest, Logout) {
  Session s = Login();
  http::Response out = Do(AsSession(s, MakeRequest("POST", "/api/v1/logout")));
  EXPECT_EQ(out.status(), 200);
  EXPECT_EQ(out.body(), "{\"ok\":true}\n");
  EXPECT_EQ(out.headers().Get("Set-Cookie"),
            "quorvane_session=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict");
  EXPECT_EQ(Do(AsSession(s, MakeRequest("GET", "/api/v1/session"))).status(),
            401);
}

// The rows follow the order of the checks. The short and overlong passwords come with a wrong
// current password, yet the length is what gets reported, because the rules are checked before any
// hash is compared.
TEST_F(AuthTest, PasswordChange) {
  const std::string next = "another good password";
  struct Case {
    const char* label;
    std::string body;
    int status;
    const char* reply;
  } cases[] = {
      {"unknown member",
       R"({"current_password":"a","new_password":"b","confirm_password":"b","x":1})",
       400, "请求格式不正确\n"},
      {"not JSON", "x", 400, "请求格式不正确\n"},
      {"too short",
       R"({"current_password":"x","new_password":"short","confirm_password":"short"})",
       400, "密码至少需要 12 个字符\n"},
      {"too long",
       R"({"current_password":"x","new_password":")" + std::string(73, 'a') +
           R"(","confirm_password":"x"})",
       400, "密码过长，请缩短（英文最多 72 个字符）\n"},
      {"confirmation differs",
       R"({"current_password":"x","new_password":")" + next +
           R"(","confirm_password":"another good passwords"})",
       400, "两次输入的新密码不一致\n"},
      {"wrong current password",
       R"({"current_password":"not the password","new_password":")" + next +
           R"(","confirm_password":")" + next + "\"}",
       400, "当前密码不正确\n"},
      {"same as before",
       R"({"current_password":")" + std::string(kTestPassword) +
           R"(","new_password":")" + kTestPassword +
           R"(","confirm_password":")" + kTestPassword + "\"}",
       400, "新密码不能与当前密码相同\n"},
  };
  Session s = Login();
  // A second session, to show later that a change made in one browser ends the others as well.
  Session other = Login();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Keeps the limiter out of the way, so that each row reaches the check it is meant for.
    clock_.Advance(seconds(2));
    http::Response w = Do(
        AsSession(s, MakeRequest("PUT", "/api/v1/settings/password", c.body)));
    EXPECT_EQ(w.status(), c.status);
    EXPECT_EQ(w.body(), c.reply);
  }
  // Two attempts within a second: the second is held back.
  http::Response held = Do(AsSession(
      s, MakeRequest("PUT", "/api/v1/settings/password", cases[5].body)));
  // The last row reached the limiter and the clock has not moved since. The body of row 5 is
  // reused because it passes every check that comes before the limiter.
  EXPECT_EQ(held.status(), 429);

  clock_.Advance(seconds(2));
  http::Response ok = Do(AsSession(
      s, MakeRequest("PUT", "/api/v1/settings/password",
                     R"({"current_password":")" + std::string(kTestPassword) +
                         R"(","new_password":")" + next +
                         R"(","confirm_password":")" + next + "\"}")));
  ASSERT_EQ(ok.status(), 200) << ok.body();
  EXPECT_EQ(ok.body(), "{\"ok\":true}\n");
  EXPECT_EQ(ok.headers().Get("Set-Cookie"),
            "quorvane_session=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict");
  // Every browser, the changing one included, must log in again.
  for (const Session& x : {s, other}) {
    http::Response w = Do(AsSession(x, MakeRequest("GET", "/api/v1/session")));
    EXPECT_EQ(w.status(), 401);
    EXPECT_EQ(w.body(), "会话已过期\n");
  }
  // The login limiter counts apart from the password one, but the two logins below share a key and
  // need their own spacing.
  clock_.Advance(seconds(2));
  EXPECT_EQ(LoginWith(Json(kTestPassword)).status(), 401);
  clock_.Advance(seconds(2));
  EXPECT_EQ(LoginWith(Json(next)).status(), 200);
  // The new hash is stored, at cost 10, and outlives a restart.
  base::Result<std::string> hash = store_->Setting(kAdminHashKey);
  ASSERT_TRUE(hash.ok());
  // Read back from the store rather than from the running server, since this is the copy a restart
  // would load.
  EXPECT_EQ(BcryptCost(*hash), 10);
  EXPECT_TRUE(PasswordMatches(*hash, next));
}

// A failed write must leave everything as it was: the session stays open and the old password
// still logs in, because memory changes only after the store has accepted the hash.
TEST_F(AuthTest, PasswordKeptWhenTheStoreRefusesTheNewHash) {
  Session s = Login();
  // The audit start is written, the hash is not.
  env_.FailNext(testing::FaultOp::kWrite, /*skip=*/1);
  const std::string next = "another good password";
  http::Response w = Do(AsSession(
      s, MakeRequest("PUT", "/api/v1/settings/password",
                     R"({"current_password":")" + std::string(kTestPassword) +
                         R"(","new_password":")" + next +
                         R"(","confirm_password":")" + next + "\"}")));
  EXPECT_EQ(w.status(), 503);
  EXPECT_EQ(w.body(), "密码保存失败，请稍后重试\n");
  EXPECT_EQ(Do(AsSession(s, MakeRequest("GET", "/api/v1/session"))).status(),
            200);
  clock_.Advance(seconds(2));
  EXPECT_EQ(LoginWith(Json(kTestPassword)).status(), 200);
}

// With every hashing slot taken, login and password change are answered
// 429 at once, before any hash runs.
TEST_F(AuthTest, NoFreeHashingSlotIsTooManyRequests) {
  base::Result<std::string> hash = HashPassword(kTestPassword);
  ASSERT_TRUE(hash.ok());
  // With no slots at all, even the correct password is refused, so the 429 cannot come from the
  // comparison. The limiter does not explain it either, as this is the object's first attempt.
  Auth auth(*hash, 60, clock_, SecureRandom, /*hash_slots=*/0);
  http::Response login;
  http::Request lr = MakeRequest("POST", "/api/v1/login", Json(kTestPassword));
  auth.Login(lr, login);
  EXPECT_EQ(login.status(), 429);
  EXPECT_EQ(login.body(), "请稍后重试\n");

  // The counterpart: one slot is enough for the same request. The limiter's records belong to each
  // Auth object, so the attempt above does not hold this one back.
  Auth one(*hash, 60, clock_, SecureRandom, /*hash_slots=*/1);
  http::Response ok;
  http::Request again = MakeRequest("POST", "/api/v1/login", Json(kTestPassword));
  one.Login(again, ok);
  ASSERT_EQ(ok.status(), 200) << ok.body();
}

TEST(HashSlotsTest, TakenUntilReleased) {
  HashSlots slots(2);
  HashSlots::Lease a = slots.TryTake();
  // Wrapped in an optional so that the lease can be released before the end of the test.
  std::optional<HashSlots::Lease> b(slots.TryTake());
  EXPECT_TRUE(a);
  EXPECT_TRUE(*b);
  EXPECT_FALSE(slots.TryTake());
  b.reset();
  HashSlots::Lease c = slots.TryTake();
  EXPECT_TRUE(c);
  // Moving hands the slot over: it is neither released nor taken twice. Two leases are then held,
  // a and moved, so the next TryTake fails.
  HashSlots::Lease moved(std::move(c));
  EXPECT_TRUE(moved);
  EXPECT_FALSE(slots.TryTake());
}

// An empty value is still a found cookie and differs from nullopt. The row with a backslash shows
// that an invalid value is passed over in favour of a later cookie of the same name.
TEST(CookieTest, FirstValidCookieOfTheName) {
  struct Case {
    const char* label;
    std::vector<const char*> headers;
    std::optional<std::string> want;
  } cases[] = {
      {"none", {}, std::nullopt},
      {"one", {"quorvane_session=abc"}, "abc"},
      {"among others", {"a=1; quorvane_session=abc; b=2"}, "abc"},
      {"first of two", {"quorvane_session=one", "quorvane_session=two"}, "one"},
      {"quoted", {"quorvane_session=\"abc\""}, "abc"},
      {"invalid value skipped",
       {"quorvane_session=a\\b; quorvane_session=ok"},
       "ok"},
      {"name must match exactly", {"Quorvane_session=abc"}, std::nullopt},
      {"empty value", {"quorvane_session="}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    http::Request r;
    // Each string becomes a Cookie header of its own, so "first of two" covers the order across
    // headers, not just within one.
    for (const char* h : c.headers) r.headers.Add("Cookie", h);
    EXPECT_EQ(RequestCookie(r, kSessionCookie), c.want);
  }
}

}  // namespace
}  // namespace quorvane::server
