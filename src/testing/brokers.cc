/*
 * Runs real message brokers as child processes on free loopback ports, and holds a listening
 * socket that is never served. A broker's constructor returns early when its program is absent,
 * leaving port 0, no process and ready_ false. Otherwise it picks ports, points the broker at its
 * own temporary directory, starts the process and polls the port. RabbitMQ needs a teardown in
 * steps, since its node and port mapper outlive the script that started them.
 */
#include "src/testing/brokers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>

#include "src/testing/poll.h"

namespace quorvane::testing {
namespace {

constexpr char kRabbitServer[] = "/usr/lib/rabbitmq/bin/rabbitmq-server";

// Tries each PATH entry in turn. The last one sets end to dirs.size(), so start becomes size + 1
// and the loop ends.
bool OnPath(const std::string& program) {
  const char* path = getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    const std::string candidate =
        dirs.substr(start, end - start) + "/" + program;
    if (access(candidate.c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

}  // namespace

NatsServer::NatsServer(const std::vector<std::string>& args) {
  if (!present()) return;
  port_ = FreePort();
  std::vector<std::string> argv = {"-a",  "127.0.0.1", "-p",
                                   std::to_string(port_), "-js", "-sd",
                                   dir_.Join("js")};
  // The caller's options follow the fixed ones, after the port and the data folder have been set.
  argv.insert(argv.end(), args.begin(), args.end());
  process_ = std::make_unique<Process>("nats-server", argv);
  ready_ = WaitForTcp(port_);
}

bool NatsServer::present() { return OnPath("nats-server"); }

std::string NatsServer::Url() const {
  return "nats://127.0.0.1:" + std::to_string(port_);
}

RabbitServer::RabbitServer() {
  if (!present()) return;
  port_ = FreePort();
  epmd_port_ = FreePort();
  // Kept only in a local, as nothing needs it after the start; epmd_port_ is a member because the
  // destructor uses it.
  const int dist_port = FreePort();
  WriteAll(dir_.Join("rabbitmq.conf"),
           "default_user = plume\n"
           "default_pass = plume\n"
           "loopback_users = none\n");
  // An Erlang term for the empty list: no plugins are enabled. Both files must be written before
  // the process starts and reads them.
  WriteAll(dir_.Join("enabled_plugins"), "[].\n");
  const std::map<std::string, std::string> env = {
      {"HOME", dir_.path()},
      {"RABBITMQ_NODENAME", "qv" + std::to_string(port_) + "@localhost"},
      {"RABBITMQ_NODE_IP_ADDRESS", "127.0.0.1"},
      {"RABBITMQ_NODE_PORT", std::to_string(port_)},
      {"RABBITMQ_DIST_PORT", std::to_string(dist_port)},
      {"ERL_EPMD_PORT", std::to_string(epmd_port_)},
      {"ERL_EPMD_ADDRESS", "127.0.0.1"},
      {"RABBITMQ_SERVER_ADDITIONAL_ERL_ARGS",
       "-kernel inet_dist_use_interface {127,0,0,1}"},
      {"RABBITMQ_MNESIA_BASE", dir_.Join("mnesia")},
      {"RABBITMQ_LOG_BASE", dir_.Join("log")},
      {"RABBITMQ_CONFIG_FILE", dir_.Join("rabbitmq")},
      {"RABBITMQ_ADVANCED_CONFIG_FILE", dir_.Join("advanced.config")},
      {"RABBITMQ_CONF_ENV_FILE", dir_.Join("rabbitmq-env.conf")},
      {"RABBITMQ_ENABLED_PLUGINS_FILE", dir_.Join("enabled_plugins")},
      {"RABBITMQ_PID_FILE", dir_.Join("rabbit.pid")},
  };
  process_ = std::make_unique<Process>(kRabbitServer,
                                       std::vector<std::string>{}, env);
  ready_ = WaitForTcp(port_, std::chrono::minutes(3));
}

RabbitServer::~RabbitServer() {
  process_.reset();
  // The start script runs the Erlang VM as a child of its own, which the
  // script's end leaves running: the VM's pid file names it.
  const std::string pid_text = ReadAll(dir_.Join("rabbit.pid"));
  // atoi gives 0 for an empty or missing number. The bound matters because kill(0, ...) would
  // signal the test's own process group, and pid 1 is init.
  if (const int pid = std::atoi(pid_text.c_str()); pid > 1) {
    kill(pid, SIGKILL);
    // Signal 0 only probes whether the process exists. The wait comes before dir_, a member, is
    // destroyed, so the VM is not still writing there.
    PollUntil([pid] { return kill(pid, 0) != 0; }, std::chrono::seconds(30));
  }
  // The port is still 0 when the constructor returned early, and then there is no port mapper to
  // stop.
  if (epmd_port_ != 0) {
    // The node started a port mapper of its own that outlives it.
    Process kill("epmd", {"-kill"},
                 {{"ERL_EPMD_PORT", std::to_string(epmd_port_)}});
    kill.Wait(std::chrono::seconds(30));
  }
}

// The local static is built on the first call and destroyed at normal process exit, which is when
// the node is stopped.
RabbitServer& RabbitServer::Shared() {
  static RabbitServer server;
  return server;
}

bool RabbitServer::present() { return access(kRabbitServer, X_OK) == 0; }

std::string RabbitServer::Url() const {
  return "amqp://127.0.0.1:" + std::to_string(port_);
}

std::string RabbitServer::Log() const {
  return (process_ ? process_->Stdout() + process_->Stderr() : "");
}

// Binding to port 0 lets the kernel choose a free port, which getsockname then reads back. The
// kernel completes handshakes for queued connections without an accept, so clients do connect. If
// a step fails, port_ stays 0.
SilentListener::SilentListener() {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      listen(fd_, 16) != 0 ||
      getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return;
  }
  port_ = ntohs(addr.sin_port);
}

SilentListener::~SilentListener() {
  if (fd_ >= 0) close(fd_);
}

}  // namespace quorvane::testing
