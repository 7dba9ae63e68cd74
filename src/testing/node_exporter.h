#pragma once

// Debian's node exporter on a free loopback port, a real metrics target
// for scrape tests; only two cheap collectors, so a scrape is quick on a
// loaded machine. Stopped when the object goes away.
//
// Thread-safety: one test uses one exporter object.

#include <memory>
#include <string>

#include "src/testing/process.h"

namespace quorvane::testing {

class NodeExporter {
 public:
  NodeExporter();

  // False when the binary is absent; tests skip then.
  static bool Installed();
  // True once it accepts TCP connections (within a minute).
  bool Up();

  int port() const { return port_; }
  // "http://127.0.0.1:<port>/metrics".
  std::string url() const;
  std::string Log() const;

 private:
  int port_;
  std::unique_ptr<Process> process_;
};

}  // namespace quorvane::testing
