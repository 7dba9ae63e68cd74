/*
 * Runs the installed Prometheus node exporter on a free loopback port, so tests can scrape real
 * metrics from url(). Without the binary no process exists, and Up returns false at once.
 */
#include "src/testing/node_exporter.h"

#include <unistd.h>

namespace quorvane::testing {
namespace {

constexpr const char* kProgram = "/usr/bin/prometheus-node-exporter";

}  // namespace

NodeExporter::NodeExporter() : port_(FreePort()) {
  if (!Installed()) return;
  // Turning off the default collectors first leaves only loadavg and meminfo, which keeps the
  // output small.
  process_ = std::make_unique<Process>(
      kProgram,
      std::vector<std::string>{
          "--web.listen-address=127.0.0.1:" + std::to_string(port_),
          "--collector.disable-defaults", "--collector.loadavg",
          "--collector.meminfo"});
}

bool NodeExporter::Installed() { return ::access(kProgram, X_OK) == 0; }

bool NodeExporter::Up() {
  return process_ != nullptr && WaitForTcp(port_, std::chrono::minutes(1));
}

std::string NodeExporter::url() const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/metrics";
}

// Empty when the exporter was not started.
std::string NodeExporter::Log() const {
  return process_ != nullptr ? process_->Stderr() : std::string();
}

}  // namespace quorvane::testing
