/*
 * Builds each log record as one text line and hands it to an output. Log checks the level, formats
 * into a local string without a lock, and locks only to call the output. A root logger and its
 * descendants share one Sink, hence the same level, clock and output, while name and preset text
 * belong to each logger. LogThrottle stands apart, with its own map and lock, and tells a caller
 * whether to log at all.
 */
#include "src/base/log.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <ctime>

#include "src/base/clock.h"
#include "src/base/mutex.h"
#include "src/base/strconv.h"
#include "src/base/utf8.h"

namespace quorvane::base {

namespace {

// True for runes other than ASCII that Go's unicode.IsSpace accepts.
bool IsUnicodeSpace(char32_t r) {
  return r == 0x85 || r == 0xA0 || r == 0x1680 ||
         (r >= 0x2000 && r <= 0x200A) || r == 0x2028 || r == 0x2029 ||
         r == 0x202F || r == 0x205F || r == 0x3000;
}

// Whether a key or value must be quoted to keep the line parseable: empty,
// or holding a space, '=', '"', a control character, invalid UTF-8 or a
// non-printable rune. A backslash alone does not force quoting.
bool NeedsQuoting(std::string_view s) {
  if (s.empty()) return true;
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (b == ' ' || b == '=' || b == '"' || b < 0x20 || b == 0x7F) {
        return true;
      }
      ++i;
      continue;
    }
    const DecodedRune dr = DecodeRune(s.substr(i));
    // Width 1 marks a byte that could not be decoded; the same rune with a larger width was really
    // in the text.
    if ((dr.rune == kRuneError && dr.width == 1) || IsUnicodeSpace(dr.rune) ||
        !IsPrint(dr.rune)) {
      return true;
    }
    i += dr.width;
  }
  return false;
}

void AppendText(std::string* out, std::string_view s) {
  if (NeedsQuoting(s)) {
    AppendQuote(out, s);
  } else {
    out->append(s);
  }
}

void AppendTime(std::string* out, Clock::WallTime t) {
  const int64_t ms_total = UnixMillis(t);
  // Floor division, so that times before 1970 still get 0..999 ms.
  int64_t secs = ms_total / 1000;
  // For -1 ms, / gives 0 and % gives -1; the correction turns that into second -1 and 999 ms,
  // 1969-12-31T23:59:59.999Z.
  int64_t ms = ms_total % 1000;
  if (ms < 0) {
    ms += 1000;
    --secs;
  }
  const std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  // gmtime_r fills the local tm; gmtime's shared buffer would not do, since threads format at the
  // same time.
  gmtime_r(&tt, &tm);
  char buf[40];
  const size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  out->append(buf, n);
  char frac[8];
  frac[0] = '.';
  frac[1] = static_cast<char>('0' + ms / 100);
  frac[2] = static_cast<char>('0' + ms / 10 % 10);
  frac[3] = static_cast<char>('0' + ms % 10);
  frac[4] = 'Z';
  out->append(frac, 5);
}

