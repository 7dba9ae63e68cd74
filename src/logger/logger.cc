/*
 * Turns a log call into one tab-separated line and decides where such lines go. Registry::Init
 * picks a sink from the settings and puts it, with a threshold and a clock, into a core that the
 * root logger and the loggers named from it share. Until a root exists, Slogger hands out loggers
 * on standard output, and those keep that target afterwards, so Init has to run before packages
 * take their loggers. Logger::Write dereferences the core without a check and relies on Enabled
 * having been tested by its caller.
 */
#include "src/logger/logger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "src/base/env.h"
#include "src/base/strings.h"
#include "src/base/url.h"
#include "src/logger/rotate.h"
#include "src/logger/sinks.h"

namespace quorvane::logger {

namespace {

constexpr std::string_view kNullDevice = "/dev/null";

// "funcs/keyops.cc:88": the file's last directory, the file, the line.
void AppendCaller(std::string* out, const Caller& where) {
  std::string_view file = where.file;
  // For "src/logger/rotate.cc" the last slash is at 10 and the one before at 3, so four characters
  // go and "logger/rotate.cc" stays. A path with fewer than two slashes is kept whole.
  const size_t last = file.rfind('/');
  if (last != std::string_view::npos && last > 0) {
    const size_t prev = file.rfind('/', last - 1);
    if (prev != std::string_view::npos) file.remove_prefix(prev + 1);
  }
  out->append(file);
  out->push_back(':');
  out->append(std::to_string(where.line));
}

}  // namespace

Level ParseLevel(std::string_view text) {
  const std::string lower = base::ToLower(text);
  if (lower == "info") return Level::kInfo;
  if (lower == "warn") return Level::kWarn;
  if (lower == "error") return Level::kError;
  if (lower == "dpanic") return Level::kDPanic;
  if (lower == "panic") return Level::kPanic;
  if (lower == "fatal") return Level::kFatal;
  return Level::kDebug;
}

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kDebug:
      return "DEBUG";
    case Level::kInfo:
      return "INFO";
    case Level::kWarn:
      return "WARN";
    case Level::kError:
      return "ERROR";
    case Level::kDPanic:
      return "DPANIC";
    case Level::kPanic:
      return "PANIC";
    case Level::kFatal:
      return "FATAL";
  }
  // Reached only when a Level holds a value outside the enumerators, such as one made by a cast.
  return "DEBUG";
}

std::string FormatTime(base::Clock::WallTime t) {
  // floor rounds towards the past, so the milliseconds stay between 0 and 999 even before the
  // epoch: -0.250 s becomes second -1 plus 750 ms.
  const auto floor = std::chrono::floor<std::chrono::seconds>(t);
  const auto milli = static_cast<int>(
      std::chrono::duration_cast<std::chrono::milliseconds>(t - floor).count());
  const time_t secs = std::chrono::system_clock::to_time_t(floor);
  tm local{};
  localtime_r(&secs, &local);
  char buf[48];
  int n = std::snprintf(buf, sizeof(buf), "%04d-%02d-%02dT%02d:%02d:%02d.%03d",
                        local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                        local.tm_hour, local.tm_min, local.tm_sec, milli);
  std::string out(buf, static_cast<size_t>(n));
  const long offset = local.tm_gmtoff;  // NOLINT: the libc field's type.
  if (offset == 0) {
    out.push_back('Z');
  } else {
    // The sign is printed separately, so the division works on a positive number: 19800 seconds
    // give 5 hours and 1800 left over, which is 30 minutes, hence "+0530".
    const long abs = offset < 0 ? -offset : offset;  // NOLINT
    std::snprintf(buf, sizeof(buf), "%c%02ld%02ld", offset < 0 ? '-' : '+',
                  abs / 3600, (abs % 3600) / 60);
    out.append(buf);
  }
  return out;
}

void Logger::Write(Level level, const Caller& where,
                   std::string_view msg) const {
  const Core& core = *core_;
  // Read once, so that a record and the report of its failed write carry the same time.
  const base::Clock::WallTime now = core.clock->WallNow();
  std::string line = FormatTime(now);
  line.push_back('\t');
  line.append(LevelName(level));
  if (!name_.empty()) {
    line.push_back('\t');
    line.append(name_);
  }
  line.push_back('\t');
  AppendCaller(&line, where);
  line.push_back('\t');
  line.append(msg);
  line.push_back('\n');
  base::Error err = core.sink->Write(line);
  if (!err.ok() && core.error_sink != nullptr) {
    (void)core.error_sink->Write(FormatTime(now) +
                                 " write error: " + err.message() + "\n");
  }
}

Settings SettingsFromEnv() {
  Settings s;
  // An unset variable leaves the optional empty, while one set to nothing gives an empty string;
  // Init treats the two alike.
  if (const char* path = std::getenv("LOGGER_PATH")) s.path = path;
  if (const char* level = std::getenv("LOGGER_LEVEL")) s.level = level;
  return s;
}

