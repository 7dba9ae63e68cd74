/*
 * Turns SIGINT and SIGTERM into one call of a stop function by reading them from a descriptor, so
 * the function runs as ordinary thread code and not inside a signal handler. Start opens a
 * signalfd and an eventfd and gives both to a thread running Loop, which sleeps in poll until
 * either is readable. Remove writes the eventfd to end that thread, joins it, then closes both and
 * unblocks the signals.
 */
#include "src/cmd/quorvane/signals.h"

#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "src/base/error.h"

namespace quorvane::cmd::quorvane {
namespace {

sigset_t StopSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

base::Error SystemError(const char* what) {
  return base::Error::New(std::string(what) + ": " + strerror(errno));
}

}  // namespace

void BlockStopSignals() {
  const sigset_t set = StopSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

base::Result<std::unique_ptr<StopSignals>> StopSignals::Start(
    std::function<void()> stop) {
  const sigset_t set = StopSet();
  // Blocking again is harmless and keeps a caller that forgot it from
  // dying on the first signal.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  const int signal_fd = signalfd(-1, &set, SFD_CLOEXEC);
  if (signal_fd < 0) return SystemError("signalfd");
  const int wake_fd = eventfd(0, EFD_CLOEXEC);
  if (wake_fd < 0) {
    // The error is built before close, which may overwrite the errno it reports.
    base::Error err = SystemError("eventfd");
    close(signal_fd);
    return err;
  }
  std::unique_ptr<StopSignals> s(
      new StopSignals(signal_fd, wake_fd, std::move(stop)));
  s->thread_ = std::thread([p = s.get()] { p->Loop(); });
  return s;
}

StopSignals::StopSignals(int signal_fd, int wake_fd, std::function<void()> stop)
    : signal_fd_(signal_fd), wake_fd_(wake_fd), stop_(std::move(stop)) {}

StopSignals::~StopSignals() { Remove(); }

void StopSignals::Loop() {
  bool stopped = false;
  for (;;) {
    pollfd fds[2] = {{signal_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // The wake descriptor is tested first: when a signal and Remove arrive together, the loop ends
    // without calling the stop function.
    if (fds[1].revents != 0) return;
    if (fds[0].revents == 0) continue;
    signalfd_siginfo info;
    if (read(signal_fd_, &info, sizeof info) != sizeof info) continue;
    if (!stopped) {
      stopped = true;
      stop_();
    }
  }
}

void StopSignals::Remove() {
  if (removed_) return;
  removed_ = true;
  const uint64_t one = 1;
  (void)!write(wake_fd_, &one, sizeof one);
  // Joined before the descriptors close, so Loop never polls a closed or reused number. The stop
  // function must not call Remove, since a thread cannot join itself.
  thread_.join();
  close(signal_fd_);
  close(wake_fd_);
  const sigset_t set = StopSet();
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

}  // namespace quorvane::cmd::quorvane
