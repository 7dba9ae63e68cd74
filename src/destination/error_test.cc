#include "src/destination/error.h"

#include <gtest/gtest.h>

namespace quorvane::destination {
namespace {

using std::chrono::milliseconds;

TEST(DeliveryErrorTest, CarriesItsFieldsThroughWrapping) {
  const base::Error err = NewError(Error{.message = "Vossmere HTTP 429",
                                         .auth = true,
                                         .retry_after = milliseconds(3000)});
  EXPECT_EQ(err.message(), "Vossmere HTTP 429");
  const base::Error wrapped = base::Error::Wrapf("send", err);
  const Error* found = AsError(wrapped);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->message, "Vossmere HTTP 429");
  EXPECT_FALSE(found->permanent);
  EXPECT_TRUE(found->auth);
  EXPECT_EQ(found->retry_after, milliseconds(3000));
  EXPECT_TRUE(wrapped.Is(err));
}

TEST(DeliveryErrorTest, PlainErrorsCarryNone) {
  EXPECT_EQ(AsError(base::Error()), nullptr);
  EXPECT_EQ(AsError(base::Error::New("Vossmere 网络请求失败")), nullptr);
  const base::Error p = PermanentError("待发 Point 编码无效");
  ASSERT_NE(AsError(p), nullptr);
  EXPECT_TRUE(AsError(p)->permanent);
  EXPECT_EQ(p.message(), "待发 Point 编码无效");
}

}  // namespace
}  // namespace quorvane::destination
