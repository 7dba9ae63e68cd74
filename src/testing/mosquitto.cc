/*
 * Writes a configuration file into a temporary directory and runs the installed mosquitto broker
 * on it. Without the binary the object can still be built, but it has no process: Up returns false
 * and Log says why.
 */
#include "src/testing/mosquitto.h"

#include <pwd.h>
#include <unistd.h>

namespace quorvane::testing {
namespace {

constexpr const char* kBinary = "/usr/sbin/mosquitto";

}  // namespace

Mosquitto::Mosquitto(const Options& options) : port_(FreePort()) {
  std::string conf = "listener " + std::to_string(port_) + " 127.0.0.1\n";
  conf += options.anonymous ? "allow_anonymous true\n" : "allow_anonymous false\n";
  // Started as root, the broker would drop to its own user, which cannot
  // read the test's private directory.
  if (const passwd* me = getpwuid(geteuid()); me != nullptr) {
    conf += std::string("user ") + me->pw_name + "\n";
  }
  // Logging to stderr is what lets Log return the broker's messages.
  conf += "persistence false\nlog_dest stderr\nlog_type error\n"
          "log_type warning\nlog_type notice\n";
  // cert_file alone decides on TLS; the other two paths are used only with it.
  if (!options.cert_file.empty()) {
    conf += "cafile " + options.ca_file + "\ncertfile " + options.cert_file +
            "\nkeyfile " + options.key_file + "\n";
  }
  // Must be written before the process starts, since the broker reads it at startup.
  WriteAll(dir_.Join("mosquitto.conf"), conf);
  if (Installed()) {
    process_ = std::make_unique<Process>(
        kBinary, std::vector<std::string>{"-c", dir_.Join("mosquitto.conf")});
  }
}

bool Mosquitto::Installed() { return access(kBinary, X_OK) == 0; }

bool Mosquitto::Up() { return process_ != nullptr && WaitForTcp(port_); }

std::string Mosquitto::Log() const {
  return process_ != nullptr ? process_->Stderr() : "mosquitto not installed";
}

}  // namespace quorvane::testing
