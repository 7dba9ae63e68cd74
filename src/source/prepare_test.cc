/*
 * Checks which failure Prepare reports, and in which order, using real loopback sockets for the
 * bind probe and fake credential chains for the cloud kinds. Each table row gives a config and the
 * expected message, where an empty message means the flow may start. The credential rows also
 * record every chain call, so a look-up that should not have happened fails the test.
 */
#include "src/source/prepare.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "src/base/context.h"
#include "src/source/source_test_util.h"

namespace quorvane::source {
namespace {

// A socket bound to a free loopback port, held for the test's life.
class HeldPort {
 public:
  // Binds port 0, which lets the kernel choose a free port, so tests running side by side do not
  // collide. The destructor closes the descriptor, so an object must not be copied.
  explicit HeldPort(bool udp) {
    fd_ = ::socket(AF_INET, udp ? SOCK_DGRAM : SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    // Only a stream socket can listen; a bound datagram socket already occupies its port.
    if (!udp) {
      EXPECT_EQ(::listen(fd_, 1), 0);
    }
    // The chosen port is known only after the bind, so it is read back from the socket.
    socklen_t len = sizeof(addr);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~HeldPort() { ::close(fd_); }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST(PrepareTest, BindProbe) {
  HeldPort tcp(false);
  HeldPort udp(true);
  // TCP and UDP have separate port spaces, so the port held for TCP is still free for a UDP probe.
  // Port 0 can be bound at any time. An unknown service name passes validation and fails only at
  // the bind, with the same message as a busy port, whereas an address with no port is stopped by
  // validation. The http_server kind does not listen itself, so its busy address is ignored.
  struct Case {
    const char* label;
    const char* kind;
    std::string config;
    const char* want;
  } cases[] = {
      {"tcp port in use", "syslog", R"({"address":")" + tcp.Address() + R"("})",
       "Worker TCP 监听端口不可用"},
      {"udp port in use", "syslog",
       R"({"address":")" + udp.Address() + R"(","transport":"udp"})",
       "Worker UDP 监听端口不可用"},
      {"udp probe ignores a tcp listener", "statsd",
       R"({"address":")" + tcp.Address() + R"(","transport":"udp"})", ""},
      {"free port", "socket", R"({"address":"127.0.0.1:0"})", ""},
      {"grpc address in use", "opentelemetry",
       R"({"token":"t","grpc_address":")" + tcp.Address() + R"("})",
       "Worker TCP 监听端口不可用"},
      {"push kind binds nothing", "http_server",
       R"({"token":"t","address":")" + tcp.Address() + R"("})", ""},
      {"unknown service name", "socket", R"({"address":"127.0.0.1:no-such"})",
       "Worker TCP 监听端口不可用"},
      {"validation first", "syslog", R"({"address":"127.0.0.1"})",
       "address 127.0.0.1: missing port in address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(Prepare(base::Context(), TestFlow(c.kind, c.config), Platform())
                  .message(),
              c.want);
  }
}

TEST(PrepareTest, EndedContextAfterTheProbe) {
  HeldPort tcp(false);
  auto [ctx, cancel] = base::WithCancel(base::Context());
  cancel();
  // The probe still runs and reports first.
  EXPECT_EQ(
      Prepare(ctx,
              TestFlow("socket", R"({"address":")" + tcp.Address() + R"("})"),
              Platform())
          .message(),
      "Worker TCP 监听端口不可用");
  // Here the bind succeeds, which leaves the context check at the end as the one thing that can
  // fail.
  base::Error err = Prepare(
      ctx, TestFlow("socket", R"({"address":"127.0.0.1:0"})"), Platform());
  EXPECT_TRUE(err.Is(base::ErrCanceled)) << err.message();
}

TEST(PrepareTest, CloudCredentials) {
  struct Case {
    const char* label;
    const char* kind;
    const char* config;
    bool have_chains;
    const char* chain_error;  // "" finds credentials
    const char* emulator;
    const char* want;
    // The chain calls expected, in order, with the region or JSON passed to them. Static AWS keys
    // need no call, and a key without its secret is refused without falling back to the chain. An
    // empty JSON after gcp means the default credentials were asked for.
    std::vector<std::string> asked;
  } cases[] = {
      {"aws static keys",
       "aws_sqs",
       R"({"queue_url":"q","region":"r","access_key":"a","secret_key":"s"})",
       true,
       "",
       "",
       "",
       {}},
      {"aws key without secret",
       "aws_sqs",
       R"({"queue_url":"q","region":"r","access_key":"a"})",
       true,
       "",
       "",
       "AWS 凭证不完整",
       {}},
      {"aws chain",
       "aws_s3",
       R"({"queue_url":"q","region":"eu-1"})",
       true,
       "",
       "",
       "",
       {"aws eu-1"}},
      {"aws chain fails",
       "aws_sqs",
       R"({"queue_url":"q","region":"r"})",
       true,
       "no credentials",
       "",
       "AWS 环境凭证不可用",
       {"aws r"}},
      {"aws chain off",
       "aws_sqs",
       R"({"queue_url":"q","region":"r"})",
       false,
       "",
       "",
       "AWS 环境凭证不可用",
       {}},
      {"gcp json",
       "gcp_pubsub",
       R"({"project":"p","subscription":"s","credentials_json":"{}"})",
       true,
       "",
       "",
       "",
       {"gcp {}"}},
      {"gcp default fails",
       "gcp_pubsub",
       R"({"project":"p","subscription":"s"})",
       true,
       "none",
       "",
       "GCP 环境凭证不可用",
       {"gcp "}},
      {"gcp chain off",
       "gcp_pubsub",
       R"({"project":"p","subscription":"s"})",
       false,
       "",
       "",
       "GCP 环境凭证不可用",
       {}},
      {"gcp emulator",
       "gcp_pubsub",
       R"({"project":"p","subscription":"s"})",
       false,
       "",
       "127.0.0.1:8085",
       "",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<std::string> asked;
    Platform p;
    // Only the emulator variable can appear set, whatever the environment of the machine running
    // the test. With it set, the Pub/Sub row passes although no chain is installed.
    p.getenv = [&](const std::string& name) {
      return name == "PUBSUB_EMULATOR_HOST" ? std::string(c.emulator)
                                            : std::string();
    };
    const std::string chain_error = c.chain_error;
    auto answer = [chain_error] {
      return chain_error.empty() ? base::Error()
                                 : base::Error::New(chain_error);
    };
    // When false, both chain functions stay unset, which must be reported like a failed look-up
    // unless an emulator makes credentials needless.
    if (c.have_chains) {
      // These lambdas refer to locals of this loop pass, so the platform must not outlive it.
      p.cloud.aws = [&](const base::Context&, std::string_view region) {
        asked.push_back("aws " + std::string(region));
        return answer();
      };
      p.cloud.gcp = [&](const base::Context&, std::string_view json) {
        asked.push_back("gcp " + std::string(json));
        return answer();
      };
    }
    EXPECT_EQ(Prepare(base::Context(), TestFlow(c.kind, c.config), p).message(),
              c.want);
    EXPECT_EQ(asked, c.asked);
  }
}

}  // namespace
}  // namespace quorvane::source
