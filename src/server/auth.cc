/*
 * Opens, checks and ends administrator sessions kept in a map from cookie value to CSRF token and
 * expiry. A login passes the attempt limiter, takes a hashing slot, compares the password and only
 * then adds a session; a password change runs the same gates, writes the store and empties the
 * map. Both read the hash under the lock, work without it, then lock again and compare the hash
 * before changing anything, so a concurrent change is noticed.
 */
#include "src/server/auth.h"

#include <chrono>
#include <utility>

#include "src/base/json_writer.h"
#include "src/server/body.h"
#include "src/store/facets.h"

namespace quorvane::server {

namespace {

struct LoginBody {
  std::string password;
};

struct PasswordBody {
  std::string current_password;
  std::string new_password;
  std::string confirm_password;
};

// Member names match without regard to case, so "PASSWORD" fills the field as well.
inline constexpr auto kLoginBodyJson = base::json::Record<LoginBody>(
    "loginRequest", "server.loginRequest", base::json::Case::kFold,
    base::json::Field("password", &LoginBody::password));
// The unnamed pointer only selects the overload by type; it is never read.
constexpr const auto& JsonRecordOf(const LoginBody*) { return kLoginBodyJson; }

inline constexpr auto kPasswordBodyJson = base::json::Record<PasswordBody>(
    "passwordRequest", "server.passwordRequest", base::json::Case::kFold,
    base::json::Field("current_password", &PasswordBody::current_password),
    base::json::Field("new_password", &PasswordBody::new_password),
    base::json::Field("confirm_password", &PasswordBody::confirm_password));
constexpr const auto& JsonRecordOf(const PasswordBody*) {
  return kPasswordBodyJson;
}

void WriteCsrf(http::Response& w, std::string_view csrf) {
  WriteTextMember(w, "csrf", csrf);
}

// Accepts 0x20 to 0x7e except the quote, semicolon and backslash. Bytes from 0x80 up fail whether
// char is signed (negative, below 0x20) or unsigned (above 0x7e).
bool ValidCookieValueByte(char c) {
  return c >= 0x20 && c < 0x7f && c != '"' && c != ';' && c != '\\';
}

// The result is a view into the caller's text, so it must not outlive that text.
std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) {
    s.remove_suffix(1);
  }
  return s;
}

}  // namespace

std::string ClientIP(const http::Request& r) {
  std::string_view addr = r.remote_addr;
  if (!addr.empty() && addr.front() == '[') {
    const size_t close = addr.find("]:");
    if (close != std::string_view::npos) {
      return std::string(addr.substr(1, close - 1));
    }
    return std::string(addr);
  }
  const size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos ||
      addr.substr(0, colon).find(':') != std::string_view::npos) {
    return std::string(addr);
  }
  return std::string(addr.substr(0, colon));
}

std::optional<std::string> RequestCookie(const http::Request& r,
                                         std::string_view name) {
  for (std::string_view line : r.headers.Values("Cookie")) {
    while (!line.empty()) {
      const size_t semi = line.find(';');
      std::string_view part = TrimBlanks(line.substr(0, semi));
      // Advance before any continue below; otherwise a cookie of another name would be examined
      // forever.
      line = semi == std::string_view::npos ? std::string_view()
                                            : line.substr(semi + 1);
      const size_t eq = part.find('=');
      if (eq == std::string_view::npos || part.substr(0, eq) != name) continue;
      std::string_view value = part.substr(eq + 1);
      // Drops one surrounding pair of quotes. A lone quote is too short for this and is then
      // rejected as an invalid byte.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
      }
      bool valid = true;
      for (char c : value) valid = valid && ValidCookieValueByte(c);
      // An invalid value does not end the search; a later cookie of the same name may still be
      // returned.
      if (valid) return std::string(value);
    }
  }
  return std::nullopt;
}

// The clock is kept by reference and must outlive this object.
Auth::Auth(std::string hash, int64_t session_minutes, const base::Clock& clock,
           RandomSource random, int hash_slots)
    : clock_(clock),
      random_(std::move(random)),
      hash_slots_(hash_slots),
      hash_(std::move(hash)),
      session_minutes_(session_minutes) {}

