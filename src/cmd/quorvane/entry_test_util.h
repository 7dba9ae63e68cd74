#pragma once

// Helpers of the entry's tests: a logger whose records the test reads, a
// free loopback port, the built program run as a child process, and the
// service run in-process with the management API as the console uses it.

#include <map>
#include <thread>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/context.h"
#include "src/base/json/value.h"
#include "src/base/log.h"
#include "src/base/mutex.h"
#include "src/cmd/quorvane/entry.h"
#include "src/testing/http_client.h"
#include "src/testing/process.h"
#include "src/testing/temp_dir.h"

namespace quorvane::cmd::quorvane {

// Collects every record of its logger.
class CapturedLog {
 public:
  CapturedLog();
  const base::Logger& logger() const { return logger_; }

  std::string Text() const QV_EXCLUDES(mu_);
  bool Has(std::string_view part) const QV_EXCLUDES(mu_);
  void Clear() QV_EXCLUDES(mu_);
  // Waits up to a minute for a record holding `part`; false on time-out.
  bool WaitFor(std::string_view part) const QV_EXCLUDES(mu_);

 private:
  mutable base::Mutex mu_;
  mutable base::CondVar changed_;
  std::string text_ QV_GUARDED_BY(mu_);
  base::Logger logger_;
};

using testing::FreePort;

// The built `quorvane` program (or another program) as a child process.
class Child : public testing::Process {
 public:
  using testing::Process::Process;
  Child(const std::vector<std::string>& args,
        const std::map<std::string, std::string>& env = {})
      : Process(QUORVANE_PROGRAM, args, env) {}
};

// The administrator password of the in-process service.
inline constexpr char kTestPassword[] = "correct horse battery";

// The whole service run in-process on fresh loopback ports, with its data
// under `data_dir`; stopped and joined when the object goes away.
class InProcessService {
 public:
  // `pubsub_url`: the Pub/Sub root of a fake, else the service's own.
  explicit InProcessService(const std::string& data_dir,
                            std::string pubsub_url = "");
  ~InProcessService();
  InProcessService(const InProcessService&) = delete;
  InProcessService& operator=(const InProcessService&) = delete;

  // Waits up to a minute until the service says it has started.
  bool WaitStarted() const { return log_.WaitFor("Tarnlet started"); }
  const Options& options() const { return options_; }
  const CapturedLog& log() const { return log_; }

 private:
  Options options_;
  CapturedLog log_;
  base::CancelFunc stop_;
  std::thread thread_;
};

// The management API as the console uses it: a login session, its CSRF
// token on writes.
class Console {
 public:
  explicit Console(const std::string& address) : http_("http://" + address) {}

  bool Login();
  testing::HttpResponse Call(std::string method, std::string target,
                             std::string body = "") const;
  // Expects 200 and answers the body parsed.
  base::json::Value Ok(std::string method, std::string target,
                       std::string body = "") const;

 private:
  testing::HttpClient http_;
  std::string cookie_;
  std::string csrf_;
};

}  // namespace quorvane::cmd::quorvane