void WriteStderr(std::string_view line) {
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    // write may take only part of the line, so the loop goes on from where it stopped; a call
    // interrupted by a signal is repeated.
    const ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // Nowhere left to report it.
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace

std::string_view LogLevelName(LogLevel level) {
  switch (level) {
    case LogLevel::kDebug:
      return "DEBUG";
    case LogLevel::kInfo:
      return "INFO";
    case LogLevel::kWarn:
      return "WARN";
    case LogLevel::kError:
      return "ERROR";
  }
  // Reached for a value cast from an int that is none of the four levels.
  return "INFO";
}

// The leading space lets attributes be chained onto a line or a preset without further separators.
// Only the key, strings and error texts go through quoting.
void LogAttr::AppendTo(std::string* out) const {
  out->push_back(' ');
  AppendText(out, key_);
  out->push_back('=');
  switch (kind_) {
    case Kind::kString:
      AppendText(out, str_);
      return;
    case Kind::kBool:
      out->append(u_ != 0 ? "true" : "false");
      return;
    case Kind::kInt:
      out->append(FormatInt(i_));
      return;
    case Kind::kUint:
      out->append(FormatUint(u_));
      return;
    case Kind::kDouble:
      AppendFloat(out, d_, 'g', -1);
      return;
    case Kind::kError:
      AppendText(out, err_->ok() ? std::string_view("<nil>")
                                 : std::string_view(err_->message()));
      return;
  }
}

struct Logger::Sink {
  std::atomic<int> level;
  const Clock* clock;
  Mutex mu;
  // Written to under `mu`, one whole line at a time.
  Output out QV_GUARDED_BY(mu);
};

Logger::Logger(LogLevel level, Output out, const Clock* clock)
    : sink_(std::make_shared<Sink>()) {
  // Relaxed order is enough because the level guards no other data; another thread may just see a
  // change a little late.
  sink_->level.store(static_cast<int>(level), std::memory_order_relaxed);
  {
    MutexLock lock(&sink_->mu);
    sink_->out = out ? std::move(out) : Output(WriteStderr);
  }
  sink_->clock = clock != nullptr ? clock : &SystemClock();
}

Logger Logger::Named(std::string_view name) const {
  std::string full = name_;
  // A dot goes only between two non-empty names: "a" and "b" give "a.b", while an empty name
  // leaves "a" as it is.
  if (!full.empty() && !name.empty()) full.push_back('.');
  full.append(name);
  return Logger(sink_, std::move(full), preset_);
}

Logger Logger::With(std::initializer_list<LogAttr> attrs) const {
  std::string preset = preset_;
  // Formatted at once, because attributes only refer to the caller's data, which may be gone when
  // the child logs. The parent's attributes stay in front, and a repeated key appears twice.
  for (const LogAttr& a : attrs) a.AppendTo(&preset);
  return Logger(sink_, name_, std::move(preset));
}

void Logger::SetLevel(LogLevel level) const {
  sink_->level.store(static_cast<int>(level), std::memory_order_relaxed);
}

LogLevel Logger::level() const {
  return static_cast<LogLevel>(sink_->level.load(std::memory_order_relaxed));
}

bool Logger::Enabled(LogLevel level) const {
  return static_cast<int>(level) >=
         sink_->level.load(std::memory_order_relaxed);
}

void Logger::Log(LogLevel level, std::string_view msg,
                 std::initializer_list<LogAttr> attrs) const {
  if (!Enabled(level)) return;
  std::string line;
  line.reserve(96 + msg.size() + preset_.size());
  line.append("time=");
  // The time is read before the lock is taken, so lines from different threads may come out
  // slightly out of time order.
  AppendTime(&line, sink_->clock->WallNow());
  line.append(" level=").append(LogLevelName(level));
  line.append(" msg=");
  AppendText(&line, msg);
  if (!name_.empty()) {
    line.append(" logger=");
    AppendText(&line, name_);
  }
  line.append(preset_);
  for (const LogAttr& a : attrs) a.AppendTo(&line);
  line.push_back('\n');
  // Held while the output runs, so a slow output delays other threads logging to the same sink.
  MutexLock lock(&sink_->mu);
  sink_->out(line);
}

const Logger& DefaultLogger() {
  static const Logger* logger = new Logger();  // Usable during exit.
  return *logger;
}

LogThrottle::LogThrottle(Clock::Duration interval, const Clock* clock,
                         size_t max_keys)
    : interval_(interval),
      clock_(clock != nullptr ? *clock : SystemClock()),
      max_keys_(max_keys < 1 ? 1 : max_keys) {}

// With a one-second interval, calls for one key at 0, 0.3, 0.6 and 1.0 s return 0, nullopt,
// nullopt and 2. The interval runs from the last record let through, not the last one held back,
// so a steady stream still gets a line per interval.
std::optional<uint64_t> LogThrottle::Admit(std::string_view key) {
  const Clock::MonoTime now = clock_.MonoNow();
  MutexLock lock(&mu_);
  auto it = entries_.find(std::string(key));
  if (it != entries_.end()) {
    Entry& e = it->second;
    if (now - e.last < interval_) {
      ++e.held;
      return std::nullopt;
    }
    const uint64_t held = e.held;
    e = Entry{now, 0};
    return held;
  }
  // Only a new key gets here, so known keys never cause eviction. A forgotten key loses its held
  // count, and its next call returns 0.
  if (entries_.size() >= max_keys_) {
    // Keys quiet for a whole interval would be let through anyway; when
    // every key is recent, start over rather than grow.
    std::erase_if(entries_, [&](const auto& kv) {
      return now - kv.second.last >= interval_;
    });
    if (entries_.size() >= max_keys_) entries_.clear();
  }
  entries_.emplace(std::string(key), Entry{now, 0});
  return 0;
}

}  // namespace quorvane::base
