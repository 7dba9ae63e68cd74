/*
 * Checks that errors are told apart by identity rather than text, that identities and typed
 * details are found through wrapping, and that `Result` carries values and errors through its
 * macro. The small halving functions at the end exist only to give the macro a chain of fallible
 * calls.
 */
#include "src/base/error.h"

#include <gtest/gtest.h>

#include "src/base/result.h"

namespace quorvane::base {
namespace {

// Two sentinels with the same text on purpose: only their addresses can tell them apart.
inline constexpr ErrorSentinel ErrTestNotFound{"记录不存在"};
inline constexpr ErrorSentinel ErrTestOther{"记录不存在"};

TEST(ErrorTest, EmptyIsSuccess) {
  Error err;
  EXPECT_TRUE(err.ok());
  EXPECT_TRUE(err.ok());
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
  // A copy shares the representation, so it keeps the identity that `b`, built separately from the
  // same text, lacks.
  Error a_copy = a;
  EXPECT_TRUE(Is(a_copy, a));
  EXPECT_FALSE(Is(a, b));
  EXPECT_FALSE(Is(Error(), a));
}

struct RetryHint {
  int seconds = 0;
};

TEST(ErrorTest, DetailsAreFoundThroughWrapping) {
  Error plain = Error::New("plain");
  Error hinted = Error::WithDetail("busy", RetryHint{30});
  Error wrapped = Error::Wrapf("send", hinted);
  Error on_sentinel = Error::WithDetail("gone", RetryHint{5}, ErrTestNotFound);

  EXPECT_EQ(hinted.message(), "busy");
  EXPECT_EQ(wrapped.message(), "send: busy");
  EXPECT_EQ(As<RetryHint>(plain), nullptr);
  EXPECT_EQ(As<RetryHint>(Error()), nullptr);
  // A fixed error has no representation to hold a detail, so the search ends at once.
  EXPECT_EQ(As<RetryHint>(Error(ErrTestNotFound)), nullptr);
  ASSERT_NE(As<RetryHint>(wrapped), nullptr);
  EXPECT_EQ(As<RetryHint>(wrapped)->seconds, 30);
  EXPECT_EQ(wrapped.detail(), nullptr);  // only its cause has one
  // Another type is not found; the identity stays the error's own.
  EXPECT_EQ(As<int>(wrapped), nullptr);
  // Wrapping gave `wrapped` an identity of its own; `hinted` is matched as its cause.
  EXPECT_TRUE(Is(wrapped, hinted));
  EXPECT_FALSE(Is(hinted, plain));
  // A detail error may wrap a fixed error.
  EXPECT_TRUE(Is(on_sentinel, ErrTestNotFound));
  EXPECT_EQ(As<RetryHint>(on_sentinel)->seconds, 5);
  // The outermost detail of a type wins.
  Error twice = Error::WithDetail("outer", RetryHint{1}, hinted);
  EXPECT_EQ(As<RetryHint>(twice)->seconds, 1);
}

Result<int> Half(int n) {
  if (n % 2 != 0) return Error::New("odd");
  return n / 2;
}

// An error from the first halving returns early through the macro; one from the second is returned
// directly.
Result<int> Quarter(int n) {
  QV_ASSIGN_OR_RETURN(int half, Half(n));
  return Half(half);
}

TEST(ResultTest, ValuesAndErrorsFlowThroughMacros) {
  EXPECT_EQ(*Quarter(8), 2);
  // 6 halves to 3, and 3 is odd, so the error comes from the second call. Above, 8 goes to 4 and
  // then 2.
  Result<int> r = Quarter(6);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "odd");
  EXPECT_EQ(r.value_or(-1), -1);
  // A sentinel initialises a Result directly, without an explicit Error.
  Result<std::string> s = ErrTestNotFound;
  EXPECT_TRUE(Is(s.error(), ErrTestNotFound));
}

}  // namespace
}  // namespace quorvane::base
