#pragma once

// The write targets of the library logger other than the rotating file:
// a file descriptor (standard output, standard error, an opened file) and
// a TCP or UDP endpoint.
//
// Thread-safety: every sink serialises its writes; any thread may write.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "src/base/clock.h"
#include "src/base/error.h"
#include "src/base/mutex.h"
#include "src/base/result.h"
#include "src/logger/logger.h"

namespace quorvane::logger {

// Writes each line whole to a descriptor, under a lock.
class FdSink final : public Sink {
 public:
  // Takes ownership of `fd` when `owned`.
  FdSink(int fd, bool owned) : fd_(fd), owned_(owned) {}
  ~FdSink() override;
  FdSink(const FdSink&) = delete;
  FdSink& operator=(const FdSink&) = delete;

  base::Error Write(std::string_view line) override QV_EXCLUDES(mu_);

 private:
  base::Mutex mu_;
  const int fd_;
  const bool owned_;
};

// The process's standard output and standard error.
std::shared_ptr<Sink> StdoutSink();
std::shared_ptr<Sink> StderrSink();

// A sink appending to the file at `path` (which must exist).
base::Result<std::shared_ptr<Sink>> OpenFileSink(const std::string& path);

// Lines to a TCP stream or as one UDP datagram each. The connection is
// made at the first write and again at a write after a failure, but not
// sooner than `redial_after` after a failed attempt (writes in between fail
// at once with that attempt's error); a connect or send that takes longer
// than `timeout` fails the write. So an endpoint that does not answer costs
// the threads that log at most one `timeout` per `redial_after`.
class RemoteEndpoint final : public Sink {
 public:
  struct Timing {
    base::Clock::Duration timeout = std::chrono::milliseconds(500);
    base::Clock::Duration redial_after = std::chrono::seconds(5);
  };

  // `protocol` is "tcp" or "udp" (any letter case), `host` "host:port".
  // REQUIRES: `clock` outlives the endpoint.
  RemoteEndpoint(std::string protocol, std::string host,
                 const base::Clock& clock)
      : RemoteEndpoint(std::move(protocol), std::move(host), clock, Timing{}) {}
  RemoteEndpoint(std::string protocol, std::string host,
                 const base::Clock& clock, Timing timing);
  ~RemoteEndpoint() override;
  RemoteEndpoint(const RemoteEndpoint&) = delete;
  RemoteEndpoint& operator=(const RemoteEndpoint&) = delete;

  base::Error Write(std::string_view line) override QV_EXCLUDES(mu_);
  // Nothing to flush.
  base::Error Sync() { return base::Error(); }

 private:
  base::Error Connect() QV_REQUIRES(mu_);
  void Close() QV_REQUIRES(mu_);

  const std::string protocol_;
  const std::string host_;
  const base::Clock& clock_;
  const Timing timing_;
  base::Mutex mu_;
  int fd_ QV_GUARDED_BY(mu_) = -1;
  // After a failed connect: when to try again, and what writes fail with
  // until then.
  base::Clock::MonoTime redial_at_ QV_GUARDED_BY(mu_);
  base::Error dial_error_ QV_GUARDED_BY(mu_);
};

}  // namespace quorvane::logger
