/*
 * Runs the client against a real redis-server on a free local port. One test covers a refused
 * login, a pipeline that succeeds and one that partly fails, in that order: the later steps build
 * on the list the earlier ones left behind.
 */
#include "src/redis/client.h"

#include <gtest/gtest.h>

#include "src/testing/process.h"
#include "src/testing/temp_dir.h"

namespace quorvane::redis {
namespace {

TEST(ClientTest, PipelineAndLoginAgainstRedisServer) {
  testing::TempDir dir;
  const int port = testing::FreePort();
  testing::Process server(
      "redis-server",
      {"--port", std::to_string(port), "--bind", "127.0.0.1", "--dir",
       dir.path(), "--save", "", "--appendonly", "no", "--requirepass", "pw"});
  // The server needs a moment before it accepts connections; dialling sooner could fail for that
  // reason alone.
  ASSERT_TRUE(testing::WaitForTcp(port)) << server.Stderr() << server.Stdout();
  const std::string address = "127.0.0.1:" + std::to_string(port);

  auto refused = Client::Dial(base::Context(), {.address = address,
                                               .password = "wrong"});
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().message().find("WRONGPASS"), std::string::npos)
      << refused.error().message();

  // With a password and a database other than 0, Dial sends AUTH and SELECT in one pipeline.
  auto client = Client::Dial(base::Context(),
                             {.address = address, .password = "pw", .db = 3});
  ASSERT_TRUE(client.ok()) << client.error().message();
  std::string commands;
  AppendCommand(&commands, {"RPUSH", "k", "a"});
  AppendCommand(&commands, {"RPUSH", "k", "b"});
  AppendCommand(&commands, {"LRANGE", "k", "0", "-1"});
  auto replies = client.value()->Pipeline(base::Context(), commands, 3);
  ASSERT_TRUE(replies.ok()) << replies.error().message();
  // RPUSH answers with the new length of the list, so the second push gives 2.
  EXPECT_EQ(replies.value()[1].integer, 2);
  ASSERT_EQ(replies.value()[2].elements.size(), 2u);
  EXPECT_EQ(replies.value()[2].elements[1].text, "b");

  // The first refused command is the error; the others still ran.
  std::string mixed;
  AppendCommand(&mixed, {"SET", "s", "1"});
  // "s" holds a string, so both list commands on it are refused.
  AppendCommand(&mixed, {"RPUSH", "s", "x"});
  AppendCommand(&mixed, {"LPUSH", "s", "y"});
  AppendCommand(&mixed, {"RPUSH", "k", "c"});
  auto failed = client.value()->Pipeline(base::Context(), mixed, 4);
  ASSERT_FALSE(failed.ok());
  EXPECT_TRUE(failed.error().message().starts_with("WRONGTYPE"))
      << failed.error().message();
  std::string len;
  AppendCommand(&len, {"LLEN", "k"});
  auto after = client.value()->Pipeline(base::Context(), len, 1);
  ASSERT_TRUE(after.ok()) << after.error().message();
  // "a", "b" and the "c" pushed after the refusals make 3. It also shows that the failed pipeline
  // left no reply unread.
  EXPECT_EQ(after.value()[0].integer, 3);
}

}  // namespace
}  // namespace quorvane::redis
