#include "src/destination/error.h"

#include <gtest/gtest.h>

#include <chrono>

namespace quorvane::destination {
namespace {

TEST(DeliveryErrorTest, TextIsTheMessageAndFieldsSurviveWrapping) {
  base::Error err = NewDeliveryError(
      {.message = "Vossmere HTTP 429", .retry_after = std::chrono::seconds(9)});
  EXPECT_EQ(err.message(), "Vossmere HTTP 429");
  base::Error wrapped = base::Error::Wrapf("send", err);
  const DeliveryError* d = AsDeliveryError(wrapped);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->message, "Vossmere HTTP 429");
  EXPECT_FALSE(d->permanent);
  EXPECT_FALSE(d->auth);
  EXPECT_EQ(d->retry_after, std::chrono::seconds(9));
  EXPECT_EQ(AsDeliveryError(base::Error::New("Vossmere HTTP 429")), nullptr);
  EXPECT_EQ(AsDeliveryError(base::Error()), nullptr);
}

}  // namespace
}  // namespace quorvane::destination
