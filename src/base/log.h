#pragma once

// Structured logging: one line per record on standard error,
//
//   time=2024-01-02T03:04:05.678Z level=WARN msg="send failed" logger=dest
//   flow=f1 retries=3 error="dial tcp: connection refused"
//
// (one line): time in UTC with milliseconds, level, message, the logger's
// name when it has one, then the record's attributes in order. Values that
// are empty or hold spaces, '=', quotes, control or non-printable characters
// are written in Go's quoted form.
//
// The level is checked before anything is formatted; attribute values are
// only referenced until then, so a disabled record costs a comparison:
//
//   log.Info("flow started", {{"flow", name}, {"workers", n}});
//   QV_LOG(log, kDebug, "state", {{"dump", Expensive()}});  // not evaluated
//
// Thread-safety: loggers and their derived loggers may be used from any
// thread; each record is written whole.

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <string_view>
#include <type_traits>

#include "src/base/clock.h"
#include "src/base/error.h"
#include "src/base/mutex.h"

namespace quorvane::base {

class Clock;

enum class LogLevel : int { kDebug = -4, kInfo = 0, kWarn = 4, kError = 8 };

// "DEBUG", "INFO", "WARN", "ERROR".
std::string_view LogLevelName(LogLevel level);

// One key=value attribute. Holds references to the caller's data: it is
// meant to live only for the logging call it is passed to.
class LogAttr {
 public:
  LogAttr(std::string_view key, std::string_view v)
      : key_(key), kind_(Kind::kString), str_(v) {}
  LogAttr(std::string_view key, const char* v)
      : LogAttr(key, std::string_view(v)) {}
  LogAttr(std::string_view key, const std::string& v)
      : LogAttr(key, std::string_view(v)) {}
  LogAttr(std::string_view key, bool v)
      : key_(key), kind_(Kind::kBool), u_(v ? 1 : 0) {}
  template <typename T,
            std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>,
                             int> = 0>
  LogAttr(std::string_view key, T v) : key_(key) {
    if constexpr (std::is_signed_v<T>) {
      kind_ = Kind::kInt;
      i_ = v;
    } else {
      kind_ = Kind::kUint;
      u_ = v;
    }
  }
  LogAttr(std::string_view key, double v)
      : key_(key), kind_(Kind::kDouble), d_(v) {}
  // The error's text ("<nil>" for success).
  LogAttr(std::string_view key, const Error& err)
      : key_(key), kind_(Kind::kError), err_(&err) {}

  // Appends ` key=value`.
  void AppendTo(std::string* out) const;

 private:
  enum class Kind { kString, kBool, kInt, kUint, kDouble, kError };
  std::string_view key_;
  Kind kind_ = Kind::kString;
  std::string_view str_;
  union {
    int64_t i_;
    uint64_t u_;
    double d_;
    const Error* err_;
  };
};

class Logger {
 public:
  // Receives each finished record, newline included.
  using Output = std::function<void(std::string_view line)>;

  // A root logger writing records at `level` and above to `out` (standard
  // error when empty), timestamped by `clock` (the system clock when null).
  // REQUIRES: `clock` outlives the logger and all loggers derived from it.
  explicit Logger(LogLevel level = LogLevel::kInfo, Output out = nullptr,
                  const Clock* clock = nullptr);

  // A child writing to the same output with the same level and a name
  // ("parent.child" under a named parent).
  Logger Named(std::string_view name) const;
  // A child that adds `attrs` to every record, after the name.
  Logger With(std::initializer_list<LogAttr> attrs) const;

  // Shared by this logger, its root and all their descendants.
  void SetLevel(LogLevel level) const;
  LogLevel level() const;
  bool Enabled(LogLevel level) const;
  const std::string& name() const { return name_; }

  void Log(LogLevel level, std::string_view msg,
           std::initializer_list<LogAttr> attrs = {}) const;
  void Debug(std::string_view msg,
             std::initializer_list<LogAttr> attrs = {}) const {
    Log(LogLevel::kDebug, msg, attrs);
  }
  void Info(std::string_view msg,
            std::initializer_list<LogAttr> attrs = {}) const {
    Log(LogLevel::kInfo, msg, attrs);
  }
  void Warn(std::string_view msg,
            std::initializer_list<LogAttr> attrs = {}) const {
    Log(LogLevel::kWarn, msg, attrs);
  }
  void Error(std::string_view msg,
             std::initializer_list<LogAttr> attrs = {}) const {
    Log(LogLevel::kError, msg, attrs);
  }

 private:
  struct Sink;
  Logger(std::shared_ptr<Sink> sink, std::string name, std::string preset)
      : sink_(std::move(sink)),
        name_(std::move(name)),
        preset_(std::move(preset)) {}

  std::shared_ptr<Sink> sink_;
  std::string name_;
  std::string preset_;  // Pre-formatted " key=value" of With().
};

// The process logger: standard error, level INFO until changed.
const Logger& DefaultLogger();

// Lets a repeated record through once per interval per key and counts the
// ones held back, so a fault that recurs every few milliseconds writes one
// line per interval that says how often it happened:
//
//   if (auto held = throttle.Admit(flow + "\x1f" + err.message())) {
//     log.Warn("batch failed", {{"flow", flow}, {"suppressed", *held}});
//   }
//
// At most `max_keys` keys are remembered; past that the oldest interval's
// keys are forgotten, which can only let a record through early.
// Thread-safe.
class LogThrottle {
 public:
  explicit LogThrottle(Clock::Duration interval,
                       const Clock* clock = nullptr, size_t max_keys = 4096);

  // The number of records held back for `key` since the last one let
  // through (0 the first time), or nullopt when this one is to be held back.
  std::optional<uint64_t> Admit(std::string_view key);

 private:
  struct Entry {
    Clock::MonoTime last;
    uint64_t held = 0;
  };

  const Clock::Duration interval_;
  const Clock& clock_;
  const size_t max_keys_;
  Mutex mu_;
  std::unordered_map<std::string, Entry> entries_ QV_GUARDED_BY(mu_);
};

}  // namespace quorvane::base

// Logs only when `level` (a LogLevel enumerator name such as kDebug) is
// enabled; the message and attribute expressions are not evaluated
// otherwise.
#define QV_LOG(logger, level, msg, ...)                          \
  do {                                                           \
    const auto& qv_logger_ = (logger);                           \
    if (qv_logger_.Enabled(::quorvane::base::LogLevel::level)) { \
      qv_logger_.Log(::quorvane::base::LogLevel::level,          \
                     msg __VA_OPT__(, ) __VA_ARGS__);            \
    }                                                            \
  } while (0)
