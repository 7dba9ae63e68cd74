#pragma once

// The library logger: named, levelled loggers that write one tab-separated
// text line per record, for the pipeline function library and the language
// core's aggregation packages. (The program's own structured records go
// through base::Logger on standard error, not through here.)
//
// A line holds, separated by tabs: the local time with milliseconds and
// zone offset (2024-03-05T14:07:09.120+0800, "Z" for a zero offset), the
// level in capitals, the logger's name, the caller as "dir/file.cc:line",
// and the message:
//
//   2024-03-05T14:07:09.120+0800	DEBUG	pl-funcs
//   funcs/keyops.cc:88 key not found
//
// One process-wide root logger is chosen once, at start-up, from
// LOGGER_PATH and LOGGER_LEVEL (`Init`): a size-rotated file, a "tcp://" or
// "udp://" endpoint, or "nul" / "/dev/null" to discard; without LOGGER_PATH
// (or with it empty) records go to standard output at the debug level.
// Packages take their named logger once, when they start (`Slogger`).
//
// The level is compared before anything is formatted, so a record below the
// threshold costs one comparison (its arguments are still evaluated by the
// caller; pass cheap references, or test `Enabled` first).
//
// Thread-safety: every logger may be used from any thread; each record is
// formatted by the logging thread and handed to its target in one write.
// `Registry` is safe for concurrent use.

#include <fmt/core.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "src/base/clock.h"
#include "src/base/error.h"
#include "src/base/mutex.h"

namespace quorvane::logger {

enum class Level : int {
  kDebug = -1,
  kInfo = 0,
  kWarn = 1,
  kError = 2,
  kDPanic = 3,
  kPanic = 4,
  kFatal = 5,
};

// "debug", "info", "warn", "error", "dpanic", "panic", "fatal" in any letter
// case; any other text, the empty one included, is debug.
Level ParseLevel(std::string_view text);
// "DEBUG", "INFO", "WARN", "ERROR", "DPANIC", "PANIC", "FATAL".
std::string_view LevelName(Level level);

// Where finished lines go.
class Sink {
 public:
  virtual ~Sink() = default;
  // One whole line, newline included, in one write.
  virtual base::Error Write(std::string_view line) = 0;
};

// The time element of a line: local time with milliseconds and the zone
// offset as +hhmm / -hhmm, or Z for a zero offset.
std::string FormatTime(base::Clock::WallTime t);

// The statement that logs: its source file (as the compiler names it) and
// line, taken by default arguments at the call site. (Not
// std::source_location, which the clang that checks thread safety lacks.)
struct Caller {
  const char* file = "";
  int line = 0;
};

// A printf-style template and the statement that logs; made implicitly
// from a string literal, checked against the arguments at compile time.
// The template uses {} placeholders.
template <typename... Args>
struct FormatAt {
  template <typename S>
  requires std::is_convertible_v<const S&, std::string_view>
  consteval FormatAt(  // NOLINT: implicit by design.
      const S& text, const char* file = __builtin_FILE(),
      int line = __builtin_LINE())
      : format(text), loc{file, line} {}

  fmt::format_string<Args...> format;
  Caller loc;
};

class Logger {
 public:
  // What a logger needs besides its name: a target, a threshold, a clock,
  // and whether a failed write is reported on standard error ("<time>
  // write error: <reason>") or dropped silently.
  struct Core {
    std::shared_ptr<Sink> sink;
    Level threshold = Level::kDebug;
    const base::Clock* clock = nullptr;
    std::shared_ptr<Sink> error_sink;  // null: failures dropped
  };

  // A logger that writes nothing.
  Logger() = default;
  Logger(std::shared_ptr<const Core> core, std::string name)
      : core_(std::move(core)), name_(std::move(name)) {}

  bool Enabled(Level level) const {
    return core_ != nullptr && level >= core_->threshold;
  }
  const std::string& name() const { return name_; }
  // The same target and threshold under another name.
  Logger Named(std::string name) const {
    return Logger(core_, std::move(name));
  }

