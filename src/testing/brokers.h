#pragma once

// Message brokers from Debian that a test starts on loopback in its own
// temporary directory and stops when the object goes away: nats-server
// (JetStream on) and rabbitmq-server. Each constructor waits by polling
// until the broker accepts connections; `ready()` says whether it did.
// Without the program installed, `present()` is false and the test skips.
//
// Thread-safety: owned by one test thread.

#include <memory>
#include <string>
#include <vector>

#include "src/testing/process.h"
#include "src/testing/temp_dir.h"

namespace quorvane::testing {

class NatsServer {
 public:
  // `args` are added to the command line (--user, --tls, ...).
  explicit NatsServer(const std::vector<std::string>& args = {});

  static bool present();
  bool ready() const { return ready_; }
  int port() const { return port_; }
  // "nats://127.0.0.1:<port>".
  std::string Url() const;
  std::string Log() const { return process_ ? process_->Stderr() : ""; }

 private:
  TempDir dir_;
  int port_ = 0;
  std::unique_ptr<Process> process_;
  bool ready_ = false;
};

// A RabbitMQ node of its own: node name, AMQP, distribution and port-mapper
// ports, data and log folders all private, listening on 127.0.0.1 only.
// Its default account is "plume"/"plume" with loopback logins allowed.
// Erlang takes tens of seconds to start, so a test binary starts one
// (Shared()) and its tests keep apart by their own queue names.
class RabbitServer {
 public:
  RabbitServer();
  ~RabbitServer();

  // One server for the whole test process, started on first use.
  static RabbitServer& Shared();

  static bool present();
  bool ready() const { return ready_; }
  int port() const { return port_; }
  // "amqp://127.0.0.1:<port>" (no credentials).
  std::string Url() const;
  std::string Log() const;

 private:
  TempDir dir_;
  int port_ = 0;
  int epmd_port_ = 0;
  std::unique_ptr<Process> process_;
  bool ready_ = false;
};

// A loopback TCP listener that never accepts and never answers: a client
// that connects waits for a greeting that does not come, as it would for a
// broker that hangs.
class SilentListener {
 public:
  SilentListener();
  ~SilentListener();
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace quorvane::testing
