#include "src/point/init.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "src/models/points.h"
#include "src/point/encode.h"
#include "src/point/option.h"
#include "src/point/settings.h"

namespace quorvane::point {
namespace {

// The environment is read once per process, so each case runs this test
// binary again in a child with only the case's test selected and the
// variables set; the child's verdict is its exit status.
constexpr char kChildMarker[] = "QV_POINT_ENV_CHILD";

int RunChild(const std::string& test, const std::vector<std::string>& env) {
  const pid_t pid = fork();
  if (pid == 0) {
    for (const char* name : {kEnvDefaultEncoding, kEnvEnableMixedArrayField,
                             kEnvEnableDictField}) {
      unsetenv(name);
    }
    for (const std::string& kv : env) putenv(const_cast<char*>(kv.c_str()));
    setenv(kChildMarker, "1", 1);
    const std::string filter = "--gtest_filter=EnvChild." + test;
    execl("/proc/self/exe", "quorvane_point_test", filter.c_str(), nullptr);
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Ends a child: 42 when its checks held. A child that ran no test at all
// (a wrong filter) exits 0, which the parent does not take for success.
[[noreturn]] void ExitChild() {
  std::exit(::testing::Test::HasFailure() ? 1 : 42);
}

bool InChild() { return std::getenv(kChildMarker) != nullptr; }

TEST(EnvTest, ReadOnceAtStart) {
  EXPECT_EQ(RunChild("Defaults", {}), 42);
  EXPECT_EQ(
      RunChild("EmptyValuesSwitchOn", {"ENV_ENABLE_DICT_FIELD=",
                                       "ENV_ENABLE_MIXED_ARRAY_FIELD=false"}),
      42);
  EXPECT_EQ(RunChild("ProtobufDefault", {"ENV_DEFAULT_ENCODING=protobuf"}), 42);
  EXPECT_EQ(
      RunChild("UnknownEncodingIsLineProtocol", {"ENV_DEFAULT_ENCODING=xml"}),
      42);
}

TEST(EnvChild, Defaults) {
  if (!InChild()) GTEST_SKIP() << "runs in a child of EnvTest";
  Init();
  EXPECT_EQ(DefaultEncoding(), Encoding::kLineProtocol);
  EXPECT_FALSE(EnableDictField());
  EXPECT_FALSE(EnableMixedArrayField());
  EXPECT_TRUE(models::UintSupportEnabled());
  ExitChild();
}

TEST(EnvChild, EmptyValuesSwitchOn) {
  if (!InChild()) GTEST_SKIP() << "runs in a child of EnvTest";
  Init();
  EXPECT_TRUE(EnableDictField());
  EXPECT_TRUE(EnableMixedArrayField());
  ExitChild();
}

TEST(EnvChild, ProtobufDefault) {
  if (!InChild()) GTEST_SKIP() << "runs in a child of EnvTest";
  Init();
  EXPECT_EQ(DefaultEncoding(), Encoding::kProtobuf);
  EXPECT_EQ(GetCfg()->enc, Encoding::kProtobuf);
  EXPECT_NE(GetEncoder()->String().find("encoding: protobuf"),
            std::string::npos);
  // Read once: a later change and a second Init do nothing.
  setenv(kEnvDefaultEncoding, "json", 1);
  Init();
  EXPECT_EQ(DefaultEncoding(), Encoding::kProtobuf);
  ExitChild();
}

TEST(EnvChild, UnknownEncodingIsLineProtocol) {
  if (!InChild()) GTEST_SKIP() << "runs in a child of EnvTest";
  SetDefaultEncoding(Encoding::kJSON);
  Init();
  EXPECT_EQ(DefaultEncoding(), Encoding::kLineProtocol);
  ExitChild();
}

}  // namespace
}  // namespace quorvane::point
