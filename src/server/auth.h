#pragma once

// The administrator's login sessions: the password hash, the sessions with
// their CSRF tokens and expiry, the attempt limiter of login and password
// change, and the routes of login, session query, logout and password
// change. Sessions live in memory only; a restart ends every one.
//
// Thread-safety: safe for concurrent use; `mu_` guards every member.
// Login and password change compare and hash passwords outside the lock,
// on a copy of the hash, each in one of a few hashing slots (a request that
// finds none free is answered 429 at once); they open the session, or store
// the new hash, only if the hash is still the same.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "src/base/clock.h"
#include "src/base/error.h"
#include "src/base/mutex.h"
#include "src/http/message.h"
#include "src/server/password.h"

namespace quorvane::store {
class Configuration;
}  // namespace quorvane::store

namespace quorvane::server {

inline constexpr std::string_view kSessionCookie = "quorvane_session";
inline constexpr std::string_view kAdminHashKey = "admin_hash";

// Sessions beyond which a login drops them all.
inline constexpr size_t kMaxSessions = 128;
// Limiter keys beyond which the limiter forgets them all.
inline constexpr size_t kMaxAttemptKeys = 4096;
// Largest body of a login or password change.
inline constexpr size_t kMaxAuthBodyBytes = 4096;

// The host part of the request's remote address, or the whole address when
// it has no port.
std::string ClientIP(const http::Request& r);

// The value of the first cookie named `name`, if any.
std::optional<std::string> RequestCookie(const http::Request& r,
                                         std::string_view name);

class Auth {
 public:
  Auth(std::string hash, int64_t session_minutes, const base::Clock& clock,
       RandomSource random, int hash_slots = kHashSlots);

  // POST /api/v1/login (open).
  void Login(http::Request& r, http::Response& w) QV_EXCLUDES(mu_);
  // GET /api/v1/session.
  void Current(http::Request& r, http::Response& w) QV_EXCLUDES(mu_);
  // POST /api/v1/logout.
  void Logout(http::Request& r, http::Response& w) QV_EXCLUDES(mu_);
  // PUT /api/v1/settings/password: stores the new hash in `st`.
  void ChangePassword(http::Request& r, http::Response& w,
                      store::Configuration& st) QV_EXCLUDES(mu_);

  // The session's CSRF token while the session is valid (at the very instant
  // of its expiry too); nullopt for an unknown or expired session.
  std::optional<std::string> SessionCsrf(std::string_view id) const
      QV_EXCLUDES(mu_);

  // Whether an attempt with `key` may go on: at least a second after the
  // previous attempt with that key. Every attempt is recorded, refused ones
  // too.
  bool AllowAttempt(std::string_view key) QV_EXCLUDES(mu_);
  // Whether AllowAttempt(key) would pass now; records nothing.
  bool AttemptDue(std::string_view key) const QV_EXCLUDES(mu_);

  int64_t session_minutes() const QV_EXCLUDES(mu_);
  // Under the lock: runs `save` (the store write of the new lifetime) and,
  // when it succeeds, makes `minutes` the lifetime of new sessions.
  base::Error SetSessionMinutes(int64_t minutes,
                                const std::function<base::Error()>& save)
      QV_EXCLUDES(mu_);

 private:
  struct Session {
    std::string csrf;
    base::Clock::MonoTime expires;
  };

  // Sets the session cookie (`id` empty: the expiring form).
  void SetCookie(const http::Request& r, http::Response& w, std::string_view id,
                 int64_t max_age) const;

  const base::Clock& clock_;
  const RandomSource random_;
  HashSlots hash_slots_;
  mutable base::Mutex mu_;
  std::map<std::string, Session, std::less<>> sessions_ QV_GUARDED_BY(mu_);
  std::map<std::string, base::Clock::MonoTime, std::less<>> attempts_
      QV_GUARDED_BY(mu_);
  std::string hash_ QV_GUARDED_BY(mu_);
  int64_t session_minutes_ QV_GUARDED_BY(mu_);
};

}  // namespace quorvane::server