  // A record with the text as its message.
  void Log(Level level, std::string_view msg,
           const char* file = __builtin_FILE(),
           int line = __builtin_LINE()) const {
    if (Enabled(level)) Write(level, Caller{file, line}, msg);
  }
  void Debug(std::string_view msg, const char* file = __builtin_FILE(),
             int line = __builtin_LINE()) const {
    Log(Level::kDebug, msg, file, line);
  }
  void Error(std::string_view msg, const char* file = __builtin_FILE(),
             int line = __builtin_LINE()) const {
    Log(Level::kError, msg, file, line);
  }

  // A record whose message is the template filled with the arguments.
  template <typename... Args>
  void Logf(Level level, FormatAt<std::type_identity_t<Args>...> f,
            Args&&... args) const {
    if (!Enabled(level)) return;
    Write(level, f.loc,
          fmt::vformat(fmt::string_view(f.format),
                       fmt::make_format_args(args...)));
  }
  template <typename... Args>
  void Debugf(FormatAt<std::type_identity_t<Args>...> f, Args&&... args) const {
    Logf(Level::kDebug, f, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void Errorf(FormatAt<std::type_identity_t<Args>...> f, Args&&... args) const {
    Logf(Level::kError, f, std::forward<Args>(args)...);
  }

 private:
  void Write(Level level, const Caller& where, std::string_view msg) const;

  std::shared_ptr<const Core> core_;
  std::string name_;
};

// The environment's choice of root logger.
struct Settings {
  // LOGGER_PATH: absent or empty for standard output; "nul" or "/dev/null"
  // to discard; "tcp://host:port" or "udp://host:port"; else a file name.
  std::optional<std::string> path;
  // LOGGER_LEVEL; absent means debug.
  std::optional<std::string> level;
};

// LOGGER_PATH and LOGGER_LEVEL as the environment has them.
Settings SettingsFromEnv();

// The process-wide loggers: the standard-output logger, the root logger
// (set at most once, never replaced) and the cache of named loggers.
class Registry {
 public:
  struct Options {
    const base::Clock* clock = nullptr;  // the system clock when null
    std::shared_ptr<Sink> stdout_sink;   // standard output when null
    std::shared_ptr<Sink> stderr_sink;   // standard error when null
  };

  Registry() : Registry(Options{}) {}
  explicit Registry(Options options);

  // Sets the root logger from `settings` (start-up): nothing without a
  // path or with an empty one, and nothing when a root logger exists.
  // Errors: an unreadable URL (the URL reader's message), "MkdirAll(<path>):
  // <cause>" and "WriteFile(<path>): <cause>" when a missing log file cannot
  // be created. The process must not start on an error.
  base::Error Init(const Settings& settings) QV_EXCLUDES(mu_);

  // The logger named `name`: the root logger's, kept in a cache so that
  // every request for the same name and skip gets the first one; without a
  // root logger a fresh standard-output logger, not cached. `skip` is part
  // of the cache key only: the caller element always names the statement
  // that logs.
  std::shared_ptr<const Logger> Slogger(std::string_view name, int skip)
      QV_EXCLUDES(mu_);

  bool HasRoot() const QV_EXCLUDES(mu_);

 private:
  Options options_;
  Logger stdout_logger_;
  mutable base::Mutex mu_;
  std::optional<Logger> root_ QV_GUARDED_BY(mu_);
  std::map<std::string, std::shared_ptr<const Logger>, std::less<>> cache_
      QV_GUARDED_BY(mu_);
};

// The process's registry.
Registry& DefaultRegistry();

// Start-up: `DefaultRegistry().Init(SettingsFromEnv())`.
base::Error Init();

// `DefaultRegistry().Slogger(name, skip)`.
std::shared_ptr<const Logger> Slogger(std::string_view name, int skip);

}  // namespace quorvane::logger
