#pragma once

// A DNS server on loopback for tests: dnsmasq answering only from its
// command line (SRV and host records), forwarding nothing, and saying that
// any other name under "test" does not exist.
//
// Thread-safety: owned by one test thread.

#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include "src/testing/process.h"

namespace quorvane::testing {

class Dnsmasq {
 public:
  static constexpr const char* kProgram = "/usr/sbin/dnsmasq";

  static bool Installed() { return ::access(kProgram, X_OK) == 0; }

  // `records`: dnsmasq options such as "--srv-host=_x._tcp.test,h,9100"
  // or "--host-record=a.test,127.0.0.1".
  explicit Dnsmasq(const std::vector<std::string>& records)
      : port_(FreePort()) {
    std::vector<std::string> args = {
        "--keep-in-foreground", "--no-resolv",  "--no-hosts",
        "--no-poll",            "--conf-file=/dev/null",
        "--listen-address=127.0.0.1", "--bind-interfaces",
        "--port=" + std::to_string(port_), "--pid-file=", "--local=/test/"};
    args.insert(args.end(), records.begin(), records.end());
    process_ = std::make_unique<Process>(kProgram, args);
    // dnsmasq serves TCP beside UDP on the same port once it is ready.
    ready_ = WaitForTcp(port_, std::chrono::seconds(30));
  }

  bool ready() const { return ready_; }
  std::string server() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string Stderr() const { return process_->Stderr(); }

 private:
  int port_;
  std::unique_ptr<Process> process_;
  bool ready_ = false;
};

}  // namespace quorvane::testing