void Auth::SetCookie(const http::Request& r, http::Response& w,
                     std::string_view id, int64_t max_age) const {
  std::string cookie(kSessionCookie);
  cookie += "=";
  cookie += id;
  cookie += "; Path=/; Max-Age=" + std::to_string(max_age) + "; HttpOnly";
  // Browsers generally refuse a Secure cookie that arrives over plain HTTP, so the attribute
  // depends on the connection.
  if (r.tls) cookie += "; Secure";
  cookie += "; SameSite=Strict";
  w.headers().Add("Set-Cookie", std::move(cookie));
}

bool Auth::AllowAttempt(std::string_view key) {
  base::MutexLock l(&mu_);
  const base::Clock::MonoTime now = clock_.MonoNow();
  // Copied before the map is touched, so neither the overwrite nor the clearing below changes the
  // answer for this call.
  std::optional<base::Clock::MonoTime> last;
  if (auto it = attempts_.find(key); it != attempts_.end()) {
    last = it->second;
    it->second = now;
  } else {
    attempts_.emplace(std::string(key), now);
  }
  // The clearing also drops the key just recorded, so its next attempt counts as a first one.
  if (attempts_.size() > kMaxAttemptKeys) attempts_.clear();
  return !last || now - *last >= std::chrono::seconds(1);
}

bool Auth::AttemptDue(std::string_view key) const {
  base::MutexLock l(&mu_);
  auto it = attempts_.find(key);
  return it == attempts_.end() ||
         clock_.MonoNow() - it->second >= std::chrono::seconds(1);
}

void Auth::Login(http::Request& r, http::Response& w) {
  if (!AllowAttempt("login:" + ClientIP(r))) {
    http::WriteError(w, "请稍后重试", 429);
    return;
  }
  std::string hash;
  {
    base::MutexLock l(&mu_);
    hash = hash_;
  }
  LoginBody body;
  // An unreadable body gets the same answer as a wrong password.
  if (!ReadBodyPrefix(r, kMaxAuthBodyBytes, /*strict=*/false, &body).ok()) {
    http::WriteError(w, "密码错误", 401);
    return;
  }
  // The slot stays taken until the lease goes out of scope when the function returns.
  HashSlots::Lease slot = hash_slots_.TryTake();
  if (!slot) {
    http::WriteError(w, "请稍后重试", 429);
    return;
  }
  if (!PasswordMatches(hash, body.password)) {
    http::WriteError(w, "密码错误", 401);
    return;
  }
  base::Result<std::string> id = NewID(random_);
  // A failed id passes its error on to csrf, so the single check below covers both, and *id holds
  // a value from there on.
  base::Result<std::string> csrf =
      id.ok() ? NewID(random_) : base::Result<std::string>(id.error());
  if (!csrf.ok()) {
    http::WriteError(w, "无法创建会话，请稍后重试", 500);
    return;
  }
  int64_t minutes = 0;
  {
    base::MutexLock l(&mu_);
    // A password change may have finished during the comparison. Without this check, the old
    // password would open a session after that change had ended them all.
    if (hash_ != hash) {
      http::WriteError(w, "密码已更新，请重新登录", 401);
      return;
    }
    const base::Clock::MonoTime now = clock_.MonoNow();
    // A session whose expiry equals now is kept, in line with SessionCsrf. Expired entries go
    // first, so only live ones count towards the limit.
    std::erase_if(sessions_, [&](const auto& entry) {
      return entry.second.expires < now;
    });
    if (sessions_.size() >= kMaxSessions) sessions_.clear();
    // Read once, so the server's expiry and the cookie agree: 480 minutes give a Max-Age of 28800
    // seconds.
    minutes = session_minutes_;
    sessions_[*id] = Session{*csrf, now + std::chrono::minutes(minutes)};
  }
  SetCookie(r, w, *id, minutes * 60);
  WriteCsrf(w, *csrf);
}

// With no cookie or an unknown session the reply carries an empty token, not an error.
void Auth::Current(http::Request& r, http::Response& w) {
  std::string csrf;
  if (std::optional<std::string> id = RequestCookie(r, kSessionCookie)) {
    base::MutexLock l(&mu_);
    if (auto it = sessions_.find(*id); it != sessions_.end()) {
      csrf = it->second.csrf;
    }
  }
  WriteCsrf(w, csrf);
}

