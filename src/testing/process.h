#pragma once

// Other programs as child processes of a test: the built service, a
// command-line peer, or a server a test starts on loopback and stops after.
//
// Thread-safety: a Process is owned by one test thread; the free functions
// are safe from any thread.

#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::testing {

// A loopback TCP port that was free a moment ago.
int FreePort();

// Polls until a TCP connection to 127.0.0.1:`port` succeeds; false when
// `timeout` passes first.
bool WaitForTcp(int port,
                std::chrono::milliseconds timeout = std::chrono::seconds(60));

// A program as a child process, its standard output and error in files.
// The child is killed and reaped when the object goes away.
class Process {
 public:
  // `program` is looked up in PATH when it holds no '/'; `env` adds to or
  // replaces the test's own environment.
  Process(std::string program, const std::vector<std::string>& args,
          const std::map<std::string, std::string>& env = {});
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // False when the program could not be started or has exited.
  bool Running();
  // The exit status once the child has exited within `timeout`; -1 after a
  // time-out (the child is then killed), 128 + n after signal n.
  int Wait(std::chrono::milliseconds timeout = std::chrono::seconds(60));
  void Signal(int signal) const;

  std::string Stdout() const;
  std::string Stderr() const;
  // Waits up to a minute until standard error holds `part`.
  bool WaitForStderr(std::string_view part);

 private:
  // Reaps the child when it has exited.
  bool Exited();

  std::string dir_;
  int pid_ = -1;
  int status_ = -1;
};

}  // namespace quorvane::testing
