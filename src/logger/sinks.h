#pragma once

// The write targets of the library logger other than the rotating file:
// a file descriptor (standard output, standard error, an opened file) and
// a TCP or UDP endpoint.
//
// Thread-safety: every sink serialises its writes; any thread may write.

#include <memory>
#include <string>
#include <string_view>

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
// made at the first write and again at the write after a failure; a
// connect or send that takes longer than `timeout_ms` fails the write, so
// a dead endpoint costs the logging thread at most that long per record.
class RemoteEndpoint final : public Sink {
 public:
  // `protocol` is "tcp" or "udp" (any letter case), `host` "host:port".
  RemoteEndpoint(std::string protocol, std::string host, int timeout_ms = 2000);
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
  const int timeout_ms_;
  base::Mutex mu_;
  int fd_ QV_GUARDED_BY(mu_) = -1;
};

}  // namespace quorvane::logger