Registry::Registry(Options options) : options_(std::move(options)) {
  // The defaults are filled in before the core copies them. The clock is held as a bare pointer
  // and must outlive the registry and its loggers.
  if (options_.clock == nullptr) options_.clock = &base::SystemClock();
  if (options_.stdout_sink == nullptr) options_.stdout_sink = StdoutSink();
  if (options_.stderr_sink == nullptr) options_.stderr_sink = StderrSink();
  auto core = std::make_shared<Logger::Core>();
  core->sink = options_.stdout_sink;
  core->threshold = Level::kDebug;
  core->clock = options_.clock;
  stdout_logger_ = Logger(std::move(core), "");
}

namespace {

// A missing log file is created, empty, with its directories, before the
// first record.
base::Error CreateLogFile(const std::string& path) {
  struct stat st {};
  // An existing file keeps its contents. Any failure of stat counts as missing, and the steps
  // below then report the cause.
  if (::stat(path.c_str(), &st) == 0) return base::Error();
  if (base::Error err =
          base::Env::Default()->MkdirAll(base::DirName(path), 0700);
      !err.ok()) {
    return base::Error::Wrap("MkdirAll(" + path + "): " + err.message(), err);
  }
  int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    base::Error err = base::PathError("open", path, errno);
    return base::Error::Wrap("WriteFile(" + path + "): " + err.message(), err);
  }
  ::close(fd);
  return base::Error();
}

}  // namespace

base::Error Registry::Init(const Settings& settings) {
  // Without a path, or with an empty one, records stay on standard output.
  if (!settings.path.has_value() || settings.path->empty()) {
    return base::Error();
  }
  std::string path = *settings.path;
  // Replaced before the path is used, so that no file called "nul" appears in the working
  // directory.
  if (path == "nul") path = std::string(kNullDevice);
  auto core = std::make_shared<Logger::Core>();
  core->threshold = ParseLevel(settings.level.value_or("debug"));
  core->clock = options_.clock;

  base::MutexLock lock(&mu_);
  // Tested under the lock, so of two concurrent calls one sets the root. The later call returns
  // success before its path is parsed or a file is made.
  if (root_.has_value()) return base::Error();
  // File names pass through the URL reader too, so a bad escape such as "a%zz.log" fails here.
  base::Result<base::URL> url = base::ParseURL(path);
  if (!url.ok()) return url.error();
  if (url->scheme == "tcp" || url->scheme == "udp") {
    core->sink = std::make_shared<RemoteEndpoint>(url->scheme, url->host,
                                                  *options_.clock);
    core->error_sink = options_.stderr_sink;
  } else {
    if (base::Error err = CreateLogFile(path); !err.ok()) return err;
    if (path != kNullDevice) {
      core->sink = std::make_shared<RotatingFile>(path, *options_.clock);
      core->error_sink = options_.stderr_sink;
    } else {
      // A RotatingFile counts the bytes it writes and at its limit would try to rename the device,
      // so the null device gets a different sink. Its error_sink stays null.
      base::Result<std::shared_ptr<Sink>> sink = OpenFileSink(path);
      if (!sink.ok()) return sink.error();
      core->sink = std::move(sink).value();
    }
  }
  // Set last, so an error return above leaves no root and Init can be tried again.
  root_ = Logger(std::move(core), "");
  return base::Error();
}

std::shared_ptr<const Logger> Registry::Slogger(std::string_view name,
                                                int skip) {
  base::MutexLock lock(&mu_);
  if (!root_.has_value()) {
    // Not cached, since a cached standard-output logger would still be returned after Init had set
    // a root.
    return std::make_shared<const Logger>(
        stdout_logger_.Named(std::string(name)));
  }
  // Name "pl-funcs" with skip 1 gives the key "pl-funcs|skip=1".
  const std::string key = std::string(name) + "|skip=" + std::to_string(skip);
  auto it = cache_.find(key);
  if (it == cache_.end()) {
    it = cache_
             .emplace(key, std::make_shared<const Logger>(
                               root_->Named(std::string(name))))
             .first;
  }
  return it->second;
}

bool Registry::HasRoot() const {
  base::MutexLock lock(&mu_);
  return root_.has_value();
}

Registry& DefaultRegistry() {
  // Allocated once and not deleted, so loggers still work while other static objects are destroyed
  // at exit.
  static Registry* const registry = new Registry();
  return *registry;
}

base::Error Init() { return DefaultRegistry().Init(SettingsFromEnv()); }

std::shared_ptr<const Logger> Slogger(std::string_view name, int skip) {
  return DefaultRegistry().Slogger(name, skip);
}

}  // namespace quorvane::logger