// Succeeds even when no session matches, and expires the browser's cookie in either case.
void Auth::Logout(http::Request& r, http::Response& w) {
  if (std::optional<std::string> id = RequestCookie(r, kSessionCookie)) {
    base::MutexLock l(&mu_);
    if (auto it = sessions_.find(*id); it != sessions_.end()) {
      sessions_.erase(it);
    }
  }
  SetCookie(r, w, "", 0);
  WriteOk(w);
}

void Auth::ChangePassword(http::Request& r, http::Response& w,
                          store::Configuration& st) {
  PasswordBody body;
  if (!ReadBodyPrefix(r, kMaxAuthBodyBytes, /*strict=*/true, &body).ok()) {
    http::WriteError(w, kBadRequestBody, 400);
    return;
  }
  // Body, rule and confirmation errors are answered before the limiter, so a mistyped form uses up
  // no attempt.
  if (base::Error rule = CheckPasswordRules(body.new_password); !rule.ok()) {
    http::WriteError(w, rule.message(), 400);
    return;
  }
  if (body.new_password != body.confirm_password) {
    http::WriteError(w, "两次输入的新密码不一致", 400);
    return;
  }
  if (!AllowAttempt("password:" + ClientIP(r))) {
    http::WriteError(w, "请稍后重试", 429);
    return;
  }
  std::optional<std::string> id = RequestCookie(r, kSessionCookie);
  if (!id) {
    http::WriteError(w, "请先登录", 401);
    return;
  }
  // Whether the session is still open, and with it the hash it was opened
  // under (a password change ends every session).
  auto session_open = [&]() QV_REQUIRES(mu_) {
    auto it = sessions_.find(*id);
    return it != sessions_.end() && it->second.expires >= clock_.MonoNow();
  };
  std::string current;
  {
    base::MutexLock l(&mu_);
    if (!session_open()) {
      http::WriteError(w, "会话已过期", 401);
      return;
    }
    current = hash_;
  }
  HashSlots::Lease slot = hash_slots_.TryTake();
  if (!slot) {
    http::WriteError(w, "请稍后重试", 429);
    return;
  }
  if (!PasswordMatches(current, body.current_password)) {
    http::WriteError(w, "当前密码不正确", 400);
    return;
  }
  // The current password has just been verified, so comparing the plain texts is enough to detect
  // an unchanged one.
  if (body.new_password == body.current_password) {
    http::WriteError(w, "新密码不能与当前密码相同", 400);
    return;
  }
  base::Result<std::string> hash = HashPassword(body.new_password);
  if (!hash.ok()) {
    http::WriteError(w, "无法更新密码，请稍后重试", 500);
    return;
  }
  base::MutexLock l(&mu_);
  // While the hashes ran, the session may have expired or been logged out, or another change may
  // have replaced the hash. The lock is then held to the end, so no login can slip between the
  // store write and the clearing.
  if (!session_open() || hash_ != current) {
    http::WriteError(w, "会话已过期", 401);
    return;
  }
  // The store is written before memory changes: on failure the old password and all sessions
  // remain in force.
  if (!st.SetSetting(kAdminHashKey, *hash).ok()) {
    http::WriteError(w, "密码保存失败，请稍后重试", 503);
    return;
  }
  hash_ = std::move(*hash);
  sessions_.clear();
  SetCookie(r, w, "", 0);
  WriteOk(w);
}

// An expired session is refused but stays in the map; the next successful login removes it.
std::optional<std::string> Auth::SessionCsrf(std::string_view id) const {
  base::MutexLock l(&mu_);
  auto it = sessions_.find(id);
  if (it == sessions_.end() || clock_.MonoNow() > it->second.expires) {
    return std::nullopt;
  }
  return it->second.csrf;
}

int64_t Auth::session_minutes() const {
  base::MutexLock l(&mu_);
  return session_minutes_;
}

// save runs with mu_ held, so it must not call back into methods that take the lock. Open sessions
// keep the expiry computed at their login.
base::Error Auth::SetSessionMinutes(int64_t minutes,
                                    const std::function<base::Error()>& save) {
  base::MutexLock l(&mu_);
  QV_RETURN_IF_ERROR(save());
  session_minutes_ = minutes;
  return base::Error();
}

}  // namespace quorvane::server
