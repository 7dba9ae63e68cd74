#pragma once

// The administrator's password: its rules, bcrypt hashing at cost 10 and
// comparison, and the identifiers of sessions, CSRF tokens and API keys.
//
// Thread-safety: all functions are safe from any thread.

#include <atomic>
#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "src/base/crypto.h"
#include "src/base/error.h"
#include "src/base/result.h"

namespace quorvane::server {

inline constexpr base::ErrorSentinel ErrPasswordTooShort{
    "密码至少需要 12 个字符"};
inline constexpr base::ErrorSentinel ErrPasswordTooLong{
    "密码过长，请缩短（英文最多 72 个字符）"};

// At least 12 characters (code points; a byte that is not valid UTF-8
// counts as one) and at most 72 bytes; the short rule is tested first.
base::Error CheckPasswordRules(std::string_view password);

// The cost of every hash made here.
inline constexpr int kBcryptCost = 10;

// The bcrypt hash of `password` in its standard text form ("$2b$10$...").
// A password holding a NUL byte is refused: the hash would cover only the
// text before it.
base::Result<std::string> HashPassword(std::string_view password);

// Whether `password` matches `hash`, compared in constant time.
bool PasswordMatches(std::string_view hash, std::string_view password);

// Hashes and comparisons that may run at once by default.
inline constexpr int kHashSlots = 2;

// Bounds the bcrypt runs (tens of milliseconds of a core each) in progress
// at once, so that a flood of logins takes neither the cores nor the
// handler threads that everything else needs: a caller that finds every
// slot taken is refused at once rather than queued.
//
// Thread-safety: safe for concurrent use.
class HashSlots {
 public:
  explicit HashSlots(int slots = kHashSlots) : free_(slots) {}
  HashSlots(const HashSlots&) = delete;
  HashSlots& operator=(const HashSlots&) = delete;

  // A slot held until destroyed; false when none was free.
  class Lease {
   public:
    Lease(Lease&& other) noexcept : slots_(std::exchange(other.slots_, {})) {}
    Lease& operator=(Lease&&) = delete;
    ~Lease() {
      if (slots_ != nullptr) slots_->free_.fetch_add(1);
    }
    explicit operator bool() const { return slots_ != nullptr; }

   private:
    friend class HashSlots;
    explicit Lease(HashSlots* slots) : slots_(slots) {}
    HashSlots* slots_;
  };

  Lease TryTake() {
    int n = free_.load();
    while (n > 0) {
      if (free_.compare_exchange_weak(n, n - 1)) return Lease(this);
    }
    return Lease(nullptr);
  }

 private:
  std::atomic<int> free_;
};

// The cost recorded in a bcrypt hash, or -1.
int BcryptCost(std::string_view hash);

// Fills `out` from a secure random source, wholly or not at all.
using RandomSource = std::function<base::Error(std::span<unsigned char> out)>;

// The operating system's secure random source (through OpenSSL).
base::Error SecureRandom(std::span<unsigned char> out);

// A fresh identifier: 16 random bytes as 32 lower-case hexadecimal
// characters. Fails, making nothing, when the random source fails.
base::Result<std::string> NewID(const RandomSource& random);

// The server's secrets are digested and compared as every package does it;
// its files call these by their short names.
using base::ConstantTimeEqual;
using base::Sha256Hex;

// Code points of UTF-8 text; a byte that is not valid UTF-8 counts as one.
size_t RuneCount(std::string_view s);

}  // namespace quorvane::server
