#include "src/base/error.h"

#include <gtest/gtest.h>

#include "src/base/result.h"

namespace quorvane::base {
namespace {

inline constexpr ErrorSentinel ErrTestNotFound{"记录不存在"};
inline constexpr ErrorSentinel ErrTestOther{"记录不存在"};

TEST(ErrorTest, EmptyIsSuccess) {
  Error err;
  EXPECT_TRUE(err.ok());
  EXPECT_FALSE(err);
  EXPECT_EQ(err.message(), "");
  EXPECT_TRUE(err.Is(Error()));
  EXPECT_FALSE(err.Is(ErrTestNotFound));
}

TEST(ErrorTest, SentinelIdentitySurvivesWrapping) {
  Error base = ErrTestNotFound;
  Error once = Error::Wrapf("load flow", base);
  Error twice = Error::Wrap("outer [" + once.message() + "]", once);
  EXPECT_EQ(once.message(), "load flow: 记录不存在");
  EXPECT_EQ(twice.message(), "outer [load flow: 记录不存在]");
  EXPECT_TRUE(Is(twice, ErrTestNotFound));
  EXPECT_TRUE(Is(twice, once));
  // Same text, other sentinel: a different error.
  EXPECT_FALSE(Is(twice, ErrTestOther));
  EXPECT_TRUE(twice.Cause().SameIdentity(once));
}

TEST(ErrorTest, NewErrorsHaveTheirOwnIdentity) {
  Error a = Error::New("boom");
  Error b = Error::New("boom");
  Error a_copy = a;
  EXPECT_TRUE(Is(a_copy, a));
  EXPECT_FALSE(Is(a, b));
  EXPECT_FALSE(Is(Error(), a));
}

struct RetryDetail : ErrorDetail {
  explicit RetryDetail(int s) : seconds(s) {}
  int seconds;
};
struct OtherDetail : ErrorDetail {};

TEST(ErrorTest, DetailsAreFoundThroughWrapping) {
  Error inner = Error::WithDetail("busy", std::make_shared<RetryDetail>(3));
  Error outer = Error::Wrapf("send", inner);
  EXPECT_EQ(outer.message(), "send: busy");
  ASSERT_NE(outer.As<RetryDetail>(), nullptr);
  EXPECT_EQ(outer.As<RetryDetail>()->seconds, 3);
  EXPECT_TRUE(Is(outer, inner));
  EXPECT_EQ(outer.As<OtherDetail>(), nullptr);
  // The nearest detail of the type wins.
  Error nearer = Error::Wrap(
      "x", Error::WithDetail("y", std::make_shared<RetryDetail>(1)));
  EXPECT_EQ(nearer.As<RetryDetail>()->seconds, 1);
  EXPECT_EQ(Error().As<RetryDetail>(), nullptr);
  EXPECT_EQ(Error(ErrTestNotFound).As<RetryDetail>(), nullptr);
  EXPECT_EQ(Error::New("plain").As<RetryDetail>(), nullptr);
}

Result<int> Half(int n) {
  if (n % 2 != 0) return Error::New("odd");
  return n / 2;
}

Result<int> Quarter(int n) {
  QV_ASSIGN_OR_RETURN(int half, Half(n));
  return Half(half);
}

TEST(ResultTest, ValuesAndErrorsFlowThroughMacros) {
  EXPECT_EQ(*Quarter(8), 2);
  Result<int> r = Quarter(6);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "odd");
  EXPECT_EQ(r.value_or(-1), -1);
  Result<std::string> s = ErrTestNotFound;
  EXPECT_TRUE(Is(s.error(), ErrTestNotFound));
}

}  // namespace
}  // namespace quorvane::base
