#include "src/base/channel.h"

#include <gtest/gtest.h>

#include <memory>

namespace quorvane::base {
namespace {

TEST(SlotsTest, RefusesOnceEverySlotIsHeldAndTakesAgainAfterARelease) {
  Slots slots(2);
  // On the heap rather than in a std::optional: under -fsanitize=thread
  // g++ 12 takes the optional's members for maybe used uninitialized in its
  // destructor after reset().
  auto first = std::make_unique<SlotHold>(slots);
  SlotHold second(slots);
  EXPECT_TRUE(first->held());
  EXPECT_TRUE(second.held());
  {
    SlotHold refused(slots);
    EXPECT_FALSE(refused.held());
  }
  // A refused hold gave nothing back: still full.
  EXPECT_FALSE(SlotHold(slots).held());
  first.reset();
  EXPECT_TRUE(SlotHold(slots).held());
  Slots none(0);
  EXPECT_FALSE(SlotHold(none).held());
}

}  // namespace
}  // namespace quorvane::base
