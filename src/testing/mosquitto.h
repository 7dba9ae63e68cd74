#pragma once

// Debian's mosquitto broker on a free loopback port with its own
// configuration and temporary directory, for the tests of our MQTT client,
// the mqtt destination and the running service. Stopped when the object
// goes away.
//
// Thread-safety: one test uses one broker object.

#include <memory>
#include <string>

#include "src/testing/process.h"
#include "src/testing/temp_dir.h"

namespace quorvane::testing {

class Mosquitto {
 public:
  struct Options {
    bool anonymous = true;
    // PEM files; all set: the listener speaks TLS.
    std::string ca_file{};
    std::string cert_file{};
    std::string key_file{};
  };

  explicit Mosquitto(const Options& options);
  Mosquitto() : Mosquitto(Options{}) {}

  // False when the binary is absent; tests skip then.
  static bool Installed();
  // True once the broker accepts TCP connections (within a minute).
  bool Up();

  int port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string Log() const;

 private:
  TempDir dir_;
  int port_;
  std::unique_ptr<Process> process_;
};

}  // namespace quorvane::testing
