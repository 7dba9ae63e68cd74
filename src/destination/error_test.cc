/*
 * Checks that a delivery error keeps its text and fields when another base::Error wraps it, and
 * that an error built without one yields nullptr.
 */
#include "src/destination/error.h"

#include <gtest/gtest.h>

#include <chrono>

namespace quorvane::destination {
namespace {

TEST(DeliveryErrorTest, TextIsTheMessageAndFieldsSurviveWrapping) {
  const base::Error err =
      NewError(Error{.message = "Vossmere HTTP 429",
                     .auth = true,
                     .retry_after = std::chrono::seconds(9)});
  EXPECT_EQ(err.message(), "Vossmere HTTP 429");
  const base::Error wrapped = base::Error::Wrapf("send", err);
  const Error* d = AsError(wrapped);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->message, "Vossmere HTTP 429");
  EXPECT_FALSE(d->permanent);
  EXPECT_TRUE(d->auth);
  EXPECT_EQ(d->retry_after, std::chrono::seconds(9));
  // Wrapping keeps the identity of the inner error, not just its detail.
  EXPECT_TRUE(wrapped.Is(err));
}

TEST(DeliveryErrorTest, PlainErrorsCarryNone) {
  // A default-constructed error carries no detail, so callers can pass a success value too.
  EXPECT_EQ(AsError(base::Error()), nullptr);
  EXPECT_EQ(AsError(base::Error::New("Vossmere 网络请求失败")), nullptr);
  const base::Error p = PermanentError("待发 Point 编码无效");
  ASSERT_NE(AsError(p), nullptr);
  EXPECT_TRUE(AsError(p)->permanent);
  EXPECT_EQ(p.message(), "待发 Point 编码无效");
}

}  // namespace
}  // namespace quorvane::destination
