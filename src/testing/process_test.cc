/*
 * Exercises the child-process and port helpers against a real shell and real loopback sockets,
 * including a program that does not exist and a port nobody listens on.
 */
#include "src/testing/process.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace quorvane::testing {
namespace {

TEST(ProcessTest, ReportsExitStatusOutputAndMissingPrograms) {
  Process echo("sh", {"-c", "echo out; echo err >&2; exit 3"});
  EXPECT_EQ(echo.Wait(), 3);
  EXPECT_EQ(echo.Stdout(), "out\n");
  EXPECT_EQ(echo.Stderr(), "err\n");

  Process missing("no-such-program-quorvane", {});
  EXPECT_FALSE(missing.Running());
}

TEST(ProcessTest, WaitForTcpSeesAListenerAndGivesUpOnAClosedPort) {
  const int port = FreePort();
  ASSERT_GT(port, 0);
  // The port is bound by nobody here, so connections are refused until the short limit runs out.
  EXPECT_FALSE(WaitForTcp(port, std::chrono::milliseconds(100)));

  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // The kernel completes connections into the backlog, so the probe below succeeds without an
  // accept().
  ASSERT_EQ(listen(fd, 4), 0);
  EXPECT_TRUE(WaitForTcp(port));
  close(fd);
}

}  // namespace
}  // namespace quorvane::testing
